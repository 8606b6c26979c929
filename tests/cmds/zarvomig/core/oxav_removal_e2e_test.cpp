// The in-use test of pseudo disks on a booted default machine: an idle disk
// is vetoed by the base driver and stays, an open one is refused by the PnP
// manager first and its veto taken back, an unknown identity is refused
// before the mutex, two processes' tests never take each other's veto, and
// only administrators open the mutex.
#include "oxav_removal.h"

#include "machine_fixture.h"
#include "migcore_machine.h"
#include "oxav_ident.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/cfgmgr32.h"
#include "qvwin/synchapi.h"

#include <future>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace oxav_removal_e2e_test
{

namespace
{

class Removal : public migcore_test::DisksMachine
{
protected:
    static void SetUpTestSuite()
    {
        // The protocol's trace goes to the machine's debug log.
        setenv("WinCoreDbgPrint", "1", 1);
        Boot("REMOVALHOST");
    }
    static void TearDownTestSuite() { Halt(); }
    // True when the disk's node is still in the device tree.
    bool Present(const machinefix::PseudoDisk &disk)
    {
        WCHAR *instance = nullptr;
        DsmHandle connection;
        uint32_t error = 0;
        if (DsmOpen(&connection, &error) != 0)
            return false;
        int found = platf_OxavCoreFindPseudoDisk(&connection, &disk.identity, &instance, &error);
        DsmClose(&connection, nullptr, nullptr);
        free(instance);
        return found == 0;
    }
    // Runs the client with `args` (as user `uid` when not 0) and returns its
    // standard output.
    std::string Client(std::vector<std::string> args, uid_t uid = 0)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            setenv("QV_MACHINE", machine_.c_str(), 1);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            std::vector<char *> argv{const_cast<char *>(REMOVAL_CLIENT_PATH)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(REMOVAL_CLIENT_PATH, argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return out;
    }
};

TEST_F(Removal, AnIdleDiskIsVetoedByTheBaseAndStays)
{
    // Right after boot the multipath driver's arrival work may still hold
    // the disk open for a moment (then the test answers 1, and nothing is
    // removed either way).
    int32_t inUse = 7;
    uint32_t error = 0xFFFF;
    EXPECT_TRUE(machinefix::Eventually([&] {
        return platf_OxavCoreDeviceInUse(&disks_[0].identity, &inUse, &error) == 0 && inUse == 0;
    })) << std::hex
        << error;
    EXPECT_EQ(inUse, 0);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(Present(disks_[0]));
    SimctlRun status = run_simctl({"status", machine_});
    EXPECT_NE(status.out.find("SCSI\\Disk&Ven_Oxa&Prod_Zarvo&"), std::string::npos) << status.out;
    std::string log = DebugLog();
    EXPECT_NE(log.find("Enter platf_OxavCoreIsDeviceInUse\n"), std::string::npos);
    EXPECT_NE(log.find("Removing disk. Device instance ID: SCSI\\Disk&Ven_Oxa&Prod_Zarvo&"),
              std::string::npos);
    EXPECT_NE(log.find("IOCTL_OXAV_VETO_REMOVE_DEVICE succeeded\n"), std::string::npos);
    EXPECT_NE(log.find("Exit platf_OxavCoreIsDeviceInUse: status= 0, devInUse= FALSE, errCode= 0\n"),
              std::string::npos);
}

TEST_F(Removal, AnOpenDiskIsInUseAndItsVetoIsTakenBack)
{
    std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(disks_[1].disk);
    HANDLE open = CreateFileA(drive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE) << GetLastError();
    int32_t inUse = 0;
    uint32_t error = 0xFFFF;
    EXPECT_EQ(platf_OxavCoreDeviceInUse(&disks_[1].identity, &inUse, &error), 0) << std::hex << error;
    EXPECT_EQ(inUse, 1);
    CloseHandle(open);
    EXPECT_NE(DebugLog().find("The requested operation was rejected because of outstanding open handles.\n"),
              std::string::npos);
    // No veto is left pending: taking one back finds none.
    OxsDevIdUnion identity = disks_[1].identity;
    DsmHandle connection;
    ASSERT_EQ(DsmOpen(&connection, &error), 0);
    EXPECT_EQ(DsmDeviceIoControlOverlapped(&connection, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &identity,
                                           sizeof identity, nullptr, 0, nullptr, &error),
              -1);
    DsmClose(&connection, nullptr, nullptr);
    EXPECT_TRUE(Present(disks_[1]));
    ASSERT_EQ(platf_OxavCoreDeviceInUse(&disks_[1].identity, &inUse, &error), 0) << std::hex << error;
    EXPECT_EQ(inUse, 0);
}

TEST_F(Removal, ADiskUnderSimctlIoIsInUse)
{
    std::string disk = std::to_string(disks_[0].disk);
    auto io = std::async(std::launch::async, [&] {
        return run_simctl({"io", machine_, "--disk", disk, "--size", "67108864", "--block", "65536"}, {},
                          std::chrono::seconds(60));
    });
    bool seen = false;
    while (!seen && io.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        int32_t inUse = 0;
        uint32_t error = 0;
        ASSERT_EQ(platf_OxavCoreDeviceInUse(&disks_[0].identity, &inUse, &error), 0) << std::hex << error;
        seen = inUse == 1;
    }
    SimctlRun run = io.get();
    EXPECT_TRUE(seen) << run.out << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(Present(disks_[0]));
}

TEST_F(Removal, AnUnknownIdentityIsRefusedWithoutTakingTheMutex)
{
    // Another thread holds the mutex for the whole test: a test that took
    // it would never come back.
    std::promise<void> held, done;
    std::thread holder([&] {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, OXAV_DEV_IN_USE_LOCK_NAME);
        WaitForSingleObject(mutex, INFINITE);
        held.set_value();
        done.get_future().wait();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    held.get_future().wait();
    OxsDevIdUnion unknown = machinefix::OwnIdentity(0x5A5A5A5A);
    auto test = std::async(std::launch::async, [&] {
        DsmHandle connection;
        uint32_t error = 0;
        int32_t inUse = 0;
        if (DsmOpen(&connection, &error) != 0)
            return std::make_pair(-100, error);
        int status = platf_OxavCoreIsDeviceInUse(&connection, &unknown, &inUse, &error);
        DsmClose(&connection, nullptr, nullptr);
        return std::make_pair(status, error);
    });
    bool returned = test.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    done.set_value();
    holder.join();
    ASSERT_TRUE(returned);
    auto [status, error] = test.get();
    EXPECT_EQ(status, -2);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_NO_SUCH_DEVICE));
    // The engine's test asks the driver's in-use word first, which names
    // the identity unknown.
    int32_t inUse = 0;
    EXPECT_EQ(platf_OxavCoreDeviceInUse(&unknown, &inUse, &error), -3);
    EXPECT_EQ(error, OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(inUse, 0);
}

TEST_F(Removal, AVetoThatFailsAtOnceRemovesNothing)
{
    OxsDevIdUnion identity = disks_[0].identity;
    DsmHandle own;
    uint32_t error = 0;
    ASSERT_EQ(DsmOpen(&own, &error), 0);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // This test's own veto is pending: the base refuses a second one at once.
    ASSERT_EQ(DsmDeviceIoControlOverlapped(&own, IOCTL_OXAV_VETO_REMOVE_DEVICE, &identity, sizeof identity,
                                           nullptr, 0, &overlapped, &error),
              -1);
    ASSERT_EQ(error, static_cast<uint32_t>(ERROR_IO_PENDING));
    int32_t inUse = 0;
    EXPECT_EQ(platf_OxavCoreDeviceInUse(&identity, &inUse, &error), -1);
    EXPECT_EQ(inUse, 0);
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped) == false);
    EXPECT_EQ(DsmDeviceIoControlOverlapped(&own, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &identity,
                                           sizeof identity, nullptr, 0, nullptr, &error),
              0);
    DWORD returned = 0;
    GetOverlappedResult(own.fileHandle, &overlapped, &returned, TRUE);
    CloseHandle(overlapped.hEvent);
    DsmClose(&own, nullptr, nullptr);
    EXPECT_TRUE(Present(disks_[0]));
}

TEST_F(Removal, AGroupTheBaseDoesNotKnowIsRefusedByIt)
{
    DsmHandle connection;
    uint32_t error = 0;
    ASSERT_EQ(DsmOpen(&connection, &error), 0);
    int32_t inUse = 0;
    EXPECT_EQ(platf_OxavCoreGroupInUse(&connection, 0xDEAD0000, &inUse, &error), -3);
    EXPECT_EQ(error, OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(inUse, 0);
    DsmClose(&connection, nullptr, nullptr);
}

TEST_F(Removal, TwoProcessesNeverTakeEachOthersVeto)
{
    std::string hex = Hex(disks_[0].identity);
    auto a = std::async(std::launch::async, [&] { return Client({"inuse", hex, "6"}); });
    auto b = std::async(std::launch::async, [&] { return Client({"inuse", hex, "6"}); });
    std::string expected;
    for (int i = 0; i < 6; ++i)
        expected += "0 0\n";
    EXPECT_EQ(a.get(), expected);
    EXPECT_EQ(b.get(), expected);
    EXPECT_TRUE(Present(disks_[0]));
}

TEST_F(Removal, OnlyAdministratorsOpenTheMutex)
{
    // The mutex exists once a test ran.
    int32_t inUse = 0;
    uint32_t error = 0;
    ASSERT_EQ(platf_OxavCoreDeviceInUse(&disks_[0].identity, &inUse, &error), 0);
    EXPECT_EQ(Client({"openmutex"}), "0\n");
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(Client({"openmutex"}, nobody->pw_uid), std::to_string(ERROR_ACCESS_DENIED) + "\n");
}

} // namespace

} // namespace oxav_removal_e2e_test
