// Named pipes between threads and processes of one machine directory:
// messages and read modes, busy instances and the wait for one, who may
// connect, and what each end sees when the other goes.
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/sddl.h"
#include "qvwin/winbase.h"
#include "qvwin/securitybaseapi.h"
#include "qvwin/winerror.h"

#include "qv/machine.h"

#include "../unprivileged.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace named_pipe_test
{
namespace
{

// All tests share this one name. They do not collide, because each runs in its own machine
// directory.
const char kName[] = "\\\\.\\pipe\\qvtestpipe";

// Gives each test an empty machine directory, so that no pipe is served until the test itself
// serves one.
struct NamedPipeTest : ::testing::Test {
    std::filesystem::path dir;
    void SetUp() override
    {
        char pattern[] = "/tmp/qvpipe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp makes a directory that only its owner may enter. It is opened to others here so
        // that the pipe's own access rules, and not the directory, decide whether another user
        // connects.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        qv::set_machine_dir(dir.string());
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
};

// Creates one instance of the pipe. The defaults allow a single instance with message writes and
// message reads, and without a security argument the default access applies.
HANDLE serve(DWORD instances = 1, DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
             LPSECURITY_ATTRIBUTES security = nullptr)
{
    return CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, mode, instances, 4096, 4096, 0, security);
}

// Opens the pipe for both directions in a single attempt: a busy or unserved name fails at once,
// and callers that need to wait use WaitNamedPipeA first.
HANDLE open_client()
{
    return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// True only when one call wrote the whole text, so a partial write counts as failure.
bool put(HANDLE h, const std::string &text)
{
    DWORD done = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
}

// One read: its text, and the error it left (0 on success).
std::pair<std::string, DWORD> take(HANDLE h, DWORD size)
{
    std::string buffer(size, '\0');
    DWORD done = 0;
    BOOL ok = ReadFile(h, buffer.data(), size, &done, nullptr);
    // Cut to the bytes that arrived even when the read failed, because ERROR_MORE_DATA comes with
    // a valid first part of the message.
    buffer.resize(done);
    return {buffer, ok ? 0 : GetLastError()};
}

TEST_F(NamedPipeTest, AMessageCrossesToAnotherProcessAndBack)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The pipe is created before the fork, so the name already exists when the child looks for it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client: waits for the server, sends one message and checks
        // the answer and who served it.
        if (!WaitNamedPipeA(kName, 10000))
            _exit(1);
        HANDLE h = open_client();
        // A client starts in byte mode and has to ask for message reads itself, whatever mode the
        // server end uses.
        DWORD mode = PIPE_READMODE_MESSAGE;
        ULONG server = 0;
        // The parent is the server here, so the server's process id must equal the child's
        // getppid. Exit codes 1, 2 and 3 tell which step of the client failed.
        if (h == INVALID_HANDLE_VALUE || !SetNamedPipeHandleState(h, &mode, nullptr, nullptr) ||
            !GetNamedPipeServerProcessId(h, &server) || server != static_cast<ULONG>(getppid()))
            _exit(2);
        if (!put(h, "ping") || take(h, 64) != std::make_pair(std::string("pong from server"), DWORD(0)))
            _exit(3);
        CloseHandle(h);
        _exit(0);
    }
    BOOL connected = ConnectNamedPipe(pipe, nullptr);
    // The child may connect between the pipe's creation and this call. ConnectNamedPipe then
    // returns FALSE with ERROR_PIPE_CONNECTED, which is as good a connection as TRUE.
    EXPECT_TRUE(connected || GetLastError() == static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    ULONG client = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(pipe, &client));
    EXPECT_EQ(client, static_cast<ULONG>(child));
    EXPECT_EQ(take(pipe, 64), std::make_pair(std::string("ping"), DWORD(0)));
    EXPECT_TRUE(put(pipe, "pong from server"));
    // The client closes only after it has read the answer, so this read waits for that close and
    // then reports the broken pipe.
    EXPECT_EQ(take(pipe, 64).second, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the client has gone";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    CloseHandle(pipe);
    // While the pipe is served, its name is an entry under run/pipes; the entry must be gone once
    // the only instance is closed.
    EXPECT_FALSE(std::filesystem::exists(dir / "run/pipes/qvtestpipe"))
        << "the name goes with its last instance";
}

TEST_F(NamedPipeTest, MessageReadsStopAtTheMessageAndByteReadsDoNot)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(put(client, "0123456789"));
    // Ten bytes read four at a time give 4, 4 and 2. The first two reads leave part of the message
    // and say ERROR_MORE_DATA; the third reaches its end and succeeds.
    EXPECT_EQ(take(pipe, 4), std::make_pair(std::string("0123"), DWORD(ERROR_MORE_DATA)));
    EXPECT_EQ(take(pipe, 4), std::make_pair(std::string("4567"), DWORD(ERROR_MORE_DATA)));
    EXPECT_EQ(take(pipe, 4), std::make_pair(std::string("89"), DWORD(0)));
    // The client reads bytes until it asks for messages.
    ASSERT_TRUE(put(pipe, "abcdef"));
    ASSERT_TRUE(put(pipe, "ghij"));
    // In byte mode a read that stops inside \"abcdef\" is a plain success, with no word of the two
    // bytes left over.
    EXPECT_EQ(take(client, 4), std::make_pair(std::string("abcd"), DWORD(0)));
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    // The switch to message mode comes with \"ef\" still unread, and the message's end is still
    // known: one byte leaves more data, and the next read gets only \"f\" although it asks for 8.
    // The second message needs a read of its own.
    EXPECT_EQ(take(client, 1), std::make_pair(std::string("e"), DWORD(ERROR_MORE_DATA)));
    EXPECT_EQ(take(client, 8), std::make_pair(std::string("f"), DWORD(0)));
    EXPECT_EQ(take(client, 8), std::make_pair(std::string("ghij"), DWORD(0)));
    CloseHandle(client);
    CloseHandle(pipe);

    // A byte pipe has no message reads.
    HANDLE bytes = serve(1, PIPE_TYPE_BYTE);
    ASSERT_NE(bytes, INVALID_HANDLE_VALUE);
    client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // mode still holds PIPE_READMODE_MESSAGE from the first half of the test, and a pipe written
    // as bytes has to refuse it.
    EXPECT_FALSE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(client);
    CloseHandle(bytes);
}

TEST_F(NamedPipeTest, ATakenInstanceIsBusyUntilTheServerListensAgain)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // A new instance accepts a client from its creation on, even though ConnectNamedPipe has not
    // been called yet.
    HANDLE first = open_client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // A steady clock is used because a change of the system time must not affect the check that
    // the wait lasted its full 200 ms.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeA(kName, 200));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

    // The server ends the first client, which then sees the pipe broken.
    EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
    // The client connected before the call, so there was nothing to wait for; the error code tells
    // this from a real failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    ASSERT_TRUE(DisconnectNamedPipe(pipe));
    // After the disconnect each end gets its own error: the client's read finds the pipe broken,
    // its write finds no reader, and the server's read finds no client.
    EXPECT_EQ(take(first, 8).second, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(put(first, "late"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(take(pipe, 8).second, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseHandle(first);
    // Disconnected and not listening: still busy, until ConnectNamedPipe.
    EXPECT_FALSE(WaitNamedPipeA(kName, 50));
    // ConnectNamedPipe blocks until a client arrives, so it runs in its own thread while this one
    // waits for the instance and opens it.
    std::thread server([&] { EXPECT_TRUE(ConnectNamedPipe(pipe, nullptr)); });
    EXPECT_TRUE(WaitNamedPipeA(kName, 5000));
    HANDLE second = open_client();
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // The thread is joined before the handle is closed, because it may still be inside
    // ConnectNamedPipe with it.
    server.join();
    CloseHandle(second);
    CloseHandle(pipe);
}

TEST_F(NamedPipeTest, AnUnservedNameIsNotFound)
{
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A name nobody serves is reported as not found and not as a timeout, which separates it from
    // a busy pipe.
    EXPECT_FALSE(WaitNamedPipeA(kName, 1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedPipeTest, RefusesBadInstances)
{
    // Each row breaks one rule: no name after the prefix, a path that is no pipe, no direction of
    // access, message reads on a byte pipe, and instance counts just outside 1 to 255. The last
    // two ask for modes that are not supported.
    struct Case {
        const char *name;
        DWORD openMode, pipeMode, instances;
        DWORD error;
    } cases[] = {
        {"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, 0, 1, ERROR_INVALID_NAME},
        {"C:\\pipe", PIPE_ACCESS_DUPLEX, 0, 1, ERROR_INVALID_NAME},
        {kName, 0, 0, 1, ERROR_INVALID_PARAMETER},
        {kName, PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_PARAMETER},
        {kName, PIPE_ACCESS_DUPLEX, 0, 0, ERROR_INVALID_PARAMETER},
        {kName, PIPE_ACCESS_DUPLEX, 0, 256, ERROR_INVALID_PARAMETER},
        {kName, PIPE_ACCESS_DUPLEX, PIPE_NOWAIT, 1, ERROR_NOT_SUPPORTED},
        {kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CreateNamedPipeA(c.name, c.openMode, c.pipeMode, c.instances, 0, 0, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << c.name << " " << c.openMode << " " << c.pipeMode << " " << c.instances;
        // The last error is read right after the failed call, before another call can replace it.
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.pipeMode;
    }
    // Instances beyond the limit, a first instance that is not the first,
    // and a name another process serves (a child forked before the name
    // was, which tries once it is).
    int served[2];
    // A plain system pipe serves as the starting signal for the child; its one byte carries no
    // meaning.
    ASSERT_EQ(pipe(served), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        // Blocks until the parent has the name. Without this the child could serve it first, and
        // the wrong process would be refused.
        if (read(served[0], &byte, 1) != 1)
            _exit(2);
        _exit(serve(1) == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    HANDLE one = serve(1);
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    // The same process asking beyond the limit gets ERROR_PIPE_BUSY, while a claim to be the first
    // instance gets ERROR_ACCESS_DENIED, as the other process does.
    EXPECT_EQ(serve(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_EQ(
        CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, 0, 1, 0, 0, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(write(served[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(served[0]);
    close(served[1]);
    CloseHandle(one);
}

TEST_F(NamedPipeTest, OnlyAdministratorsConnectUnlessTheDescriptorLetsEveryoneIn)
{
    QV_REQUIRE_OTHER_USER();
    auto other_user_opens = [] {
        // Runs the open as another user: 0 when it connected, 1 when access was denied, 2 for any
        // other error, so that a missing or busy pipe is not taken for a refusal.
        return unprivileged::run([] {
            HANDLE h = open_client();
            if (h != INVALID_HANDLE_VALUE)
                return 0;
            return GetLastError() == ERROR_ACCESS_DENIED ? 1 : 2;
        });
    };
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(other_user_opens(), 1);
    // The pipe allows one instance, so it has to be closed before the same name can be served with
    // other access rules.
    CloseHandle(pipe);

    PSECURITY_DESCRIPTOR open = nullptr;
    // WD stands for everyone, and GA grants full access.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", SDDL_REVISION_1, &open,
                                                                     nullptr));
    SECURITY_ATTRIBUTES everyone{sizeof everyone, open, FALSE};
    pipe = serve(1, PIPE_TYPE_MESSAGE, &everyone);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(other_user_opens(), 0);
    CloseHandle(pipe);
    LocalFree(open);
}

TEST_F(NamedPipeTest, ClosingTheServerEndsAConnectWaitAndTheClientsReads)
{
    HANDLE pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The read may start before or after the server closes; both orders must end in
    // ERROR_BROKEN_PIPE, so no synchronisation is needed.
    std::thread reader([&] { EXPECT_EQ(take(client, 8).second, static_cast<DWORD>(ERROR_BROKEN_PIPE)); });
    CloseHandle(pipe);
    reader.join();
    CloseHandle(client);

    pipe = serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Puts the instance in the disconnected state, from which the ConnectNamedPipe below has to
    // wait for a client that never comes.
    ASSERT_TRUE(DisconnectNamedPipe(pipe));
    std::thread waiter([&] {
        EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
        // The last error is kept per thread, so it is checked in the thread that made the call.
        // The expected code is the same whether the close came before the wait or during it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
    CloseHandle(pipe);
    waiter.join();
}

} // namespace
} // namespace named_pipe_test
