#include "device_ksock.h"
#include "event_directory.h"

#include "qv/ksock.h"
#include "qv/machine.h"
#include "qv/processors.h"
#include "qvwin/qvsim.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// At most this many idle call connections stay open; more are closed.
constexpr size_t kIdleLimit = 32;
// Room for a reply and its data of a few pages in one read.
constexpr size_t kReplyBuffer = 16 * 1024;

struct Link {
    std::mutex lock;
    std::string path; // the socket the connections below lead to
    std::unique_ptr<KsockConnection> main;
    uint64_t generation = 0; // grows each time a new main connection replaces the old
    // The generation while `main` stands, else 0; read without the lock by
    // a thread taking back the connection it keeps.
    std::atomic<uint64_t> live{0};
    std::vector<std::unique_ptr<KsockConnection>> idle;

    // Drops the main connection and the idle ones; under `lock`.
    void drop_main()
    {
        main.reset();
        idle.clear();
        live.store(0, std::memory_order_release);
    }
};

// The call connection this thread used last, kept for its next call: a
// thread that makes call after call takes it back without the process's
// lock. It belongs to the main connection of its generation only.
thread_local std::unique_ptr<KsockConnection> t_kept;

Link &link()
{
    // Never destroyed: calls may still run on other threads at exit.
    static Link *l = [] {
        Link *created = new Link;
        // A forked child is a new process to the kernel: it must not speak on
        // the parent's connections (their peer credentials are the parent's).
        pthread_atfork([] { link().lock.lock(); }, [] { link().lock.unlock(); },
                       [] {
                           Link &child = link();
                           child.drop_main();
                           child.lock.unlock();
                       });
        return created;
    }();
    return *l;
}

// A call area for a new call connection, mapped, and its descriptor; null
// when one cannot be made (the connection then uses the socket alone).
ks::SharedCall *make_call_area(int &fd)
{
    fd = memfd_create("qv-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    void *at = MAP_FAILED;
    // Sealed at its size: simhost maps it and must never find it shorter.
    if (::ftruncate(fd, sizeof(ks::SharedCall)) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        at = ::mmap(nullptr, sizeof(ks::SharedCall), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        ::close(fd);
        fd = -1;
        return nullptr;
    }
    return new (at) ks::SharedCall();
}

// Hands the call area to simhost: false when the connection broke, else
// `taken` tells whether simhost took it. The reply brings the bell of the
// area's lane where it has one, kept in `laneBell`.
bool share_call_area(KsockConnection &c, int areaFd, bool &taken)
{
    ks::ShareRequest share{static_cast<uint32_t>(sizeof(ks::SharedCall)), ks::kShareLaneBell};
    char frame[sizeof(ks::FrameHeader) + sizeof share];
    uint64_t id = c.nextId++;
    ks::FrameHeader h{sizeof share, ks::kShare, id};
    std::memcpy(frame, &h, sizeof h);
    std::memcpy(frame + sizeof h, &share, sizeof share);
    // The reply, and the descriptor with it, straight from the socket:
    // nothing else has come since the hello's reply.
    char answerFrame[sizeof(ks::FrameHeader) + sizeof(ks::StatusReply)];
    ks::FrameHeader ah;
    ks::StatusReply answer{};
    int bell = -1;
    if (c.in->buffered() != 0 || !ks::send_with_fd(c.fd, frame, sizeof frame, areaFd) ||
        !ks::recv_with_fd(c.fd, answerFrame, sizeof answerFrame, bell))
        return false;
    std::memcpy(&ah, answerFrame, sizeof ah);
    std::memcpy(&answer, answerFrame + sizeof ah, sizeof answer);
    if (ah.type != (ks::kShare | ks::kReplyBit) || ah.id != id || ah.length != sizeof answer ||
        answer.textLength != 0) {
        if (bell >= 0)
            ::close(bell);
        return false;
    }
    taken = answer.status == 0;
    if (bell >= 0 && !taken) {
        ::close(bell);
        bell = -1;
    }
    if (bell >= 0) {
        // A file of this process's own on the pipe: another process that
        // holds the same end cannot make this one's writes wait.
        int own = ks::reopen_nonblocking(bell, O_WRONLY);
        if (own >= 0) {
            ::close(bell);
            bell = own;
        } else if (::fcntl(bell, F_SETFL, O_NONBLOCK) != 0) {
            // A lane that cannot be rung would never wake for this area.
            ::close(bell);
            return false;
        }
    }
    c.laneBell = bell;
    return true;
}

// Opens a connection and introduces it. The main connection's reply names
// simhost, which is then allowed to read and write this process's memory.
std::unique_ptr<KsockConnection> connect_one(const std::string &path, bool main, DWORD &error)
{
    if (path.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto c = std::make_unique<KsockConnection>();
    c->path = path;
    c->fd = ks::connect_unix(path);
    if (c->fd < 0) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    c->in = std::make_unique<qv::SocketReader>(c->fd, kReplyBuffer);
    ks::HelloRequest hello{ks::kVersion, main ? uint32_t(ks::kHelloMain) : 0u};
    if (QvIsWow64Process())
        hello.flags |= ks::kHello32Bit;
    int areaFd = -1;
    ks::SharedCall *area = main ? nullptr : make_call_area(areaFd);
    struct AreaHold {
        ks::SharedCall *&area;
        int &fd;
        ~AreaHold()
        {
            if (area)
                ::munmap(area, sizeof(ks::SharedCall));
            if (fd >= 0)
                ::close(fd);
        }
    } areaHold{area, areaFd};
    if (area)
        hello.flags |= ks::kHelloShared;
    KsockReply reply;
    // The main connection tells the kernel where this process's events are.
    ks::HelloEvents events{event_directory_address()};
    uint64_t id = main ? ksock_send(*c, ks::kHello, &hello, sizeof hello, &events, sizeof events)
                       : ksock_send(*c, ks::kHello, &hello, sizeof hello);
    ks::HelloReply answer{};
    std::string_view payload;
    if (!id || !ksock_receive(*c, id, reply) || (payload = reply.payload, !ks::take(payload, answer)) ||
        answer.status != 0) {
        error = ERROR_DEV_NOT_EXIST;
        return nullptr;
    }
    if (main)
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(answer.serverPid), 0, 0, 0);
    if (area && (answer.flags & ks::kHelloShared)) {
        // simhost waits for the area after the hello's reply that asks for it.
        bool taken = false;
        if (!share_call_area(*c, areaFd, taken)) {
            error = ERROR_DEV_NOT_EXIST;
            return nullptr;
        }
        if (taken) {
            c->shared = std::exchange(area, nullptr);
            c->sharedFd = std::exchange(areaFd, -1);
        }
    }
    return c;
}

// This process's pid, without a system call per copy; a forked child
// takes its own.
pid_t own_pid()
{
    static pid_t pid = [] {
        pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
        return ::getpid();
    }();
    return pid;
}

// True while the peer has not hung up on the connection.
bool alive(const KsockConnection &c)
{
    pollfd p{c.fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

} // namespace

KsockConnection::~KsockConnection()
{
    if (fd >= 0)
        ::close(fd);
    if (shared)
        ::munmap(shared, sizeof(ks::SharedCall));
    if (sharedFd >= 0)
        ::close(sharedFd);
    if (laneBell >= 0)
        ::close(laneBell);
}

std::unique_ptr<KsockConnection> ksock_borrow(DWORD &error, bool *pooled)
{
    Link &l = link();
    // Looked up on every call (the process may be bound to another machine
    // since), into a string the thread keeps.
    thread_local std::string t_path;
    qv::machine_path(ks::kSocketPath, t_path);
    const std::string &path = t_path;
    if (pooled)
        *pooled = false;
    if (t_kept) {
        std::unique_ptr<KsockConnection> c = std::move(t_kept);
        if (c->generation == l.live.load(std::memory_order_acquire) && c->path == path) {
            if (pooled)
                *pooled = true;
            return c;
        }
    }
    std::lock_guard<std::mutex> hold(l.lock);
    // Connections to another machine than the process's are dropped.
    if (l.main && l.path != path)
        l.drop_main();
    // An idle connection is taken without a look: one that died with its
    // machine fails its call, and ksock_exchange() recovers.
    if (l.main && !l.idle.empty()) {
        std::unique_ptr<KsockConnection> c = std::move(l.idle.back());
        l.idle.pop_back();
        if (pooled)
            *pooled = true;
        return c;
    }
    // A main connection that the kernel dropped (the machine was shut down
    // or rebooted) is replaced before a call connection is opened under it.
    if (l.main && !alive(*l.main))
        l.drop_main();
    if (!l.main) {
        l.path = path;
        ++l.generation;
        l.main = connect_one(path, true, error);
        if (!l.main)
            return nullptr;
        l.live.store(l.generation, std::memory_order_release);
    }
    std::unique_ptr<KsockConnection> c = connect_one(path, false, error);
    if (c)
        c->generation = l.generation;
    return c;
}

bool ksock_main_lost(uint64_t generation)
{
    Link &l = link();
    std::lock_guard<std::mutex> hold(l.lock);
    // Another thread found the old machine gone and has connected anew.
    if (l.main && l.generation != generation)
        return true;
    if (l.main && alive(*l.main))
        return false;
    l.drop_main();
    return true;
}

bool ksock_exchange(std::unique_ptr<KsockConnection> &c, uint32_t type, const void *a, size_t alen,
                    const void *b, size_t blen, uint64_t &id, KsockReply &reply, DWORD &error,
                    KsockDirect *direct)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool pooled = false;
        c = ksock_borrow(error, &pooled);
        if (!c)
            return false;
        id = ksock_send(*c, type, a, alen, b, blen);
        if (id && ksock_receive(*c, id, reply, direct))
            return true;
        uint64_t generation = c->generation;
        c.reset();
        // A pooled connection of a machine that has gone since: the request
        // reached no kernel that still runs, so it is sent once more on a
        // fresh connection (to the machine now running, if any).
        if (!pooled || !ksock_main_lost(generation))
            break;
    }
    error = ERROR_DEV_NOT_EXIST;
    return false;
}

void ksock_give_back(std::unique_ptr<KsockConnection> connection)
{
    Link &l = link();
    if (!t_kept && connection->generation == l.live.load(std::memory_order_acquire)) {
        t_kept = std::move(connection);
        return;
    }
    std::lock_guard<std::mutex> hold(l.lock);
    // A connection borrowed before the process moved to a new main
    // connection belongs to the old one: it is closed, not pooled.
    if (l.idle.size() < kIdleLimit && l.main && connection->generation == l.generation)
        l.idle.push_back(std::move(connection));
}

namespace
{

// Puts a synchronous I/O call that fits into the connection's call area and
// rings; false when it is for the socket (the area is untouched then).
bool send_shared(KsockConnection &c, uint32_t type, uint64_t id, const void *a, size_t alen, const void *b,
                 size_t blen)
{
    ks::SharedCall &area = *c.shared;
    const size_t total = sizeof(ks::FrameHeader) + alen + blen;
    if (total > ks::kSharedRoom || area.closed.load(std::memory_order_acquire))
        return false;
    uint32_t flags = 0;
    uint64_t asked = 0; // the bytes the answer may carry
    if (type == ks::kIoctl && alen >= sizeof(ks::IoctlRequest)) {
        ks::IoctlRequest q;
        std::memcpy(&q, a, sizeof q);
        flags = q.flags;
        asked = q.outputLength;
    } else if ((type == ks::kRead || type == ks::kWrite) && alen >= sizeof(ks::ReadWriteRequest)) {
        ks::ReadWriteRequest q;
        std::memcpy(&q, a, sizeof q);
        flags = q.flags;
        asked = type == ks::kRead ? q.length : 0;
    } else {
        return false;
    }
    // An overlapped call's answer is waited for by another thread, on the
    // socket.
    if ((flags & ks::kIoOverlapped) || asked > ks::kSharedDataRoom)
        return false;
    ks::FrameHeader h{static_cast<uint32_t>(alen + blen), type, id};
    std::memcpy(area.request, &h, sizeof h);
    std::memcpy(area.request + sizeof h, a, alen);
    // The input is the caller's buffer: one it may not read goes to the
    // socket, which fails the call as before.
    if (blen && !user_copy_in(area.request + sizeof h + alen, b, blen))
        return false;
    area.requestLength.store(static_cast<uint32_t>(total), std::memory_order_relaxed);
    area.requestSeq.store(++c.sharedSeq, std::memory_order_release);
    ks::ring(area, c.laneBell);
    c.sharedId = id;
    return true;
}

} // namespace

uint64_t ksock_send(KsockConnection &c, uint32_t type, const void *a, size_t alen, const void *b, size_t blen)
{
    uint64_t id = c.nextId++;
    if (c.shared && send_shared(c, type, id, a, alen, b, blen))
        return id;
    // simhost waits on the area's doorbell for socket frames too; it is rung
    // first, so that simhost reads a frame larger than the socket holds.
    if (c.shared) {
        c.shared->socketSeq.fetch_add(1, std::memory_order_release);
        ks::ring(*c.shared, c.laneBell);
    }
    return ks::send_frame(c.fd, type, id, a, alen, b, blen) ? id : 0;
}

// How long a caller looks for its answer before it sleeps. With processors
// to spare, an answer that comes within the look costs less than waking a
// caller that sleeps. So a caller looks:
// - when no other caller of the process is looking. Where several wait (a
//   deep queue of calls), their wake-ups overlap, and their looks would only
//   take the processors that the kernel's threads need to make the answers;
// - on a connection whose answers come within the look (answers the kernel
//   makes at once): unless the last two looked-for answers did not, and then
//   on every 16th call, to see whether that has changed. A call that goes on
//   to the storage network takes longer than the look, which would only be
//   lost.
// On few processors a look would keep the kernel's threads from running.
struct AnswerLook {
    AnswerLook()
        : length(qv::usable_processors() >= 4 ? std::chrono::microseconds(50) : std::chrono::microseconds(0))
    {
    }
    const std::chrono::nanoseconds length;
    std::atomic<bool> taken{false}; // a caller is looking
};

AnswerLook &answer_look()
{
    static AnswerLook look;
    return look;
}

constexpr unsigned kMissesToStop = 2;
constexpr unsigned kLookAgainAfter = 16;

// Waits for the answer on `c`, looking for it first where that pays.
bool wait_for_answer(KsockConnection &c)
{
    AnswerLook &look = answer_look();
    if (look.length.count() > 0 && (c.lookMisses < kMissesToStop || ++c.sinceLook >= kLookAgainAfter) &&
        !look.taken.exchange(true, std::memory_order_acquire)) {
        bool found = c.in->look_for_input(look.length);
        look.taken.store(false, std::memory_order_release);
        c.lookMisses = found ? 0 : c.lookMisses + 1;
        c.sinceLook = 0;
        if (found)
            return true;
    }
    return c.in->wait();
}

namespace
{

// How long a caller that waits for an answer in its call area sleeps before
// it looks whether simhost is still there (one that was killed wakes no one).
constexpr int kSharedCheckMs = 50;

// Copies `length` bytes at `from` in the connection's area to the caller's
// buffer `to`; false when the buffer is not writable.
bool area_copy_out(const KsockConnection &c, void *to, const void *from, size_t length)
{
    const auto at =
        static_cast<off_t>(static_cast<const char *>(from) - reinterpret_cast<const char *>(c.shared));
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            ::pread(c.sharedFd, static_cast<char *>(to) + done, length - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits for the answer to the call in the connection's area and takes it.
bool receive_shared(KsockConnection &c, uint64_t id, KsockReply &reply, KsockDirect *direct)
{
    ks::SharedCall &area = *c.shared;
    const uint32_t want = c.sharedSeq;
    AnswerLook &look = answer_look();
    if (area.answerSeq.load(std::memory_order_acquire) != want && look.length.count() > 0 &&
        (c.lookMisses < kMissesToStop || ++c.sinceLook >= kLookAgainAfter) &&
        !look.taken.exchange(true, std::memory_order_acquire)) {
        auto until = std::chrono::steady_clock::now() + look.length;
        bool found = false;
        while (!(found = area.answerSeq.load(std::memory_order_acquire) == want) &&
               std::chrono::steady_clock::now() < until) {
        }
        look.taken.store(false, std::memory_order_release);
        c.lookMisses = found ? 0 : c.lookMisses + 1;
        c.sinceLook = 0;
    }
    for (;;) {
        uint32_t now = area.answerSeq.load(std::memory_order_acquire);
        if (now == want)
            break;
        if (area.closed.load(std::memory_order_acquire))
            return false;
        area.clientSleeping.store(1, std::memory_order_seq_cst);
        if (area.answerSeq.load(std::memory_order_seq_cst) == now)
            ks::futex_wait(area.answerSeq, now, kSharedCheckMs);
        area.clientSleeping.store(0, std::memory_order_relaxed);
        if (area.answerSeq.load(std::memory_order_acquire) != want && !alive(c))
            return false;
    }
    ks::FrameHeader h;
    const uint32_t length = area.answerLength.load(std::memory_order_relaxed);
    if (length < sizeof h || length > ks::kSharedRoom)
        return false;
    std::memcpy(&h, area.answer, sizeof h);
    if (h.id != id || h.length != length - sizeof h)
        return false;
    const char *payload = reinterpret_cast<const char *>(area.answer) + sizeof h;
    size_t front = h.length, mine = 0;
    if (direct != nullptr) {
        direct->taken = 0;
        front = std::min<size_t>(h.length, direct->head);
        mine = h.length > direct->head ? std::min<size_t>(direct->room, h.length - direct->head) : 0;
        // Straight to the caller's buffer, read from the area's file: the
        // read checks the buffer as a copy between processes would, at a
        // third of its cost. One it may not write leaves the data in the
        // reply, for the caller to fail the call.
        if (mine && !area_copy_out(c, direct->to, payload + front, mine))
            mine = 0;
        direct->taken = mine;
    }
    reply.payload.assign(payload, front);
    reply.payload.append(payload + front + mine, h.length - front - mine);
    reply.type = h.type;
    reply.id = h.id;
    return true;
}

} // namespace

bool ksock_receive(KsockConnection &c, uint64_t id, KsockReply &reply, KsockDirect *direct)
{
    if (c.shared && c.sharedId == id && id != 0) {
        c.sharedId = 0;
        return receive_shared(c, id, reply, direct);
    }
    ks::FrameHeader h;
    if (!wait_for_answer(c))
        return false;
    if (direct == nullptr) {
        if (!ks::recv_frame(*c.in, h, reply.payload) || h.id != id)
            return false;
    } else {
        // The frame's header and the reply's record into the buffer, the
        // data that follows them straight to where the caller wants it.
        size_t inTail = 0;
        direct->taken = 0;
        if (!c.in->read_split(sizeof h + direct->head, direct->to, direct->room, &inTail) ||
            !c.in->read(&h, sizeof h) || h.length > ks::kMaxPayload || h.id != id)
            return false;
        size_t front = std::min<size_t>(h.length, direct->head);
        size_t mine = h.length > direct->head ? std::min<size_t>(inTail, h.length - direct->head) : 0;
        // Bytes past this frame belong to the next one.
        c.in->unread(static_cast<const char *>(direct->to) + mine, inTail - mine);
        direct->taken = mine;
        reply.payload.resize(h.length - mine);
        if (!c.in->read(reply.payload.data(), front) ||
            !c.in->read(reply.payload.data() + front, reply.payload.size() - front))
            return false;
    }
    reply.type = h.type;
    reply.id = h.id;
    return true;
}

bool ksock_call(uint32_t type, const void *a, size_t alen, const void *b, size_t blen, KsockReply &reply,
                DWORD &error)
{
    std::unique_ptr<KsockConnection> c;
    uint64_t id;
    if (!ksock_exchange(c, type, a, alen, b, blen, id, reply, error))
        return false;
    if (reply.type != (type | ks::kReplyBit)) {
        error = ERROR_DEV_NOT_EXIST;
        return false;
    }
    ksock_give_back(std::move(c));
    return true;
}

bool user_copy_in(void *to, const void *from, size_t length)
{
    if (length == 0)
        return true;
    iovec local{to, length};
    iovec remote{const_cast<void *>(from), length};
    return process_vm_readv(own_pid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool user_copy_out(void *to, const void *from, size_t length)
{
    if (length == 0)
        return true;
    iovec local{const_cast<void *>(from), length};
    iovec remote{to, length};
    return process_vm_writev(own_pid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

} // namespace qvwin
