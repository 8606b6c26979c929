/*
 * Checks the version texts, the rule that decides when a cycle refreshes, the end of a worker that
 * gets no session, and the layout of the type library. The first two are tables run through plain
 * functions. The worker test drives a real instance against a fake library whose shared control
 * block scripts the answers, then reads the thread's exit code, its log and the list methods. The
 * control block and registry have to be set before the instance is created, and the process-wide
 * caches are filled only once the worker has ended and are cleared at the end.
 */
#include "admin_cache.h"
#include "zarvo_admin.h"

#include "../../../cmds/zarvomt/fake_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace event_process_test
{

// Parts that are 0 are left out of the library text, while the two blanks before "(Build" stay.
// The service pack is printed without padding, patch and hotfix with two digits: 1, 1 and 5 give
// "SP 1 P 01 HF 05". The banner uses major and minor alone.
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
    // An age is the tick count now minus the stored tick, modulo 2^32, and has to be below 10000
    // ms. 50000 - 40001 = 9999 refreshes and 50000 - 40000 = 10000 does not. In the last row
    // 0x3000 - 0xFFFFF000 wraps to 0x4000, which is 16384 ms and too old.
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

// Answers the worker's first questions to the fake library. The text is static because the
// returned pointer has to outlive the call; the next call overwrites it. Null means that the
// helper has no answer for the method.
const char *handshake(int32_t method, const char *)
{
    static std::string text;
    return zarvomttest::handshake_answer(method, text) ? text.c_str() : nullptr;
}

// The worker's third session (after the XML session and the version
// texts') is its first refresh's: refused, it ends the worker with its
// line, and the caches are still listed but for the paths.
TEST(EventProcess, ASessionThatCannotOpenEndsTheWorkerAndTheListsStay)
{
    zarvomttest::FakeMachine machine;
    FakeMpapi *fake = machine.control();
    ASSERT_NE(fake, nullptr);
    // Clearing comes first, since it would wipe the answer function and the failure settings made
    // below.
    memset(fake, 0, sizeof *fake);
    fake->answer = handshake;
    // The first two sessions open and the refusal begins with the third.
    fake->sessionOpenFailsFrom = 3;
    fake->sessionOpenFails = {-2, 0x0EBAD004, "Insufficient user privilege"};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, qvadmin::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExA(key, "TextLog", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one);
    RegCloseKey(key);

    qvcom::ComModule module;
    qvadmin::CZarvoAdmin *object = nullptr;
    ASSERT_EQ(qvadmin::CZarvoAdmin::create(module, nullptr, &object), S_OK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the wait runs out, code still holds STILL_ACTIVE and the comparison after the loop fails,
    // so a hung worker shows up as a wrong exit code.
    DWORD code = STILL_ACTIVE;
    // The comma expression fetches the exit code anew on each pass before comparing it.
    while (std::chrono::steady_clock::now() < deadline &&
           (GetExitCodeThread(qvadmin::server().worker, &code), code == STILL_ACTIVE))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(code, qvadmin::kWorkerNoSession);
    std::stringstream log;
    log << std::ifstream(machine.dir + "/fs/C/eventthread.log").rdbuf();
    EXPECT_NE(log.str().find("QVMPSessionOpen error=247123972."), std::string::npos)
        << log.str(); // 0x0EBAD004
    // The library is cleaned up once, even though the worker ends through a failure.
    EXPECT_EQ(fake->calls.cleanup, 1);

    // One record in each cache is enough to get past the empty case, where the list methods return
    // S_FALSE before the worker's end matters.
    auto volume = std::make_unique<qvadmin::VolumeCacheRecord>();
    memset(volume.get(), 0, sizeof *volume);
    qvadmin::caches().volumes["F:V"] = std::move(volume);
    auto path = std::make_unique<qvadmin::PathCacheRecord>();
    memset(path.get(), 0, sizeof *path);
    qvadmin::caches().paths["c0t0d0"] = std::move(path);
    SAFEARRAY *list = nullptr;
    EXPECT_EQ(object->GetVolumeList(&list), S_OK);
    SafeArrayDestroy(list);
    // Set back to null so that the check after GetPathList doesn't see the array just destroyed.
    list = nullptr;
    EXPECT_EQ(object->GetPathList(&list), E_ABORT);
    EXPECT_EQ(list, nullptr);
    qvadmin::caches().clear();
    object->Release();
}

// A method's dispid is its position plus one, so inserting or moving a method would renumber those
// after it and break scripts bound to the old numbers. The help text is stored apart from the
// name, as the row for Restore shows.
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
