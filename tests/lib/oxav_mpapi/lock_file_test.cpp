// The companion lock files: opening, creating hidden, closing.
#include "oxav_mpapi/qv_lockfile.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lock_file_test
{

namespace
{

class LockFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs this writable string, and dir
        // takes the finished name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-lockfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Paths under C: resolve to fs/C inside the machine directory. The data directory must
        // exist beforehand, because opening a lock file does not create it.
        std::filesystem::create_directories(dir + "/fs/C/data");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        // The machine directory is reset before the tree it points to is removed.
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(LockFiles, ANewOneIsCreatedHiddenAndEmptyAndAnExistingOneKeepsItsContent)
{
    QvLockFile lock{};
    uint32_t error = 1;
    ASSERT_EQ(QvLockFileOpen(&lock, "C:\\data\\quorvanel_pmi.txt.lock", &error), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_STREQ(lock.path, "C:\\data\\quorvanel_pmi.txt.lock");
    EXPECT_EQ(GetFileAttributesA(lock.path) & FILE_ATTRIBUTE_HIDDEN,
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    OVERLAPPED at{};
    // The range is still locked when the file is closed, so closing has to succeed with the lock
    // held as well as without it, as with the second file.
    ASSERT_TRUE(LockFileEx(lock.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, QV_LOCKFILE_RANGE_LOW,
                           QV_LOCKFILE_RANGE_HIGH, &at));
    ASSERT_EQ(QvLockFileClose(&lock, &error), 0);
    EXPECT_EQ(lock.handle, INVALID_HANDLE_VALUE);
    // Locking a byte range writes nothing, so the new file stays empty.
    EXPECT_EQ(std::filesystem::file_size(dir + "/fs/C/data/quorvanel_pmi.txt.lock"), 0u);

    // The temporary stream is closed at the end of this statement, so the 7 bytes are on disk
    // before the lock file is opened.
    std::ofstream(dir + "/fs/C/data/kept.lock") << "content";
    ASSERT_EQ(QvLockFileOpen(&lock, "C:\\data\\kept.lock", &error), 0);
    // Opened but never locked: closing succeeds all the same.
    ASSERT_EQ(QvLockFileClose(&lock, nullptr), 0);
    EXPECT_EQ(std::filesystem::file_size(dir + "/fs/C/data/kept.lock"), 7u);
}

TEST_F(LockFiles, RefusalsAndTheErrorOfAMissingDirectory)
{
    QvLockFile lock{};
    uint32_t error = 0;
    // Bad arguments return -2 with the library's own status, whereas a failed open returns -1 with
    // the Windows error.
    EXPECT_EQ(QvLockFileOpen(&lock, "", &error), -2);
    EXPECT_EQ(error, 0x0EBAD001u);
    EXPECT_EQ(QvLockFileOpen(nullptr, "C:\\x", &error), -2);
    EXPECT_EQ(QvLockFileOpen(&lock, "C:\\no such\\x.lock", &error), -1);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    // A failed open leaves no path behind in the structure.
    EXPECT_EQ(lock.path, nullptr);
    // This is the value a successful close leaves in the handle, so closing the same lock twice is
    // refused in this way.
    lock.handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(QvLockFileClose(&lock, &error), -2);
    EXPECT_EQ(error, 0x0EBAD001u);
}

} // namespace
} // namespace lock_file_test
