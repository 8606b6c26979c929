// The initiator side of san.sock.
//
// The client's commands go out over a few connections (lanes), taken in
// turn, so that simsan serves them on as many threads and their replies are
// read and completed side by side; a machine with few processors has one.
// Each connection's reader thread takes replies off its socket and completes
// their commands; a watchdog completes
// commands whose time-out passed without a reply (simsan stopped answering)
// and tells simsan to abort them. A pending command is completed by whoever
// takes it out of the pending table, under the table's lock, so a command
// completes exactly once and its buffers are never touched afterwards.
#include "qv/san/client.h"
#include "qv/san/fabric.h"
#include "qv/san/protocol.h"
#include "qv/processors.h"
#include "qv/socket_reader.h"
#include "qv/spinning_mutex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace qv::san
{
namespace
{

using Clock = std::chrono::steady_clock;

// How long a reply reader looks for the next reply before it sleeps
// (set_reply_look()), in nanoseconds.
std::atomic<int64_t> g_replyLookNs{0};

// Set by a reply reader while it runs a completion (replies_waiting()).
thread_local bool t_repliesWaiting = false;

struct Connection;
// This thread's cork() depth, and the connections whose output it holds
// back meanwhile.
thread_local int t_corked = 0;
thread_local std::vector<std::shared_ptr<Connection>> t_heldBack;

void flush_held_back();

// Beyond a command's own time-out simsan answers by itself; the watchdog
// only steps in when simsan does not answer at all.
constexpr auto kWatchdogGrace = std::chrono::milliseconds(1500);
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Frames up to this size are copied into the connection's output and may go
// out in another thread's write; larger ones are written from the caller's
// buffers.
constexpr size_t kCopiedFrame = 64 * 1024;

// One reply reader completes every command of its connection, and at a deep
// queue of reads through a machine's disk stack that completion was the
// slowest step of a read: two connections share it.
constexpr unsigned kLanes = Client::kMaxConnections;

unsigned lanes_to_use()
{
    return qv::usable_processors() >= 4 ? kLanes : 1;
}

struct Connection : std::enable_shared_from_this<Connection> {
    int fd = -1;
    uint64_t generation = 0;
    std::thread reader;
    // Commands sent here whose replies the reader has not taken yet: it
    // looks for replies only while some are due.
    std::atomic<int64_t> awaited{0};

    ~Connection()
    {
        if (fd >= 0)
            close(fd);
    }

    // Sends one frame. One thread writes at a time; frames that other
    // threads queue meanwhile go out with its next write, so a busy queue of
    // commands costs one system call per batch rather than per command.
    // True when the frame was written or queued behind a write in progress
    // (if that write fails, the socket is shut down and the reader ends the
    // connection's commands).
    bool send(uint32_t type, uint64_t id, std::span<const iovec> pieces)
    {
        wire::FrameHeader header;
        if (!wire::frame_header(type, id, pieces, header))
            return false;
        std::unique_lock lock(writeMutex);
        if (header.length + sizeof header <= kCopiedFrame) {
            append(&header, sizeof header);
            for (const iovec &piece : pieces)
                append(piece.iov_base, piece.iov_len);
            if (writing)
                return !broken;
            if (t_corked > 0) {
                // Written at the thread's uncork(), or by the next writer.
                if (std::find(t_heldBack.begin(), t_heldBack.end(), shared_from_this()) == t_heldBack.end())
                    t_heldBack.push_back(shared_from_this());
                return !broken;
            }
            writing = true;
            return drain(lock);
        }
        written.wait(lock, [&] { return !writing; });
        writing = true;
        sending.swap(out);
        lock.unlock();
        bool ok = !broken && wire::write_exact(fd, sending.data(), sending.size()) &&
                  wire::send_frame(fd, type, id, pieces);
        sending.clear();
        lock.lock();
        if (!ok)
            fail();
        return drain(lock) && ok;
    }
    bool send(uint32_t type, uint64_t id, const void *payload, size_t length)
    {
        iovec piece{const_cast<void *>(payload), length};
        return send(type, id, std::span<const iovec>(&piece, payload && length ? 1 : 0));
    }
    // Writes what a corked thread held back, unless a write is under way
    // (which takes it along).
    void flush_held()
    {
        std::unique_lock lock(writeMutex);
        if (writing || out.empty())
            return;
        writing = true;
        drain(lock);
    }
    // The connection is lost: nothing more is written, and no write still
    // reads a caller's buffer once this returns.
    void stop_writing()
    {
        std::unique_lock lock(writeMutex);
        broken = true;
        out.clear();
        written.wait(lock, [&] { return !writing; });
    }

private:
    void append(const void *data, size_t length)
    {
        auto *p = static_cast<const uint8_t *>(data);
        out.insert(out.end(), p, p + length);
    }
    // Writes what is queued until nothing is; the caller holds the writer's
    // turn and `lock`.
    bool drain(std::unique_lock<std::mutex> &lock)
    {
        while (!out.empty() && !broken) {
            sending.swap(out);
            lock.unlock();
            bool ok = wire::write_exact(fd, sending.data(), sending.size());
            sending.clear();
            lock.lock();
            if (!ok)
                fail();
        }
        writing = false;
        written.notify_all();
        return !broken;
    }
    void fail()
    {
        broken = true;
        out.clear();
        shutdown(fd, SHUT_RDWR);
    }

    std::mutex writeMutex;           // guards the output state below
    std::condition_variable written; // the writer's turn is free
    std::vector<uint8_t> out;        // whole frames waiting for the writer
    std::vector<uint8_t> sending;    // what the writer writes now (kept for its capacity)
    bool writing = false;            // a thread has the writer's turn
    bool broken = false;
};

void flush_held_back()
{
    std::vector<std::shared_ptr<Connection>> held;
    held.swap(t_heldBack);
    for (const auto &c : held)
        c->flush_held();
}

struct Pending {
    uint64_t generation = 0;
    bool isCommand = false;
    // Commands.
    Command command;
    Client::Completion done = nullptr;
    void *context = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    // A command completes when its answer is in and its submitter no longer
    // writes from its buffers (the answer can come back before the write
    // call has returned): whoever drops the last hold calls `done`.
    std::atomic<int> holds{1};
    Reply answer;
    // Requests answered with a StatusReply.
    bool finished = false;
    bool failed = false;
    int32_t status = 0;
    std::string text;
};

Reply transport_reply(Transport transport)
{
    Reply r;
    r.transport = transport;
    return r;
}

// The command's answer is in (once per command, by whoever took it out of
// the pending table).
void answer(Pending &p, const Reply &reply)
{
    p.answer = reply;
    if (p.holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        p.done(p.context, p.answer);
}

// The submitter is done with the command's buffers.
void release(Pending &p)
{
    if (p.holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        p.done(p.context, p.answer);
}

} // namespace

struct Client::State {
    std::string fabricDir;
    std::string host;
    std::string socketPath;

    qv::SpinningMutex mutex;         // guards everything below
    std::condition_variable changed; // requests waiting for their StatusReply
    // The watchdog sleeps until `watchdogDue`; a command due earlier wakes it.
    std::condition_variable watchdogWake;
    Clock::time_point watchdogDue = Clock::time_point::min();
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
    // Each lane's connection, null while disconnected.
    std::shared_ptr<Connection> connections[kLanes];
    unsigned lanes = 1;
    std::atomic<unsigned> nextLane{0};
    std::vector<std::shared_ptr<Connection>> retired;
    uint64_t nextId = 1;
    uint64_t generations = 0;
    bool stopping = false;
    std::thread watchdog;

    std::mutex connectMutex[kLanes]; // one (re)connect attempt a lane at a time

    std::shared_ptr<Connection> open(std::string *error);
    // The next command's connection: the lanes are taken in turn.
    std::shared_ptr<Connection> current(std::string *error);
    std::shared_ptr<Connection> current(unsigned lane, std::string *error);
    // The live connection of `generation` (under `mutex`), or null.
    std::shared_ptr<Connection> live(uint64_t generation) const;
    void reader_loop(std::shared_ptr<Connection> c);
    void watchdog_loop();
    void connection_lost(const std::shared_ptr<Connection> &c);
    bool request(uint32_t type, const void *payload, size_t length, int32_t &status, std::string &text);
};

std::shared_ptr<Connection> Client::State::open(std::string *error)
{
    int fd = wire::connect_unix(socketPath);
    if (fd < 0) {
        if (error)
            *error = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        return nullptr;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::string hello(sizeof(wire::HelloRequest), '\0');
    wire::HelloRequest h{wire::kVersion, 0};
    std::memcpy(hello.data(), &h, sizeof h);
    hello += host;
    wire::FrameHeader header{};
    wire::StatusReply status{};
    if (!wire::send_frame(fd, wire::kHello, 0, hello.data(), hello.size()) ||
        !wire::read_header(fd, header) || header.type != (wire::kHello | wire::kReplyBit) ||
        header.length < sizeof status || !wire::read_exact(fd, &status, sizeof status)) {
        if (error)
            *error = "simsan at " + socketPath + " did not answer";
        return nullptr;
    }
    std::string text(header.length - sizeof status, '\0');
    if (!wire::read_exact(fd, text.data(), text.size())) {
        if (error)
            *error = "simsan at " + socketPath + " broke off";
        return nullptr;
    }
    if (status.status != 0) {
        if (error)
            *error = text.empty() ? "simsan refused the connection" : text;
        return nullptr;
    }
    {
        std::lock_guard lock(mutex);
        c->generation = ++generations;
    }
    c->reader = std::thread([this, c] { reader_loop(c); });
    return c;
}

std::shared_ptr<Connection> Client::State::current(std::string *error)
{
    unsigned lane = lanes > 1 ? nextLane.fetch_add(1, std::memory_order_relaxed) % lanes : 0;
    if (auto c = current(lane, error))
        return c;
    // A lane that cannot connect leaves its commands to another that is up.
    std::lock_guard lock(mutex);
    for (const auto &c : connections)
        if (c)
            return c;
    return nullptr;
}

std::shared_ptr<Connection> Client::State::current(unsigned lane, std::string *error)
{
    {
        std::lock_guard lock(mutex);
        if (connections[lane])
            return connections[lane];
    }
    std::lock_guard connectLock(connectMutex[lane]);
    {
        std::lock_guard lock(mutex);
        if (connections[lane])
            return connections[lane];
    }
    auto c = open(error);
    if (!c)
        return nullptr;
    std::lock_guard lock(mutex);
    if (stopping) {
        shutdown(c->fd, SHUT_RDWR);
        retired.push_back(c);
        return nullptr;
    }
    connections[lane] = c;
    return c;
}

std::shared_ptr<Connection> Client::State::live(uint64_t generation) const
{
    for (const auto &c : connections)
        if (c && c->generation == generation)
            return c;
    return nullptr;
}

void Client::State::connection_lost(const std::shared_ptr<Connection> &c)
{
    c->stop_writing();
    std::vector<std::shared_ptr<Pending>> failed;
    {
        std::lock_guard lock(mutex);
        for (auto &lane : connections)
            if (lane == c) {
                lane.reset();
                retired.push_back(c);
            }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second->generation == c->generation) {
                failed.push_back(it->second);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        for (auto &p : failed)
            if (!p->isCommand) {
                p->finished = true;
                p->failed = true;
            }
        changed.notify_all();
    }
    Reply down = transport_reply(Transport::FabricDown);
    for (auto &p : failed)
        if (p->isCommand)
            answer(*p, down);
}

void Client::State::reader_loop(std::shared_ptr<Connection> c)
{
    pthread_setname_np(pthread_self(), "san-replies");
    // Replies that arrive together are taken off the socket in one read.
    SocketReader in(c->fd);
    for (;;) {
        wire::FrameHeader header{};
        const int64_t look = g_replyLookNs.load(std::memory_order_relaxed);
        if (look > 0 && in.buffered() < sizeof header && c->awaited.load(std::memory_order_relaxed) > 0)
            in.look_for_input(std::chrono::nanoseconds(look));
        if (!wire::read_header(in, header))
            break;
        if (header.type == (wire::kCommand | wire::kReplyBit))
            c->awaited.fetch_sub(1, std::memory_order_relaxed);
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(header.id);
            if (it != pending.end() &&
                it->second->isCommand == (header.type == (wire::kCommand | wire::kReplyBit))) {
                p = it->second;
                pending.erase(it);
            }
        }
        if (header.type == (wire::kCommand | wire::kReplyBit)) {
            wire::CommandReply r{};
            Reply reply;
            uint32_t keep = 0, room = 0, fits = 0;
            bool ok = header.length >= sizeof r && in.read(&r, sizeof r) &&
                      header.length == sizeof r + uint64_t(r.senseLength) + r.dataInLength;
            if (ok) {
                keep = std::min<uint32_t>(r.senseLength, kMaxSenseLength);
                // Data goes straight into the caller's buffer; what does not
                // fit (or belongs to a command no longer waited for) is dropped.
                room = p ? static_cast<uint32_t>(p->command.dataIn.size()) : 0;
                fits = std::min(room, r.dataInLength);
                ok = in.read(reply.sense, keep) && in.skip(r.senseLength - keep) &&
                     (!fits || in.read(p->command.dataIn.data(), fits)) && in.skip(r.dataInLength - fits);
            }
            if (!ok) {
                // The command is ours to complete; the connection is gone.
                if (p)
                    answer(*p, transport_reply(Transport::FabricDown));
                break;
            }
            reply.transport = static_cast<Transport>(r.transport);
            reply.scsiStatus = r.scsiStatus;
            reply.residual = r.residual;
            reply.overrun = r.overrun != 0 || (p && r.dataInLength > fits);
            reply.senseLength = keep;
            reply.dataInLength = fits;
            if (p) {
                t_repliesWaiting = in.buffered() >= sizeof(wire::FrameHeader);
                answer(*p, reply);
                t_repliesWaiting = false;
            }
        } else {
            std::string payload(header.length, '\0');
            bool ok = in.read(payload.data(), payload.size());
            if (p) {
                std::lock_guard lock(mutex);
                p->finished = true;
                if (ok && payload.size() >= sizeof(wire::StatusReply)) {
                    std::memcpy(&p->status, payload.data(), sizeof p->status);
                    p->text = payload.substr(sizeof(wire::StatusReply));
                } else {
                    p->failed = true;
                }
                changed.notify_all();
            }
            if (!ok)
                break;
        }
    }
    connection_lost(c);
}

void Client::State::watchdog_loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        std::vector<std::pair<uint64_t, std::shared_ptr<Pending>>> expired;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second->isCommand && it->second->deadline <= now) {
                expired.emplace_back(it->first, it->second);
                it = pending.erase(it);
            } else {
                if (it->second->isCommand)
                    next = std::min(next, it->second->deadline);
                ++it;
            }
        }
        if (!expired.empty()) {
            std::vector<std::shared_ptr<Connection>> on;
            for (auto &[id, p] : expired)
                on.push_back(live(p->generation));
            lock.unlock();
            for (size_t i = 0; i < expired.size(); ++i) {
                auto &[id, p] = expired[i];
                if (on[i]) {
                    wire::AbortRequest a{id};
                    on[i]->send(wire::kAbort, id, &a, sizeof a);
                }
                answer(*p, transport_reply(Transport::CommandTimeout));
            }
            lock.lock();
            continue;
        }
        watchdogDue = next;
        if (next == Clock::time_point::max())
            watchdogWake.wait(lock);
        else
            watchdogWake.wait_until(lock, next);
        watchdogDue = Clock::time_point::min();
    }
}

bool Client::State::request(uint32_t type, const void *payload, size_t length, int32_t &status,
                            std::string &text)
{
    auto c = current(nullptr);
    if (!c)
        return false;
    auto p = std::make_shared<Pending>();
    p->generation = c->generation;
    uint64_t id;
    {
        std::lock_guard lock(mutex);
        id = nextId++;
        pending[id] = p;
    }
    bool sent = c->send(type, id, payload, length);
    std::unique_lock<std::mutex> lock(mutex);
    if (!sent) {
        pending.erase(id);
        return false;
    }
    if (!changed.wait_for(lock, kRequestTimeout, [&] { return p->finished; })) {
        pending.erase(id);
        return false;
    }
    if (p->failed)
        return false;
    status = p->status;
    text = std::move(p->text);
    return true;
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Client> Client::connect(std::string_view fabricDir, std::string_view host, std::string *error,
                                        unsigned connections)
{
    auto state = std::make_unique<State>();
    state->fabricDir = std::string(fabricDir);
    state->host = std::string(host);
    state->socketPath = state->fabricDir + "/" + kSocketFile;
    auto c = state->open(error);
    if (!c)
        return nullptr;
    state->connections[0] = c;
    state->lanes = connections == 0 ? lanes_to_use() : std::min(connections, kLanes);
    State *raw = state.get();
    state->watchdog = std::thread([raw] { raw->watchdog_loop(); });
    return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::~Client()
{
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
        state_->watchdogWake.notify_all();
        for (const auto &c : state_->connections)
            if (c)
                all.push_back(c);
        all.insert(all.end(), state_->retired.begin(), state_->retired.end());
    }
    state_->watchdog.join();
    for (auto &c : all)
        shutdown(c->fd, SHUT_RDWR);
    for (auto &c : all)
        if (c->reader.joinable() && c->reader.get_id() != std::this_thread::get_id())
            c->reader.join();
        else if (c->reader.joinable())
            c->reader.detach();
}

const std::string &Client::host() const
{
    return state_->host;
}

const std::string &Client::fabric_dir() const
{
    return state_->fabricDir;
}

uint64_t Client::submit(const Command &command, Completion done, void *context)
{
    bool bad = command.cdb.size() < 6 || command.cdb.size() > kMaxCdbLength ||
               command.dataOut.size() > kMaxTransferLength || command.dataIn.size() > kMaxTransferLength ||
               (command.direction == DataDirection::In && !command.dataOut.empty()) ||
               (command.direction == DataDirection::Out && !command.dataIn.empty()) ||
               static_cast<uint8_t>(command.direction) > 2;
    if (bad) {
        done(context, transport_reply(Transport::BadRequest));
        return 0;
    }
    auto c = state_->current(nullptr);
    if (!c) {
        done(context, transport_reply(Transport::FabricDown));
        return 0;
    }
    auto p = std::make_shared<Pending>();
    p->isCommand = true;
    p->generation = c->generation;
    p->command = command;
    if (command.direction != DataDirection::In)
        p->command.dataIn = {};
    p->done = done;
    p->context = context;
    if (command.timeoutMs)
        p->deadline = Clock::now() + std::chrono::milliseconds(command.timeoutMs) + kWatchdogGrace;
    wire::CommandRequest r{};
    r.initiator = command.initiator;
    r.target = command.target;
    r.lun = command.lun;
    r.direction = static_cast<uint8_t>(command.direction);
    r.cdbLength = static_cast<uint8_t>(command.cdb.size());
    r.timeoutMs = command.timeoutMs;
    r.dataInLength =
        command.direction == DataDirection::In ? static_cast<uint32_t>(command.dataIn.size()) : 0;
    r.dataOutLength =
        command.direction == DataDirection::Out ? static_cast<uint32_t>(command.dataOut.size()) : 0;
    std::memcpy(r.cdb, command.cdb.data(), command.cdb.size());
    uint64_t id;
    p->holds = 2; // the answer's and this call's, until the frame is written
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        state_->pending[id] = p;
        // Most commands end long before the watchdog's next look: only one
        // due earlier than that wakes it.
        if (p->deadline < state_->watchdogDue)
            state_->watchdogWake.notify_one();
    }
    iovec pieces[2] = {{&r, sizeof r}, {const_cast<uint8_t *>(command.dataOut.data()), r.dataOutLength}};
    c->awaited.fetch_add(1, std::memory_order_relaxed);
    bool sent = c->send(wire::kCommand, id, std::span<const iovec>(pieces, 2));
    if (!sent) {
        // The reader notices the broken socket too; whoever takes the entry
        // completes it.
        std::shared_ptr<Pending> mine;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->pending.find(id);
            if (it != state_->pending.end()) {
                mine = it->second;
                state_->pending.erase(it);
            }
        }
        shutdown(c->fd, SHUT_RDWR);
        if (mine)
            answer(*mine, transport_reply(Transport::FabricDown));
    }
    release(*p);
    return id;
}

Reply Client::execute(const Command &command)
{
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        Reply reply;
    } waiter;
    submit(
        command,
        [](void *context, const Reply &reply) {
            auto *w = static_cast<Waiter *>(context);
            std::lock_guard lock(w->mutex);
            w->reply = reply;
            w->done = true;
            w->cv.notify_all();
        },
        &waiter);
    // A corked thread that waits for its command sends it first.
    flush_held_back();
    std::unique_lock lock(waiter.mutex);
    waiter.cv.wait(lock, [&] { return waiter.done; });
    return waiter.reply;
}

void Client::set_reply_look(std::chrono::microseconds look)
{
    g_replyLookNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(look).count(),
                        std::memory_order_relaxed);
}

bool Client::replies_waiting()
{
    return t_repliesWaiting;
}

void Client::cork()
{
    ++t_corked;
}

void Client::send_held()
{
    flush_held_back();
}

void Client::uncork()
{
    if (--t_corked == 0)
        flush_held_back();
}

void Client::abort(uint64_t tag)
{
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->pending.find(tag);
        if (it == state_->pending.end() || !it->second->isCommand)
            return;
        c = state_->live(it->second->generation);
        if (!c)
            return;
    }
    wire::AbortRequest a{tag};
    c->send(wire::kAbort, tag, &a, sizeof a);
}

bool Client::task_management(Wwpn initiator, Wwpn target, uint32_t lun, TaskFunction function)
{
    wire::TaskRequest r{};
    r.initiator = initiator;
    r.target = target;
    r.lun = lun;
    r.function = static_cast<uint8_t>(function);
    int32_t status = -1;
    std::string text;
    return state_->request(wire::kTask, &r, sizeof r, status, text) && status == 0;
}

std::vector<Hba> Client::hbas()
{
    int32_t status = -1;
    std::string text;
    std::vector<Hba> out;
    if (!state_->request(wire::kHbas, nullptr, 0, status, text) || status != 0)
        return out;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_array())
        return out;
    for (const auto &h : doc) {
        Hba hba;
        hba.name = h.value("name", "");
        hba.model = h.value("model", "");
        hba.manufacturer = h.value("manufacturer", "");
        hba.firmware = h.value("firmware", "");
        for (const auto &p : h.value("ports", nlohmann::json::array())) {
            HbaPort port;
            port.name = p.value("name", "");
            if (parse_wwpn(p.value("wwpn", ""), port.wwpn))
                hba.ports.push_back(port);
        }
        out.push_back(std::move(hba));
    }
    return out;
}

std::vector<TargetPort> Client::targets(Wwpn initiator)
{
    wire::TargetsRequest r{initiator};
    int32_t status = -1;
    std::string text;
    std::vector<TargetPort> out;
    if (!state_->request(wire::kTargets, &r, sizeof r, status, text) || status != 0)
        return out;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_array())
        return out;
    for (const auto &t : doc) {
        TargetPort port;
        port.name = t.value("name", "");
        port.array = t.value("array", "");
        port.family = t.value("family", "");
        if (parse_wwpn(t.value("wwpn", ""), port.wwpn))
            out.push_back(std::move(port));
    }
    return out;
}

} // namespace qv::san
