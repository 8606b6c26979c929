// Files moved and deleted for the restart: they stay until the machine boots
// again, and simhost carries them out before any driver loads; a loaded
// driver's image is neither deleted nor replaced meanwhile.
#include "../machine_harness.h"

#include "qvwin/windows.h"

#include <filesystem>

namespace
{

// Boots one machine for the whole suite, with its driver image and sample files on the C: drive,
// then makes Win32 file calls and compares their results with the files under fs/C. The tests
// share that machine and its state, so their order counts: the first needs the real driver loaded,
// the second replaces its image and reboots, and the third finds the queue emptied by that reboot.
const std::string kSessionManager =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const std::string kDriverImage = "C:\\Windows\\System32\\drivers\\qvsimtest.sys";

// The test driver loads from its image on C:, by its Windows name.
bool driver_on_drive(qv::reg::Registry &r)
{
    // Type 1 is a kernel driver and Start 1 a system start, so the boot itself loads it. The
    // relative ImagePath counts from the Windows directory and so names the same file as
    // kDriverImage.
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QvSimTest";
    return r.set_dword(key, "Type", 1) == qv::reg::Status::ok &&
           r.set_dword(key, "Start", 1) == qv::reg::Status::ok &&
           r.set_string(key, "ImagePath", "System32\\drivers\\qvsimtest.sys") == qv::reg::Status::ok;
}

bool image_on_drive(const std::string &dir)
{
    std::error_code ec;
    // A link rather than a copy: is_symlink can later tell the untouched image from a replacement.
    // The returned value reports on this link alone.
    std::filesystem::create_symlink(QVSIMTEST_PATH, dir + "/fs/C/Windows/System32/drivers/qvsimtest.sys", ec);
    std::ofstream(dir + "/fs/C/moved.txt") << "moved";
    std::ofstream(dir + "/fs/C/deleted.txt") << "deleted";
    std::ofstream(dir + "/fs/C/new.sys") << "new image";
    return !ec;
}

class RestartPending : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.prepare = image_on_drive, .registry = driver_on_drive});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("only administrators move files for the restart");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(RestartPending, ALoadedDriversImageIsNeitherDeletedNorReplaced)
{
    // The refusals below mean something only while the image is in use, so the load is checked
    // first.
    ASSERT_NE(debug_log().find("loader: loaded QvSimTest"), std::string::npos) << debug_log();
    EXPECT_FALSE(DeleteFileA(kDriverImage.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExA("C:\\new.sys", kDriverImage.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExA(kDriverImage.c_str(), "C:\\old.sys", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The link is still in place, so none of the three refused calls had a partial effect.
    EXPECT_TRUE(std::filesystem::is_symlink(machine_ + "/fs/C/Windows/System32/drivers/qvsimtest.sys"));
}

TEST_F(RestartPending, FilesStayUntilTheRebootWhichMovesAndDeletesThem)
{
    ASSERT_TRUE(MoveFileExA("C:\\moved.txt", "C:\\Windows\\Temp\\arrived.txt", MOVEFILE_DELAY_UNTIL_REBOOT))
        << GetLastError();
    // A null new name together with the delay flag asks for a deletion.
    ASSERT_TRUE(MoveFileExA("C:\\deleted.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << GetLastError();
    // The driver's new image takes the old one's place before the driver loads.
    ASSERT_TRUE(MoveFileExA("C:\\new.sys", kDriverImage.c_str(),
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
        << GetLastError();
    EXPECT_TRUE(std::filesystem::exists(machine_ + "/fs/C/moved.txt"));
    EXPECT_TRUE(std::filesystem::exists(machine_ + "/fs/C/deleted.txt"));
    EXPECT_NE(run_simctl({"status", machine_}).out.find("restart pending\n"), std::string::npos);

    // The reboot starts a new simhost, which is told to exit with this test process as well.
    SimctlRun reboot = run_simctl({"reboot", machine_}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
    ASSERT_EQ(reboot.exit_code, 0) << reboot.out << reboot.err;
    EXPECT_FALSE(std::filesystem::exists(machine_ + "/fs/C/moved.txt"));
    EXPECT_EQ(read_file(machine_ + "/fs/C/Windows/Temp/arrived.txt"), "moved");
    EXPECT_FALSE(std::filesystem::exists(machine_ + "/fs/C/deleted.txt"));
    EXPECT_EQ(read_file(machine_ + "/fs/C/Windows/System32/drivers/qvsimtest.sys"), "new image");
    // The new image is no driver: its load failed, and the machine booted on.
    EXPECT_NE(debug_log().find("loader: cannot load QvSimTest"), std::string::npos) << debug_log();
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    qv::reg::Value v;
    // The list must be gone after it is carried out, or the next boot would find the same
    // operations again.
    EXPECT_EQ(r->get_value(kSessionManager, "PendingFileRenameOperations", v), qv::reg::Status::not_found);
    EXPECT_EQ(run_simctl({"status", machine_}).out.find("restart pending"), std::string::npos);
    // The fixture still holds the pid of the simhost from before the reboot; the pid file has the
    // new one.
    std::ifstream(machine_ + "/" + qv::ksock::kPidPath) >> simhost_;
}

TEST_F(RestartPending, OnlyAnAdministratorAndOnlyDrivePaths)
{
    // Even root gets this refusal: it is about the form of the path, not about rights.
    EXPECT_FALSE(MoveFileExA("/etc/passwd", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    std::ofstream(machine_ + "/fs/C/kept.txt") << "kept";
    // Giving up root cannot be undone, so a child does it and the parent stays administrator.
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        bool refused = !MoveFileExA("C:\\kept.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) &&
                       GetLastError() == ERROR_ACCESS_DENIED;
        // _exit keeps the child from running the parent's test cleanup. Code 1 means not refused
        // as expected, 2 that the user could not be changed; the raw status printed below shows
        // them as 256 and 512.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run_simctl({"status", machine_}).out.find("restart pending"), std::string::npos);
}

} // namespace
