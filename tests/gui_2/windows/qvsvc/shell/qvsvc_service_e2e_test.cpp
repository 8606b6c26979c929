// The product service as the machine runs it: installed by machine create
// with an automatic start, running once simctl boot returns, serving the
// path counts and the path events' texts to RPC clients, refusing a pause,
// releasing its blocked clients before it reports stopped, putting the saved
// configuration back when it starts again, running the tool as its
// PersistPathInfo setting says, warning about a damaged saved file and
// missing OpenSSL files, and stopped before the drivers at shutdown.
#include "../../../../driver/dsm/windows/mpx/path_test_interval.h"
#include "../../../../platform/sim/machine_harness.h"
#include "../../../../cmds/zarvomt/run_program.h"
#include "../rpc_client_fixture.h"
#include "../service_log.h"

#include "qvsvc_listener.h"
#include "qvsvc_rpc.h"

#include "oxav_mpapi/mpx_records.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/winsvc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace
{

const std::string kSoftwareKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";

class ProductService : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "SVCHOST", .create = {"--mpio", "--service-start", "auto"}});
        // Dead paths are tested every 2 seconds, so that a link's repair
        // shows soon.
        if (qvtest::is_root()) {
            EXPECT_TRUE(machinefix::SetPathTestInterval(2));
        }
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service runs as the local system on a booted machine");
        SuiteMachine::SetUp();
    }

    static zarvomttest::Run zarvomt(const std::vector<std::string> &args)
    {
        return zarvomttest::run_program(ZARVOMT_PATH, args, {{"QV_MACHINE", machine_}});
    }
    // The installed program with `args`, as an administrator's shell runs it.
    static zarvomttest::Run service_program(const std::vector<std::string> &args)
    {
        return zarvomttest::run_program(machine_ + "/fs/C/Program Files/OXA/Quorvanel/OxaZarSrv.exe", args,
                                        {{"QV_MACHINE", machine_}});
    }
    // The texts the service logged.
    static std::vector<std::string> logged() { return servicelog::texts(machine_); }
    static size_t logged_with(const std::string &part)
    {
        size_t n = 0;
        for (const std::string &t : logged())
            n += t.find(part) != std::string::npos;
        return n;
    }
    static std::shared_ptr<qv::reg::Registry> registry()
    {
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }
    // The saved configuration file under the machine's drives.
    static std::string saved_file()
    {
        for (const auto &e : std::filesystem::recursive_directory_iterator(machine_ + "/fs"))
            if (e.path().filename() == "zarvomt.custom.xml")
                return e.path().string();
        return "";
    }
    // The driver's persistent path information switch; -1 unread.
    static int persist_path_info(int set = -1)
    {
        MpxExtModeInfo mode{};
        std::strcpy(mode.moduleName, "kald");
        uint32_t status = 0;
        if (QvsvcRealDriver.command("Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode, &status) != 0)
            return -1;
        if (set >= 0) {
            mode.persistPathInfo = static_cast<uint32_t>(set);
            if (QvsvcRealDriver.command("Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, &status) != 0)
                return -1;
        }
        return static_cast<int>(mode.persistPathInfo);
    }
    static DWORD service_state()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceA(manager, "OxaZarSrv", SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS status{};
        if (service)
            QueryServiceStatus(service, &status);
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
        return status.dwCurrentState;
    }
};

TEST_F(ProductService, RunsOnceTheBootReturnsWithoutAWarning)
{
    SimctlRun status = run_simctl({"service", "status", "OxaZarSrv", machine_});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("OxaZarSrv: running"), std::string::npos) << status.out;
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_EQ(log.find("Warning OxaQuorvanelService"), std::string::npos) << log;
    // Nothing was saved yet: the load's missing file is no warning.
    EXPECT_EQ(saved_file(), "");
}

// The paths join and pass their first tests while the service runs: the
// counts it serves grow to every path working and none failed (its first
// recounts, and one after each path event).
TEST_F(ProductService, ServesThePathCountsToAnRpcClient)
{
    handle_t binding = nullptr;
    LONG working = -1, failed = -1;
    bool counted = eventually(
        [&] {
            if (!binding && QvsvcRpcBind(&binding) != RPC_S_OK)
                return false;
            bool answered = false;
            RpcTryExcept
            {
                answered = GetVolumeHealthCounts(binding, &working, &failed);
            }
            RpcExcept(1)
            {
                answered = false;
            }
            RpcEndExcept;
            return answered && working == 24 && failed == 0;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(counted) << "working " << working << ", failed " << failed;
    if (binding)
        RpcBindingFree(&binding);
}

// A link's three paths die: a client blocked in WaitForEvent gets their
// texts from the real service and the counts follow; the repair brings
// them back.
TEST_F(ProductService, ALinkFaultReachesClientsAsThreeDeadPathTextsAndTheCounts)
{
    handle_t binding = nullptr;
    ASSERT_EQ(QvsvcRpcBind(&binding), RPC_S_OK);
    ASSERT_TRUE(rpcfix::counts_become(binding, 24, 0));
    char text[QVSVC_RPC_TEXT_BYTES];
    LONG code = 0;
    WaitForEvent(binding, text, &code); // the first call of a binding waits for the next text
    struct Phase {
        const char *verb, *text;
        LONG code, working, failed;
    } phases[] = {{"set", "is dead", 2, 21, 3}, {"clear", "is alive.", 4, 24, 0}};
    for (const Phase &p : phases) {
        std::vector<std::string> args = {"fault", p.verb, "--fabric", fabric_};
        if (std::string(p.verb) == "set")
            args.insert(args.end(), {"link", "hba0-p0", "FA-1A-0"});
        else
            args.push_back("all");
        ASSERT_EQ(run_simctl(args).exit_code, 0);
        auto texts = rpcfix::texts_with(binding, p.text, 3, machine_);
        EXPECT_EQ(texts.size(), 3u) << p.text;
        for (const auto &[t, c] : texts)
            EXPECT_EQ(c, p.code) << t;
        EXPECT_TRUE(rpcfix::counts_become(binding, p.working, p.failed)) << p.text;
    }
    RpcBindingFree(&binding);
}

// The control manager refuses a pause: the service accepts stop and
// shutdown only, and runs on.
TEST_F(ProductService, APauseIsRefused)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "OxaZarSrv", SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The start-up configuration as -RUNASEXE runs it: PersistPathInfo "1" runs
// persist_path_info=on, any other text off, and a value longer than its
// 16-byte buffer (or none) runs nothing.
TEST_F(ProductService, PersistPathInfoRunsTheToolOnOffOrNotAtAll)
{
    struct Case {
        const char *value; // null: no value
        int before, after;
    } cases[] = {
        {"1", 0, 1}, {"0", 1, 0}, {"on", 1, 0}, {"yes", 1, 0}, {"1111111111111111", 0, 0}, {nullptr, 1, 1},
    };
    for (const Case &c : cases) {
        auto r = registry();
        ASSERT_EQ(r->create_key_path(kSoftwareKey), qv::reg::Status::ok);
        if (c.value) {
            ASSERT_EQ(r->set_string(kSoftwareKey, "PersistPathInfo", c.value), qv::reg::Status::ok);
        } else {
            qv::reg::Key key;
            ASSERT_EQ(r->open_key(kSoftwareKey, key), qv::reg::Status::ok);
            r->delete_value(key, "PersistPathInfo");
        }
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        ASSERT_EQ(persist_path_info(c.before), c.before);
        zarvomttest::Run run = service_program({"-runasexe"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(persist_path_info(), c.after) << (c.value ? c.value : "(none)");
    }
}

// A stop releases a client blocked in WaitForEvent and one blocked in
// WaitForDataChange before the service reports stopped; started again, the
// service loads the policy saved before, and warns that the management
// component's OpenSSL files are missing.
TEST_F(ProductService, AfterARestartTheSavedPolicyIsBack)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"set", "policy=rr", "dev=harddisk1"},
                                          {"save"},
                                          {"set", "policy=so", "dev=harddisk1"}}) {
        zarvomttest::Run r = zarvomt(args);
        ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
    }
    ASSERT_EQ(zarvomt({"display", "dev=harddisk1"}).out.find("policy=RoundRobin"), std::string::npos);

    handle_t events = nullptr, data = nullptr;
    ASSERT_EQ(QvsvcRpcBind(&events), RPC_S_OK);
    ASSERT_EQ(QvsvcRpcBind(&data), RPC_S_OK);
    char text[QVSVC_RPC_TEXT_BYTES];
    LONG code = 0;
    auto call = [](auto procedure) {
        return std::async(std::launch::async, [procedure] {
            RpcTryExcept
            {
                procedure();
            }
            RpcExcept(1) {}
            RpcEndExcept;
        });
    };
    auto blockedEvent = call([&] { WaitForEvent(events, text, &code); });
    auto blockedData = call([&] { WaitForDataChange(data); });
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, "OxaZarSrv", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    bool released = false;
    ASSERT_TRUE(eventually(
        [&] {
            bool both = blockedEvent.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                        blockedData.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOPPED)
                return false;
            released = both; // looked at before the status read stopped
            return true;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(released) << "the blocked clients returned before the service reported stopped";
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    blockedEvent.wait();
    blockedData.wait();
    RpcBindingFree(&events);
    RpcBindingFree(&data);

    auto r = registry();
    ASSERT_EQ(r->create_key_path(kSoftwareKey + "\\ManagementComponent"), qv::reg::Status::ok);
    ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    size_t warned =
        logged_with("OpenSSL binaries are needed to start OXA Quorvanel Remote Management component");
    SimctlRun start = run_simctl({"service", "start", "OxaZarSrv", machine_});
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(eventually(
        [&] {
            return zarvomt({"display", "dev=harddisk1"}).out.find("policy=RoundRobin") != std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(logged_with("OpenSSL binaries are needed to start OXA Quorvanel Remote Management component"),
              warned + 1);
}

// A saved file that is no configuration: the tool's complaint is logged,
// cut at its first line end.
TEST_F(ProductService, ADamagedSavedFileIsLogged)
{
    std::string file = saved_file();
    ASSERT_FALSE(file.empty());
    std::ofstream(file, std::ios::trunc) << "<application><not a configuration";
    size_t before = logged_with("failed to load default configuration file (");
    zarvomttest::Run run = service_program({"-runasexe"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> texts = logged();
    ASSERT_EQ(logged_with("failed to load default configuration file ("), before + 1);
    for (const std::string &t : texts)
        if (t.find("failed to load default configuration file (") != std::string::npos) {
            EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << t;
            EXPECT_EQ(t.back(), ')') << t;
        }
    std::filesystem::remove(file);
}

// Last: the machine goes down with the service stopped, not killed.
TEST_F(ProductService, ShutdownStopsItBeforeTheDrivers)
{
    SimctlRun down = harness_->shutdown();
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_NE(down.out.find("shutdown clean"), std::string::npos) << down.out;
    std::string simhost = read_file(machine_ + "/run/simhost.log");
    EXPECT_EQ(simhost.find("did not stop in time"), std::string::npos) << simhost;
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_EQ(log.find("terminated unexpectedly"), std::string::npos) << log;
}

} // namespace
