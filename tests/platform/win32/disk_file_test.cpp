// Files on the machine's drives and their byte-range locks.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// A temporary directory with an fs/C folder serves as drive C:, with no machine booted.
// set_machine_dir points the file functions at it for the whole process, so TearDown has to undo
// that for the next test.
class DriveFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's in place, which is why pattern is a
        // modifiable string and is copied to dir only after success.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-drive-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Program Files/OXA");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // Both sharing modes are allowed, so that two handles to one file can be open at once. The
    // lock tests need this: what they see refused is then the lock and not the open.
    HANDLE open(const char *path, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, flags, nullptr);
    }
    std::string dir;
};

TEST_F(DriveFiles, PathsAreFoundIgnoringCaseAndDispositionsActAsOnWindows)
{
    // The folders are found in whatever case they have on disk, while the new file gets its name
    // exactly as written here.
    HANDLE h = open("C:\\program files\\oxa\\Data.txt", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/C/Program Files/OXA/Data.txt"));
    EXPECT_EQ(open("C:\\PROGRAM FILES\\OXA\\DATA.TXT", CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // Forward slashes and a small drive letter name the same file.
    h = open("c:/Program Files/OXA/data.txt", OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    OVERLAPPED at{};
    // On a handle opened for synchronous use the OVERLAPPED only gives the position: 4 bytes from
    // offset 1 of "hello" are "ello".
    at.u.s.Offset = 1;
    ASSERT_TRUE(ReadFile(h, buffer, 4, &n, &at));
    EXPECT_EQ(std::string(buffer, n), "ello");
    CloseHandle(h);
    EXPECT_EQ(open("C:\\Program Files\\OXA\\none.txt", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // OPEN_ALWAYS creates a missing file but no missing folder, and the error tells the two apart.
    EXPECT_EQ(open("C:\\no such dir\\x.txt", OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // ".." never leaves the drive.
    h = open("C:\\..\\..\\escaped.txt", CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // From fs/C, two steps up would be the machine directory itself; the file has to land in the
    // drive's root instead.
    EXPECT_TRUE(std::filesystem::exists(dir + "/fs/C/escaped.txt"));
}

TEST_F(DriveFiles, ANewHiddenFileKeepsTheAttributeAndAnOpenedOneKeepsItsContent)
{
    HANDLE h = open("C:\\lock.lock", OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A successful OPEN_ALWAYS still sets the last error: ERROR_SUCCESS for a new file,
    // ERROR_ALREADY_EXISTS for one that was there. It has to be read before any other call changes
    // it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("C:\\LOCK.LOCK") & FILE_ATTRIBUTE_HIDDEN,
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    // Made from the host, so no attributes were ever given to it. The ones passed to the open
    // below apply only to a file being created and must be ignored.
    std::ofstream(dir + "/fs/C/plain.txt") << "keep";
    h = open("C:\\plain.txt", OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("C:\\plain.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // Still the 4 bytes of "keep", so opening did not truncate it.
    EXPECT_EQ(std::filesystem::file_size(dir + "/fs/C/plain.txt"), 4u);
    EXPECT_TRUE(DeleteFileA("C:\\plain.txt"));
    EXPECT_EQ(GetFileAttributesA("C:\\plain.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DriveFiles, LocksConflictBetweenHandlesAndUnlocksNameTheirRange)
{
    // Two handles in one process are enough, because a lock belongs to the handle that took it and
    // not to the process.
    HANDLE a = open("C:\\l", OPEN_ALWAYS), b = open("C:\\l", OPEN_ALWAYS);
    OVERLAPPED at{};
    // The length is given low half first, so 0 and 0xFFFF mean 0xFFFF00000000 bytes, far more than
    // the empty file has. A lock may cover bytes that do not exist.
    ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 0xFFFF, &at));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at));
    // The 10 bytes lie inside the locked range but are not that range. Unlocking takes exactly
    // what was locked, so no part of it is released.
    EXPECT_FALSE(UnlockFileEx(a, 0, 10, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    ASSERT_TRUE(UnlockFileEx(a, 0, 0, 0xFFFF, &at));
    ASSERT_TRUE(LockFileEx(a, 0, 0, 0, 0xFFFF, &at));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at)); // shared with shared
    CloseHandle(a);
    CloseHandle(b);
    // Neither handle was unlocked above. An exclusive lock can be had now only if closing them
    // released their shared ones.
    HANDLE c = open("C:\\l", OPEN_ALWAYS);
    EXPECT_TRUE(LockFileEx(c, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at));
    CloseHandle(c);
}

TEST_F(DriveFiles, ALockOfLengthZeroAtZeroLocksTheWholeFile)
{
    HANDLE a = open("C:\\whole", OPEN_ALWAYS), b = open("C:\\whole", OPEN_ALWAYS);
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(a, 0, 0, 0, 0, &at));
    OVERLAPPED far{};
    // The high half of the offset, so the byte tested is at 0x700000000000.
    far.u.s.OffsetHigh = 0x7000;
    // A byte far past the end, and the range the other users lock, conflict.
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &far));
    EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0, &at)); // shared with shared
    // The same handle cannot lock inside its whole-file range again.
    EXPECT_FALSE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &far));
    // The whole-file lock is released by the same zero offset and zero length that took it. Both
    // holders have to let go before the exclusive lock below can be granted.
    ASSERT_TRUE(UnlockFileEx(a, 0, 0, 0, &at));
    ASSERT_TRUE(UnlockFileEx(b, 0, 0, 0, &at));
    EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0, &at));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(DriveFiles, AReadOnlyFileRefusesWritingAndDeletingButNotReading)
{
    HANDLE h = open("C:\\ro.txt", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA("C:\\RO.TXT", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // The test runs as root, whom the host's permission bits never stop.
    for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS}) {
        // open asks for write access, so even OPEN_EXISTING is refused, and CREATE_ALWAYS may not
        // replace the file either.
        EXPECT_EQ(open("C:\\ro.txt", disposition), INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Called directly because the helper would ask for writing as well; reading alone is allowed.
    h = CreateFileA("C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The attribute itself can still be changed on a read-only file, and clearing it is what makes
    // the deletion below possible.
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
    EXPECT_FALSE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DriveFiles, ARangeLockPassesWhenItsHolderIsKilled)
{
    // The child writes to the pipe once it has tried the lock, so the parent does not test the
    // range before it is held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // Opened after the fork, so the handle is the child's alone and nothing in the parent
        // keeps the lock alive once the child dies.
        HANDLE h = open("C:\\held", OPEN_ALWAYS);
        OVERLAPPED at{};
        char c = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 0xFFFF, &at) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // Keeps the lock without ever unlocking or returning into the test framework; only the
        // signal ends it.
        for (;;)
            pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    HANDLE h = open("C:\\held", OPEN_ALWAYS);
    OVERLAPPED at{};
    EXPECT_FALSE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0, 0xFFFF, &at));
    // The kill comes from a thread because the next call blocks this one. The delay lets that call
    // start waiting first, but the lock is granted in either order.
    std::thread killer([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(holder, SIGKILL);
    });
    // A waiting lock is granted once the holder is gone.
    EXPECT_TRUE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 0xFFFF, &at));
    killer.join();
    // Collects the dead child only now, after the lock was granted: the release comes with the
    // holder's death and does not wait for this.
    waitpid(holder, nullptr, 0);
    CloseHandle(h);
    close(ready[0]);
    close(ready[1]);
}

} // namespace
