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
// The caller's process also offers one bell (SharedBell, a sealed memfd as
// well) with every area, a word for each of simhost's express lanes. A lane
// serves the areas of many callers and must sleep until any of them rings:
// a wait on the words of each of their areas costs the host a lookup of
// every word's page at every sleep (about half a microsecond a word, which
// at 16 callers was most of the lane's time), so the lane waits on the
// bell's word instead, one per process it serves. simhost names the word in
// `bellWord` and says that its lane sleeps in `laneSleeping`; a ring then
// bumps that word too and wakes its waiters. A process's bell is its own:
// another process cannot delay the wake-up of its lane.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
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
    std::atomic<uint32_t> laneSleeping{0};   // simhost's: its lanes that wait on the bell's `bellWord`
    std::atomic<uint32_t> bellWord{0};       // simhost's: the bell's word its lane waits on (mod kBellWords)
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

// Words of a process's bell: one for each express lane simhost may run.
inline constexpr unsigned kBellWords = 4;

struct SharedBell {
    struct alignas(64) Word {
        std::atomic<uint32_t> value{0};
    };
    Word words[kBellWords];
};

// Waits while `word` holds `expected`, at most `timeoutMs` (negative: no
// limit). The words live in memory that two processes map: no private futex.
inline void futex_wait(std::atomic<uint32_t> &word, uint32_t expected, int timeoutMs)
{
    timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, expected,
              timeoutMs < 0 ? nullptr : &limit, nullptr, 0);
}

inline void futex_wake(std::atomic<uint32_t> &word, int count = 1)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Stores `value` in `word` and wakes its waiter if it says it sleeps.
inline void publish(std::atomic<uint32_t> &word, uint32_t value, const std::atomic<uint32_t> &sleeping)
{
    word.store(value, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) != 0)
        futex_wake(word);
}

// The caller's ring: one more request waits. `bell` is the bell the area
// was offered with, or null. Its word is woken for all its waiters: a lane
// of a simhost that the process left may wait on it as well.
inline void ring(SharedCall &area, SharedBell *bell = nullptr)
{
    area.doorbell.fetch_add(1, std::memory_order_seq_cst);
    if (area.serverSleeping.load(std::memory_order_seq_cst) != 0)
        futex_wake(area.doorbell);
    if (bell != nullptr && area.laneSleeping.load(std::memory_order_seq_cst) != 0) {
        std::atomic<uint32_t> &word =
            bell->words[area.bellWord.load(std::memory_order_relaxed) % kBellWords].value;
        word.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(word, INT32_MAX);
    }
}

// Sends `length` bytes with the `count` (1 or 2) descriptors at `passed`
// attached to the first.
inline bool send_with_fds(int fd, const void *data, size_t length, const int *passed, unsigned count)
{
    if (count < 1 || count > 2)
        return false;
    iovec part{const_cast<void *>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    __builtin_memcpy(CMSG_DATA(c), passed, count * sizeof(int));
    ssize_t n;
    do
        n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

inline bool send_with_fd(int fd, const void *data, size_t length, int passed)
{
    return send_with_fds(fd, data, length, &passed, 1);
}

// Receives exactly `length` bytes and the first `room` descriptors that came
// with them, in their order (-1 for each that did not come; any others are
// closed).
inline bool recv_with_fds(int fd, void *data, size_t length, int *passed, unsigned room)
{
    for (unsigned i = 0; i < room; ++i)
        passed[i] = -1;
    unsigned got = 0;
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
                int one;
                __builtin_memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (got < room)
                    passed[got++] = one;
                else
                    ::close(one);
            }
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    if (length == 0)
        return true;
    for (unsigned i = 0; i < got; ++i) {
        ::close(passed[i]);
        passed[i] = -1;
    }
    return false;
}

inline bool recv_with_fd(int fd, void *data, size_t length, int &passed)
{
    return recv_with_fds(fd, data, length, &passed, 1);
}

} // namespace qv::ksock
