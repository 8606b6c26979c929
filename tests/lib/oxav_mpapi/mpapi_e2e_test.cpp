// The management library on a booted default machine: bound by the product
// key's path as its clients bind it, started on the multipath driver's
// control device (administrators only), in simulator mode, and its
// native pass-through, rescan and ping on the machine's devices and tools.
#include "../../driver/base/windows/machine_fixture.h"
#include "../../platform/unprivileged.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/oxav_util.h"
#include "status_check.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/windows.h"
#include "qvtest/require.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace mpapi_e2e_test
{

namespace
{

// Tests one booted machine: the library's path is read from the registry, its exported tables are
// bound at run time, and the tests call them in this process, in a process without administrator
// rights, or in a second run of this program. The simulator test is split in two: the parent keeps
// the listening peer and passes library path, port and machine name through the environment, and
// the child answers with an exit code that tells which step failed. The pass-through, rescan and
// path-name tests call the library's functions directly and need no initialised table.
class MpapiMachine : public e2e::SuiteMachine
{
protected:
    // The arrays' LUNs at disk level, so that the disk class makes disks of
    // them for the native pass-through.
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options{"MPAPIHOST"};
        options.registry = [](qv::reg::Registry &r) { return machinefix::DiskLevel(r, ""); };
        Start(std::move(options));
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's devices admit administrators only");
        e2e::SuiteMachine::SetUp();
    }

    // The path the product key gives the library (read before any fork: a
    // forked child cannot use its parent's registry connection).
    static std::string LibraryPath()
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel", 0, KEY_READ, &key) != ERROR_SUCCESS)
            return {};
        // The buffer is zeroed and the size passed is one byte short, so the string stays
        // terminated even when the stored value has no terminator of its own.
        char path[260] = {};
        DWORD size = sizeof path - 1, type = 0;
        LSTATUS st = RegQueryValueExA(key, "liboxav_mpapi_rtl.dll", nullptr, &type,
                                      reinterpret_cast<BYTE *>(path), &size);
        RegCloseKey(key);
        // A value of another type counts as missing. Callers see an empty string for every failure
        // here.
        return st == ERROR_SUCCESS && type == REG_SZ ? std::string(path) : std::string();
    }

    // The tables of the library at `path`, bound by name as a client binds
    // them.
public:
    // Public because the simulator child is a plain TEST outside this fixture. On success the
    // caller holds the module, and *table points into it, so the module must stay loaded while the
    // table is used.
    static bool Bind(const std::string &path, const qvmp_ExportedFuncs_t **table, HMODULE *module)
    {
        *module = LoadLibraryA(path.c_str());
        if (!*module)
            return false;
        *table = static_cast<const qvmp_ExportedFuncs_t *>(GetProcAddress(*module, "qvmp_ExportedFuncs"));
        // The private table is only checked for presence; it is not handed back.
        return *table && GetProcAddress(*module, "qvmp_PvtExportedFuncs");
    }
};

TEST_F(MpapiMachine, TheProductKeyNamesTheLibraryInItsInstallDirectory)
{
    DWORD length = 0;
    char *dir = OxavRegQueryProductValue("InstallDir", &length);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, "C:\\Program Files\\OXA\\Quorvanel\\");
    // The value comes back in a buffer that the caller must release with LocalFree.
    LocalFree(dir);
    char libraryDir[256];
    // This directory comes without the trailing backslash that InstallDir and the common directory
    // carry, so code that appends a file name has to add the separator here and not there.
    ASSERT_EQ(MpapiGetLibraryDir(libraryDir), 1);
    EXPECT_STREQ(libraryDir, "C:\\Program Files\\OXA\\Quorvanel");
    char common[260];
    ASSERT_TRUE(OxavGetCommonDir(common));
    EXPECT_STREQ(common, "C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon\\");
}

TEST_F(MpapiMachine, AnAdministratorsInitialisationOpensTheMultipathControlDevice)
{
    const qvmp_ExportedFuncs_t *table = nullptr;
    HMODULE module = nullptr;
    std::string path = LibraryPath();
    EXPECT_EQ(path, "C:\\Program Files\\OXA\\Quorvanel\\liboxav_mpapi_rtl.dll");
    ASSERT_TRUE(Bind(path, &table, &module));
    qvmp_StatusMsg_t s;
    // The lock is taken before initialisation, so operation 0 must work on a library that has not
    // been started.
    ASSERT_EQ(table->qvmp_Lock(0, &s), 0);
    expect_clean(s);
    EXPECT_EQ(table->qvmp_Initialize(0, nullptr, &s), 0);
    expect_clean(s);
    EXPECT_EQ(table->qvmp_CleanUp(0, 0, &s), 0);
    // Once cleaned up, a flagged initialisation finds nothing initialised.
    EXPECT_EQ(table->qvmp_Initialize(2, nullptr, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD007u);
    EXPECT_EQ(table->qvmp_Lock(5, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // Freed last, because the table called above lies inside the module.
    FreeLibrary(module);
}

TEST_F(MpapiMachine, ANonAdministratorCannotOpenQuorvanelEither)
{
    std::string path = LibraryPath();
    // The closure reports by number: 1 for binding, 2 for initialisation, 3 for the re-enumeration
    // and 0 when both refusals came as expected. It uses the path read above, before the switch of
    // process.
    int code = unprivileged::run([&path] {
        const qvmp_ExportedFuncs_t *table = nullptr;
        HMODULE module = nullptr;
        if (!Bind(path, &table, &module))
            return 1;
        qvmp_StatusMsg_t s;
        if (table->qvmp_Initialize(0, nullptr, &s) != -1 || s.errNo != 0x0EBAD002u)
            return 2;
        // Nor may it re-enumerate the machine's devices.
        DEVINST root = 0;
        // Locating the root node has to succeed, so that the denial can only come from the
        // re-enumeration itself.
        if (CM_Locate_DevNodeA(&root, nullptr, 0) != CR_SUCCESS ||
            CM_Reenumerate_DevNode(root, CM_REENUMERATE_SYNCHRONOUS) != CR_ACCESS_DENIED)
            return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A simulator host on 127.0.0.1 that answers every frame with status 0.
class SimulatorPeer
{
public:
    SimulatorPeer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port is left zero, so the system picks a free one; getsockname reads it back for the
        // client. The socket listens before the constructor returns, so a client may connect as
        // soon as the object exists.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::vector<uint8_t> frame(MPAPI_SIM_FRAME_BYTES);
                size_t got = 0;
                ssize_t r;
                // A stream may deliver the frame in pieces, so reading goes on until the frame is
                // full, the client closes or an error occurs.
                while (got < frame.size() && (r = read(c, frame.data() + got, frame.size() - got)) > 0)
                    got += static_cast<size_t>(r);
                // Counted before the reply is written: a client that has its answer has therefore
                // been counted, and the parent can read the total once the child has ended.
                ++frames;
                // The request itself is the reply, sent back unchanged.
                write(c, frame.data(), frame.size());
                close(c);
            }
        });
    }
    ~SimulatorPeer()
    {
        // The shutdown wakes the thread blocked in accept, which then fails and ends the loop. The
        // descriptor is closed only after the join, so the thread cannot call accept on a number
        // that has been closed or reused.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port = 0;
    std::atomic<int> frames{0};

private:
    int fd_ = -1;
    std::thread thread_;
};

// The simulator selection lasts for the rest of a process, so the session
// runs in a process of its own: this test program started again on the test
// below alone (a forked copy of this process could inherit an allocator or
// library lock some other thread held at the fork, and hang). It reports
// through its exit status.
TEST(MpapiSimulatorChild, DISABLED_Session)
{
    // Without both variables the test was not started by its parent; code 9 keeps that apart from
    // the failures of the session steps. The test leaves through _exit on every path, so the exit
    // status is its own and not the test framework's.
    const char *path_env = getenv("QV_TEST_MPAPI_LIBRARY");
    const char *port_env = getenv("QV_TEST_MPAPI_SIMULATOR_PORT");
    if (!path_env || !port_env)
        _exit(9);
    std::string path = path_env;
    int port = atoi(port_env);

    const qvmp_ExportedFuncs_t *table = nullptr;
    HMODULE module = nullptr;
    if (!MpapiMachine::Bind(path, &table, &module))
        _exit(1);
    qvmp_StatusMsg_t s;
    MpapiSimulatorConfig config{};
    strcpy(config.hostName, "localhost"); // checked with the machine's ping first
    config.port = port;
    auto clean = [&] { return s.errStatus == 0 && s.errNo == 0 && s.version.build == 220; };
    // Flag 1 with a configuration selects the simulator; the other tests here pass flag 0 and no
    // configuration.
    if (table->qvmp_Lock(0, &s) != 0 || table->qvmp_Initialize(1, &config, &s) != 0 || !clean())
        _exit(2);
    qvmp_Session_t *session = nullptr;
    if (table->qvmp_Lock(1, &s) != 0 || table->qvmp_SessionOpen(0, &session, 1, 0, &s) != 0 || !clean() ||
        table->qvmp_Lock(2, &s) != 0)
        _exit(3);
    // The lookup must give the same number that the open session carries in its handle.
    uintptr_t number = 0;
    if (table->qvmp_SessionLookup(0, 0, session, &number, &s) != 0 || number != session->handle)
        _exit(4);
    // Command 12 carries a block of 228 bytes. The parent expects one frame for the whole session,
    // so initialising, opening and closing must not add frames of their own.
    uint8_t extMode[228] = {};
    uint32_t status = 1;
    if (MpapiSimulatorTransport(MpapiLibraryDriverHandle(), "Mpx", 12, extMode, sizeof extMode, &status) != 0)
        _exit(5);
    if (table->qvmp_SessionClose(session, 0, 0, &s) != 0 || !clean())
        _exit(6);
    // Closing the same session again must be refused as an invalid argument, not accepted as a
    // second release.
    if (table->qvmp_SessionClose(session, 0, 0, &s) != -1 || s.errNo != 0x0EBAD001u)
        _exit(7);
    if (table->qvmp_CleanUp(0, 0, &s) != 0 || !clean())
        _exit(8);
    _exit(0);
}

TEST_F(MpapiMachine, InSimulatorModeASessionOpensAndClosesWithCleanStatus)
{
    SimulatorPeer peer;
    std::string path = LibraryPath();
    ASSERT_FALSE(path.empty());
    std::string port = std::to_string(peer.port);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Both arguments are needed: the filter picks the child test alone, and without the second one
    // its DISABLED_ prefix would keep it from running.
    std::vector<std::string> args = {self, "--gtest_filter=MpapiSimulatorChild.DISABLED_Session",
                                     "--gtest_also_run_disabled_tests"};
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn; the
    // null entry ends the list.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child receives a copy of the environment at the spawn. The variables are set just before
    // it and removed right after it, so later tests in this process do not see them.
    setenv("QV_TEST_MPAPI_LIBRARY", path.c_str(), 1);
    setenv("QV_TEST_MPAPI_SIMULATOR_PORT", port.c_str(), 1);
    setenv("QV_MACHINE", machine_.c_str(), 1);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
    unsetenv("QV_TEST_MPAPI_LIBRARY");
    unsetenv("QV_TEST_MPAPI_SIMULATOR_PORT");
    unsetenv("QV_MACHINE");
    ASSERT_EQ(spawned, 0);
    int status = 0;
    // Polling with WNOHANG bounds the wait, so that a hung child cannot hold up the whole suite.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The child did not end in time or could not be waited for. It is killed and then reaped, so
    // that no process is left behind.
    if (waited != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the simulator session did not end in 120 s";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(peer.frames.load(), 1);
}

TEST_F(MpapiMachine, ANativeInquiryReadsTheVendorAndAFailedOpenItsError)
{
    char disk[32] = {};
    uint8_t inquiry[96] = {};
    // The first disk that answers ends the search, because copying its name makes disk[0] nonzero.
    // The inquiry buffer then still holds that disk's answer.
    for (int n = 0; n < 16 && !disk[0]; ++n) {
        char name[32];
        snprintf(name, sizeof name, "harddisk%d", n);
        if (OxavNtScsiInquiry(name, 0, 0, inquiry, sizeof inquiry) == 0)
            strcpy(disk, name);
    }
    ASSERT_TRUE(disk[0]) << "no disk answered";
    // Bytes 8 to 15 of standard INQUIRY data are the vendor, padded with blanks; rfind from
    // position 0 tests only how it begins.
    std::string vendor(reinterpret_cast<char *>(inquiry + 8), 8);
    EXPECT_TRUE(vendor.rfind("OXA", 0) == 0 || vendor.rfind("QRT", 0) == 0) << vendor;
    DWORD error = OxavNtScsiInquiry("harddisk99", 0, 0, inquiry, sizeof inquiry);
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    uint8_t result[24];
    // Both commands must report the same error for a disk that cannot be opened.
    EXPECT_EQ(OxavNtScsiVendorCmdEF("harddisk99", result), error);
}

TEST_F(MpapiMachine, TheRescanRunsOncePerProcess)
{
    // The variable marks the rescan as done, so it is cleared first in case something earlier in
    // this process has set it. The second call must still return 0.
    unsetenv("DeviceRescan");
    EXPECT_EQ(MpapiRescanDevicesOnce(), 0);
    EXPECT_STREQ(getenv("DeviceRescan"), "1");
    EXPECT_EQ(MpapiRescanDevicesOnce(), 0);
    DEVINST node = 0;
    EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char *>("Root\\NoSuchDevice\\0000"), 0),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    EXPECT_EQ(CM_Locate_DevNodeA(&node, const_cast<char *>("Root\\QUORVANEL\\0000"), 0),
              static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(CM_Reenumerate_DevNode(node, CM_REENUMERATE_SYNCHRONOUS), static_cast<CONFIGRET>(CR_SUCCESS));
}

TEST_F(MpapiMachine, TheWmiNamespaceHasNoIscsiSessionsSoPathNamesStay)
{
    setenv("OXAVMPAPI_ISCSI_DISPLAY", "1", 1);
    // The names are writable arrays because the function takes them as buffers to change. With no
    // session to match, both must come back as they were.
    char first[64] = "port2\\path0\\tgt1\\lun0", second[64] = "port3\\path0\\tgt1\\lun0";
    MpapiIscsiPathAddress(2, 1, first, 2);
    MpapiIscsiPathAddress(3, 1, second, 2);
    MpapiIscsiPathAddress(2, 1, first, 1); // a second listing builds the list again
    unsetenv("OXAVMPAPI_ISCSI_DISPLAY");
    EXPECT_STREQ(first, "port2\\path0\\tgt1\\lun0");
    EXPECT_STREQ(second, "port3\\path0\\tgt1\\lun0");
}

} // namespace
} // namespace mpapi_e2e_test
