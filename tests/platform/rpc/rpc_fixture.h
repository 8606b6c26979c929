// A temporary machine directory and a server listening on one test
// interface whose routines echo, report the caller, or block until released.
#pragma once

#include "qvrpc/rpc.h"

#include "qv/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace rpc_test
{

// Guards g_gateOpen; g_gateChanged is signalled when that changes. The variables are inline so
// that all test files including this header share one gate.
inline std::mutex g_gateLock;
inline std::condition_variable g_gateChanged;
inline bool g_gateOpen;
// Number of calls inside gate(). It is atomic so that tests can poll it without taking the lock.
inline std::atomic<int> g_inGate;

// 0: echoes its input. 1: answers the caller's pid, uid and client id.
// 2: blocks until the gate opens.
inline RPC_STATUS echo(const RpcCallInfo *, const uint8_t *in, uint32_t length, uint8_t *out,
                       uint32_t *outLength)
{
    memcpy(out, in, length);
    *outLength = length;
    return RPC_S_OK;
}
inline RPC_STATUS who(const RpcCallInfo *call, const uint8_t *, uint32_t, uint8_t *out, uint32_t *outLength)
{
    // The struct travels as raw bytes; the test copies them back into an RpcCallInfo of its own.
    memcpy(out, call, sizeof *call);
    *outLength = sizeof *call;
    return RPC_S_OK;
}
inline RPC_STATUS gate(const RpcCallInfo *, const uint8_t *, uint32_t, uint8_t *, uint32_t *outLength)
{
    // Counted before the wait, so a test that sees the count knows the call has reached its
    // routine.
    ++g_inGate;
    std::unique_lock<std::mutex> hold(g_gateLock);
    g_gateChanged.wait(hold, [] { return g_gateOpen; });
    --g_inGate;
    *outLength = 0;
    return RPC_S_OK;
}
inline const RpcServerRoutine kRoutines[] = {echo, who, gate};
// The last number is the count of routines, which makes procedure 3 the first one out of range.
inline RpcInterfaceDesc g_iface = {{0x5e, 0x51}, 1, 0, kRoutines, 3};

inline RPC_CSTR text(const char *s)
{
    return reinterpret_cast<RPC_CSTR>(const_cast<char *>(s));
}

struct ServerFixture : ::testing::Test {
    std::filesystem::path dir;
    std::thread server;
    // Stays -1 until RpcServerListen returns on the server thread; read it after joining that
    // thread.
    RPC_STATUS listenResult = -1;

    void SetUp() override
    {
        char pattern[] = "/tmp/qvrpc-XXXXXX";
        // mkdtemp fills in the X's in place, hence an array, and gives access to the owner alone,
        // hence the wider mode set below.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Other users reach the machine's pipes as on a booted machine.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        qv::set_machine_dir(dir.string());
        // The gate outlives a test, and the TearDown before this one left it open.
        g_gateOpen = false;
        ASSERT_EQ(RpcServerUseProtseqEpA(text("ncacn_np"), 20, text("\\pipe\\QvTest"), nullptr), RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIf(&g_iface, nullptr, nullptr), RPC_S_OK);
        // Listening blocks until it is stopped, so it gets a thread of its own.
        server = std::thread([this] { listenResult = RpcServerListen(1, 1234, 0); });
        RPC_BINDING_HANDLE b = bind();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The thread may not be listening yet; tests that call at once would otherwise race with
        // it.
        while (RpcMgmtIsServerListening(b) != RPC_S_OK && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        RpcBindingFree(&b);
    }
    void TearDown() override
    {
        // The gate opens first: a call still blocked in it would keep the server from ending, and
        // the join in stop() would hang.
        open_gate();
        stop();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    void stop()
    {
        // Makes a second stop harmless, also after a test has joined the thread itself.
        if (server.joinable()) {
            RpcMgmtStopServerListening(nullptr);
            server.join();
            RpcServerUnregisterIf(nullptr, nullptr, 0);
        }
    }
    static void open_gate()
    {
        std::lock_guard<std::mutex> hold(g_gateLock);
        g_gateOpen = true;
        g_gateChanged.notify_all();
    }
    // Static, so that code outside a fixture can use it. The caller frees the handle.
    static RPC_BINDING_HANDLE bind(const char *address = "")
    {
        RPC_CSTR string = nullptr;
        RpcStringBindingComposeA(nullptr, text("ncacn_np"), text(address), text("\\pipe\\QvTest"), nullptr,
                                 &string);
        RPC_BINDING_HANDLE b = nullptr;
        RpcBindingFromStringBindingA(string, &b);
        RpcStringFreeA(&string);
        return b;
    }
};

} // namespace rpc_test
