// The server's private calls on the stand-in library (their frame of lock,
// lookup and release), the preparation of a configuration load or save,
// and the lookup of an array family's state in the module list file.
#include "server_binding.h"

#include "../../../cmds/zarvomt/fake_machine.h"

#include <gtest/gtest.h>

#include <fstream>

namespace server_binding_test
{

namespace
{

using zarvomttest::FakeMachine;

// The three private calls, each on the server session unless given one.
int call(int which, uint64_t session, qvmp_StatusMsg_t *status)
{
    // Every record is zeroed and the output pointers start empty, so a check on the result never
    // reads leftovers of an earlier call.
    qvmp_pvtOptionInfo_t options{};
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    switch (which) {
    case 0:
        return qvadmin::MpapiPvtOption(0, 0, &options, status);
    case 1:
        // Only this call takes the session from the caller. The other two pass 0 for it, so the
        // `session` argument has no effect on them.
        return qvadmin::MpapiPvtVolInfo(session, &id, &in, &count, &volumes, &out, status);
    default:
        return qvadmin::MpapiPvtManageMethod(0, 0, &in, &out, status);
    }
}

class ServerBinding : public testing::Test
{
protected:
    void SetUp() override
    {
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        // The tests compare call counts exactly and script failures through this block, so each
        // one starts from zeroes. The assertion above leaves SetUp before a null block could be
        // written.
        memset(fake, 0, sizeof *fake);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t status;
        MpapiLibraryClose(&status);
        // The server session is one object for the whole process and outlives the fixture. Left as
        // it was, its handle and configuration id would reach the next test. The lock depth is
        // checked after the close, so each test also proves that every lock it caused was
        // released.
        qvadmin::server_session() = {};
        EXPECT_EQ(fake->lockDepth, 0);
    }
    // The worker's order: the library started, the server session open
    // with its configuration id.
    void open_server_session()
    {
        qvmp_StatusMsg_t status;
        ASSERT_EQ(MpapiInitialize(0, nullptr, &status), 0);
        ASSERT_EQ(MpapiSessionOpen(&qvadmin::server_session().handle, 0, &status), 0);
        ASSERT_EQ(MpapiGetConfigId(&qvadmin::server_session().configId, &status), 0);
    }
    FakeMachine machine;
    FakeMpapi *fake = nullptr;
};

TEST_F(ServerBinding, PrivateCallsBeforeTheStartAreRefusedWithoutTouchingTheLibrary)
{
    // No test code has called MpapiInitialize here, so even a plausible session such as 7 must be
    // refused.
    for (int which = 0; which < 3; ++which) {
        qvmp_StatusMsg_t status;
        EXPECT_EQ(call(which, 7, &status), -1) << which;
        EXPECT_EQ(status.errStatus, -2) << which;
        EXPECT_EQ(status.errNo, 0x0EBAD001u) << which;
        // The status is optional: the refusal must still return -1 without writing through the
        // null pointer.
        EXPECT_EQ(call(which, 7, nullptr), -1) << which;
    }
    EXPECT_EQ(fake->calls.pvtOption + fake->calls.pvtVolInfo + fake->calls.pvtManage, 0);
}

TEST_F(ServerBinding, EachPrivateCallRunsUnderTheLockOnItsSession)
{
    open_server_session();
    for (int which = 0; which < 3; ++which) {
        qvmp_StatusMsg_t status;
        EXPECT_EQ(call(which, qvadmin::server_session().handle, &status), 0) << which;
        EXPECT_EQ(status.errStatus, 0) << which;
    }
    // One count on each counter shows that every call reached its own library entry, and only
    // once. The two lock fields show that none ran unlocked and that each release was made.
    EXPECT_EQ(fake->calls.pvtOption, 1);
    EXPECT_EQ(fake->calls.pvtVolInfo, 1);
    EXPECT_EQ(fake->calls.pvtManage, 1);
    EXPECT_EQ(fake->callOutsideLock, 0);
    EXPECT_EQ(fake->lockDepth, 0);
    // A session the library does not know: its lookup fails, nothing is called.
    qvmp_StatusMsg_t status;
    // Only the volume call can be given a foreign session, so it stands for the failed lookup. Its
    // counter stays at the 1 from the loop, and the depth of 0 shows that the lock is released on
    // this early way out too.
    EXPECT_EQ(call(1, 99, &status), -1);
    EXPECT_EQ(fake->calls.pvtVolInfo, 1);
    EXPECT_EQ(fake->lockDepth, 0);
}

TEST_F(ServerBinding, AReleaseThatFailsAfterASuccessReportsItself)
{
    open_server_session();
    // The managed call itself succeeds, as its count of 1 shows, but the release after it fails.
    // The caller must then get -1 with the release's own status, number and text instead of the
    // success.
    fake->unlockFails = {-2, 0x0EBAD000, "unlock"};
    qvmp_StatusMsg_t status;
    EXPECT_EQ(call(2, 0, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD000u);
    EXPECT_STREQ(status.data, "unlock");
    EXPECT_EQ(fake->calls.pvtManage, 1);
    // Cleared before TearDown, so that closing the library does not meet the scripted failure.
    fake->unlockFails = {};
}

TEST_F(ServerBinding, PreparingWithoutAContextSendsNothing)
{
    qvmp_StatusMsg_t status;
    EXPECT_EQ(qvadmin::MpapiXmlPrepare(nullptr, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvadmin::MpapiXmlPrepare(nullptr, nullptr), -1);
    // Neither counter moves, so the context is checked before the library is started and before
    // anything is sent.
    EXPECT_EQ(fake->calls.initialize + fake->calls.demux, 0);
}

// Without a saved file the server's load fails with the tool's result and
// text, sends nothing and prints nothing.
TEST_F(ServerBinding, ALoadWithoutAFileFailsQuietly)
{
    // The directory exists but holds no configuration file, so the missing file is what fails the
    // load.
    std::filesystem::create_directories(machine.dir + "/fs/C/Program Files/oxa/ZarvoCommon");
    qvmp_InBuf_t in{};
    OxavLibError_t error{};
    // The tool's text must arrive in `errMsg` alone. Capturing standard output shows that nothing
    // is printed beside it, and GetCapturedStdout also ends the capture.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvadmin::zarvomtLoad(nullptr, &in, &error), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(error.errMsg, "ERROR: default configuration file does not exist or cannot be opened.\n\n");
    EXPECT_EQ(fake->calls.demux, 0);
}

TEST(LamLookupLamsEntry, TheStateOfTheFirstEntryOfTheWholeKeyInTwentySixBytes)
{
    FakeMachine machine;
    const std::string dir = machine.dir + "/fs/C/Program Files/oxa/ZarvoCommon";
    std::filesystem::create_directories(dir);
    char state[qvadmin::kLamStateBytes];
    // Filled with a visible character so that the clearing can be seen: a missing file still
    // leaves all the bytes zero, not just the first.
    memset(state, 'x', sizeof state);
    EXPECT_EQ(qvadmin::LamLookupLamsEntry("kald", state), 0x0EBAD000u); // no file
    EXPECT_EQ(std::string(state, sizeof state), std::string(sizeof state, '\0'));
    // The lock file is made even when there is no module list to read.
    EXPECT_TRUE(std::filesystem::exists(dir + "/mpaa_lck.lams"));
    const std::string header = "global:version:6.4.0\n";
    // Opening the stream truncates the file, so each call leaves the header and its own lines
    // only. The temporary stream closes at the end of the statement, which puts the text in the
    // file before the lookup reads it.
    auto write = [&](const std::string &lines) { std::ofstream(dir + "/mpaa.lams") << header << lines; };
    write("");
    EXPECT_EQ(qvadmin::LamLookupLamsEntry("kald", state), 0x0EBAD002u);
    // The first match wins, and case matters. Blanks before the state or the key are skipped, but
    // blanks after them count: "kald " is not "kald", and "managed " keeps its blank. The key ends
    // at the next colon, so "generic:ACME:DISK" answers to "generic". The 30-character state is
    // cut to 25 characters and a terminator.
    struct Case {
        const char *lines, *key;
        uint32_t status;
        const char *state;
    } cases[] = {
        {"unmanaged:kald\nmanaged:kald\n", "kald", 0, "unmanaged"},
        {"managed:generic:ACME:DISK\n", "generic", 0, "managed"},
        {"managed:kald\n", "KALD", 0x0EBAD002u, ""},
        {"managed:kald \n", "kald", 0x0EBAD002u, ""},
        {" managed:kald\n", "kald", 0, "managed"},
        {"managed :kald\n", "kald", 0, "managed "},
        {"no colon here\nmanaged: hpxp\n", "hpxp", 0, "managed"},
        {"abcdefghijklmnopqrstuvwxyz0123:bv\n", "bv", 0, "abcdefghijklmnopqrstuvwxy"},
    };
    for (const Case &c : cases) {
        write(c.lines);
        memset(state, 'x', sizeof state);
        EXPECT_EQ(qvadmin::LamLookupLamsEntry(c.key, state), c.status) << c.lines;
        EXPECT_STREQ(state, c.state) << c.lines;
        EXPECT_EQ(state[sizeof state - 1], '\0') << c.lines;
    }
    memset(state, 'x', sizeof state);
    EXPECT_EQ(qvadmin::LamLookupLamsEntry(nullptr, state), 0x0EBAD001u);
    // A null key is refused before the buffer is cleared, unlike a missing file, which clears it
    // first.
    EXPECT_EQ(state[0], 'x');
    EXPECT_EQ(qvadmin::LamLookupLamsEntry("kald", nullptr), 0x0EBAD001u);
}

} // namespace
} // namespace server_binding_test
