// The HostCopy technology's slots: the messages they send (a stand-in
// service records each and answers), what they keep in the record, and the
// sizes and percentages they compute.
#include "wolt_hostcopy.h"

#include "qv/machine.h"

#include "../../../platform/unprivileged.h"

#include <qvwin/windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace
{

// Drives the HostCopy slots through their ops table against a migration record built by hand, with
// the message exchange replaced by a function that logs to g_sent and answers from g_answer. The
// first fixture empties the log, zeroes the answer and fills the record's tech area from the setup
// slot; its tests then call slots and compare messages, record and area. The second fixture puts
// the real exchange back and sends requests over a named pipe in a temporary machine directory.
// The globals outlive a test, so the first fixture's SetUp has to reset them.
std::vector<HostCopyRequest> g_sent;
HostCopyRequest g_answer;
uint32_t g_transportFailure = 0;

// Takes the place of the pipe exchange. A nonzero g_transportFailure is returned before anything
// is recorded, so a failed transport leaves g_sent as it was.
uint32_t stand_in(HostCopyRequest *message)
{
    if (g_transportFailure)
        return g_transportFailure;
    // Copied before the answer fields are written, so g_sent keeps the request as the slot made it
    // and not the reply.
    g_sent.push_back(*message);
    message->result = g_answer.result;
    message->detail = g_answer.detail;
    message->bytesCopied = g_answer.bytesCopied;
    return 0;
}

class HostCopyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_sent.clear();
        memset(&g_answer, 0, sizeof g_answer);
        g_transportFailure = 0;
        WoltHostCopy_SetExchange(stand_in);
        WoltHostCopy_GetOps(&ops_);
        record_ = Wolt_RecordAlloc(sizeof(WoltHostCopyArea));
        ASSERT_NE(record_, nullptr);
        // Expected values further down hang on these fields: with a source of 1 MiB, 1 << 19
        // copied bytes are 50 percent, and the handle and both names make up the message name
        // "7:harddisk1_harddisk2".
        record_->handle = 7;
        record_->sourceSize = 1 << 20;
        record_->blockSize = 512;
        record_->state = WOLT_STATE_SYNCING;
        snprintf(record_->sourceName, sizeof record_->sourceName, "harddisk1");
        snprintf(record_->targetName, sizeof record_->targetName, "harddisk2");
        memset(&record_->sourceVolume, 0xAB, sizeof record_->sourceVolume);
        MigCliSetupParams params = {};
        uint32_t flags = 0, detail = 0;
        void *area = nullptr;
        int32_t length = 0;
        ASSERT_EQ(
            ops_.setup("harddisk1", "harddisk2", nullptr, nullptr, &params, &flags, &area, &length, &detail),
            0u);
        EXPECT_EQ(flags, 11u);
        EXPECT_EQ(length, 28);
        // The setup slot hands over an allocated area. Its content has to be in the record's tech
        // bytes before another slot runs, since Area() reads it there; the allocation itself is
        // freed here.
        memcpy(record_->tech, area, sizeof(WoltHostCopyArea));
        record_->techLength = length;
        free(area);
    }
    void TearDown() override
    {
        WoltHostCopy_SetExchange(nullptr);
        free(record_);
    }
    // A view into the record's tech bytes, not a copy, so it shows what a slot has just changed.
    WoltHostCopyArea &Area() { return *reinterpret_cast<WoltHostCopyArea *>(record_->tech); }
    WoltTechOps ops_;
    WoltMigrationRecord *record_ = nullptr;
};

TEST_F(HostCopyTest, DefaultsAndTheFirstAfterSetup)
{
    EXPECT_EQ(Area().throttle, 2);
    EXPECT_EQ(Area().suspendTime, 5);
    // The area has no service handle until afterSetup puts the record's handle, 7, into it. That
    // step is local: g_sent stays empty.
    EXPECT_EQ(Area().serviceHandle, 0u);
    uint32_t detail = 0;
    ASSERT_EQ(ops_.afterSetup(record_, &detail), 0u);
    EXPECT_EQ(Area().serviceHandle, 7u);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(HostCopyTest, StartCarriesTheMigration)
{
    uint32_t detail = 0;
    ops_.afterSetup(record_, &detail);
    // Progress already in the record has to travel with the start, so the message must show 4096
    // and not 0.
    record_->bytesCopied = 4096;
    ASSERT_EQ(ops_.startCopy(record_, &detail), 0u);
    ASSERT_EQ(g_sent.size(), 1u);
    const HostCopyRequest &m = g_sent[0];
    EXPECT_EQ(m.code, HOSTCOPY_REQ_START);
    EXPECT_EQ(m.version, 5);
    EXPECT_STREQ(m.name, "7:harddisk1_harddisk2");
    EXPECT_EQ(m.sourceId[0], 0xAB);
    EXPECT_EQ(m.handle, 7u);
    EXPECT_EQ(m.throttle, 2);
    EXPECT_EQ(m.suspendTime, 5);
    EXPECT_EQ(m.sourceSize, 1 << 20);
    EXPECT_EQ(m.bytesCopied, 4096);
    EXPECT_EQ(m.blockSize, 512);
}

TEST_F(HostCopyTest, OptionsRequestCarriesNoMigration)
{
    WoltOptions options = {1, 40, 8, 300, 1};
    uint32_t detail = 0;
    ASSERT_EQ(ops_.serviceOptions(&options, &detail), 0u);
    ASSERT_EQ(g_sent.size(), 1u);
    const HostCopyRequest &m = g_sent[0];
    EXPECT_EQ(m.version, 5);
    // Reads the message as raw bytes to show that 16 to 211 are zero, whichever fields lie there.
    // Bytes 164 to 167 are compared with themselves, so their value does not matter here.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&m);
    for (size_t i = 16; i < 212; ++i)
        ASSERT_EQ(bytes[i], i >= 164 && i < 168 ? bytes[i] : 0) << i;
    EXPECT_EQ(m.startupInProgress, 1u);
    // The option is given as 40 and sent as 40000, a factor of 1000, while 8 and 300 go out
    // unchanged.
    EXPECT_EQ(m.ceiling, 40000u);
    EXPECT_EQ(m.activeSessions, 8u);
    EXPECT_EQ(m.checkpointInterval, 300u);
}

// The cases share one record and build on each other, so their order matters: the first repeats
// the default 2 and sends nothing, the second stores 9, and the third finds 9 already there, so
// its value flag is dropped and the suspend flag alone remains. The slot edits the caller's flags
// to show what was really changed.
TEST_F(HostCopyTest, ThrottleSendsOnlyChanges)
{
    struct Case {
        uint32_t flags;
        int32_t throttle;
        int32_t suspend;
        int32_t rate;
        uint32_t flagsAfter;
        size_t sent;
    } cases[] = {
        {MIG_THROTTLE_VALUE, 2, 0, 0, 0, 0},                  // the current throttle
        {MIG_THROTTLE_VALUE, 9, 0, 0, MIG_THROTTLE_VALUE, 1}, // a new one
        {MIG_THROTTLE_VALUE | MIG_THROTTLE_SUSPEND, 9, 7, 0, MIG_THROTTLE_SUSPEND, 1},
        {MIG_THROTTLE_RATE, 0, 0, 10000, MIG_THROTTLE_RATE, 1},
    };
    for (const Case &c : cases) {
        g_sent.clear();
        MigCliThrottleBlock block = {c.flags, c.throttle, c.suspend, c.rate};
        uint32_t detail = 0;
        EXPECT_EQ(ops_.throttle(record_, &block, &detail), 0u);
        EXPECT_EQ(block.flags, c.flagsAfter);
        EXPECT_EQ(g_sent.size(), c.sent);
        if (!g_sent.empty()) {
            EXPECT_EQ(g_sent[0].code, HOSTCOPY_REQ_THROTTLE);
        }
    }
    EXPECT_EQ(Area().throttle, 9);
    EXPECT_EQ(Area().suspendTime, 7);
    EXPECT_EQ(Area().rate, 10000);
    // Paused, the new value travels with the resume.
    g_sent.clear();
    // With the pause flag set, the slot still stores the 4 in the area but sends no throttle
    // message.
    record_->flags |= WOLT_FLAG_PAUSED;
    MigCliThrottleBlock block = {MIG_THROTTLE_VALUE, 4, 0, 0};
    uint32_t detail = 0;
    EXPECT_EQ(ops_.throttle(record_, &block, &detail), 0u);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(Area().throttle, 4);
}

TEST_F(HostCopyTest, QueryTakesTheServiceProgress)
{
    // Half of the 1 MiB source, hence the 50 percent expected below.
    g_answer.bytesCopied = 1 << 19;
    WoltQueryResult result = {};
    uint32_t detail = 0;
    ASSERT_EQ(ops_.query(record_, WOLT_QUERY_ASK, &result, &detail), 0u);
    EXPECT_EQ(g_sent.back().code, HOSTCOPY_REQ_QUERY);
    EXPECT_EQ(record_->bytesCopied, 1 << 19);
    EXPECT_EQ(result.percent, 50);
    EXPECT_EQ(result.throttle, 2);
    EXPECT_EQ(result.suspendTime, 0); // the default 5 is reported as 0
    ASSERT_EQ(ops_.query(record_, WOLT_QUERY_ASK | WOLT_QUERY_NO_SAMPLE, &result, &detail), 0u);
    EXPECT_EQ(g_sent.back().code, HOSTCOPY_REQ_QUERY_NO_SAMPLE);
    // Without asking, nothing is sent and the last percent stands.
    g_sent.clear();
    ASSERT_EQ(ops_.query(record_, 0, &result, &detail), 0u);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(result.percent, 50);
}

// Follows the stopped mark through four calls: an abort before afterSetup, a stop the service
// refuses, a stop it accepts, and an abort after that. Only the middle two reach the service,
// which gives the count of 2.
TEST_F(HostCopyTest, StopIsSentOnceAndAbortBeforeAfterSetupSendsNothing)
{
    uint32_t detail = 0;
    ASSERT_EQ(ops_.abort(record_, &detail), 0u);
    EXPECT_TRUE(g_sent.empty());
    ops_.afterSetup(record_, &detail);
    // The service's own refusal comes back as the slot's result with the service's detail, unlike
    // a transport failure, which is reported as WOLT_ERROR.
    g_answer.result = WOLT_HOSTCOPY_ERROR;
    g_answer.detail = 9;
    EXPECT_EQ(ops_.selectTarget(record_, &detail), static_cast<uint32_t>(WOLT_HOSTCOPY_ERROR));
    EXPECT_EQ(detail, 9u);
    EXPECT_EQ(Area().stopped, 0); // a failed stop is sent again
    g_answer.result = 0;
    EXPECT_EQ(ops_.selectTarget(record_, &detail), 0u);
    EXPECT_EQ(Area().stopped, 1);
    EXPECT_EQ(ops_.abort(record_, &detail), 0u);
    EXPECT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].code, HOSTCOPY_REQ_STOP);
}

TEST_F(HostCopyTest, ServiceOutOfReachIsAnEngineError)
{
    // The exchange's return code ends up in detail, while the slot's result is WOLT_ERROR for both
    // codes.
    for (uint32_t failure : {45u, 46u}) {
        g_transportFailure = failure;
        uint32_t detail = 0;
        EXPECT_EQ(ops_.startCopy(record_, &detail), static_cast<uint32_t>(WOLT_ERROR));
        EXPECT_EQ(detail, failure);
    }
}

TEST_F(HostCopyTest, ErrorTexts)
{
    char text[128];
    ops_.errorText(43, text);
    EXPECT_STREQ(text, "migration stopped due to IO error - will attempt restart");
    ops_.errorText(7, text);
    EXPECT_STREQ(text, "unknown error 7");
}

// The limit counts in MiB: "16" gives 16 << 20 bytes. "4096" is exactly 2^32 bytes and "8192"
// twice that, so both would be lost in 32 bits. An unset, empty, zero or unreadable limit leaves
// the size alone, as does one above the size; "0x10" is read as hexadecimal 16.
TEST_F(HostCopyTest, SourceSizeLimitInSixtyFourBits)
{
    const int64_t tb = int64_t(1) << 40;
    struct Case {
        int64_t size;
        const char *limit;
        int64_t expected;
    } cases[] = {
        {tb, nullptr, tb},          {tb, "", tb},  {tb, "16", 16ll << 20}, {tb, "4096", 4096ll << 20},
        {tb, "8192", 8192ll << 20}, {tb, "0", tb}, {tb, "x", tb},          {1 << 20, "16", 1 << 20},
        {tb, "0x10", 16ll << 20},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WoltHostCopy_LimitedSize(c.size, c.limit), c.expected) << (c.limit ? c.limit : "unset");
    // A source of size 0 gives 0 percent instead of a division by zero.
    EXPECT_EQ(WoltHostCopy_Percent(5, 0), 0);
    EXPECT_EQ(WoltHostCopy_Percent(50, 200), 25);
    EXPECT_EQ(WoltHostCopy_Percent(tb, tb), 100);
}

TEST_F(HostCopyTest, PauseTakesTheProgressAndResumeDoesNot)
{
    uint32_t detail = 0;
    g_answer.bytesCopied = 1 << 18;
    ASSERT_EQ(ops_.pauseResume(record_, 1, &detail), 0u);
    EXPECT_EQ(g_sent.back().code, HOSTCOPY_REQ_PAUSE);
    EXPECT_EQ(Area().percent, 25);
    // This answer would make 50 percent, so the 25 left by the pause proves that the resume
    // ignores it.
    g_answer.bytesCopied = 1 << 19;
    ASSERT_EQ(ops_.pauseResume(record_, 0, &detail), 0u);
    EXPECT_EQ(g_sent.back().code, HOSTCOPY_REQ_RESUME);
    EXPECT_EQ(Area().percent, 25);
}

// The exchange on the real pipe of a temporary machine directory, served by
// a thread of this process (an administrator's) or by a child that is not.
class PipeExchangeTest : public testing::Test
{
protected:
    std::filesystem::path dir_;
    void SetUp() override
    {
        char pattern[] = "/tmp/qvhcpipe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp makes the directory for its owner alone; a child running as another user must be
        // able to pass through it.
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        qv::set_machine_dir(dir_.string());
        WoltHostCopy_SetExchange(nullptr);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // Answers one message with result 3 and detail 4 (0 when none came).
    static int answer_one(HANDLE pipe)
    {
        // A client may connect between the pipe's creation and this call. ConnectNamedPipe then
        // returns false with ERROR_PIPE_CONNECTED, which counts as connected.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return 0;
        HostCopyRequest m;
        DWORD n = 0;
        if (!ReadFile(pipe, &m, sizeof m, &n, nullptr) || n != sizeof m)
            return 0;
        m.result = 3;
        m.detail = 4;
        m.bytesCopied = 77;
        return WriteFile(pipe, &m, sizeof m, &n, nullptr) ? m.code : 0;
    }
    static HANDLE serve()
    {
        // One instance at most, so a second client finds the pipe busy. Message mode lets one
        // ReadFile return one whole request, which answer_one checks by its size.
        return CreateNamedPipeA(WOLT_HOSTCOPY_PIPE, PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
    }
};

HostCopyRequest query_message()
{
    HostCopyRequest m;
    // Clears padding as well as fields, since the structure travels as raw bytes.
    memset(&m, 0, sizeof m);
    m.code = HOSTCOPY_REQ_QUERY;
    return m;
}

TEST_F(PipeExchangeTest, AnAdministratorsServiceAnswersAfterABusySpell)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Another client holds the only instance for a moment.
    HANDLE holder =
        CreateFileA(WOLT_HOSTCOPY_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto served = std::async(std::launch::async, [&] {
        // The holder was opened before this thread started, so the request meets a busy pipe. The
        // 300 ms must stay shorter than the request's busy wait. The server end has to be
        // disconnected before the instance can take another client.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CloseHandle(holder);
        DisconnectNamedPipe(pipe);
        return answer_one(pipe);
    });
    HostCopyRequest m = query_message();
    uint32_t detail = 0;
    EXPECT_EQ(WoltHostCopy_Request(&m, nullptr, &detail), 3u);
    EXPECT_EQ(detail, 4u);
    EXPECT_EQ(m.bytesCopied, 77);
    EXPECT_EQ(served.get(), HOSTCOPY_REQ_QUERY);
    CloseHandle(pipe);
}

TEST_F(PipeExchangeTest, APipeHeldLongerThanTheWaitIsAConnectionFailure)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE holder =
        CreateFileA(WOLT_HOSTCOPY_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto started = std::chrono::steady_clock::now();
    HostCopyRequest m = query_message();
    uint32_t detail = 0;
    EXPECT_EQ(WoltHostCopy_Request(&m, nullptr, &detail), static_cast<uint32_t>(WOLT_ERROR));
    EXPECT_EQ(detail, static_cast<uint32_t>(WOLT_HOSTCOPY_E_CONNECT));
    // The holder stays open throughout, so the request must have waited its full time before
    // giving up, not failed at the first busy reply.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(WOLT_HOSTCOPY_BUSY_WAIT_MS));
    CloseHandle(holder);
    CloseHandle(pipe);
}

TEST_F(PipeExchangeTest, APipeServedByAnotherUserIsNotTheService)
{
    QV_REQUIRE_OTHER_USER();
    // The pipes' folder open to everyone, so that another user can take the
    // service's name first.
    std::filesystem::create_directories(dir_ / "run/pipes");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms(0755));
    std::filesystem::permissions(dir_ / "run/pipes", std::filesystem::perms(0777));
    auto impostor = std::async(std::launch::async, [] {
        return unprivileged::run(
            [] {
                HANDLE pipe = serve();
                // The child's exit code tells the cases apart: 1 when it could not create the
                // pipe, 0 when no whole request was answered, 2 when one was.
                return pipe == INVALID_HANDLE_VALUE ? 1 : answer_one(pipe) == 0 ? 0 : 2;
            },
            std::chrono::seconds(20));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The request must find the child's pipe in place, otherwise it would merely meet a missing
    // one. The deadline keeps a child that failed from hanging the test.
    while (!std::filesystem::exists(dir_ / "run/pipes/hostcopypipe") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HostCopyRequest m = query_message();
    uint32_t detail = 0;
    EXPECT_EQ(WoltHostCopy_Request(&m, nullptr, &detail), static_cast<uint32_t>(WOLT_ERROR));
    EXPECT_EQ(detail, static_cast<uint32_t>(WOLT_HOSTCOPY_E_CONNECT));
    EXPECT_EQ(impostor.get(), 0) << "the impostor was asked nothing";
}

} // namespace
