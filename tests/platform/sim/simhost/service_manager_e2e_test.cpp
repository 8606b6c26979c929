// simhost's service control manager on a machine without a fabric, whose
// product service waits for a start: the service control API, the control
// dispatcher's check, the Windows reading of an unquoted ImagePath, and a
// service that never connects.
#include "../machine_harness.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// Boots one machine for the suite with two extra services that name the same program, one path
// unquoted and one quoted, then works on them and on the product service through the Win32 service
// calls and simctl. Results are checked again in the registry, the service logs and the event log.
// Each test has its own manager handle, but service state carries over from test to test: a test
// that starts the product service needs it stopped before, and the last test disables one service
// and deletes another.
const std::string kServices = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
const char kInstalled[] = "C:\\Program Files\\OXA\\Quorvanel\\OxaZarSrv.exe";

// A service of the product's program, by an ImagePath quoted or not.
bool add_service(qv::reg::Registry &r, const std::string &name, const std::string &imagePath)
{
    const std::string key = kServices + name;
    // Type 0x10 is a program with a process of its own and Start 3 a start on demand, so the boot
    // leaves these services alone until a test starts them.
    return r.set_dword(key, "Type", 0x10) == qv::reg::Status::ok &&
           r.set_dword(key, "Start", 3) == qv::reg::Status::ok &&
           r.set_string(key, "ImagePath", imagePath, REG_EXPAND_SZ) == qv::reg::Status::ok;
}

class ServiceManager : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        // C:\Program.exe, which an unquoted "C:\Program Files\..." reaches
        // first: it says so and never connects.
        options.prepare = [](const std::string &dir) {
            std::ofstream planted(dir + "/fs/C/Program.exe");
            // exec puts sleep in the shell's place, so ending the one process leaves no child
            // behind. Its 30 s far exceed the 1.5 s of silence set below, so the start fails by
            // the timeout and not because the program exited.
            planted << "#!/bin/sh\necho planted\nexec sleep 30\n";
            // Closed before anything runs it: the text must be on disk, and Linux refuses to
            // execute a file that is still open for writing.
            planted.close();
            std::filesystem::permissions(dir + "/fs/C/Program.exe", std::filesystem::perms::owner_all);
            return true;
        };
        options.registry = [](qv::reg::Registry &r) {
            return add_service(r, "Planted", kInstalled) &&
                   add_service(r, "Quoted", std::string("\"") + kInstalled + "\"");
        };
        options.bootEnv = {{"QV_SERVICE_SILENCE_MS", "1500"}};
        StartAsAdministrator(std::move(options));
    }

    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service control manager takes changes and controls from administrators");
        SuiteMachine::SetUp();
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, and then the handle is still null.
        if (manager)
            CloseServiceHandle(manager);
    }

    // Starts a service by name and returns 0 or the Win32 error, also when the service cannot be
    // opened. 0 does not mean that the service is running yet, so callers who need that poll its
    // status.
    DWORD start(const char *name)
    {
        SC_HANDLE s = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
        if (!s)
            return GetLastError();
        // The error is read before the handle is closed, since a later call may overwrite it.
        DWORD error = StartServiceA(s, 0, nullptr) ? 0 : GetLastError();
        CloseServiceHandle(s);
        return error;
    }

    SC_HANDLE manager = nullptr;
};

TEST_F(ServiceManager, RefusesADispatcherItDidNotStartAtOnce)
{
    // A writable array, because the table entry takes a non-const string.
    char name[] = "OxaQuorvanelService";
    SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR *) {}}, {nullptr, nullptr}};
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    // The time limit tells an immediate refusal from one that comes only after waiting for a
    // connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST_F(ServiceManager, CreatesOpensAndDeletesServiceKeys)
{
    SC_HANDLE s = CreateServiceA(manager, "QvTestSvc", "QvTestSvc", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "\"C:\\x y\\t.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    // The name alone decides: the other arguments differ from the first call, and the creation is
    // refused all the same.
    EXPECT_EQ(CreateServiceA(manager, "QvTestSvc", nullptr, 0, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "t.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(s, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    std::shared_ptr<qv::reg::Registry> r;
    // Reads the stored key directly, so the check does not rest on the service calls under test.
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    qv::reg::Value image;
    std::string account;
    ASSERT_EQ(r->get_value(kServices + "QvTestSvc", "ImagePath", image), qv::reg::Status::ok);
    EXPECT_EQ(image.type, static_cast<uint32_t>(REG_EXPAND_SZ));
    ASSERT_EQ(r->get_string(kServices + "QvTestSvc", "ObjectName", account), qv::reg::Status::ok);
    // No account was passed to CreateServiceA, which stands for LocalSystem.
    EXPECT_EQ(account, "LocalSystem");
    EXPECT_TRUE(DeleteService(s));
    // On Windows a deleted service lasts until its last handle is closed, so this comes before the
    // check that the name is gone.
    CloseServiceHandle(s);
    EXPECT_EQ(OpenServiceA(manager, "QvTestSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceManager, StartsRefusesPauseAndStopsTheProductService)
{
    ASSERT_EQ(start("OxaZarSrv"), 0u);
    // This holds whether the service is still starting or already running, so no wait is needed
    // before it.
    EXPECT_EQ(start("OxaZarSrv"), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    SC_HANDLE s = OpenServiceA(manager, "OxaZarSrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS status{};
    // The accepted controls are compared only once the service runs, as a starting service may not
    // accept them yet.
    ASSERT_TRUE(eventually(
        [&] { return QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_RUNNING; }));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    // Pause is not among the accepted controls just checked, so it is refused and the service runs
    // on.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    CloseServiceHandle(s);
    // Stopped through simctl this time, which also leaves the service ready for the last test to
    // start again.
    SimctlRun stop = run_simctl({"service", "stop", "OxaZarSrv", machine_});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_NE(stop.out.find("OxaZarSrv: stopped"), std::string::npos) << stop.out;
    SimctlRun list = run_simctl({"service", "list", machine_});
    EXPECT_NE(list.out.find("OxaZarSrv: stopped"), std::string::npos) << list.out;
    EXPECT_TRUE(std::filesystem::exists(machine_ + "/run/services/OxaZarSrv.log"));
}

TEST_F(ServiceManager, UnquotedPathRunsAPlantedProgramThatIsEndedWhenSilent)
{
    // The unquoted path is first cut at its first space: "C:\Program" becomes C:\Program.exe,
    // which exists and is run. It never connects, so the start ends with the timeout.
    EXPECT_EQ(start("Planted"), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    // The echoed word in the service's log proves which program ran.
    EXPECT_NE(read_file(machine_ + "/run/services/Planted.log").find("planted"), std::string::npos);
    SimctlRun log = run_simctl({"eventlog", machine_});
    EXPECT_NE(log.out.find("Service Control Manager"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("the Planted service to connect"), std::string::npos) << log.out;

    // Same program path in quotes: the space no longer splits it, the real program connects, and
    // its log lacks the planted word.
    ASSERT_EQ(start("Quoted"), 0u);
    SimctlRun stop = run_simctl({"service", "stop", "Quoted", machine_});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(read_file(machine_ + "/run/services/Quoted.log").find("planted"), std::string::npos);
}

} // namespace

namespace
{

// Last: the product service is deleted while it runs.
TEST_F(ServiceManager, ChangesTheStartTypeUnderTheOneLockAndDeletesARunningServiceWhenItStops)
{
    SC_LOCK held = LockServiceDatabase(manager);
    ASSERT_NE(held, nullptr) << GetLastError();
    // A second manager handle in the same process, to show that the lock belongs to one handle and
    // shuts out others.
    SC_HANDLE other = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(LockServiceDatabase(other), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
    SC_HANDLE planted = OpenServiceA(manager, "Planted", SERVICE_CHANGE_CONFIG);
    ASSERT_NE(planted, nullptr);
    // SERVICE_NO_CHANGE and the null pointers leave their settings as they are, so only the start
    // type changes. It goes through while the lock is held.
    EXPECT_TRUE(ChangeServiceConfigA(planted, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Start types run from 0 to SERVICE_DISABLED, which is 4, so 5 is the first value out of
    // range.
    EXPECT_FALSE(ChangeServiceConfigA(planted, SERVICE_NO_CHANGE, 5, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(UnlockServiceDatabase(held));
    SC_LOCK again = LockServiceDatabase(other);
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(UnlockServiceDatabase(again));
    CloseServiceHandle(other);
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    uint32_t value = 0, type = 0;
    // Start is 4, so the refused 5 was not stored; Type is still 0x10, so SERVICE_NO_CHANGE was
    // not written as a value.
    ASSERT_EQ(r->get_dword(kServices + "Planted", "Start", value), qv::reg::Status::ok);
    EXPECT_EQ(value, static_cast<uint32_t>(SERVICE_DISABLED));
    ASSERT_EQ(r->get_dword(kServices + "Planted", "Type", type), qv::reg::Status::ok);
    EXPECT_EQ(type, 0x10u);
    EXPECT_EQ(start("Planted"), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    CloseServiceHandle(planted);

    ASSERT_EQ(start("OxaZarSrv"), 0u);
    SC_HANDLE s = OpenServiceA(manager, "OxaZarSrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    // Running, so that the stop below is taken rather than refused mid-start.
    SERVICE_STATUS status{};
    ASSERT_TRUE(eventually(
        [&] { return QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_RUNNING; }));
    EXPECT_TRUE(DeleteService(s));
    // Deleting a running service only marks it: the key stays, with DeleteFlag set to 1, and
    // further deletions and changes are refused.
    ASSERT_EQ(r->get_dword(kServices + "OxaZarSrv", "DeleteFlag", value), qv::reg::Status::ok);
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(s);
    // The service may end by itself meanwhile, and its key go with it: then
    // there is nothing left to stop.
    SimctlRun stop = run_simctl({"service", "stop", "OxaZarSrv", machine_});
    EXPECT_TRUE(stop.exit_code == 0 || stop.err.find("no such service") != std::string::npos) << stop.err;
    // The key goes some time after the stop, so its absence is polled for.
    EXPECT_TRUE(eventually([&] {
        qv::reg::Key k;
        return r->open_key(kServices + "OxaZarSrv", k) != qv::reg::Status::ok;
    }));
}

} // namespace
