// A named event's existence seen from another process of the machine.
#include "ui_fixture.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <sys/wait.h>
#include <unistd.h>

namespace named_presence_test
{
namespace
{

TEST(NamedPresence, AnEventNameHeldByAnotherProcessExists)
{
    uifixture::machine();
    // One pipe for each direction keeps the order fixed: the child creates the event, the parent
    // looks for it, and only then may the child end.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    if (child == 0) {
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Local\\QvPresence");
        // CreateEventA also returns a handle for a name that exists, so 'y' needs both a handle
        // and the absence of ERROR_ALREADY_EXISTS.
        char c = e && GetLastError() != ERROR_ALREADY_EXISTS ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has created the event or failed to.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    HANDLE mine = CreateEventA(nullptr, FALSE, FALSE, "Local\\QvPresence");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The parent's own handle would keep the name in existence too, so it is closed before the
    // final check.
    CloseHandle(mine);
    (void)!write(toChild[1], "x", 1);
    // The child holds its handle until it exits; without this wait the name could still be taken
    // below.
    waitpid(child, nullptr, 0);
    // The other process gone, the name is free again.
    mine = CreateEventA(nullptr, FALSE, FALSE, "Local\\QvPresence");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(mine);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

} // namespace
} // namespace named_presence_test
