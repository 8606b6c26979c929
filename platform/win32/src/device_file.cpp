// Device files: CreateFile on "\\.\NAME", DeviceIoControl, ReadFile and
// WriteFile, synchronous and overlapped, over the kernel socket.
#include "device_ksock.h"
#include "disk_file.h"
#include "drive_path.h"
#include "handle_table.h"
#include "named_pipe.h"
#include "nt_open.h"
#include "volume_file.h"

#include "qv/ksock.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/pipe_transport.h"
#include "qvwin/qvsim.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

constexpr NTSTATUS kStatusPending = 0x00000103;
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011);
// The status a request ends with when the machine went away under it; the
// caller sees ERROR_DEV_NOT_EXIST.
constexpr NTSTATUS kStatusDeviceGone = static_cast<NTSTATUS>(0xC00000C0);
// One request moves at most this many bytes (a frame must hold them).
constexpr DWORD kMaxTransfer = ks::kMaxPayload - 4096;

bool nt_success(NTSTATUS s)
{
    return s >= 0;
}
bool nt_warning(NTSTATUS s)
{
    return (static_cast<uint32_t>(s) >> 30) == 2;
}

std::atomic<int> g_wow64{-1};

// An open device. It is also waitable: signalled when an overlapped request
// on it completes, as a file handle is on Windows.
class DeviceFile : public Waitable
{
public:
    DeviceFile(uint64_t kernelHandle, bool overlapped) : kernelHandle_(kernelHandle), overlapped_(overlapped)
    {
    }
    uint64_t kernel_handle() const { return kernelHandle_; }
    bool overlapped() const { return overlapped_; }
    bool signaled() const override { return completed_; }
    // Both with the dispatcher lock held.
    void start_io() { completed_ = false; }
    void complete_io() { completed_ = true; }
    void on_close() override
    {
        ks::CloseRequest request{kernelHandle_};
        KsockReply reply;
        DWORD error;
        ksock_call(ks::kClose, &request, sizeof request, nullptr, 0, reply, error);
    }

private:
    const uint64_t kernelHandle_;
    const bool overlapped_;
    bool completed_ = false; // guarded by the dispatcher lock
};

// What a finished request hands back to its caller: the first `placed`
// bytes of its data are in the caller's buffer already, the rest (`data`)
// lies in the reply it was parsed from.
struct IoResult {
    NTSTATUS status = 0;
    uint64_t information = 0;
    size_t placed = 0;
    std::string_view data;
};

bool parse_io_reply(const KsockReply &reply, IoResult &out, size_t placed = 0)
{
    std::string_view payload = reply.payload;
    ks::IoReply r;
    if (!ks::take(payload, r) || payload.size() + placed != r.dataLength)
        return false;
    out.status = r.status;
    out.information = r.information;
    out.placed = placed;
    out.data = payload;
    return true;
}

// Copies the returned bytes to the caller's buffer. False when the buffer is
// not writable (the request then fails with ERROR_NOACCESS).
bool deliver(const IoResult &result, void *out, DWORD outLength)
{
    if (result.placed >= outLength)
        return true;
    size_t room = outLength - result.placed;
    size_t n = result.data.size() < room ? result.data.size() : room;
    return n == 0 || user_copy_out(static_cast<char *>(out) + result.placed, result.data.data(), n);
}

// Turns a completed request into the Win32 answer of a synchronous call.
BOOL finish_sync(const IoResult &result, LPDWORD transferred, bool eofIsSuccess)
{
    NTSTATUS status = result.status;
    DWORD count = static_cast<DWORD>(result.information);
    if (nt_success(status)) {
        if (transferred)
            *transferred = count;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (eofIsSuccess && status == kStatusEndOfFile) {
        if (transferred)
            *transferred = 0;
        return TRUE;
    }
    if (transferred)
        *transferred = nt_warning(status) ? count : 0;
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

void store_overlapped(LPOVERLAPPED ov, NTSTATUS status, uint64_t information)
{
    ov->InternalHigh = static_cast<ULONG_PTR>(information);
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(status)), __ATOMIC_RELEASE);
}

// Held while a completion stores its result and sets its event, so that a
// caller who finds the result in (GetOverlappedResult) also finds the event
// set, as the completing thread leaves them: one that reset the event for
// its next request is not woken by this one's late signal.
std::mutex &completion_lock()
{
    static std::mutex lock;
    return lock;
}

// Ends an overlapped request: its result, its event, its file, and the
// GetOverlappedResult callers.
void complete_overlapped(LPOVERLAPPED ov, DeviceFile &file, NTSTATUS status, uint64_t information)
{
    {
        std::lock_guard<std::mutex> hold(completion_lock());
        store_overlapped(ov, status, information);
        if (HANDLE event = ov->hEvent)
            SetEvent(event);
    }
    std::lock_guard<std::mutex> hold(dispatcher_lock());
    file.complete_io();
    dispatcher_changed().notify_all();
}

// An overlapped request the driver pended, waiting for its reply.
struct PendingIo {
    std::unique_ptr<KsockConnection> connection;
    uint64_t id = 0;
    LPOVERLAPPED overlapped = nullptr;
    void *output = nullptr;
    DWORD outputLength = 0;
    std::shared_ptr<DeviceFile> file;
};

// Receives the replies of pended overlapped requests, on one thread of the
// process, and completes them.
class Completer
{
public:
    static Completer &instance()
    {
        static Completer *c = [] {
            Completer *created = new Completer;
            pthread_atfork([] { Completer::instance().lock_.lock(); },
                           [] { Completer::instance().lock_.unlock(); },
                           [] { Completer::instance().reset_after_fork(); });
            return created;
        }();
        return *c;
    }

    void add(PendingIo io)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (wake_ < 0)
            wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        pending_.push_back(std::move(io));
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    void reset_after_fork()
    {
        // The thread did not survive the fork and the requests are the
        // parent's: the child starts with none. The lock is held since the
        // prepare handler.
        pending_.clear();
        running_ = false;
        if (wake_ >= 0)
            ::close(wake_);
        wake_ = -1;
        lock_.unlock();
    }

    void run()
    {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                for (const PendingIo &io : pending_)
                    fds.push_back(pollfd{io.connection->fd, POLLIN | POLLRDHUP, 0});
            }
            // A reply that came in with the pending notice already waits in
            // its connection's buffer, where poll cannot see it.
            bool buffered = false;
            for (size_t i = 1; i < fds.size(); ++i)
                if (has_buffered(fds[i].fd)) {
                    complete(fds[i].fd);
                    buffered = true;
                }
            if (buffered)
                continue;
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents)
                    complete(fds[i].fd);
            }
        }
    }

    bool has_buffered(int fd)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const PendingIo &io : pending_)
            if (io.connection->fd == fd)
                return io.connection->in->buffered() > 0;
        return false;
    }

    void complete(int fd)
    {
        PendingIo io;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (size_t i = 0; i < pending_.size(); ++i) {
                if (pending_[i].connection->fd == fd) {
                    io = std::move(pending_[i]);
                    pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            }
        }
        if (!io.connection)
            return;
        KsockReply reply;
        IoResult result;
        bool ok = ksock_receive(*io.connection, io.id, reply) && reply.type != ks::kPending &&
                  parse_io_reply(reply, result);
        if (!ok) {
            result.status = kStatusDeviceGone;
            result.information = 0;
            result.data = {};
        } else if (!deliver(result, io.output, io.outputLength)) {
            result.status = static_cast<NTSTATUS>(0xC0000005); // STATUS_ACCESS_VIOLATION
            result.information = 0;
        }
        complete_overlapped(io.overlapped, *io.file, result.status, result.information);
        if (ok)
            ksock_give_back(std::move(io.connection));
    }

    std::mutex lock_;
    std::vector<PendingIo> pending_;
    bool running_ = false;
    int wake_ = -1;
};

// Sends one I/O request (device control, read or write) and finishes it the
// way the handle and the OVERLAPPED ask for.
BOOL submit_io(const std::shared_ptr<DeviceFile> &file, uint32_t type, const void *request,
               size_t requestLength, const void *input, size_t inputLength, void *output, DWORD outputLength,
               LPDWORD transferred, LPOVERLAPPED ov, bool eofIsSuccess)
{
    DWORD error = ERROR_SUCCESS;
    const bool overlapped = ov && file->overlapped();
    if (ov) {
        store_overlapped(ov, kStatusPending, 0);
        if (ov->hEvent)
            ResetEvent(ov->hEvent);
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        file->start_io();
    }
    std::unique_ptr<KsockConnection> c;
    uint64_t id = 0;
    // The thread's reply record, kept from call to call: a reply's payload
    // then costs no allocation. A large one is not kept for long.
    thread_local KsockReply reply;
    if (reply.payload.capacity() > 64 * 1024)
        reply.payload = std::string();
    // A synchronous call's output comes straight from the socket into the
    // caller's buffer (the kernel checks that it may be written); an
    // overlapped one's reply may come long after, on another thread.
    KsockDirect direct{sizeof(ks::IoReply), output, outputLength, 0};
    KsockDirect *straight = output && outputLength && !overlapped ? &direct : nullptr;
    if (!ksock_exchange(c, type, request, requestLength, input, inputLength, id, reply, error, straight)) {
        SetLastError(error);
        if (ov) {
            complete_overlapped(ov, *file, kStatusDeviceGone, 0);
        }
        return FALSE;
    }
    if (reply.type == ks::kPending && overlapped) {
        Completer::instance().add(PendingIo{std::move(c), id, ov, output, outputLength, file});
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    IoResult result;
    if (reply.type != (type | ks::kReplyBit) || !parse_io_reply(reply, result, direct.taken)) {
        SetLastError(ERROR_DEV_NOT_EXIST);
        return FALSE;
    }
    ksock_give_back(std::move(c));
    if (!deliver(result, output, outputLength)) {
        result.status = static_cast<NTSTATUS>(0xC0000005);
        result.information = 0;
    }
    if (ov) {
        complete_overlapped(ov, *file, result.status, result.information);
    }
    return finish_sync(result, transferred, eofIsSuccess && !overlapped);
}

// "\\.\NAME" and "\\?\NAME" name the device NAME of "\??".
bool device_name(std::string_view path, std::string &name)
{
    if (path.size() <= 4 || path[0] != '\\' || path[1] != '\\' || (path[2] != '.' && path[2] != '?') ||
        path[3] != '\\')
        return false;
    name = "\\??\\";
    name.append(path.substr(4));
    return true;
}

// The NT create disposition of a Win32 one; false for an unknown one.
bool nt_disposition(DWORD disposition, uint32_t &out)
{
    switch (disposition) {
    case CREATE_NEW:
        out = 2;
        return true; // FILE_CREATE
    case CREATE_ALWAYS:
        out = 5;
        return true; // FILE_OVERWRITE_IF
    case OPEN_EXISTING:
        out = 1;
        return true; // FILE_OPEN
    case OPEN_ALWAYS:
        out = 3;
        return true; // FILE_OPEN_IF
    case TRUNCATE_EXISTING:
        out = 4;
        return true; // FILE_OVERWRITE
    default:
        return false;
    }
}

// The NT create options of the Win32 flags: a handle opened without
// FILE_FLAG_OVERLAPPED does synchronous I/O at the file position.
uint32_t nt_options(DWORD flags)
{
    uint32_t options = 0;
    if (!(flags & FILE_FLAG_OVERLAPPED))
        options |= 0x20; // FILE_SYNCHRONOUS_IO_NONALERT
    if (flags & FILE_FLAG_WRITE_THROUGH)
        options |= 0x2; // FILE_WRITE_THROUGH
    if (flags & FILE_FLAG_NO_BUFFERING)
        options |= 0x8;    // FILE_NO_INTERMEDIATE_BUFFERING
    return options | 0x40; // FILE_NON_DIRECTORY_FILE
}

HANDLE create_file(std::string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    if (!pipe_name(path).empty())
        return named_pipe_open(path, access, flags);
    if (is_drive_path(path) || is_plain_file_name(path))
        return disk_file_open(path, access, disposition, flags);
    if (is_volume_path(path))
        return volume_open(path, disposition);
    std::string name;
    if (!device_name(path, name)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    uint32_t ntDisposition;
    if (!nt_disposition(disposition, ntDisposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    NTSTATUS status = 0;
    if (!nt_open_device(name, access, share, ntDisposition, nt_options(flags),
                        (flags & FILE_FLAG_OVERLAPPED) != 0, handle, status, error)) {
        SetLastError(error ? error : RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

std::string utf16_to_utf8(LPCWSTR s)
{
    std::string out;
    for (size_t i = 0; s[i]; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::shared_ptr<DeviceFile> lookup_file(HANDLE handle)
{
    auto file = handle_lookup_as<DeviceFile>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

uint32_t io_flags()
{
    return QvIsWow64Process() ? uint32_t(ks::kIo32Bit) : 0u;
}

BOOL read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov)
{
    auto file = lookup_file(handle);
    if (!file)
        return FALSE;
    if (length > kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ks::ReadWriteRequest request{file->kernel_handle(), reinterpret_cast<uintptr_t>(buffer), 0, length,
                                 io_flags()};
    if (ov) {
        request.byteOffset = (uint64_t(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset;
        request.flags |= ks::kIoHasOffset;
        if (file->overlapped())
            request.flags |= ks::kIoOverlapped;
    }
    std::string data;
    if (write) {
        data.resize(length);
        if (!user_copy_in(data.data(), buffer, length)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
    }
    return submit_io(file, write ? ks::kWrite : ks::kRead, &request, sizeof request, data.data(), data.size(),
                     write ? nullptr : buffer, write ? 0 : length, transferred, ov, !write);
}

} // namespace

bool nt_open_device(const std::string &ntName, DWORD access, DWORD share, uint32_t ntDisposition,
                    uint32_t ntOptions, bool overlapped, HANDLE &handle, NTSTATUS &status, DWORD &error)
{
    handle = INVALID_HANDLE_VALUE;
    status = 0;
    error = ERROR_SUCCESS;
    // As the system does, every open may also wait on and query the file.
    constexpr DWORD kSynchronize = 0x00100000, kReadAttributes = 0x0080;
    ks::OpenRequest request{access | kSynchronize | kReadAttributes, share, ntDisposition, ntOptions,
                            static_cast<uint32_t>(ntName.size())};
    KsockReply reply;
    if (!ksock_call(ks::kOpen, &request, sizeof request, ntName.data(), ntName.size(), reply, error))
        return false;
    std::string_view payload = reply.payload;
    ks::OpenReply answer;
    if (!ks::take(payload, answer)) {
        error = ERROR_DEV_NOT_EXIST;
        return false;
    }
    status = answer.status;
    if (!nt_success(answer.status))
        return false;
    handle = handle_insert(std::make_shared<DeviceFile>(answer.handle, overlapped));
    return true;
}

} // namespace qvwin

using namespace qvwin;

extern "C" void QvSetWow64Process(BOOL is32Bit)
{
    g_wow64 = is32Bit ? 1 : 0;
}

extern "C" BOOL QvIsWow64Process(void)
{
    int v = g_wow64.load();
    if (v < 0) {
        const char *env = std::getenv("QV_WOW64");
        v = env && std::strcmp(env, "1") == 0 ? 1 : 0;
        g_wow64 = v;
    }
    return v;
}

extern "C" HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return create_file(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

extern "C" HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return create_file(utf16_to_utf8(fileName), desiredAccess, shareMode, creationDisposition,
                       flagsAndAttributes);
}

extern "C" BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                                LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                                LPOVERLAPPED overlapped)
{
    bool volume = false;
    BOOL answered = volume_ioctl(device, ioControlCode, outBuffer, outBufferSize, bytesReturned, &volume);
    if (volume)
        return answered;
    auto file = lookup_file(device);
    if (!file)
        return FALSE;
    if (inBufferSize > kMaxTransfer || outBufferSize > kMaxTransfer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ks::IoctlRequest request{file->kernel_handle(),
                             ioControlCode,
                             io_flags(),
                             reinterpret_cast<uintptr_t>(inBuffer),
                             reinterpret_cast<uintptr_t>(outBuffer),
                             inBufferSize,
                             outBufferSize};
    if (overlapped && file->overlapped())
        request.flags |= ks::kIoOverlapped;
    // The input travels with the request except for METHOD_NEITHER, whose
    // driver reads the caller's buffer in place.
    std::string input;
    if ((ioControlCode & 3) != METHOD_NEITHER && inBufferSize) {
        input.resize(inBufferSize);
        if (!inBuffer || !user_copy_in(input.data(), inBuffer, inBufferSize)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
    }
    // Output of METHOD_NEITHER is written in place as well; nothing returns.
    DWORD deliverable = (ioControlCode & 3) == METHOD_NEITHER ? 0 : outBufferSize;
    return submit_io(file, ks::kIoctl, &request, sizeof request, input.data(), input.size(), outBuffer,
                     deliverable, bytesReturned, overlapped, false);
}

extern "C" BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                         LPOVERLAPPED overlapped)
{
    bool handled = false;
    BOOL done = named_pipe_read_write(file, false, buffer, bytesToRead, bytesRead, &handled);
    if (!handled)
        done = disk_file_read_write(file, false, buffer, bytesToRead, bytesRead, overlapped, &handled);
    return handled ? done : read_write(file, false, buffer, bytesToRead, bytesRead, overlapped);
}

extern "C" BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                          LPOVERLAPPED overlapped)
{
    bool handled = false;
    BOOL done =
        named_pipe_read_write(file, true, const_cast<void *>(buffer), bytesToWrite, bytesWritten, &handled);
    if (!handled)
        done = disk_file_read_write(file, true, const_cast<void *>(buffer), bytesToWrite, bytesWritten,
                                    overlapped, &handled);
    return handled
               ? done
               : read_write(file, true, const_cast<void *>(buffer), bytesToWrite, bytesWritten, overlapped);
}

extern "C" BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!handle_lookup(file)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto pending = [&] {
        return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) ==
               static_cast<ULONG_PTR>(kStatusPending);
    };
    if (pending()) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The completer stores the result before it notifies, so waiting on
        // the dispatcher cannot miss the completion whichever event the
        // caller chose.
        std::unique_lock<std::mutex> hold(dispatcher_lock());
        dispatcher_changed().wait(hold, [&] { return !pending(); });
    }
    // The completion that stored the result has set its event too.
    {
        std::lock_guard<std::mutex> completed(completion_lock());
    }
    IoResult result;
    result.status = static_cast<NTSTATUS>(static_cast<uint32_t>(overlapped->Internal));
    result.information = overlapped->InternalHigh;
    return finish_sync(result, bytesTransferred, false);
}
