// Mutexes: one owner at a time, taken again by its own thread, refused to
// another thread's release, shared by name across processes, abandoned by
// an owner that ends, and closed to others by an administrators-only
// descriptor.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/sddl.h"
#include "qvwin/synchapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace named_mutex_test
{
namespace
{

// Each test gets a fresh machine directory, so a mutex name left by one test or by a parallel run
// cannot be seen by another.
class NamedMutex : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string; afterwards it holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-mutex-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        // The machine directory is unset before the files go, so nothing later resolves names in a
        // deleted directory.
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // Runs `child` in a forked process and returns its exit status.
    static int InChild(const std::function<int()> &child)
    {
        // The child starts with a copy of this process's memory but only the calling thread. It
        // leaves by _exit, which skips exit handlers and static destructors that belong to the
        // test program.
        pid_t pid = fork();
        if (pid == 0)
            _exit(child());
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which no exit status can equal, since those run from
        // 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_;
};

TEST_F(NamedMutex, ItsOwnerTakesItAgainAndOnlyTheOwnerReleasesIt)
{
    // TRUE makes the creating thread the owner at once, so this is the first of two holds; the
    // wait below adds the second. Two releases therefore succeed and the third is refused.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Local\\qv-test-owner");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD other = 0;
    // Starts as TRUE so that the FALSE checked below can only come from the other thread's
    // release.
    BOOL released = TRUE;
    // Ownership belongs to a thread, not to the handle, so the same handle used from here times
    // out and cannot release. The join comes before the results are read, which keeps the two
    // threads from racing on them.
    std::thread([&] {
        other = WaitForSingleObject(mutex, 20);
        released = ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(released);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // With both holds given back, any thread may take the mutex. This one releases it before
    // ending, since a thread that ends as owner would leave it abandoned.
    std::thread([&] {
        other = WaitForSingleObject(mutex, 0);
        released = ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(released);
    // Creating an existing name still returns a handle; only the last error tells that the mutex
    // was there already. This second handle needs its own close.
    HANDLE again = CreateMutexA(nullptr, FALSE, "Local\\qv-test-owner");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(again);
    CloseHandle(mutex);
}

TEST_F(NamedMutex, AnotherProcessWaitsForTheOwnerAndFindsItAbandonedWhenTheOwnerEnds)
{
    const char *name = "Global\\qv-test-shared";
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(InChild([&] {
                  // The parent owns the mutex while the child runs, so the child must find the
                  // name and then time out. A null handle gives 1 and not a false success.
                  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
                  return m && WaitForSingleObject(m, 50) == WAIT_TIMEOUT ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    // A child that takes it and ends without releasing it leaves it
    // abandoned: the next owner is told so, once.
    EXPECT_EQ(InChild([&] {
                  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
                  // InChild ends the process straight after this return, with neither ReleaseMutex
                  // nor CloseHandle, so the mutex is still owned when its owner disappears.
                  return m && WaitForSingleObject(m, 1000) == WAIT_OBJECT_0 ? 0 : 1;
              }),
              0);
    // WAIT_ABANDONED also grants ownership, which is why a release follows it. The second wait
    // then has to report a plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), static_cast<DWORD>(WAIT_ABANDONED));
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    // Clears the last error so that the code checked below must have been set by the failed open.
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\qv-test-none"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedMutex, AnAdministratorsOnlyMutexIsClosedToOtherUsers)
{
    QV_REQUIRE_ROOT("another user's process is made by root only");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is a protected list that grants full access to the local system account (SY)
    // and the built-in administrators (BA) and to nobody else.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE closed = CreateMutexA(&attributes, FALSE, "Global\\qv-test-admins");
    ASSERT_NE(closed, nullptr);
    // The mutex without a descriptor is the control: the other user must be able to open it, which
    // shows that the refusal of the first comes from its descriptor and not from the directory.
    HANDLE open = CreateMutexA(nullptr, FALSE, "Global\\qv-test-everyone");
    ASSERT_NE(open, nullptr);
    // The descriptor is freed before the children run, so the refusal must hold without this
    // memory.
    LocalFree(descriptor);
    // The machine directory lets the other user in; the mutexes' own files
    // decide.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    // Builds the function a child runs; the name is captured by value so that it outlives this
    // call.
    auto as_nobody = [](const char *name) {
        return [name] {
            // The group is changed first, because a process that has given up root may no longer
            // change it. The result 100 marks a failed change and differs from both expected
            // results, 0 and ERROR_ACCESS_DENIED, which is 5.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 100;
            HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
            return m ? 0 : static_cast<int>(GetLastError());
        };
    };
    EXPECT_EQ(InChild(as_nobody("Global\\qv-test-admins")), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(InChild(as_nobody("Global\\qv-test-everyone")), 0);
    CloseHandle(closed);
    CloseHandle(open);
}

// A null name creates a mutex that is reached through its handle alone, so this test sets up no
// machine directory.
TEST(UnnamedMutex, AFreeOneIsTakenAndAnotherThreadWaitsForItsRelease)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    DWORD other = 0;
    std::thread([&] { other = WaitForSingleObject(mutex, 10); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The release is made inside the thread that took the mutex, since the main thread would be
    // refused as no owner.
    std::thread([&] {
        other = WaitForSingleObject(mutex, 10);
        ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST(SecurityDescriptor, TheStringFormIsReadOrRefused)
{
    // Rights may be given as letters or as a hexadecimal mask, and the P flag is optional. Refused
    // are an owner part (O:BA before the D:), an unknown account, a deny entry, an unclosed
    // parenthesis and a null text.
    struct Case {
        const char *text;
        DWORD revision;
        bool ok;
    } cases[] = {
        {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, true},
        {"D:(A;;GR;;;WD)", SDDL_REVISION_1, true},
        {"D:P(A;;0x1F0001;;;AU)", SDDL_REVISION_1, true},
        {"", SDDL_REVISION_1, true},
        {"D:P(A;;GA;;;SY)", 2, false},
        {"O:BAD:P(A;;GA;;;SY)", SDDL_REVISION_1, false},
        {"D:P(A;;GA;;;XX)", SDDL_REVISION_1, false},
        {"D:P(D;;GA;;;SY)", SDDL_REVISION_1, false},
        {"D:P(A;;GA;;;SY", SDDL_REVISION_1, false},
        {nullptr, SDDL_REVISION_1, false},
    };
    for (const Case &c : cases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ULONG size = 0;
        BOOL ok =
            ConvertStringSecurityDescriptorToSecurityDescriptorA(c.text, c.revision, &descriptor, &size);
        EXPECT_EQ(ok != FALSE, c.ok) << (c.text ? c.text : "(null)");
        if (ok) {
            // Success hands the caller a descriptor to free with LocalFree; a refused text leaves
            // nothing to free here.
            EXPECT_NE(descriptor, nullptr);
            EXPECT_GT(size, 0u);
            LocalFree(descriptor);
        } else {
            // The case with revision 2 has a text that is accepted under revision 1, so its own
            // error code shows that the revision was what failed.
            EXPECT_EQ(GetLastError(),
                      static_cast<DWORD>(c.revision == SDDL_REVISION_1 ? ERROR_INVALID_PARAMETER
                                                                       : ERROR_UNKNOWN_REVISION));
        }
    }
}

} // namespace
} // namespace named_mutex_test
