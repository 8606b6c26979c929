// Library start and end, sessions and the client lock, with the multipath
// driver's control device scripted, absent, or refused to a non-administrator.
#include "fake_dsm.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "status_check.h"
#include "oxav_mpapi/session_mem.h"
#include "qvwin/handleapi.h"

#include "../../platform/unprivileged.h"

#include <cstring>
#include <sys/stat.h>

namespace mpapi_frame_test
{

namespace
{

// Runs the library's start, sessions, lock and end over a fake device that knows a single command,
// and judges them by return value, status record and the commands that reached the device. A test
// sets the device's presence or its answer first, then initialises, and opens sessions only after
// that. The library's state outlives a test while the fake device does not, so the clean-up after
// each test is what lets the next one begin uninitialised.
class Frame : public testing::Test
{
protected:
    void SetUp() override
    {
        // The answer is read through this at each call, so a test may change extModeStatus after
        // set-up. A command other than 12 to "Mpx" with 228 bytes is refused, so it cannot pass as
        // a success.
        dsm.iocmd = [this](const std::string &module, uint32_t command, void *, int32_t length) -> uint32_t {
            if (module == "Mpx" && command == 12 && length == 228)
                return extModeStatus;
            return OXS_STATUS_UNKNOWN_COMMAND;
        };
    }
    void TearDown() override
    {
        // The result is not checked, since some tests end without an initialised library.
        qvmp_StatusMsg_t s;
        qvmp_CleanUp(0, 0, &s);
    }
    size_t commands12()
    {
        size_t n = 0;
        for (const fakedsm::Sent &s : dsm.sent())
            n += s.module == "Mpx" && s.command == 12;
        return n;
    }
    fakedsm::FakeDsm dsm;
    uint32_t extModeStatus = 0;
};

TEST_F(Frame, InitialisesOverTheDriverOpensAndClosesASessionWithCleanStatus)
{
    QV_REQUIRE_SESSION();
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_Lock(0, &s), 0);
    expect_clean(s);
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
    expect_clean(s);
    EXPECT_EQ(commands12(), 1u);
    EXPECT_EQ(MpapiState()->configId.boot_time, 0xDEADBEEFu);
    qvmp_Session_t *session = nullptr;
    ASSERT_EQ(qvmp_SessionOpen(0, &session, 1, 0, &s), 0);
    expect_clean(s);
    ASSERT_NE(session, nullptr);
    // The count is still 1, the command sent by the initialisation.
    EXPECT_EQ(dsm.sent().size(), 1u); // flags 1 sends nothing
    ASSERT_EQ(qvmp_SessionClose(session, 0, 0, &s), 0);
    expect_clean(s);
    EXPECT_EQ(qvmp_SessionClose(session, 0, 0, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(Frame, ASecondInitialisationChangesNothingAndOneAfterCleanUpSendsTwelveAgain)
{
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
    // Flag 2 succeeds here because the library is already running; on a library that was not
    // started the same call fails.
    ASSERT_EQ(qvmp_Initialize(2, nullptr, &s), 0);
    EXPECT_EQ(commands12(), 1u);
    ASSERT_EQ(qvmp_CleanUp(0, 0, &s), 0);
    expect_clean(s);
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
    // The clean-up must really end the started state: the next start contacts the driver anew,
    // which brings the total from 1 to 2.
    EXPECT_EQ(commands12(), 2u);
}

TEST_F(Frame, ADriverRefusingTwelveStillCountsAsPresent)
{
    // A refusal is still an answer from the device, so initialisation must succeed with a clean
    // status.
    extModeStatus = OXS_STATUS_INVALID_ARGUMENT;
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
    expect_clean(s);
}

TEST_F(Frame, NoControlDeviceIsCannotOpen)
{
    dsm.present = false;
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_Initialize(0, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD002u);
    EXPECT_STREQ(s.data, "Cannot open Quorvanel. Initialization error");
    // The marker shows a started library, so a failed start must not leave it set.
    EXPECT_NE(MpapiState()->stateMarker, MPAPI_STATE_MARKER);
    // It keeps nothing it made: neither the device's path copy nor a handle.
    EXPECT_EQ(MpapiLibraryDriverHandle()->devicePath, nullptr);
    EXPECT_EQ(MpapiLibraryDriverHandle()->fileHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(MpapiLibraryDriverHandle()->marker, DSM_HANDLE_MARKER);
    // A failed initialisation can be repeated.
    dsm.present = true;
    EXPECT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
}

TEST_F(Frame, FlagsTwoWithoutParametersIsNotInitialised)
{
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_Initialize(2, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD007u);
    // The refusal is decided before anything is sent to the device.
    EXPECT_TRUE(dsm.sent().empty());
    EXPECT_EQ(qvmp_Initialize(0, nullptr, nullptr), -1);
}

TEST_F(Frame, TheClientLockKnowsFourOperations)
{
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_Lock(0, &s), 0);
    EXPECT_EQ(qvmp_Lock(1, &s), 0);
    EXPECT_EQ(qvmp_Lock(2, &s), 0);
    EXPECT_EQ(qvmp_Lock(3, &s), 0);
    expect_clean(s);
    EXPECT_EQ(qvmp_Lock(5, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // Operation 1 is valid, so the missing status record alone causes this refusal.
    EXPECT_EQ(qvmp_Lock(1, nullptr), -1);
}

TEST_F(Frame, ASessionWithoutMemoryListClosesWithItsNumberAndAFilledStatus)
{
    QV_REQUIRE_SESSION();
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
    qvmp_Session_t *session = nullptr;
    ASSERT_EQ(qvmp_SessionOpen(0, &session, 1, 0, &s), 0);
    // The list is taken away for one call and put back, so that the last close can still end the
    // session properly. In between, the close returns the error number itself and not the usual
    // -1, which a caller testing for -1 would miss.
    OxavList *memory = session->memList;
    session->memList = nullptr;
    EXPECT_EQ(qvmp_SessionClose(session, 0, 0, &s), static_cast<int>(0x0EBAD001));
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    session->memList = memory;
    EXPECT_EQ(qvmp_SessionClose(session, 0, 0, &s), 0);
}

TEST_F(Frame, ANonAdministratorOpensNoSession)
{
    QV_REQUIRE_OTHER_USER();
    // The scripted device answers anyone; a machine's device admits
    // administrators only (proved on a booted machine).
    chmod(dsm.dir.c_str(), 0755);
    chmod((dsm.dir + "/run").c_str(), 0755);
    chmod((dsm.dir + "/run/kernel.sock").c_str(), 0777);
    int code = unprivileged::run([] {
        qvmp_StatusMsg_t s;
        if (qvmp_Initialize(0, nullptr, &s) != 0)
            return 1;
        qvmp_Session_t *session = nullptr;
        // The initialisation has succeeded by now, so the refusal comes from the session's own
        // check of the user.
        if (qvmp_SessionOpen(0, &session, 1, 0, &s) != -1 || s.errStatus != -2 || s.errNo != 0x0EBAD004u ||
            strcmp(s.data, "Insufficient user privilege") != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(MpapiErrorText, TheLibrarysNumbersCarryTheirTexts)
{
    EXPECT_STREQ(MpapiErrorText(0x0EBAD000), "Internal error occured.");
    EXPECT_STREQ(MpapiErrorText(0x0EBAD001), "Invalid arguments passed to API.");
    EXPECT_STREQ(MpapiErrorText(0x0EBAD004), "Insufficient user privilege");
    EXPECT_STREQ(MpapiErrorText(0x0EBAD028), "Conflicting IO tag Found for Volume");
    // An unknown number gives null and not an empty text, so a caller must check before printing
    // it.
    EXPECT_EQ(MpapiErrorText(0x0EBAD300), nullptr);
}

} // namespace
} // namespace mpapi_frame_test
