// A call connection's shared call area: the synchronous reads, writes and
// device controls of one call connection travel through memory that the
// caller and simhost both map, rather than through the socket, so that a
// call costs the two wake-ups of its round trip and no socket buffers.
//
// The caller makes the area (a sealed memfd that can neither shrink nor
// grow) and offers it in its hello (kHelloShared); when the hello's reply
// asks for it (kHelloShared in its flags) the caller passes its descriptor
// with a kShare frame. simhost answers with a StatusReply; on a refusal, or
// from a peer that does not ask, the connection goes on with the socket
// alone.
//
// A call through the area: the caller writes its request frame (header and
// payload, as on the socket) into `request`, sets `requestLength`, stores
// the call's number in `requestSeq` and rings the doorbell. simhost copies
// the frame out before it reads it, writes the answer frame into `answer`,
// sets `answerLength` and stores the call's number in `answerSeq`. Frames
// that still go through the socket (overlapped calls, calls too large for
// the area, every other request) bump `socketSeq` and ring the doorbell
// before they are sent, so that one wait of simhost's covers both. Each side sleeps on a futex word
// and is woken only when it says it sleeps; each side treats what the other
// wrote as untrusted.
//
// An express lane of simhost serves the areas of many callers and sleeps
// until any of them rings. It sleeps on a pipe of its own, its bell: a
// caller that asks for it (kShareLaneBell) gets the pipe's write end with
// the kShare reply when its area is served by a lane, and while the lane
// says it sleeps (`laneSleeping`) a ring also writes a byte to the bell.
// A wait on the futex words of every caller's area cost the host a lookup
// of each word's page at every sleep (about half a microsecond a word, most
// of the lane's time at 16 callers), and a futex wake-up sends the lane to
// another processor; a write to a pipe wakes the lane on the caller's
// processor, which the caller leaves at once to wait for its answer, so
// the lane runs without waiting to be scheduled (two processes that woke
// each other in turn did so in about a third of the time through pipes).
// A byte stays in the pipe until the lane reads it, so no caller can take
// another's wake-up away; one that writes too many only wakes the lane for
// nothing.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::ksock
{

// A frame (its header included) of at most this size goes through the area:
// a request with up to 64 KiB of input, an answer with up to 64 KiB of data.
inline constexpr size_t kSharedRoom = 64 * 1024 + 256;
// The data a call through the area may ask back.
inline constexpr size_t kSharedDataRoom = 64 * 1024;

struct SharedCall {
    // The caller's words.
    std::atomic<uint32_t> doorbell{0};       // bumped after every request
    std::atomic<uint32_t> serverSleeping{0}; // simhost's: the threads of its that wait on the doorbell
    std::atomic<uint32_t> laneSleeping{0};   // simhost's: its lane waits on the lane's bell
    std::atomic<uint32_t> requestSeq{0};     // the number of the last request in `request`
    std::atomic<uint32_t> requestLength{0};
    std::atomic<uint32_t> socketSeq{0}; // bumped before each frame sent on the socket
    // simhost's words.
    alignas(64) std::atomic<uint32_t> answerSeq{0}; // the number of the request answered last
    std::atomic<uint32_t> clientSleeping{0};        // the caller's: it waits on answerSeq
    std::atomic<uint32_t> answerLength{0};
    std::atomic<uint32_t> closed{0}; // simhost has ended the connection
    alignas(64) unsigned char request[kSharedRoom];
    alignas(64) unsigned char answer[kSharedRoom];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex words must be plain words");

// Waits while `word` holds `expected`, at most `timeoutMs` (negative: no
// limit). The words live in memory that two processes map: no private futex.
inline void futex_wait(std::atomic<uint32_t> &word, uint32_t expected, int timeoutMs)
{
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, expected,
              timeoutMs < 0 ? nullptr : &limit, nullptr, 0);
}

inline void futex_wake(std::atomic<uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Stores `value` in `word` and wakes its waiter if it says it sleeps.
inline void publish(std::atomic<uint32_t> &word, uint32_t value, const std::atomic<uint32_t> &sleeping)
{
    word.store(value, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) != 0)
        futex_wake(word);
}

// The caller's ring: one more request waits. `laneBell` is the write end of
// the bell of the area's lane, or -1; it is the caller's own open file
// (reopened from the one simhost sent), so that no other process can make
// its writes wait.
inline void ring(SharedCall &area, int laneBell = -1)
{
    area.doorbell.fetch_add(1, std::memory_order_seq_cst);
    if (area.serverSleeping.load(std::memory_order_seq_cst) != 0)
        futex_wake(area.doorbell);
    if (laneBell >= 0 && area.laneSleeping.load(std::memory_order_seq_cst) != 0) {
        // A full pipe already holds a wake-up for the lane.
        const char one = 0;
        [[maybe_unused]] ssize_t n = ::write(laneBell, &one, 1);
    }
}

// Opens a file of its own on the pipe end `fd` (O_WRONLY or O_RDONLY), not
// blocking; -1 when it cannot.
inline int reopen_nonblocking(int fd, int access)
{
    char path[32];
    __builtin_snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, access | O_NONBLOCK | O_CLOEXEC);
}

// Sends `length` bytes with descriptor `passed` attached to the first.
inline bool send_with_fd(int fd, const void *data, size_t length, int passed)
{
    iovec part{const_cast<void *>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    __builtin_memcpy(CMSG_DATA(c), &passed, sizeof(int));
    ssize_t n;
    do
        n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

// Receives exactly `length` bytes and the one descriptor that came with
// them (-1 when none did; any others are closed).
inline bool recv_with_fd(int fd, void *data, size_t length, int &passed)
{
    passed = -1;
    auto *at = static_cast<char *>(data);
    while (length > 0) {
        iovec part{at, length};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr m{};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int got;
                __builtin_memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (passed < 0)
                    passed = got;
                else
                    ::close(got);
            }
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    if (length == 0)
        return true;
    if (passed >= 0)
        ::close(passed);
    passed = -1;
    return false;
}

} // namespace qv::ksock
