// The product service's program on a machine without a fabric, run from a
// shell as an administrator would: its switches, the registration with its
// event source and the start-up configuration of -RUNASEXE.
#include "../../../../platform/sim/machine_harness.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Runs the product service's program as a child process and judges it by what it leaves behind:
// its exit status, its service entry, its registry values and the machine's event log. One machine
// is started for the suite and its log keeps growing, so the tests share state. A test that
// registers the service unregisters it again before it ends, and later tests count on finding
// neither the service nor the event source. Because the program is a separate process, QV_MACHINE
// in its environment tells it which machine to act on.
extern char **environ;

namespace
{

const std::string kSource =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OxaQuorvanelService";
const std::string kServiceKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";

class ServiceProgram : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({}); }

    // The machine's drive C is the directory fs/C, so installDir is the host's path to what the
    // program itself calls C:\Program Files\OXA\Quorvanel.
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the program registers a service and writes HKEY_LOCAL_MACHINE");
        SuiteMachine::SetUp();
        installDir = machine_ + "/fs/C/Program Files/OXA/Quorvanel";
    }

    // The program by the name it has in the install directory: its exit
    // status, or -1.
    int run(const std::string &name, std::vector<std::string> args)
    {
        std::string path = installDir + "/" + name;
        args.insert(args.begin(), path);
        std::vector<char *> argv;
        // The pointers lead into the strings of args, so args must not change from here until the
        // spawn; the path was inserted before for that reason.
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText{"QV_MACHINE=" + machine_};
        // An inherited QV_MACHINE is left out, so the child sees one value only, that of this
        // suite's machine.
        for (char **e = environ; *e; ++e)
            if (std::string(*e).rfind("QV_MACHINE=", 0) != 0)
                envText.emplace_back(*e);
        std::vector<char *> envp;
        for (std::string &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        // A program that cannot be started gives -1, as does one ended by a signal, so neither can
        // pass for an exit status of 0.
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // How often the event log holds `text`.
    static size_t logged(const std::string &text)
    {
        std::string log = run_simctl({"eventlog", machine_}).out;
        size_t n = 0;
        // Searches the printed log as one text, so several hits within one entry count separately.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    static std::shared_ptr<qv::reg::Registry> registry()
    {
        std::shared_ptr<qv::reg::Registry> r;
        // EXPECT rather than ASSERT, because a fatal assertion cannot stand in a function that
        // returns a value.
        EXPECT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        return r;
    }

    // False also when the control manager cannot be opened, so a test that expects true proves
    // both steps.
    static bool service_exists()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = manager ? OpenServiceA(manager, "OxaQuorvanelService", SERVICE_QUERY_STATUS) : nullptr;
        if (s)
            CloseServiceHandle(s);
        if (manager)
            CloseServiceHandle(manager);
        return s != nullptr;
    }

    std::string installDir;
};

TEST_F(ServiceProgram, FromAShellExitsZeroWithoutDoingAnything)
{
    EXPECT_EQ(run("OxaZarSrv.exe", {}), 0);
    EXPECT_FALSE(service_exists());
}

TEST_F(ServiceProgram, RegistersOnceWithVersionAndSourceThenUnregisters)
{
    ASSERT_EQ(run("OxaZarSrv.exe", {"-version", "6.1", "-register"}), 0);
    EXPECT_TRUE(service_exists());
    auto r = registry();
    qv::reg::Value version;
    ASSERT_EQ(r->get_value(kServiceKey, "Version", version), qv::reg::Status::ok);
    EXPECT_EQ(version.type, static_cast<uint32_t>(REG_EXPAND_SZ));
    // "6.1" in UTF-16, low byte first: three characters and the terminating zero make 8 bytes.
    EXPECT_EQ(version.data, (std::vector<uint8_t>{'6', 0, '.', 0, '1', 0, 0, 0}));
    std::string messageFile, imagePath;
    uint32_t types = 0;
    ASSERT_EQ(r->get_string(kSource, "EventMessageFile", messageFile), qv::reg::Status::ok);
    EXPECT_EQ(messageFile, "C:\\Program Files\\OXA\\Quorvanel\\OxavSvcErr.dll");
    ASSERT_EQ(r->get_dword(kSource, "TypesSupported", types), qv::reg::Status::ok);
    // Error (1), warning (2) and information (4) together.
    EXPECT_EQ(types, 7u);
    // The path with blanks is quoted, so that no C:\Program.exe runs.
    ASSERT_EQ(r->get_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaQuorvanelService",
                            "ImagePath", imagePath),
              qv::reg::Status::ok);
    EXPECT_EQ(imagePath, "\"C:\\Program Files\\OXA\\Quorvanel\\OxaZarSrv.exe\"");
    // An exact count, not a difference: it holds only while no earlier test of the suite has
    // registered the service.
    EXPECT_EQ(logged("Service installed successfully"), 1u);

    // Registering again succeeds but logs nothing new, so the count stays at 1.
    EXPECT_EQ(run("OxaZarSrv.exe", {"-register"}), 0);
    EXPECT_EQ(logged("Service installed successfully"), 1u);

    ASSERT_EQ(run("OxaZarSrv.exe", {"-unregister"}), 0);
    EXPECT_FALSE(service_exists());
    EXPECT_EQ(logged("Service uninstalled successfully"), 1u);
    qv::reg::Key gone;
    EXPECT_NE(registry()->open_key(kSource, gone), qv::reg::Status::ok);
}

TEST_F(ServiceProgram, ACopyOfAnotherNameRegistersNoSource)
{
    // The copy differs in its file name alone, so the missing event source below can only come
    // from the name. That check also needs the source key to be gone after the test before.
    std::filesystem::copy_file(installDir + "/OxaZarSrv.exe", installDir + "/Other.exe",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(run("Other.exe", {"-REGISTER"}), 0);
    EXPECT_TRUE(service_exists());
    qv::reg::Key source;
    EXPECT_NE(registry()->open_key(kSource, source), qv::reg::Status::ok);
    EXPECT_EQ(run("Other.exe", {"-UNREGISTER"}), 0);
    EXPECT_FALSE(service_exists());
}

// Without the drivers zarvomt cannot start: -RUNASEXE still ends with 0,
// and the tool's complaint is logged cut at its first line end.
TEST_F(ServiceProgram, RunAsExeRunsTheLoadAndLogsItsFailure)
{
    // Compared as a difference, since the shared log may already hold such an entry.
    size_t before = logged("failed to load default configuration file (");
    EXPECT_EQ(run("OxaZarSrv.exe", {"-runasexe"}), 0);
    EXPECT_EQ(logged("failed to load default configuration file ("), before + 1);
}

} // namespace
