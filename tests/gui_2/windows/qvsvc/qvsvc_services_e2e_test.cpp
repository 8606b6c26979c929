// The event services on the booted default machine: a process that opens
// the management library and starts the event services serves the path
// counts and the driver's event texts to its RPC clients, recounts after a
// link failure and its repair, and releases its clients at stop.
#include "../../../cmds/zarvomt/zarvomt_machine.h"

#include "mpapi_client.h"
#include "rpc_client_fixture.h"
#include "qvsvc_rpc.h"
#include "qvsvc_listener.h"
#include "qvsvc_services.h"
#include "qvsvc_workers.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/dsm_access.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"

#include "qv/machine.h"

#include <future>
#include <string>

namespace
{

using namespace rpcfix;

// One booted machine serves the whole suite, so a test has to leave the driver's notify mask and
// the library as the next one needs them: services stopped, library closed, links repaired.
class ServicesMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(2); }

    // The verb "set" breaks one named link; another verb, here "clear", is applied to all faults.
    // The result tells only whether the tool exited with 0.
    static bool fault(const std::string &verb)
    {
        std::vector<std::string> args = {"fault", verb, "--fabric", fabric_};
        if (verb == "set")
            args.insert(args.end(), {"link", "hba0-p0", "FA-1A-0"});
        else
            args.push_back("all");
        return run_simctl(args).exit_code == 0;
    }
};

// The driver's notify mask of module Mpx.
uint64_t notify_mask()
{
    // The command finds the module by the name in the record and fills in the rest, so the name is
    // written first. A failed read gives all ones, which equals none of the masks the tests
    // expect.
    ModuleLogSettings record{};
    strcpy(record.moduleName, "Mpx");
    uint32_t status = 0;
    if (QvsvcRealDriver.command("mpio", OXS_IOCMD_GET_LOG_SETTINGS, &record, sizeof record, &status) != 0)
        return ~0ull;
    return record.settings.notifyMask;
}

void set_notify_mask(uint64_t mask)
{
    ModuleLogSettings record{};
    strcpy(record.moduleName, "Mpx");
    uint32_t status = 0;
    // The whole record is written back, so it is read first; otherwise the set would overwrite the
    // module's other settings with zeros.
    QvsvcRealDriver.command("mpio", OXS_IOCMD_GET_LOG_SETTINGS, &record, sizeof record, &status);
    record.settings.notifyMask = mask;
    QvsvcRealDriver.command("mpio", OXS_IOCMD_SET_LOG_SETTINGS, &record, sizeof record, &status);
}

// Posts the LUNZ rescan event with `wwn` as packet command 1026 does.
bool post_lunz(const char *wwn)
{
    EventNotifyHeader header{};
    header.eventId = QVSVC_LUNZ_EVENT;
    header.argumentLength = QVSVC_LUNZ_WWN_BYTES;
    char args[QVSVC_LUNZ_WWN_BYTES] = {};
    strcpy(args, wwn);
    // The event travels as two input packets, header first and argument second. The argument is
    // sent at its full fixed size, zero-filled after the text, to agree with argumentLength in the
    // header.
    IocmdPacket packets[2] = {};
    packets[0] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uint64_t>(&header), sizeof header, 0};
    packets[1] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uint64_t>(args), sizeof args, 0};
    DsmHandle handle;
    uint32_t status = 0;
    int result = DsmOpen(&handle, &status);
    if (result == 0)
        result = DsmPacketCommand(&handle, "mpio", OXS_PKT_NOTIFY_EVENT, packets, 2, &status);
    uint32_t closing = 0;
    DsmClose(&handle, nullptr, &closing);
    return result == 0;
}

TEST_F(ServicesMachine, IdleTimeoutsNotifyBitsHostRegistrationAndTheLunzRescan)
{
    // Chooses the machine this process works on, so it comes before the library is opened.
    qv::set_machine_dir(machine_);
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0) << status.errStatus << " " << status.errNo;
    // A bit another program set before is kept through start and stop.
    const uint64_t before = 1ull << 40;
    set_notify_mask(before);
    ASSERT_TRUE(QvsvcStartEventServices());
    EXPECT_EQ(notify_mask(), QVSVC_PUBLISH_MASK | before);

    // The threads share the timer and stop flags through QvsvcWorker, so all three are set before
    // either thread starts. A stop flag left at 1 from earlier use could end its thread at once.
    QvsvcWorker.hostRegTimer = CreateWaitableTimerA(nullptr, FALSE, "AutoHostRegistrationTimer");
    QvsvcWorker.hostRegStop = 0;
    QvsvcWorker.lunzStop = 0;
    HANDLE hostReg = CreateThread(nullptr, 0, HostRegistrationThread, nullptr, 0, nullptr);
    HANDLE lunz = CreateThread(nullptr, 0, LunzRescanThread, nullptr, 0, nullptr);

    handle_t binding = nullptr;
    ASSERT_EQ(QvsvcRpcBind(&binding), RPC_S_OK);
    auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server may not be listening yet when the start call returns, so the client polls for up
    // to 10 seconds before its first real call.
    while (RpcMgmtIsServerListening(binding) != RPC_S_OK && std::chrono::steady_clock::now() < listening)
        std::this_thread::yield();
    char text[QVSVC_RPC_TEXT_BYTES];
    LONG code = 0;
    auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    // Other texts may come before the timeout, so calls are repeated until it appears. The clock
    // is looked at only between calls: a blocked call is not cut short.
    while (!timedOut && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
        WaitForEvent(binding, text, &code);
        timedOut = strcmp(text, "Event_timeout") == 0;
    }
    EXPECT_TRUE(timedOut) << "\"Event_timeout\" within 6 seconds";

    ASSERT_TRUE(post_lunz("50060160BBA00123"));
    std::string log;
    // The two lines come from different threads in no fixed order, so both are awaited together.
    // The checks are repeated afterwards to print the log if one never came.
    eventually(
        [&] {
            log = run_simctl({"eventlog", machine_}).out;
            return log.find("Received LUNZ Rescan event for WWN 50060160BBA00123") != std::string::npos &&
                   log.find("Updated new Host Reg Info: Host Name - ") != std::string::npos;
        },
        std::chrono::seconds(30));
    EXPECT_NE(log.find("Received LUNZ Rescan event for WWN 50060160BBA00123"), std::string::npos) << log;
    EXPECT_NE(log.find("Updated new Host Reg Info: Host Name - "), std::string::npos) << log;

    RpcBindingFree(&binding);
    QvsvcWorker.hostRegStop = 1;
    QvsvcWorker.lunzStop = 1;
    LARGE_INTEGER soon;
    soon.QuadPart = -5000000;
    // A negative due time is relative and counts in units of 100 ns, so -5000000 is half a second.
    // The stop flag is set before this, because a thread woken by the timer can only leave if it
    // already sees the flag.
    SetWaitableTimer(QvsvcWorker.hostRegTimer, &soon, 0, nullptr, nullptr, FALSE);
    EXPECT_EQ(WaitForSingleObject(hostReg, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(lunz, 10000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(hostReg);
    CloseHandle(lunz);
    // The host registration thread waits on this timer, so the handle is closed only after both
    // threads have been waited for.
    CloseHandle(QvsvcWorker.hostRegTimer);
    QvsvcStopEventServices();
    // The stop takes back the bits the services had set and leaves bit 40, set before the start.
    EXPECT_EQ(notify_mask(), before);
    MpapiLibraryClose(&status);
}

TEST_F(ServicesMachine, ClientsFollowALinkFailureAndItsRepairAndAreReleasedAtStop)
{
    qv::set_machine_dir(machine_);
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0) << status.errStatus << " " << status.errNo;
    ASSERT_TRUE(QvsvcStartEventServices());
    handle_t binding = nullptr;
    ASSERT_EQ(QvsvcRpcBind(&binding), RPC_S_OK);
    auto listening = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RpcMgmtIsServerListening(binding) != RPC_S_OK && std::chrono::steady_clock::now() < listening)
        std::this_thread::yield();
    Counts first = counts(binding);
    // The first answer may come before the paths have been counted, which gives 0, or after, which
    // gives 24. A partial count would be an error.
    EXPECT_TRUE(first.working == 0 || first.working == 24) << first.working;
    EXPECT_TRUE(counts_become(binding, 24, 0));

    // The first WaitForEvent call of a binding waits for the next text.
    char text[QVSVC_RPC_TEXT_BYTES];
    LONG code = 0;
    // Texts are kept for a client from its first call on, so this call is made before the link
    // fails. Without it the first "is dead" texts could be missed.
    WaitForEvent(binding, text, &code);
    // The link's three paths die and come back: their texts and the recount.
    struct Phase {
        const char *fault;
        const char *text;
        LONG code;
        // Three of the 24 paths use the link, so its loss leaves 21 working and 3 failed, and the
        // repair restores 24 and 0. Codes 2 and 4 are the event ids for a dead and a living path.
        LONG working, failed;
    } phases[] = {{"set", "is dead", 2, 21, 3}, {"clear", "is alive.", 4, 24, 0}};
    for (const Phase &p : phases) {
        ASSERT_TRUE(fault(p.fault));
        auto texts = texts_with(binding, p.text, 3, machine_);
        EXPECT_EQ(texts.size(), 3u) << p.text;
        for (const auto &[t, c] : texts)
            EXPECT_EQ(c, p.code) << t;
        EXPECT_TRUE(counts_become(binding, p.working, p.failed)) << p.text;
    }

    // Stop: a blocked client returns first; a later call fails.
    handle_t other = nullptr;
    ASSERT_EQ(QvsvcRpcBind(&other), RPC_S_OK);
    // The blocking call gets a binding of its own, which leaves the first one free for the call
    // after the stop.
    auto blocked = std::async(std::launch::async, [&] { return WaitForDataChange(other); });
    QvsvcStopEventServices();
    EXPECT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    RPC_STATUS caught = RPC_S_OK;
    // A failed RPC call raises an exception instead of returning a status, so the code has to be
    // fetched inside the handler.
    RpcTryExcept
    {
        counts(binding);
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER)
    {
        caught = RpcExceptionCode();
    }
    RpcEndExcept;
    EXPECT_EQ(caught, RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&binding);
    RpcBindingFree(&other);
    MpapiLibraryClose(&status);
}

} // namespace
