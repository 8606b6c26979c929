#include "zarvo_admin.h"

#include <gtest/gtest.h>

namespace event_process_test
{

TEST(BuildVersionTexts, EmptyPartsLeaveTwoBlanksBeforeTheBuild)
{
    struct Case {
        int major, minor, patch, build, servicePack, hotfix;
        const char *library;
    };
    const Case cases[] = {
        {6, 4, 0, 220, 0, 0, "6.4  (Build 220)"},
        {6, 4, 3, 220, 0, 0, "6.4 P 03  (Build 220)"},
        {6, 4, 0, 7, 2, 0, "6.4 SP 2  (Build 7)"},
        {6, 4, 1, 220, 1, 5, "6.4 SP 1 P 01 HF 05  (Build 220)"},
    };
    for (const Case &c : cases) {
        std::string library, banner;
        qvadmin::BuildVersionTexts(c.major, c.minor, c.patch, c.build, c.servicePack, c.hotfix, library,
                                   banner);
        EXPECT_EQ(library, c.library);
        EXPECT_EQ(banner, "Quorvanel 6.4");
    }
}

TEST(ShouldRefresh, OnlyTheFirstCycleAndRecentActivityRefreshAcrossTheTickWrap)
{
    struct Case {
        bool first;
        uint32_t now, activity, request;
        bool refresh;
    };
    const Case cases[] = {
        {true, 50000, 0, 0, true},
        {false, 50000, 0, 0, false},                // idle: timestamps only
        {false, 50000, 40001, 0, true},             // a read 9999 ms back
        {false, 50000, 40000, 0, false},            // 10000 ms back
        {false, 50000, 0, 45000, true},             // a request
        {false, 0x00000100u, 0xFFFFFF00u, 0, true}, // 512 ms back, across the wrap
        {false, 0x00003000u, 0xFFFFF000u, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvadmin::ShouldRefresh(c.first, c.now, c.activity, c.request), c.refresh) << c.now;
}

TEST(TypeLibrary, SlotsGiveTheDispidsAndTheHelpStrings)
{
    const qvcom::ComTypeLibrary &library = qvadmin::admin_library();
    ASSERT_EQ(library.interfaces.size(), 5u);
    const qvcom::ComInterface &admin = library.interfaces[0];
    ASSERT_EQ(admin.methods.size(), 38u);
    struct Case {
        size_t index;
        const char *name;
        DISPID dispid;
        const char *help;
    };
    const Case cases[] = {
        {0, "OnLoad", 1, "method OnLoad"},
        {11, "SetDriverPollTime", 12, "method SetDriverPollTime"},
        {29, "Restore", 30, "method RestoreAllPaths"},
        {37, "SetPortMode", 38, "method SetPortMode"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(admin.methods[c.index].name, c.name);
        EXPECT_EQ(admin.methods[c.index].dispid, c.dispid);
        EXPECT_EQ(admin.methods[c.index].help, c.help);
    }
    EXPECT_EQ(library.interfaces[1].methods.size(), 4u);
    EXPECT_EQ(library.interfaces[2].methods.size(), 9u);
    EXPECT_EQ(library.interfaces[3].methods.size(), 5u);
    EXPECT_TRUE(library.interfaces[4].dispinterface);
    EXPECT_EQ(library.interfaces[4].help, "_ICZarvoAdminEvents Interface");
    EXPECT_EQ(library.coclass.defaultSource, "_IZarvoAdminEvents");
    EXPECT_EQ(library.enums.at(0).values.back().value, 127);
}

} // namespace event_process_test
