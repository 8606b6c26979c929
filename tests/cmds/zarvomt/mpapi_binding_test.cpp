// Binding the management library: where its path may come from, the start
// and end sequences with the client lock, and the rollback of a failed start.
#include "fake_machine.h"
#include "mpapi_client.h"

#include <gtest/gtest.h>

namespace mpapi_binding_test
{

namespace
{

using zarvomttest::FakeMachine;

// Writes one registry value after another and asks for the path each time. Only string types
// holding a terminated, absolute path count; the cases below differ from an accepted one in a
// single respect.
TEST(LibraryPath, OnlyAnAbsoluteTerminatedStringNamesTheLibrary)
{
    FakeMachine machine;
    struct Case {
        const char *name;
        DWORD type;
        std::string data;
        size_t extra; // bytes of terminator written
        int found;
    } cases[] = {
        {"absolute path", REG_SZ, zarvomttest::kLibraryPath, 1, 1},
        {"expandable absolute path", REG_EXPAND_SZ, "D:\\lib\\x.dll", 1, 1},
        {"bare file name", REG_SZ, "liboxav_mpapi_rtl.dll", 1, 0},
        {"relative path", REG_SZ, "lib\\liboxav_mpapi_rtl.dll", 1, 0},
        {"unexpanded variable", REG_EXPAND_SZ, "%ProgramFiles%\\OXA\\x.dll", 1, 0},
        {"not terminated", REG_SZ, "C:\\x.dll", 0, 0},
        {"binary", REG_BINARY, "C:\\x.dll", 1, 0},
        {"empty", REG_SZ, "", 1, 0},
    };
    for (const Case &c : cases) {
        // The terminator is part of the byte count only when extra is 1: "C:\x.dll" has 8
        // characters, so the unterminated case writes 8 bytes where a proper value would have 9.
        machine.set_value(c.type, c.data.c_str(), c.data.size() + c.extra);
        // Starts as a non-null dummy, so the null expected for a refused value proves that the
        // call itself cleared the pointer.
        char *path = reinterpret_cast<char *>(1);
        EXPECT_EQ(MpapiLibraryPath(&path), c.found) << c.name;
        if (c.found)
            EXPECT_STREQ(path, c.data.c_str()) << c.name;
        else
            EXPECT_EQ(path, nullptr) << c.name;
        // An accepted path is a block of the process heap that the caller owns; for a refused
        // value this frees null.
        HeapFree(GetProcessHeap(), 0, path);
    }
    // Null data deletes the value, which gives the case of no entry at all.
    machine.set_value(REG_SZ, nullptr, 0);
    char *path = nullptr;
    EXPECT_EQ(MpapiLibraryPath(&path), 0);
    // Without a path the library is not loaded by any other name.
    qvmp_StatusMsg_t status;
    EXPECT_EQ(MpapiLibraryOpen(&status), -1);
    EXPECT_EQ(status.errStatus, 1);
    EXPECT_EQ(status.errNo, 0x0EBAD008u);
    EXPECT_EQ(MpapiBoundTable(), nullptr);
}

TEST(Binding, TheStartAndEndSequencesBracketEveryCallByTheLock)
{
    FakeMachine machine;
    // The counters are read again after MpapiLibraryClose; the pointer is still good then because
    // control() holds its own load of the library.
    FakeMpapi *fake = machine.control();
    ASSERT_NE(fake, nullptr);
    // The script may still carry counts from an earlier test in the same process, so it is cleared
    // before the first call.
    memset(fake, 0, sizeof *fake);
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0);
    EXPECT_EQ(status.errStatus, 0);
    EXPECT_EQ(fake->calls.lockInit, 1);
    EXPECT_EQ(fake->calls.initialize, 1);
    EXPECT_EQ(fake->unlockedCallUnderLock, 0); // the start runs without the lock
    EXPECT_EQ(fake->calls.sessionOpen, 1);
    EXPECT_EQ(fake->lastOpenFlags, 1u); // no snapshot at open
    EXPECT_EQ(fake->calls.configId, 1);
    EXPECT_EQ(MpapiToolSession(), 7u);
    HMODULE first = nullptr, again = nullptr;
    EXPECT_EQ(MpapiLoadLibrary(1, &first, &status), 0);
    EXPECT_EQ(MpapiLoadLibrary(1, &again, &status), 0);
    EXPECT_EQ(first, again);

    const qvmp_PvtExportedFuncs_t *pvt = nullptr;
    qvmp_Session_t *object = nullptr;
    // On success this returns with the lock taken, and the caller has to release it with
    // MpapiUnlock.
    ASSERT_EQ(MpapiGetPvtFuncs(MpapiToolSession(), &pvt, &object, &status), 0);
    EXPECT_EQ(fake->lockDepth, 1); // held for the caller's one private call
    EXPECT_NE(pvt, nullptr);
    EXPECT_NE(object, nullptr);
    // Left out, the close below would make its cleanup call at depth 2, which counts in
    // callOutsideLock, and lockDepth would end at 1.
    EXPECT_EQ(MpapiUnlock(&status), 0);

    EXPECT_EQ(MpapiLibraryClose(&status), 0);
    EXPECT_EQ(status.errStatus, 0);
    EXPECT_EQ(fake->calls.sessionClose, 1);
    EXPECT_EQ(fake->calls.cleanup, 1);
    EXPECT_EQ(fake->openSessions, 0);
    EXPECT_EQ(fake->lockDepth, 0);
    EXPECT_EQ(fake->callOutsideLock, 0);
    EXPECT_EQ(MpapiBoundTable(), nullptr);
}

// The library was already initialized when the open fails, so the rollback must still clean it up.
// That cleanup call resets whatever status it is given, so the caller can only see the open's
// error if it is kept apart from the rollback.
TEST(Binding, AFailedSessionOpenCleansTheLibraryUpAndKeepsItsStatus)
{
    FakeMachine machine;
    FakeMpapi *fake = machine.control();
    ASSERT_NE(fake, nullptr);
    memset(fake, 0, sizeof *fake);
    // sessionOpenFailsFrom stays 0 after the memset, so the very first open fails.
    fake->sessionOpenFails = {-2, 0x0EBAD004, "Insufficient user privilege"};
    qvmp_StatusMsg_t status;
    EXPECT_EQ(MpapiLibraryOpen(&status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD004u);
    EXPECT_STREQ(status.data, "Insufficient user privilege");
    EXPECT_EQ(fake->calls.cleanup, 1);
    EXPECT_EQ(fake->lockDepth, 0);
    EXPECT_EQ(MpapiBoundTable(), nullptr);
    // Closing what never opened reports the unbound table and succeeds.
    EXPECT_EQ(MpapiLibraryClose(&status), 0);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

// The stand-in library with a fresh script.
class StandIn : public testing::Test
{
protected:
    // A failed assertion here keeps the test body from running with a null script.
    void SetUp() override
    {
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        memset(fake, 0, sizeof *fake);
    }
    FakeMachine machine;
    FakeMpapi *fake = nullptr;
};

// Starts twice and ends twice without a session, to show what a repeated call leaves alone.
TEST_F(StandIn, ASecondStartRebindsWithoutANewLockAndTheSecondEndFindsNothing)
{
    // A null status is refused before the library is reached: the two good starts below account
    // for both counted initialize calls.
    EXPECT_EQ(MpapiInitialize(0, nullptr, nullptr), -1);
    MpapiSimulatorConfig zero{};
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiInitialize(0, &zero, &status), 0);
    HMODULE first = nullptr;
    EXPECT_EQ(MpapiLoadLibrary(1, &first, &status), 0);
    ASSERT_EQ(MpapiInitialize(0, nullptr, &status), 0);
    HMODULE again = nullptr;
    EXPECT_EQ(MpapiLoadLibrary(1, &again, &status), 0);
    // The second start binds the same module again.
    EXPECT_EQ(first, again);
    EXPECT_EQ(fake->calls.initialize, 2);
    EXPECT_EQ(fake->calls.lockInit, 1); // another thread may hold the lock made first
    // Also refused for its null status, and the binding survives it, as the successful cleanup on
    // the next line needs it.
    EXPECT_EQ(MpapiCleanup(0, 0, nullptr), -1);
    ASSERT_EQ(MpapiCleanup(0, 0, &status), 0);
    EXPECT_EQ(fake->calls.cleanup, 1);
    EXPECT_EQ(fake->callOutsideLock, 0);
    EXPECT_EQ(fake->lockDepth, 0);
    EXPECT_EQ(MpapiBoundTable(), nullptr);
    // The first end dropped the table, so this one fails on the client's side and the cleanup
    // count stays at 1.
    EXPECT_EQ(MpapiCleanup(0, 0, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(fake->calls.cleanup, 1);
}

// Two opens with one session left open mean that the first session was closed on the way;
// otherwise openSessions would be 2.
TEST_F(StandIn, ANegotiationClosesTheSessionItReplaces)
{
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0);
    ASSERT_EQ(MpapiLibraryOpen(&status), 0);
    EXPECT_EQ(fake->calls.sessionOpen, 2);
    EXPECT_EQ(fake->openSessions, 1);
    EXPECT_EQ(fake->calls.lockInit, 1);
    EXPECT_EQ(MpapiLibraryClose(&status), 0);
    EXPECT_EQ(fake->openSessions, 0);
    EXPECT_EQ(fake->lockDepth, 0);
}

TEST_F(StandIn, APrivateCallOfAnUnknownSessionReleasesTheLockAndCallsNothing)
{
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0);
    const qvmp_PvtExportedFuncs_t *pvt = nullptr;
    qvmp_Session_t *object = nullptr;
    EXPECT_EQ(MpapiGetPvtFuncs(99, &pvt, &object, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(fake->lockDepth, 0);
    EXPECT_EQ(MpapiLibraryClose(&status), 0);
}

// Sets up no machine and binds nothing. The binding is shared by the whole process, so this relies
// on the tests before it having closed theirs.
TEST(Binding, CallsWhileUnboundAreRefused)
{
    qvmp_StatusMsg_t status;
    uint64_t session = 0;
    qvmp_ConfigId_t id;
    EXPECT_EQ(MpapiSessionOpen(&session, 0, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(MpapiGetConfigId(&id, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    // With no status to report in, the return value alone carries the refusal.
    EXPECT_EQ(MpapiSessionOpen(&session, 0, nullptr), -1);
    void *address = nullptr;
    EXPECT_EQ(GetMpapiProc(nullptr, &address, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
}

} // namespace
} // namespace mpapi_binding_test
