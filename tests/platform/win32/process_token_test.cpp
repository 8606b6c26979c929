// Another process's token: whether it runs as an administrator, as its
// effective user says.
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"
#include "qvwin/wow64apiset.h"

#include "../unprivileged.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace process_token_test
{
namespace
{

// 1 administrator, 0 not, -1 when a call failed.
int is_admin(DWORD pid)
{
    // A pid of 0 means this process. GetCurrentProcess gives a pseudo handle that needs no close,
    // so only a handle from OpenProcess is closed below.
    HANDLE process = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : GetCurrentProcess();
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process, TOKEN_QUERY, &token))
        return -1;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    // The two numbers after the authority name the built-in administrators group, S-1-5-32-544.
    // Membership is asked only once that SID exists.
    BOOL ok = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                       0, 0, 0, &admins) &&
              CheckTokenMembership(token, admins, &member);
    FreeSid(admins);
    CloseHandle(token);
    if (pid)
        CloseHandle(process);
    // A failed call is kept apart from a plain \"no\", so an error cannot pass for an unprivileged
    // process.
    return ok ? (member ? 1 : 0) : -1;
}

TEST(OpenProcessToken, TellsAnAdministratorsProcessFromAnotherUsers)
{
    QV_REQUIRE_OTHER_USER();
    // The same process is asked about through its pseudo handle and then by its pid; both ways
    // must agree.
    EXPECT_EQ(is_admin(0), 1);
    EXPECT_EQ(is_admin(static_cast<DWORD>(getpid())), 1);
    // A child that became another user, asked about by root and by itself.
    int ready[2], done[2];
    // The first pipe tells the parent that the child has changed its user; the second keeps the
    // child alive until the parent has asked about it.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 'y' requires both that the change of user worked and that the child no longer sees
        // itself as an administrator.
        char byte = unprivileged::drop() ? (is_admin(0) == 0 ? 'y' : 'n') : 'n';
        if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    // The child is blocked in its read at this point, so the pid still names a live process of the
    // other user.
    EXPECT_EQ(is_admin(static_cast<DWORD>(child)), 0);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST(OpenProcess, RefusesUnknownProcessesAndMoreThanQueries)
{
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // This number is above the highest pid Linux gives out, so no process can have it.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7ffffff0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The target is the test's own process, which exists and could be queried, so the refusal is
    // due to the requested right alone.
    EXPECT_EQ(OpenProcess(0x0001 /* terminate */, FALSE, static_cast<DWORD>(getpid())), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE token = nullptr;
    // The handle is a made-up number that no call returned; it has to be refused, not followed as
    // a pointer.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(12345), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
} // namespace process_token_test
