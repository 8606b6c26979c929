// The test driver's requests through the client: what it lists, what a
// click and typing reach, and every request it refuses without a change.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/commdlg.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ui_driver_test
{
namespace
{

using namespace uifixture;

// Drives the fixture's dialog through the test driver's client, which connects by machine
// directory and process id. A DialogThread comes first in each test, then the client; requests go
// through the client, and their effect is read from a fresh list and from the lines the dialog
// procedure recorded. An empty reply means the request was accepted, other text is the reason for
// refusal.
std::unique_ptr<qvui::Client> client()
{
    return qvui::Client::connect(machine(), getpid());
}

TEST(UiDriver, ListsTheDialogAndTakesClicksAndTyping)
{
    DialogThread t;
    auto c = client();
    ASSERT_NE(c, nullptr);
    // Drops the lines recorded while the dialog was made, so the later check sees only what the
    // click and the typing caused.
    record().take();
    qvui::Snapshot s = c->list();
    const qvui::Window *w = s.named("Test Dialog");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, "dialog");
    EXPECT_EQ(w->resource, kDialog);
    EXPECT_EQ(w->hwnd, reinterpret_cast<uintptr_t>(t.dialog()));
    ASSERT_EQ(w->controls.size(), 7u);
    EXPECT_EQ(w->control(kStatic)->text, "Status");
    EXPECT_FALSE(w->control(kDisabled)->enabled);

    EXPECT_EQ(c->click("Test Dialog", kCheck), "");
    // A window can be named by its caption or, as here, by its handle in decimal. The tab, line
    // break and backslash must come through the request and the list unchanged.
    EXPECT_EQ(c->type(handle_text(t.dialog()), kEdit, "tab\there\nand \\ back"), "");
    // The first snapshot was taken before the click, so the state has to be listed again.
    s = c->list();
    EXPECT_TRUE(s.named("Test Dialog")->control(kCheck)->checked);
    EXPECT_EQ(s.named("Test Dialog")->control(kEdit)->text, "tab\there\nand \\ back");
    // The check box reports a click (code 0) and the edit field a change (768, EN_CHANGE). The
    // whole text counts as one change.
    EXPECT_EQ(record().take(), (std::vector<std::string>{"command 13 0", "command 11 768"}));

    EXPECT_EQ(c->close("Test Dialog"), "");
    // 7 is the value test_proc posts with the quit message when this dialog is destroyed.
    EXPECT_EQ(t.join(), 7);
    EXPECT_EQ(c->list().named("Test Dialog"), nullptr);
}

TEST(UiDriver, RefusesWhatAUserCouldNotReachAndChangesNothing)
{
    DialogThread t([](HWND dialog) {
        TVINSERTSTRUCTA in{};
        in.hParent = TVI_ROOT;
        in.item.mask = TVIF_TEXT;
        in.item.pszText = const_cast<char *>("no box");
        TreeView_InsertItem(GetDlgItem(dialog, kTree), &in);
    });
    auto c = client();
    ASSERT_NE(c, nullptr);
    // The raw reply is kept as text, so that comparing it after every refusal shows a change in
    // anything the list reports.
    std::string before;
    ASSERT_EQ(c->request({"list"}, &before), "");
    record().take();
    qvui::Snapshot s = c->list();
    std::string rootItem = std::to_string(s.named("Test Dialog")->items.at(0).handle);
    struct Case {
        std::vector<std::string> request;
        std::string refused;
    };
    // The tree item's handle is real, so its "check" request fails for want of a box and not for
    // an unknown item; "7" covers the unknown one.
    const Case cases[] = {
        {{"click", "Test Dialog", "99"}, "no such control"},
        {{"click", "No Such Dialog", "1"}, "no such window"},
        {{"click", "12345", "1"}, "no such window"},
        {{"click", "Test Dialog", std::to_string(kDisabled)}, "the control is disabled"},
        {{"click", "Test Dialog", std::to_string(kStatic)}, "the control is not a button"},
        {{"type", "Test Dialog", std::to_string(kCheck), "x"}, "the control is not an edit field"},
        {{"type", "Test Dialog", std::to_string(kEdit)}, "too few fields"},
        {{"check", "Test Dialog", std::to_string(kTree), "7"}, "no such item"},
        {{"check", "Test Dialog", std::to_string(kTree), rootItem}, "the item has no check box"},
        {{"rclick", "Test Dialog", std::to_string(kEdit), rootItem}, "the control is not a tree view"},
        {{"answer", "menu"}, "too few fields"},
        {{"answer", "box", "x"}, "not a number"},
        {{"answer", "nothing"}, "no such kind of answer"},
        {{"frobnicate"}, "no such request"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(c->request(k.request), k.refused) << k.request[0];
        std::string after;
        ASSERT_EQ(c->request({"list"}, &after), "");
        EXPECT_EQ(after, before) << k.request[0];
    }
    // The dialog procedure was sent nothing that it records, so the refusals did not reach the
    // program either.
    EXPECT_TRUE(record().take().empty());

    // One answer waits for the next file dialog; a second is refused.
    EXPECT_EQ(c->answer_file("C:\\Logs\\first.txt"), "");
    EXPECT_EQ(c->answer_file("C:\\Logs\\second.txt"), "an answer is already queued for the next file dialog");
    EXPECT_EQ(c->answer_box(), "");
    EXPECT_EQ(c->answer_box(IDOK), "an answer is already queued for the next message box");
    char file[64] = "";
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    // The answer is already queued, so the dialog returns without a client acting meanwhile.
    // Joining at once would otherwise wait for an answer that this thread could no longer give.
    std::thread([&] { EXPECT_TRUE(GetSaveFileNameA(&ofn)); }).join();
    EXPECT_STREQ(file, "C:\\Logs\\first.txt");
    std::thread([&] { EXPECT_EQ(MessageBoxA(nullptr, "queued", "Box", MB_OK), IDOK); }).join();
}

} // namespace
} // namespace ui_driver_test
