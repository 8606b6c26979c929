// The client half of device files against a scripted kernel socket: framing,
// synchronous and overlapped completion, errors and buffers.
#include "qv/ksock.h"
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/qvsim.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace
{

namespace ks = qv::ksock;

// Buffered control codes the fake kernel answers.
constexpr DWORD kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS); // input reversed
constexpr DWORD kPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS); // "done", later
constexpr DWORD kOverflow =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS); // 4 bytes, warning
constexpr DWORD kFlags = CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS); // info = flags

// A kernel socket that answers a few scripted requests.
class FakeKernel
{
public:
    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once, even if the accepting thread has not run yet. A socket file left by an earlier kernel
    // is unlinked first, as bind fails on an existing path.
    explicit FakeKernel(const std::string &dir)
    {
        std::filesystem::create_directories(dir + "/run");
        std::string path = dir + "/" + ks::kSocketPath;
        ::unlink(path.c_str());
        sockaddr_un addr;
        int dirfd;
        EXPECT_TRUE(ks::unix_address(path, addr, dirfd));
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 16), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Shutting the listener down ends accept_loop, and once it is joined no
    // connection or thread can be added. Setting released_ and shutting the connections down then
    // frees threads waiting on a pended request or in recv_frame. They are joined without lock_,
    // which they may need to finish, and descriptors are closed only after that, so no thread can
    // use a number that has been given out again.
    ~FakeKernel()
    {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> hold(lock_);
            released_ = true;
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        for (std::thread &t : servers_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
        ::close(listen_);
    }
    // released_ stays set, so a later kPend request to this kernel is answered without waiting.
    void release_pended()
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits (with a deadline) until `n` requests are pended.
    bool wait_pended(int n)
    {
        // pended_ only grows, so this counts requests that have ever pended, not those waiting
        // now. It returns false after ten seconds.
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return pended_ >= n; });
    }
    // Returns a copy made under the lock, since serving threads may append at the same time.
    std::vector<uint64_t> closed()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return closed_;
    }
    int connections()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<int>(fds_.size());
    }

private:
    // Each connection gets its own thread, so a pended request on one does not hold up the others.
    // The loop ends when accept4 fails, which the destructor brings about by shutting the listener
    // down.
    void accept_loop()
    {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> hold(lock_);
            fds_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // The reply repeats the request's id, and its type with the reply bit added, so that it can be
    // matched to the request. info is separate from the data's length: kFlags sends a value there
    // with no data at all.
    static void reply_io(int fd, const ks::FrameHeader &h, int32_t status, uint64_t info,
                         const std::string &data)
    {
        ks::IoReply r{status, static_cast<uint32_t>(data.size()), info};
        ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r, data.data(), data.size());
    }
    // Handles one frame at a time until the connection ends or an unknown type arrives. A pended
    // request therefore blocks everything behind it on the same connection.
    void serve(int fd)
    {
        ks::FrameHeader h;
        std::string payload;
        while (ks::recv_frame(fd, h, payload)) {
            // A view that take shortens by the fixed structure at its front; what remains is the
            // variable part: a device name, control input or bytes to write.
            std::string_view p = payload;
            switch (h.type) {
            case ks::kHello: {
                ks::HelloReply r{0, static_cast<uint32_t>(getpid()), 0, 0};
                ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
                break;
            }
            case ks::kOpen: {
                ks::OpenRequest o{};
                ks::take(p, o);
                std::string name(p);
                ks::OpenReply r{0, 0, 0x40};
                if (name == "\\??\\Admin")
                    r.status = static_cast<int32_t>(0xC0000022);
                else if (name != "\\??\\Fake")
                    r.status = static_cast<int32_t>(0xC0000034);
                ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
                break;
            }
            case ks::kClose: {
                ks::CloseRequest c{};
                ks::take(p, c);
                {
                    // Recorded before the reply is sent, so a client that has its reply will find
                    // the handle in closed().
                    std::lock_guard<std::mutex> hold(lock_);
                    closed_.push_back(c.handle);
                }
                ks::StatusReply r{0, 0};
                ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
                break;
            }
            case ks::kIoctl: {
                ks::IoctlRequest q{};
                ks::take(p, q);
                std::string input(p);
                if (q.code == kEcho) {
                    reply_io(fd, h, 0, input.size(), std::string(input.rbegin(), input.rend()));
                } else if (q.code == kPend) {
                    // An overlapped request first gets a kPending frame with its id and later the
                    // real reply with the same id. A synchronous caller gets only the late reply.
                    if (q.flags & ks::kIoOverlapped)
                        ks::send_frame(fd, ks::kPending, h.id, nullptr, 0);
                    std::unique_lock<std::mutex> hold(lock_);
                    // Counted after the pending notice has been sent, so a test that returns from
                    // wait_pended knows the notice is out. The test and the pended requests share
                    // one condition variable, so notify_all is needed and each waiter checks its
                    // own condition again.
                    ++pended_;
                    changed_.notify_all();
                    changed_.wait(hold, [&] { return released_; });
                    // The lock is dropped before writing to the socket, so a slow client cannot
                    // hold up the other threads.
                    hold.unlock();
                    reply_io(fd, h, 0, 4, "done");
                } else if (q.code == kOverflow) {
                    reply_io(fd, h, static_cast<int32_t>(0x80000005), 4, "abcd");
                } else if (q.code == kFlags) {
                    reply_io(fd, h, 0, q.flags, "");
                } else {
                    reply_io(fd, h, static_cast<int32_t>(0xC0000010), 0, "");
                }
                break;
            }
            case ks::kRead: {
                ks::ReadWriteRequest q{};
                ks::take(p, q);
                // From offset 8 on there is no data, only an error status; below it a read gets
                // the same three bytes whatever length was asked for.
                if (q.byteOffset >= 8)
                    reply_io(fd, h, static_cast<int32_t>(0xC0000011), 0, "");
                else
                    reply_io(fd, h, 0, 3, "xyz");
                break;
            }
            case ks::kWrite: {
                ks::ReadWriteRequest q{};
                ks::take(p, q);
                // After take, p holds just the bytes to write, so its size is the count reported
                // back.
                reply_io(fd, h, 0, p.size(), "");
                break;
            }
            default:
                return;
            }
        }
    }

    int listen_ = -1;
    std::thread acceptor_;
    // Guards the lists, pended_ and released_ while threads are running. The destructor walks
    // servers_ and closes fds_ without it, when nothing can add to them any more.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
    std::vector<uint64_t> closed_;
    int pended_ = 0;
    bool released_ = false;
};

class DeviceFile : public ::testing::Test
{
protected:
    // The machine directory is bound before the kernel starts, and both use the same path, so the
    // client looks for the socket where the kernel has put it.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-devfile-XXXXXX";
        dir_ = mkdtemp(tmpl);
        qv::set_machine_dir(dir_);
        kernel_ = std::make_unique<FakeKernel>(dir_);
    }
    // The kernel is stopped first, so its threads are gone before their directory is removed.
    void TearDown() override
    {
        kernel_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Opens the one device the fake kernel accepts. Without flags the handle is synchronous; tests
    // that need pending requests pass FILE_FLAG_OVERLAPPED.
    HANDLE open(DWORD flags = 0)
    {
        return CreateFileA("\\\\.\\Fake", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    }
    std::string dir_;
    std::unique_ptr<FakeKernel> kernel_;
};

TEST_F(DeviceFile, OpenErrorsComeFromTheKernelStatus)
{
    struct Case {
        const char *path;
        DWORD error;
    } cases[] = {
        {"\\\\.\\Admin", ERROR_ACCESS_DENIED},
        {"\\\\.\\Nothing", ERROR_FILE_NOT_FOUND},
        // A drive path names a file of the machine's drives; this machine
        // has no drive C:; a bare name is a file of the current directory,
        // and a path that is neither is not supported.
        {"C:\\file.txt", ERROR_PATH_NOT_FOUND},
        {"qv-no-such-file.txt", ERROR_FILE_NOT_FOUND},
        {"dir\\file.txt", ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CreateFileA(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    HANDLE h = CreateFileW(u"\\\\?\\Fake", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceFile, NoRunningMachineMeansNoDevice)
{
    // The socket file is still in the directory but nobody listens on it, and that must read as a
    // missing device.
    kernel_.reset();
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceFile, SynchronousControlReturnsOutputAndCount)
{
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char in[] = "abc", out[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 3, out, sizeof out, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(out, "cba");
    // A warning status returns the bytes and the count, and FALSE.
    EXPECT_FALSE(DeviceIoControl(h, kOverflow, nullptr, 0, out, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // No scripted code has this value, so the kernel answers 0xC0000010, which becomes
    // ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(h, 99, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
    ASSERT_TRUE(CloseHandle(h));
    // Exactly one close, carrying the handle that the open reply gave out.
    EXPECT_EQ(kernel_->closed(), std::vector<uint64_t>{0x40});
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 3, out, sizeof out, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// A thread keeps its call connection for its next call, from this thread
// and from others in turn; one that leads to a kernel gone since is
// replaced, and the call goes through to the kernel running now.
TEST_F(DeviceFile, CallsGoOnAfterTheKernelIsReplaced)
{
    // Opened once and used with both kernels. That works because the fake kernel does not check
    // the handle in a control request.
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto echo = [h] {
        char in[] = "abc", out[8] = {};
        DWORD n = 0;
        return DeviceIoControl(h, kEcho, in, 3, out, sizeof out, &n, nullptr) && std::string(out) == "cba";
    };
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                for (int call = 0; call < 20; ++call)
                    answered += echo() ? 1 : 0;
            });
        // The test's own thread lives through both rounds, so in the second its earlier connection
        // leads to a kernel that is gone. The four workers are new threads in each round.
        answered += echo() ? 1 : 0;
        for (auto &t : threads)
            t.join();
        threads.clear();
        // Each round makes 4 times 20 calls on the workers and 1 here, so the total must be 81 and
        // then 162; a single lost call shows.
        EXPECT_EQ(answered, 81 * (round + 1)) << round;
        kernel_.reset(); // hangs up on every connection
        kernel_ = std::make_unique<FakeKernel>(dir_);
    }
    CloseHandle(h);
}

TEST_F(DeviceFile, BadCallerBuffersFailWithoutCrashing)
{
    HANDLE h = open();
    // A page that can be read but not written: the request itself succeeds in the kernel, and
    // storing its output is what must fail.
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char in[] = "abc";
    DWORD n = 0;
    EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 3, page, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    // From here on the page cannot be read either, so the same address now serves as a bad input
    // buffer.
    munmap(page, 4096);
    EXPECT_FALSE(DeviceIoControl(h, kEcho, page, 3, in, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    CloseHandle(h);
}

TEST_F(DeviceFile, ThirtyTwoBitFlagTravelsWithEachRequest)
{
    HANDLE h = open();
    DWORD n = 0;
    // The setting belongs to the process, not to the handle: the same open file sends the flag in
    // one request and not in the next. It is set back to FALSE so that later tests do not inherit
    // it.
    QvSetWow64Process(TRUE);
    // The kernel returns the request's flags as the info value, which arrives here as the byte
    // count.
    ASSERT_TRUE(DeviceIoControl(h, kFlags, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(n & ks::kIo32Bit, (DWORD)ks::kIo32Bit);
    QvSetWow64Process(FALSE);
    ASSERT_TRUE(DeviceIoControl(h, kFlags, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(n & ks::kIo32Bit, 0u);
    CloseHandle(h);
}

TEST_F(DeviceFile, OverlappedRequestsPendAndCompleteInAnyNumber)
{
    HANDLE h = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int kCalls = 3;
    OVERLAPPED ov[kCalls] = {};
    HANDLE events[kCalls];
    char out[kCalls][8] = {};
    for (int i = 0; i < kCalls; ++i) {
        // Manual reset and signalled from the start, so the timeout expected below proves that
        // starting a request resets its event.
        events[i] = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ov[i].hEvent = events[i];
        // The count pointer may be null for an overlapped call; the count is fetched later through
        // GetOverlappedResult.
        EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out[i], sizeof out[i], nullptr, &ov[i]));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_FALSE(HasOverlappedIoCompleted(&ov[i]));
    }
    // Each pended request blocks the thread serving its connection, so three pending at once means
    // the client used three connections. The synchronous echo below likewise needs one that is not
    // blocked.
    ASSERT_TRUE(kernel_->wait_pended(kCalls));
    // The events were reset when the requests started.
    EXPECT_EQ(WaitForMultipleObjects(kCalls, events, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    DWORD n = 0;
    // FALSE means do not wait, so an unfinished request is reported as ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(h, &ov[0], &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    // A synchronous call still goes through while three wait.
    char in[] = "xy", echo[4] = {};
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 2, echo, sizeof echo, &n, nullptr));
    EXPECT_STREQ(echo, "yx");

    kernel_->release_pended();
    // TRUE waits for all three events, each of which must be set by its own completion.
    EXPECT_EQ(WaitForMultipleObjects(kCalls, events, TRUE, 10000), (DWORD)WAIT_OBJECT_0);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(GetOverlappedResult(h, &ov[i], &n, TRUE));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(std::string(out[i], 4), "done");
        CloseHandle(events[i]);
    }
    CloseHandle(h);
}

TEST_F(DeviceFile, OverlappedRequestCompletedAtOnceReturnsTrue)
{
    HANDLE h = open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char in[] = "ab", out[4] = {};
    DWORD n = 0;
    // The kernel replies without a pending notice, so the call returns TRUE with the count filled
    // in. The event, created unsignalled, must still be set for callers that wait on it
    // regardless.
    EXPECT_TRUE(DeviceIoControl(h, kEcho, in, 2, out, sizeof out, &n, &ov));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(n, 2u);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceFile, OverlappedWithoutEventSignalsTheFile)
{
    HANDLE h = open(FILE_FLAG_OVERLAPPED);
    // With no event in the structure, completion is signalled on the file handle itself. That is
    // clear only while a single request is outstanding, as here.
    OVERLAPPED ov = {};
    char out[4] = {};
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ASSERT_TRUE(kernel_->wait_pended(1));
    EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_TIMEOUT);
    kernel_->release_pended();
    EXPECT_EQ(WaitForSingleObject(h, 10000), (DWORD)WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 4u);
    CloseHandle(h);
}

TEST_F(DeviceFile, PendingRequestFailsWhenTheMachineGoesAway)
{
    HANDLE h = open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char out[4];
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &ov));
    ASSERT_TRUE(kernel_->wait_pended(1));
    kernel_.reset(); // releases and hangs up on every connection
    // The event must be set even when the request fails, or a caller waiting on it would never
    // wake.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), (DWORD)WAIT_OBJECT_0);
    DWORD n = 0;
    // The reply may have gone out before the hang-up; either way it completes.
    if (!GetOverlappedResult(h, &ov, &n, TRUE)) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEV_NOT_EXIST);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceFile, ReadAndWriteMoveBytes)
{
    HANDLE h = open();
    char buf[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "xyz");
    ASSERT_TRUE(WriteFile(h, "12345", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    // End of file at an offset: a synchronous read succeeds with 0 bytes.
    OVERLAPPED at = {};
    // The handle is synchronous, so the structure only supplies the offset; 8 is where the fake
    // kernel stops giving data.
    at.u.s.Offset = 8;
    // Any value but 0, to show that the call itself stores the zero count.
    n = 7;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, &at));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

TEST_F(DeviceFile, MachineRestartIsNoticed)
{
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Closed before the restart, so the second open is a fresh one that must reach the new kernel
    // in spite of anything kept from the first connection.
    CloseHandle(h);
    kernel_.reset();
    kernel_ = std::make_unique<FakeKernel>(dir_);
    h = open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

} // namespace
