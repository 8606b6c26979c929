// The client's reading of the driver's listing: windows with their
// controls, tree items by their path of texts, escaped fields.
#include "qvui/client.h"

#include <gtest/gtest.h>

namespace client_test
{
namespace
{

// Parses one hand-written listing holding a dialog, a box, a menu and a file window, and checks
// the lookups and the fields that differ by kind.
TEST(UiClient, ReadsAListing)
{
    const std::string listing = "window\t100\t0\tdialog\t1\tMain\t101\n"
                                "control\t104\t100\t1000\tEDIT\t0\t0\tC:\\\\Logs\\tx\n"
                                "control\t108\t100\t1002\tSysTreeView32\t1\t0\t\n"
                                "item\t108\t10\t0\t0\t0\t0\tRoot\n"
                                "item\t108\t11\t10\t2\t1\t0\tChild\n"
                                "item\t108\t12\t0\t1\t0\t1\tOther\n"
                                "window\t200\t100\tbox\t1\tInfo\t64\tline one\\nline two\n"
                                "window\t300\t100\tmenu\t1\t\n"
                                "menuitem\t300\t1\tpanic\n"
                                "window\t400\t100\tfile\t1\tPick\tsave\t2050\tstart\tA|*.a\tetl\n";
    qvui::Snapshot s = qvui::parse_listing(listing);
    ASSERT_EQ(s.windows.size(), 4u);
    const qvui::Window *main = s.named("Main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->resource, 101);
    // On the wire the text is C:\\Logs\tx: the doubled backslash becomes one and \t becomes a tab,
    // without splitting the field.
    EXPECT_EQ(main->control(1000)->text, "C:\\Logs\tx");
    EXPECT_FALSE(main->control(1000)->enabled);
    EXPECT_EQ(main->control(9), nullptr);
    const qvui::Item *child = main->item({"Root", "Child"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->image, 2);
    EXPECT_TRUE(child->bold);
    // A path starts at the top level, so a nested item is not found by its text alone.
    EXPECT_EQ(main->item({"Child"}), nullptr);
    EXPECT_TRUE(main->item({"Other"})->selected);
    // Root and Other; Child has parent 10 and is not counted.
    EXPECT_EQ(main->children(0).size(), 2u);
    EXPECT_EQ(s.of_kind("box")->body, "line one\nline two");
    EXPECT_EQ(s.of_kind("box")->type, 64u);
    EXPECT_EQ(s.of_kind("menu")->menu.at(0).text, "panic");
    const qvui::Window *file = s.of_kind("file");
    EXPECT_TRUE(file->save);
    // Read one field later than the box's type, since "save" stands in its place.
    EXPECT_EQ(file->type, 2050u);
    EXPECT_EQ(file->filter, "A|*.a");
    EXPECT_EQ(file->defaultExt, "etl");
}

} // namespace
} // namespace client_test
