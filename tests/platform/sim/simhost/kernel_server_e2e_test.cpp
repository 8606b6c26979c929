// User processes reach the test driver of a booted machine through the
// kernel socket: buffers read and written in place, the administrators-only
// rule, cancellation and the exit notification when a caller dies.
#include "booted_machine.h"

#include "qv/ksock_shared.h"
#include "qvwin/qvsim.h"
#include "qvtest/require.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kernel_server_e2e_test
{

namespace
{

// The 56-byte named-module block.
struct Block {
    char module[32];
    uint32_t command;
    uint32_t status;
    uint64_t data;
    int32_t length;
    uint32_t reserved;
};
static_assert(sizeof(Block) == 56);

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit normally within the deadline). A child that `attaches` (opens
// devices) is waited for until the kernel has seen it exit, so that the next
// test's counters start after it.
int in_child(const std::function<int()> &body, bool attaches = true)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (attaches) {
        HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
        EXPECT_TRUE(eventually([&] { return counters(h).lastExit == static_cast<uint64_t>(pid); }));
        CloseHandle(h);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using KernelServer = SharedMachine;

// Why a test of the test driver's administrators' device needs root.
constexpr const char *kAdminDevice =
    "the test driver's device " QVSIMTEST_ADMIN_NAME " admits administrators only";

TEST_F(KernelServer, BlockDataIsCopiedInChangedAndCopiedOut)
{
    QV_REQUIRE_ROOT(kAdminDevice);
    HANDLE h = open_device(QVSIMTEST_ADMIN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char data[] = "HAL";
    Block block{};
    std::strcpy(block.module, "test");
    block.status = 0xFFFF;
    block.data = reinterpret_cast<uintptr_t>(data);
    block.length = 3;
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_QVSIMTEST_BLOCK, &block, sizeof block, &block, sizeof block, &n, nullptr))
        << GetLastError();
    EXPECT_EQ(n, sizeof block);
    EXPECT_EQ(block.status, 0u);
    EXPECT_STREQ(data, "IBM");

    // A data address the caller does not own comes back as a failed request,
    // and the machine goes on.
    block.data = 0x10;
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_QVSIMTEST_BLOCK, &block, sizeof block, &block, sizeof block, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    block.data = reinterpret_cast<uintptr_t>(data);
    EXPECT_TRUE(
        DeviceIoControl(h, IOCTL_QVSIMTEST_BLOCK, &block, sizeof block, &block, sizeof block, &n, nullptr));
    EXPECT_STREQ(data, "JCN");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(KernelServer, WrittenBytesAreReadBack)
{
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    DWORD n = 7;
    // Nothing written yet: a synchronous read at the end succeeds with 0 bytes.
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 5u);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "hello");
    // Into a buffer the caller may not write: refused, and nothing lost.
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_FALSE(ReadFile(h, page, 16, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    munmap(page, 4096);
    std::memset(buf, 0, sizeof buf);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr)) << GetLastError();
    EXPECT_STREQ(buf, "hello");
    char big[65] = {};
    EXPECT_FALSE(WriteFile(h, big, sizeof big, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
    CloseHandle(h);
}

TEST_F(KernelServer, DriverSeesTheCallersThirtyTwoBitFlag)
{
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    QvSetWow64Process(TRUE);
    EXPECT_EQ(counters(h).from32Bit, 1u);
    QvSetWow64Process(FALSE);
    EXPECT_EQ(counters(h).from32Bit, 0u);
    CloseHandle(h);
}

TEST_F(KernelServer, DriverSeesTheCallersImageName)
{
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char16_t name[512];
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_IMAGE_NAME, nullptr, 0, name, sizeof name, &n, nullptr))
        << GetLastError();
    std::u16string image(name, n / 2);
    EXPECT_EQ(image.rfind(u"\\Device\\HarddiskVolume1\\", 0), 0u);
    const std::u16string base = u"\\platform_sim_simhost_e2e_tests.exe";
    ASSERT_GE(image.size(), base.size());
    EXPECT_EQ(image.substr(image.size() - base.size()), base);
    CloseHandle(h);
}

TEST_F(KernelServer, NonRootCallerIsRefusedTheAdminDevice)
{
    QV_REQUIRE_ROOT("to run a caller under another uid");
    int result = in_child([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 10;
        HANDLE admin = open_device(QVSIMTEST_ADMIN_NAME);
        if (admin != INVALID_HANDLE_VALUE)
            return 11;
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return 12;
        // The same driver's open device admits the caller: the refusal is
        // the access rule, not the connection.
        HANDLE open = open_device(QVSIMTEST_OPEN_NAME);
        if (open == INVALID_HANDLE_VALUE)
            return 13;
        DWORD n = 0;
        if (!DeviceIoControl(open, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, nullptr))
            return 14;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(KernelServer, KilledCallerHasItsPendingRequestCancelledOnce)
{
    QV_REQUIRE_ROOT(kAdminDevice);
    HANDLE h = open_device(QVSIMTEST_ADMIN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    QvSimTestCounters before = counters(h);
    pid_t child = fork();
    if (child == 0) {
        HANDLE own = open_device(QVSIMTEST_ADMIN_NAME);
        char out[4];
        DWORD n;
        // Blocks until the driver completes or cancels it.
        DeviceIoControl(own, IOCTL_QVSIMTEST_PEND, nullptr, 0, out, sizeof out, &n, nullptr);
        _exit(0);
    }
    ASSERT_TRUE(eventually([&] { return counters(h).pended == 1; }));
    EXPECT_EQ(counters(h).lastCreate, static_cast<uint64_t>(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The exit notification comes after the cancellation and the handle
    // closes, so once it is seen the count of cancel runs is final.
    ASSERT_TRUE(eventually([&] { return counters(h).lastExit == static_cast<uint64_t>(child); }));
    QvSimTestCounters after = counters(h);
    EXPECT_EQ(after.lastExit, static_cast<uint64_t>(child));
    EXPECT_EQ(after.cancelRuns, before.cancelRuns + 1);
    EXPECT_EQ(after.pended, 0u);
    CloseHandle(h);
}

TEST_F(KernelServer, OverlappedRequestsPendUntilTheDriverCompletesThem)
{
    QV_REQUIRE_ROOT(kAdminDevice);
    HANDLE h = open_device(QVSIMTEST_ADMIN_NAME, FILE_FLAG_OVERLAPPED);
    HANDLE control = open_device(QVSIMTEST_ADMIN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const QvSimTestCounters before = counters(control);
    constexpr int kCalls = 3;
    OVERLAPPED ov[kCalls] = {};
    HANDLE events[kCalls];
    char out[kCalls][4];
    for (int i = 0; i < kCalls; ++i) {
        events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ov[i].hEvent = events[i];
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_QVSIMTEST_PEND, nullptr, 0, out[i], 4, nullptr, &ov[i]));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    EXPECT_EQ(counters(control).pended, (uint32_t)kCalls);
    // A request the driver completes in its dispatch is done at once.
    OVERLAPPED quick = {};
    DWORD n = 1;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, &quick));
    EXPECT_EQ(n, 0u);
    for (int i = 0; i < kCalls; ++i)
        ASSERT_TRUE(
            DeviceIoControl(control, IOCTL_QVSIMTEST_COMPLETE_ONE, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(kCalls, events, TRUE, 20000), (DWORD)WAIT_OBJECT_0);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(GetOverlappedResult(h, &ov[i], &n, FALSE));
        EXPECT_EQ(std::string(out[i], 4), "done");
        CloseHandle(events[i]);
    }
    EXPECT_EQ(counters(control).cancelRuns, before.cancelRuns);
    CloseHandle(control);
    CloseHandle(h);
}

TEST_F(KernelServer, ExitingWithAnOverlappedRequestPendingCancelsIt)
{
    QV_REQUIRE_ROOT(kAdminDevice);
    // A process that exits with an overlapped request pending: its request
    // is cancelled (and the suite's machine still shuts down clean).
    HANDLE h = open_device(QVSIMTEST_ADMIN_NAME);
    const QvSimTestCounters before = counters(h);
    int result = in_child([] {
        HANDLE h = open_device(QVSIMTEST_ADMIN_NAME, FILE_FLAG_OVERLAPPED);
        OVERLAPPED ov = {};
        char out[4];
        if (DeviceIoControl(h, IOCTL_QVSIMTEST_PEND, nullptr, 0, out, 4, nullptr, &ov) ||
            GetLastError() != ERROR_IO_PENDING)
            return 1;
        return 0; // exits with the request pending
    });
    ASSERT_EQ(result, 0);
    QvSimTestCounters after = counters(h);
    EXPECT_EQ(after.cancelRuns, before.cancelRuns + 1);
    EXPECT_EQ(after.pended, 0u);
    CloseHandle(h);
}

// A synchronous call that waits in its driver's dispatch holds up no other
// caller: the call that lets it go, on another handle, is served meanwhile,
// and so are many quick calls from several threads.
TEST_F(KernelServer, CallWaitingInItsDispatchHoldsUpNoOtherCaller)
{
    HANDLE held = open_device(QVSIMTEST_OPEN_NAME), other = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::atomic<bool> returned{false};
    std::thread holder([&] {
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(held, IOCTL_QVSIMTEST_HOLD, nullptr, 0, nullptr, 0, &n, nullptr));
        returned = true;
    });
    constexpr int kThreads = 4, kCalls = 200;
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&] {
            HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
            DWORD n = 0;
            for (int i = 0; i < kCalls; ++i)
                if (DeviceIoControl(h, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, nullptr))
                    ++done;
            CloseHandle(h);
        });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(done, kThreads * kCalls);
    EXPECT_FALSE(returned);
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(other, IOCTL_QVSIMTEST_LET_GO, nullptr, 0, nullptr, 0, &n, nullptr));
    holder.join();
    EXPECT_TRUE(returned);
    CloseHandle(other);
    CloseHandle(held);
}

// Says what the test driver's next read (or every read, for
// QVSIMTEST_READS_LATER) does.
void set_next_read(HANDLE control, ULONG what)
{
    DWORD n = 0;
    EXPECT_TRUE(
        DeviceIoControl(control, IOCTL_QVSIMTEST_NEXT_READ, &what, sizeof what, nullptr, 0, &n, nullptr));
}

// Reads of callers waiting for their answers may be served by one thread of
// the kernel for all of them; a read whose driver waits in its dispatch there
// must still hold up no other caller's read.
TEST_F(KernelServer, ReadWaitingInItsDispatchHoldsUpNoOtherCallersRead)
{
    HANDLE control = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    auto next_read = [&](ULONG what) { set_next_read(control, what); };
    auto complete_one = [&] {
        EXPECT_TRUE(
            DeviceIoControl(control, IOCTL_QVSIMTEST_COMPLETE_ONE, nullptr, 0, nullptr, 0, &n, nullptr));
    };
    const uint32_t pendedBefore = counters(control).pended;
    // Each caller's first read pends, so that its connection waits for its
    // next call while the read is in flight; the holder's second read then
    // waits in the driver, and the other caller's second read comes after it.
    std::atomic<int> holderReads{0}, otherReads{0};
    auto reader = [](std::atomic<int> &reads) {
        HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
        char buf[16];
        DWORD got = 0;
        for (int i = 0; i < 2; ++i) {
            ReadFile(h, buf, sizeof buf, &got, nullptr);
            ++reads;
        }
        CloseHandle(h);
    };
    next_read(QVSIMTEST_READ_PENDS);
    std::thread holder(reader, std::ref(holderReads));
    ASSERT_TRUE(eventually([&] { return counters(control).pended == pendedBefore + 1; }));
    next_read(QVSIMTEST_READ_PENDS);
    std::thread other(reader, std::ref(otherReads));
    ASSERT_TRUE(eventually([&] { return counters(control).pended == pendedBefore + 2; }));
    next_read(QVSIMTEST_READ_HOLDS);
    complete_one(); // the holder's first read: its second one waits in the driver
    EXPECT_TRUE(eventually([&] { return counters(control).heldReads == 1; }));
    complete_one(); // the other caller's first read
    EXPECT_TRUE(eventually([&] { return otherReads == 2; }));
    EXPECT_EQ(holderReads, 1);
    EXPECT_TRUE(DeviceIoControl(control, IOCTL_QVSIMTEST_LET_GO, nullptr, 0, nullptr, 0, &n, nullptr));
    holder.join();
    other.join();
    EXPECT_EQ(holderReads, 2);
    CloseHandle(control);
}

// Reads answered on a worker thread, each followed at once by another
// call: the caller's next frame comes while its connection is being left to
// the express thread, or just after, and each is served.
TEST_F(KernelServer, ReadsAnsweredLaterAndTheCallsAfterThemAreAllServed)
{
    HANDLE control = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    set_next_read(control, QVSIMTEST_READS_LATER);
    constexpr int kCallers = 4, kRounds = 500;
    std::atomic<int> finished{0}, failed{0};
    auto caller = [&] {
        HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
        char buf[16];
        DWORD got = 0;
        for (int i = 0; i < kRounds && h != INVALID_HANDLE_VALUE; ++i) {
            // The store may be empty: end of file is an answer as well.
            if (!ReadFile(h, buf, sizeof buf, &got, nullptr) && GetLastError() != ERROR_HANDLE_EOF)
                ++failed;
            if (!DeviceIoControl(h, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &got, nullptr))
                ++failed;
        }
        CloseHandle(h);
        ++finished;
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back(caller);
    bool done = eventually([&] { return finished == kCallers; }, std::chrono::seconds(60));
    EXPECT_TRUE(done) << finished << " of " << kCallers << " callers finished";
    EXPECT_EQ(failed, 0);
    set_next_read(control, 0);
    for (std::thread &t : callers)
        if (done)
            t.join();
        else
            t.detach(); // still waiting for an answer: the process ends it
    CloseHandle(control);
}

// A raw connection to the machine's socket.
int raw_connect(const std::string &dir)
{
    return qv::ksock::connect_unix(dir + "/" + qv::ksock::kSocketPath);
}

// The status of the hello reply, or 1 when the connection broke.
int32_t hello(int fd, uint32_t version, uint32_t flags)
{
    qv::ksock::HelloRequest h{version, flags};
    qv::ksock::FrameHeader rh;
    std::string payload;
    if (!qv::ksock::send_frame(fd, qv::ksock::kHello, 1, &h, sizeof h) ||
        !qv::ksock::recv_frame(fd, rh, payload))
        return 1;
    std::string_view p = payload;
    qv::ksock::HelloReply r;
    return qv::ksock::take(p, r) ? r.status : 1;
}

// True when the server has closed the connection.
bool closed_by_server(int fd)
{
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

TEST_F(KernelServer, BadFramesCloseOnlyTheirConnection)
{
    // Before any hello, another request.
    int fd = raw_connect(dir);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qv::ksock::send_frame(fd, qv::ksock::kOpen, 1, "x", 1));
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    // A frame longer than any request.
    fd = raw_connect(dir);
    qv::ksock::FrameHeader huge{qv::ksock::kMaxPayload + 1, qv::ksock::kHello, 1};
    ASSERT_TRUE(qv::ksock::send_all(fd, &huge, sizeof huge));
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    // Another protocol version.
    fd = raw_connect(dir);
    EXPECT_NE(hello(fd, qv::ksock::kVersion + 1, qv::ksock::kHelloMain), 0);
    close(fd);
    // A call connection of a process that has no main connection, and a
    // truncated request after a good hello.
    int result = in_child([this] {
        int c = raw_connect(dir);
        if (hello(c, qv::ksock::kVersion, 0) == 0)
            return 1;
        close(c);
        int m = raw_connect(dir);
        if (hello(m, qv::ksock::kVersion, qv::ksock::kHelloMain) != 0)
            return 2;
        if (!qv::ksock::send_frame(m, qv::ksock::kIoctl, 2, "short", 5) || !closed_by_server(m))
            return 3;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The machine still serves everyone else.
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
}

// A memory file for a call area of `size` bytes, sealed against shrinking
// when `sealed`; -1 when the host cannot make one.
int area_file(size_t size, bool sealed)
{
    int fd = memfd_create("test-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
                    (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Hands `area` (or nothing, -1) over on a call connection that said it
// would, with the share `flags`; the status of the reply, or 1 when the
// connection broke. The descriptor that came with the reply goes to `bell`
// (-1: none; closed when `bell` is null).
int32_t share(int fd, int area, uint32_t flags = 0, int *bell = nullptr)
{
    namespace ks = qv::ksock;
    ks::ShareRequest q{static_cast<uint32_t>(sizeof(ks::SharedCall)), flags};
    char frame[sizeof(ks::FrameHeader) + sizeof q];
    ks::FrameHeader h{sizeof q, ks::kShare, 2};
    std::memcpy(frame, &h, sizeof h);
    std::memcpy(frame + sizeof h, &q, sizeof q);
    bool sent =
        area >= 0 ? ks::send_with_fd(fd, frame, sizeof frame, area) : ks::send_all(fd, frame, sizeof frame);
    char answer[sizeof(ks::FrameHeader) + sizeof(ks::StatusReply)];
    int passed = -1;
    if (!sent || !ks::recv_with_fd(fd, answer, sizeof answer, passed))
        return 1;
    if (bell != nullptr)
        *bell = passed;
    else if (passed >= 0)
        close(passed);
    ks::StatusReply r;
    std::memcpy(&r, answer + sizeof(ks::FrameHeader), sizeof r);
    return r.status;
}

// An open of the test device on a raw connection; its handle, or 0.
uint64_t raw_open(int fd, uint64_t id)
{
    namespace ks = qv::ksock;
    std::string name = QVSIMTEST_OPEN_NAME;
    const uint32_t kFileOpen = 1; // the NT disposition
    ks::OpenRequest open{GENERIC_READ | GENERIC_WRITE, 0, kFileOpen, 0, static_cast<uint32_t>(name.size())};
    ks::FrameHeader rh;
    std::string payload;
    if (!ks::send_frame(fd, ks::kOpen, id, &open, sizeof open, name.data(), name.size()) ||
        !ks::recv_frame(fd, rh, payload))
        return 0;
    std::string_view p = payload;
    ks::OpenReply opened{};
    return ks::take(p, opened) && opened.status == 0 ? opened.handle : 0;
}

// simhost takes a call area only when it is a memory file of the area's
// size that cannot shrink; a refused one leaves the connection on its
// socket. Through a taken area calls are answered there, and a request that
// claims more than the area holds ends only its own connection.
TEST_F(KernelServer, CallAreasAreCheckedBeforeUseAndServeCalls)
{
    namespace ks = qv::ksock;
    int result = in_child([this] {
        int m = raw_connect(dir);
        if (hello(m, ks::kVersion, ks::kHelloMain) != 0)
            return 1;
        struct Case {
            size_t size;
            bool sealed;
            bool attach;
        };
        for (Case k : {Case{sizeof(ks::SharedCall), false, true}, Case{4096, true, true},
                       Case{sizeof(ks::SharedCall), true, false}}) {
            int c = raw_connect(dir);
            int area = area_file(k.size, k.sealed);
            if (area < 0 || hello(c, ks::kVersion, ks::kHelloShared) != 0)
                return 2;
            if (share(c, k.attach ? area : -1) == 0)
                return 3; // taken
            if (raw_open(c, 3) == 0)
                return 4; // the socket serves on
            close(area);
            close(c);
        }
        // A good area: a device control through it, answered in it.
        int c = raw_connect(dir);
        int fd = area_file(sizeof(ks::SharedCall), true);
        void *at = fd < 0 ? MAP_FAILED
                          : mmap(nullptr, sizeof(ks::SharedCall), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED)
            return 5;
        auto *area = new (at) ks::SharedCall();
        if (hello(c, ks::kVersion, ks::kHelloShared) != 0 || share(c, fd) != 0)
            return 6;
        // A frame on the socket is announced in the area first.
        area->socketSeq.fetch_add(1);
        ks::ring(*area);
        uint64_t handle = raw_open(c, 3);
        if (handle == 0)
            return 7;
        auto call = [&](uint32_t seq, uint32_t length) {
            ks::IoctlRequest q{handle, IOCTL_QVSIMTEST_NULL, 0, 0, 0, 0, 0};
            ks::FrameHeader h{sizeof q, ks::kIoctl, 10 + seq};
            std::memcpy(area->request, &h, sizeof h);
            std::memcpy(area->request + sizeof h, &q, sizeof q);
            area->requestLength.store(length);
            area->requestSeq.store(seq);
            ks::ring(*area);
        };
        call(1, sizeof(ks::FrameHeader) + sizeof(ks::IoctlRequest));
        if (!eventually([&] { return area->answerSeq.load() == 1; }))
            return 8;
        ks::FrameHeader rh;
        ks::IoReply r;
        std::memcpy(&rh, area->answer, sizeof rh);
        std::memcpy(&r, area->answer + sizeof rh, sizeof r);
        if (rh.id != 11 || rh.type != (ks::kIoctl | ks::kReplyBit) || r.status != 0 ||
            area->answerLength.load() != sizeof rh + sizeof r)
            return 9;
        // A length past the area's end.
        call(2, static_cast<uint32_t>(ks::kSharedRoom + 1));
        if (!closed_by_server(c) || !eventually([&] { return area->closed.load() == 1; }))
            return 10;
        munmap(at, sizeof(ks::SharedCall));
        close(fd);
        close(c);
        close(m);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// A device control of `code` with no input through the connection's call
// area, numbered `seq`, rung with the lane's `bell` (-1: none).
void area_ioctl(qv::ksock::SharedCall &area, int bell, uint64_t handle, uint32_t code, uint32_t seq)
{
    namespace ks = qv::ksock;
    ks::IoctlRequest q{handle, code, 0, 0, 0, 0, 4};
    ks::FrameHeader h{sizeof q, ks::kIoctl, 10 + seq};
    std::memcpy(area.request, &h, sizeof h);
    std::memcpy(area.request + sizeof h, &q, sizeof q);
    area.requestLength.store(sizeof h + sizeof q);
    area.requestSeq.store(seq);
    ks::ring(area, bell);
}

// The status of a device control of `code` with no input on a raw call
// connection, or 1 when the connection broke.
int32_t raw_ioctl(int fd, uint64_t handle, uint32_t code, uint64_t id)
{
    namespace ks = qv::ksock;
    ks::IoctlRequest q{handle, code, 0, 0, 0, 0, 0};
    ks::FrameHeader rh;
    std::string payload;
    if (!ks::send_frame(fd, ks::kIoctl, id, &q, sizeof q) || !ks::recv_frame(fd, rh, payload))
        return 1;
    std::string_view p = payload;
    ks::IoReply r;
    return ks::take(p, r) ? r.status : 1;
}

// The test driver's count of pended requests, asked on a raw call
// connection; -1 when the connection broke.
int64_t raw_pended(int fd, uint64_t handle, uint64_t id)
{
    namespace ks = qv::ksock;
    ks::IoctlRequest q{handle, IOCTL_QVSIMTEST_COUNTERS, 0, 0, 0, 0, sizeof(QvSimTestCounters)};
    ks::FrameHeader rh;
    std::string payload;
    if (!ks::send_frame(fd, ks::kIoctl, id, &q, sizeof q) || !ks::recv_frame(fd, rh, payload))
        return -1;
    std::string_view p = payload;
    ks::IoReply r;
    QvSimTestCounters counts;
    return ks::take(p, r) && r.status == 0 && ks::take(p, counts) ? counts.pended : -1;
}

// A call area whose call pends is left to a lane. A caller that asks for
// the lane's bell gets it with the share's reply, and the lane then sleeps
// on it, woken by the caller's next ring; one that does not ask is served
// by its connection's own thread. Either way the next call is answered.
TEST_F(KernelServer, CallAreasThatAskForTheirLanesBellAreServedByTheLane)
{
    namespace ks = qv::ksock;
    int result = in_child([this] {
        int m = raw_connect(dir);
        if (hello(m, ks::kVersion, ks::kHelloMain) != 0)
            return 1;
        int control = raw_connect(dir);
        uint64_t controlHandle = hello(control, ks::kVersion, 0) == 0 ? raw_open(control, 2) : 0;
        if (controlHandle == 0)
            return 2;
        uint64_t id = 100;
        for (bool asks : {true, false}) {
            int c = raw_connect(dir);
            int areaFd = area_file(sizeof(ks::SharedCall), true);
            void *at = areaFd < 0 ? MAP_FAILED
                                  : mmap(nullptr, sizeof(ks::SharedCall), PROT_READ | PROT_WRITE, MAP_SHARED,
                                         areaFd, 0);
            if (at == MAP_FAILED)
                return 3;
            auto *area = new (at) ks::SharedCall();
            int bell = -1;
            if (hello(c, ks::kVersion, ks::kHelloShared) != 0 ||
                share(c, areaFd, asks ? ks::kShareLaneBell : 0u, &bell) != 0 || (bell >= 0) != asks)
                return 4;
            area->socketSeq.fetch_add(1);
            ks::ring(*area, bell);
            uint64_t handle = raw_open(c, 3);
            if (handle == 0)
                return 5;
            area_ioctl(*area, bell, handle, IOCTL_QVSIMTEST_PEND, 1);
            // Pended, then parked: the lane sleeps on its bell, or the
            // connection's thread on the doorbell.
            if (!eventually([&] { return raw_pended(control, controlHandle, ++id) == 1; }) ||
                !eventually([&] {
                    return area->laneSleeping.load() == (asks ? 1u : 0u) &&
                           area->serverSleeping.load() == (asks ? 0u : 1u);
                }))
                return 6;
            if (raw_ioctl(control, controlHandle, IOCTL_QVSIMTEST_COMPLETE_ONE, ++id) != 0 ||
                !eventually([&] { return area->answerSeq.load() == 1; }))
                return 7;
            area_ioctl(*area, bell, handle, IOCTL_QVSIMTEST_NULL, 2);
            if (!eventually([&] { return area->answerSeq.load() == 2; }))
                return 8;
            munmap(at, sizeof(ks::SharedCall));
            close(areaFd);
            if (bell >= 0)
                close(bell);
            close(c);
        }
        close(control);
        close(m);
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// A caller that hangs up on the connection of a call that pends has the
// call cancelled, though its process lives on.
TEST_F(KernelServer, HangingUpOnAPendingCallCancelsIt)
{
    QV_REQUIRE_ROOT(kAdminDevice);
    namespace ks = qv::ksock;
    HANDLE h = open_device(QVSIMTEST_ADMIN_NAME); // also attaches this process
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const QvSimTestCounters before = counters(h);
    int fd = raw_connect(dir);
    ASSERT_EQ(hello(fd, ks::kVersion, 0), 0);
    std::string name = QVSIMTEST_ADMIN_NAME;
    const uint32_t kFileOpen = 1; // the NT disposition
    ks::OpenRequest open{GENERIC_READ | GENERIC_WRITE, 0, kFileOpen, 0, static_cast<uint32_t>(name.size())};
    ks::FrameHeader rh;
    std::string payload;
    ASSERT_TRUE(ks::send_frame(fd, ks::kOpen, 2, &open, sizeof open, name.data(), name.size()));
    ASSERT_TRUE(ks::recv_frame(fd, rh, payload));
    std::string_view p = payload;
    ks::OpenReply opened{};
    ASSERT_TRUE(ks::take(p, opened));
    ASSERT_EQ(opened.status, 0);
    char out[4];
    ks::IoctlRequest pend{opened.handle, IOCTL_QVSIMTEST_PEND, 0, 0, reinterpret_cast<uint64_t>(out), 0,
                          sizeof out};
    ASSERT_TRUE(ks::send_frame(fd, ks::kIoctl, 3, &pend, sizeof pend));
    ASSERT_TRUE(eventually([&] { return counters(h).pended == before.pended + 1; }));
    close(fd);
    ASSERT_TRUE(eventually([&] { return counters(h).pended == before.pended; }));
    EXPECT_EQ(counters(h).cancelRuns, before.cancelRuns + 1);
    CloseHandle(h);
}

TEST_F(KernelServer, ControlIsForTheMachinesOwnerOnly)
{
    QV_REQUIRE_ROOT("to run a caller under another uid");
    int result = in_child(
        [this] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 10;
            int fd = raw_connect(dir);
            int32_t status = hello(fd, qv::ksock::kVersion, qv::ksock::kHelloControl);
            return status == static_cast<int32_t>(0xC0000022) ? 0 : 1;
        },
        false);
    EXPECT_EQ(result, 0);
}

} // namespace
} // namespace kernel_server_e2e_test
