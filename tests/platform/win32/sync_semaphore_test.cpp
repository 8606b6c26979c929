// Semaphores: counts within their maximum, and named ones shared by the
// machine's processes until the last holder lets go (or dies).
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sync_semaphore_test
{
namespace
{

TEST(SyncSemaphore, CountsStayWithinTheMaximum)
{
    struct Bad {
        LONG initial, maximum;
    };
    // A maximum of zero, a negative initial count, and an initial count above the maximum.
    for (Bad b : {Bad{0, 0}, Bad{-1, 1}, Bad{2, 1}}) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, b.initial, b.maximum, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The count starts at 1 of 2 and the first wait takes it to 0. Releasing 2 reports the
    // previous 0 and fills it to 2, so one more would make 3 and is refused. A release of zero is
    // refused too.
    HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_TRUE(CloseHandle(s));
}

// Gives each test a fresh machine directory, so names left by another test or run cannot be found.
// A forked child inherits the setting and so shares the names with its parent.
class NamedSemaphore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv-sem-XXXXXX";
        dir_ = mkdtemp(pattern);
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // A child that holds the name until it is killed; its pid once it does.
    pid_t holder(const char *name)
    {
        // The pipe makes the parent wait until the child has created the semaphore, so the name is
        // held when this returns. The caller has to kill and reap the child.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            HANDLE s = CreateSemaphoreA(nullptr, 0, 1, name);
            // Answers n only if the child created a new object. The last error is read before
            // write, which comes from another library and has its own error reporting.
            char answer = s && GetLastError() != ERROR_ALREADY_EXISTS ? 'n' : 'e';
            (void)!write(ready[1], &answer, 1);
            // Keeps the process alive, and with it the handle, until a signal ends it.
            pause();
            _exit(0);
        }
        char answer = 0;
        EXPECT_EQ(read(ready[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'n');
        close(ready[0]);
        close(ready[1]);
        return pid;
    }
    std::string dir_;
};

TEST_F(NamedSemaphore, AnotherProcessFindsItUntilTheLastHolderIsGone)
{
    pid_t child = holder("guard sema");
    HANDLE second = CreateSemaphoreA(nullptr, 1, 1, "guard sema");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The creator's counts hold: 0 of 1.
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Takes the count from 0 to 1, the creator's maximum, so the second release must fail. The
    // wait after it takes the 1 back.
    EXPECT_TRUE(ReleaseSemaphore(second, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(second, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(second, 1000), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE opened = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "guard sema");
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(second);
    // The child still holds it; once it dies the name is free.
    kill(child, SIGKILL);
    // Reaps the child, so that it is surely gone before the name is created again.
    waitpid(child, nullptr, 0);
    HANDLE fresh = CreateSemaphoreA(nullptr, 1, 1, "guard sema");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The immediate success shows that this call's own initial count of 1 was used; the old object
    // had been left at 0.
    EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(fresh);
    // Opening never creates, so with the last handle closed the name is not found.
    EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "guard sema"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedSemaphore, AWaitSeesAnotherProcesssRelease)
{
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, "released elsewhere");
    ASSERT_NE(s, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // SEMAPHORE_MODIFY_STATE is the access right that ReleaseSemaphore needs.
        HANDLE mine = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, "released elsewhere");
        _exit(mine && ReleaseSemaphore(mine, 1, nullptr) ? 0 : 1);
    }
    // The count starts at 0, so only the child's release can end this wait. The child may have
    // exited before the wait begins, and its release must still count.
    EXPECT_EQ(WaitForSingleObject(s, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CloseHandle(s);
}

} // namespace
} // namespace sync_semaphore_test
