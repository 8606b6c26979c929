/*
 * Calls a listening server through the client API and checks what it answers, refuses and limits.
 * ServerFixture runs the server on a thread of the test process, so client and server share the
 * gate and its counter, except where a test forks. The gate routine keeps calls in progress for as
 * long as a test needs, which makes stopping and the limit on simultaneous calls observable. Two
 * tests also go below RPC, to the pipe and its socket file.
 */
#include "rpc_fixture.h"

#include "qvtest/require.h"
#include "qvwin/pipe_transport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <vector>

namespace
{

using rpc_test::g_iface;
using rpc_test::ServerFixture;
using rpc_test::text;

// Sends "ping" to one procedure and hands back the status, with the reply's bytes if asked for.
// The reply can hold zero bytes, so it is assigned by length.
RPC_STATUS call(RPC_BINDING_HANDLE b, RPC_IF_HANDLE iface, uint32_t procedure, std::string *reply = nullptr)
{
    char out[256];
    // Starts at 0 so that a call that fails without setting it yields an empty reply.
    uint32_t length = 0;
    RPC_STATUS status = RpcClientCall(b, iface, procedure, "ping", 4, out, sizeof out, &length);
    if (reply)
        reply->assign(out, length);
    return status;
}

TEST_F(ServerFixture, ACallReachesItsRoutineWhichKnowsTheCaller)
{
    RPC_BINDING_HANDLE b = bind();
    std::string reply;
    ASSERT_EQ(call(b, &g_iface, 0, &reply), RPC_S_OK);
    EXPECT_EQ(reply, "ping");
    ASSERT_EQ(call(b, &g_iface, 1, &reply), RPC_S_OK);
    RpcCallInfo info;
    // Copied out because the string's buffer need not be aligned for the struct.
    memcpy(&info, reply.data(), sizeof info);
    // The server runs in this process, so the caller it reports is the test itself.
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.uid, geteuid());
    EXPECT_NE(info.clientId, 0u);
    // Another binding is another client.
    RPC_BINDING_HANDLE other = bind();
    ASSERT_EQ(call(other, &g_iface, 1, &reply), RPC_S_OK);
    RpcCallInfo otherInfo;
    memcpy(&otherInfo, reply.data(), sizeof otherInfo);
    EXPECT_NE(otherInfo.clientId, info.clientId);
    RpcBindingFree(&b);
    RpcBindingFree(&other);
}

TEST_F(ServerFixture, UnknownInterfacesAndProceduresAreRefused)
{
    // Each copy differs from the registered interface in one field, which shows that the minor
    // version and the last UUID byte both count in the match.
    RpcInterfaceDesc otherVersion = g_iface;
    otherVersion.versionMinor = 1;
    RpcInterfaceDesc otherUuid = g_iface;
    otherUuid.uuid[15] = 9;
    struct Case {
        RPC_IF_HANDLE iface;
        uint32_t procedure;
        RPC_STATUS expected;
    } cases[] = {{&g_iface, 0, RPC_S_OK},
                 {&g_iface, 3, RPC_S_PROCNUM_OUT_OF_RANGE},
                 {&otherVersion, 0, RPC_S_UNKNOWN_IF},
                 {&otherUuid, 0, RPC_S_UNKNOWN_IF}};
    RPC_BINDING_HANDLE b = bind();
    for (const Case &c : cases)
        EXPECT_EQ(call(b, c.iface, c.procedure), c.expected) << c.procedure;
    RpcBindingFree(&b);
}

TEST_F(ServerFixture, ABadFrameEndsItsConnectionOnly)
{
    // Connects to the pipe directly, because the client API would send well-formed frames.
    int fd = qvwin::pipe_connect("\\pipe\\QvTest");
    ASSERT_GE(fd, 0);
    char garbage[64];
    memset(garbage, 0x5A, sizeof garbage);
    ASSERT_TRUE(qvwin::pipe_write_all(fd, garbage, sizeof garbage));
    char byte;
    EXPECT_FALSE(qvwin::pipe_read_all(fd, &byte, 1)) << "closed without an answer";
    ::close(fd);
    // A new connection after the bad one shows that the server still accepts and answers.
    RPC_BINDING_HANDLE b = bind();
    EXPECT_EQ(call(b, &g_iface, 0), RPC_S_OK);
    RpcBindingFree(&b);
}

TEST_F(ServerFixture, TheEndpointIsOpenToEveryUserAndTakenOnce)
{
    struct stat st;
    std::string path = qvwin::pipe_socket_path("\\pipe\\QvTest");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // SetUp has already taken this endpoint in the same process.
    EXPECT_EQ(RpcServerUseProtseqEpA(text("ncacn_np"), 20, text("\\pipe\\QvTest"), nullptr),
              RPC_S_DUPLICATE_ENDPOINT);
    qvwin::PipeListener second;
    // The listener returns the errno value itself, not -1.
    EXPECT_EQ(second.open("\\pipe\\QvTest"), EADDRINUSE);
    EXPECT_EQ(RpcServerUseProtseqEpA(text("ncacn_ip_tcp"), 20, text("2000"), nullptr),
              RPC_S_PROTSEQ_NOT_SUPPORTED);
}

TEST_F(ServerFixture, ListenReturnsAfterStopOnceCallsInProgressEnd)
{
    RPC_BINDING_HANDLE b = bind();
    // The call blocks in the gate, so it runs on another thread; the binding it captures by
    // reference is freed after get().
    auto blocked = std::async(std::launch::async, [&] { return call(b, &g_iface, 2); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stopping before the call has reached its routine would test a different case.
    while (rpc_test::g_inGate == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Stopping is a request: it succeeds at once while a call is still running.
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    // Still serving the call in progress.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    open_gate();
    EXPECT_EQ(blocked.get(), RPC_S_OK);
    // Joined here so that listenResult is final when read. TearDown then finds nothing to join.
    server.join();
    EXPECT_EQ(listenResult, RPC_S_OK);
    EXPECT_EQ(call(b, &g_iface, 0), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
    EXPECT_FALSE(std::filesystem::exists(qvwin::pipe_socket_path("\\pipe\\QvTest")));
    RpcBindingFree(&b);
}

// Runs 20 calls into the gate and a 21st beside them as the calling user,
// and exits with 0 when the 21st was refused as too busy (while the 20 are
// still held, so that their futures are never waited for).
[[noreturn]] void exit_with_twenty_first_call()
{
    RPC_BINDING_HANDLE b = ServerFixture::bind();
    std::vector<std::future<RPC_STATUS>> calls;
    for (int i = 0; i < 20; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return call(b, &g_iface, 2); }));
    // Any status but too busy would do here: it is what remains if the deadline passes first.
    RPC_STATUS last = RPC_S_CALL_FAILED;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Calls of another process are not seen in the gate count: retry until
    // refused (all 20 in) or the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        // Procedure 0 returns at once, so a try that gets in before the 20 are there holds no
        // place for long.
        last = call(b, &g_iface, 0);
        if (last == RPC_S_SERVER_TOO_BUSY)
            break;
        std::this_thread::yield();
    }
    // _exit runs no destructors and no exit handlers inherited from the test process.
    _exit(last == RPC_S_SERVER_TOO_BUSY ? 0 : 1);
}

TEST_F(ServerFixture, ANonAdministratorsTwentyFirstCallAtOnceIsTooBusy)
{
    QV_REQUIRE_ROOT("runs the caller as uid 1000");
    // The child gets a copy of this thread alone, not of the server thread, so its calls go over
    // the pipe to the parent's server.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Exit code 2 tells this failure from a missing refusal, which is 1.
        if (setgid(1000) != 0 || setuid(1000) != 0)
            _exit(2);
        exit_with_twenty_first_call();
    }
    int status = 0;
    // The child's calls wait in the gate until it is opened after its answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The routines run in this process, so the child's calls are counted here even though the
        // child cannot see them.
        if (rpc_test::g_inGate >= 20) {
            // An administrator is not bound by the limit.
            RPC_BINDING_HANDLE b = bind();
            EXPECT_EQ(call(b, &g_iface, 0), RPC_S_OK);
            RpcBindingFree(&b);
            break;
        }
        std::this_thread::yield();
    }
    // Waits before opening the gate: if the 20 calls were let go earlier, the child might not meet
    // a full server.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    open_gate();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
