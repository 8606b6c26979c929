/*
 * Accepts initiators and administrators on a Unix socket and turns their frames into calls on the
 * San. run() polls the listening socket and a stop pipe, and starts one thread per connection;
 * that thread checks the hello frame, then dispatches frames until the peer leaves or a frame
 * breaks the protocol. Command answers may come from other threads, so replies go through
 * Connection::send(), where writeMutex keeps frames whole. listen() must succeed before run().
 * stop() only writes to the pipe, upon which run() shuts the open sockets down and joins the
 * threads.
 */
#include "server.h"

#include "qv/san/protocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simsan
{

namespace wire = qv::san::wire;
using nlohmann::json;

// A connection's replies go out through its output buffer. The thread that
// reads the connection never blocks on writing: a reply the socket cannot
// take now waits in the buffer for the connection's writer thread (started
// the first time that happens), so an initiator that is itself busy sending
// can always send on. While the reader answers a batch of commands that
// arrived together it holds the replies back (corked) and writes them in one
// go when the batch is done.
struct Server::Connection {
    // Owned: the destructor closes it when the last shared_ptr goes, so a late answer cannot meet
    // a reused descriptor number.
    int fd = -1;
    uint64_t id = 0;
    bool admin = false;
    std::string host;

    std::mutex writeMutex;        // guards the output state below
    std::condition_variable wake; // the writer thread waits here
    std::vector<uint8_t> out;     // whole frames not yet written, in order
    bool corked = false;          // the reader is answering a batch
    bool writing = false;         // the writer thread writes bytes taken from `out`
    bool closed = false;          // the socket failed or the connection ended
    std::thread writer;

    ~Connection()
    {
        if (fd >= 0)
            close(fd);
    }
    // Copies the whole frame into `out`, so the pieces need only live until the return. True means
    // that the bytes are buffered or written, not that the peer has them; false means that no
    // header could be built or the connection is closed.
    bool send(uint32_t type, uint64_t frameId, std::span<const iovec> pieces)
    {
        wire::FrameHeader header;
        if (!wire::frame_header(type | wire::kReplyBit, frameId, pieces, header))
            return false;
        std::lock_guard lock(writeMutex);
        if (closed)
            return false;
        auto *h = reinterpret_cast<const uint8_t *>(&header);
        out.insert(out.end(), h, h + sizeof header);
        for (const iovec &piece : pieces) {
            auto *p = static_cast<const uint8_t *>(piece.iov_base);
            out.insert(out.end(), p, p + piece.iov_len);
        }
        if (!corked)
            flush_locked();
        return !closed;
    }
    bool status(uint32_t type, uint64_t frameId, int32_t code, const std::string &text)
    {
        wire::StatusReply s{code};
        iovec pieces[2] = {{&s, sizeof s}, {const_cast<char *>(text.data()), text.size()}};
        return send(type, frameId, pieces);
    }
    void cork()
    {
        std::lock_guard lock(writeMutex);
        corked = true;
    }
    void uncork()
    {
        std::lock_guard lock(writeMutex);
        corked = false;
        flush_locked();
    }
    // Ends the output: what is still buffered is dropped, the writer stops.
    void finish()
    {
        {
            std::lock_guard lock(writeMutex);
            closed = true;
            out.clear();
            wake.notify_all();
        }
        // Joined without the lock, which the writer needs to see `closed`. Once that is set send()
        // returns early, so no new writer can start.
        if (writer.joinable())
            writer.join();
    }

private:
    // Writes what the socket takes now; the rest is the writer thread's.
    void flush_locked()
    {
        // While the writer thread is sending, its bytes come before everything in `out`; a send
        // from here could land in the middle of its frame.
        if (writing || out.empty())
            return;
        // MSG_DONTWAIT keeps the caller from blocking; MSG_NOSIGNAL turns a vanished peer into
        // EPIPE instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closed = true;
            out.clear();
            return;
        }
        // A short write may cut a frame anywhere: with 100 bytes buffered and 60 taken, the last
        // 40 stay at the front and go out first.
        if (n > 0)
            out.erase(out.begin(), out.begin() + n);
        if (out.empty())
            return;
        if (!writer.joinable())
            writer = std::thread([this] { write_loop(); });
        wake.notify_one();
    }
    void write_loop()
    {
        std::vector<uint8_t> batch;
        std::unique_lock lock(writeMutex);
        for (;;) {
            // The condition is tested before sleeping, so a notify sent before this thread got
            // here is not lost. A corked buffer is left alone: uncork() flushes it.
            wake.wait(lock, [&] { return closed || (!out.empty() && !corked); });
            if (closed)
                return;
            batch.swap(out);
            writing = true;
            // write_exact() may block for as long as the peer does not read; unlocked, senders go
            // on appending to `out` meanwhile.
            lock.unlock();
            bool ok = wire::write_exact(fd, batch.data(), batch.size());
            batch.clear();
            lock.lock();
            writing = false;
            if (!ok) {
                closed = true;
                out.clear();
                return;
            }
        }
    }
};

Server::Server(San &san, std::string fabricDir) : san_(san), dir_(std::move(fabricDir))
{
    socketPath_ = dir_ + "/" + qv::san::kSocketFile;
    pidPath_ = dir_ + "/" + qv::san::kPidFile;
}

Server::~Server()
{
    // Only a server that got its listening socket removes the files; one refused in listen()
    // leaves those of the running simsan in place.
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(socketPath_.c_str());
        unlink(pidPath_.c_str());
    }
    for (int fd : stopPipe_)
        if (fd >= 0)
            close(fd);
}

bool Server::listen(std::string &error)
{
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // A connect that succeeds proves a live server; a socket file alone does not, as it stays
    // behind after a crash. The probe must come before the unlink, which would cut a running
    // simsan off from new clients.
    int probe = wire::connect_unix(socketPath_);
    if (probe >= 0) {
        close(probe);
        error = "another simsan serves " + socketPath_;
        return false;
    }
    unlink(socketPath_.c_str()); // a socket left by a simsan that ended
    sockaddr_un addr{};
    // `>=` leaves room for the terminating NUL, which the memcpy below copies too: a 108-byte
    // sun_path takes 107 characters.
    if (socketPath_.size() >= sizeof addr.sun_path) {
        error = "the socket path " + socketPath_ + " is too long";
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    std::ofstream pid(pidPath_, std::ios::trunc);
    pid << getpid() << "\n";
    return true;
}

void Server::stop()
{
    char c = 1;
    // run() never drains the pipe, so one byte stays readable: a stop() that comes before run()
    // still counts, and a failed write to a full pipe loses nothing.
    [[maybe_unused]] ssize_t n = write(stopPipe_[1], &c, 1);
}

void Server::run()
{
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (p[1].revents & POLLIN))
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->id = nextConnection_++;
        // The connection is listed before its thread starts, so the erase at the end of serve()
        // finds it.
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
    // Stop: no new connections; end the open ones and wait for their threads.
    {
        // A listed connection is still referenced, so its fd is open. The shutdown ends the read
        // its thread is blocked in, and serve() then unwinds by itself.
        std::lock_guard lock(connectionsMutex_);
        for (auto &c : connections_)
            shutdown(c->fd, SHUT_RDWR);
    }
    // Joined without connectionsMutex_, which serve() takes as its last step; holding it here
    // would deadlock.
    for (auto &t : threads_)
        t.join();
}

bool Server::admin(Connection &c, uint64_t id, const std::string &body)
{
    // With exceptions off a malformed body yields a discarded value; that is no object, so `op`
    // stays empty and the request ends as unknown.
    json request = json::parse(body, nullptr, false);
    std::string op = request.is_object() ? request.value("op", "") : "";
    json fault = request.is_object() && request.contains("fault") ? request["fault"] : json::object();
    json out;
    std::string error;
    bool ok = true;
    bool stopAfter = false;
    if (op == "ping") {
        out = {{"pid", getpid()}, {"fabric", dir_}};
    } else if (op == "fault-set") {
        ok = san_.set_fault(fault, out, error);
    } else if (op == "fault-clear") {
        ok = san_.clear_fault(fault, out, error);
    } else if (op == "fault-list") {
        out = san_.list_faults();
    } else if (op == "command-counts") {
        out = san_.command_counts();
    } else if (op == "recent-cdbs") {
        ok = san_.recent_cdbs(request.value("lun", json::object()), out, error);
    } else if (op == "reload") {
        ok = san_.reload(out, error);
    } else if (op == "stop") {
        out = {{"stopping", true}};
        stopAfter = true;
    } else {
        ok = false;
        error = "unknown request \"" + op + "\"";
    }
    // Replied before stop(), since run() then shuts down this connection with the others.
    bool sent = c.status(wire::kAdmin, id, ok ? 0 : 1, ok ? out.dump() : error);
    if (stopAfter)
        stop();
    return sent;
}

void Server::serve(std::shared_ptr<Connection> c)
{
    serve_frames(c);
    // The initiator went away: its commands end (I_T nexus loss).
    san_.abort_owner(c->id);
    // The shutdown comes before finish(): it fails a write the writer thread may be blocked in,
    // which finish() would otherwise wait for.
    shutdown(c->fd, SHUT_RDWR);
    c->finish();
    std::lock_guard lock(connectionsMutex_);
    std::erase(connections_, c);
}

void Server::serve_frames(const std::shared_ptr<Connection> &c)
{
    qv::SocketReader reader(c->fd);
    std::vector<uint8_t> payload;
    wire::FrameHeader h{};
    // Hello first: which host this connection speaks for.
    if (!wire::read_header(reader, h) || h.type != wire::kHello || h.length < sizeof(wire::HelloRequest))
        return;
    payload.resize(h.length);
    if (!reader.read(payload.data(), payload.size()))
        return;
    wire::HelloRequest hello{};
    std::memcpy(&hello, payload.data(), sizeof hello);
    c->admin = hello.flags & wire::kHelloAdmin;
    c->host.assign(reinterpret_cast<char *>(payload.data()) + sizeof hello, payload.size() - sizeof hello);
    if (hello.version != wire::kVersion) {
        c->status(wire::kHello, h.id, 1, "simsan speaks version " + std::to_string(wire::kVersion));
        return;
    }
    if (!c->admin && !san_.host_known(c->host)) {
        c->status(wire::kHello, h.id, 1, "fabric.json has no host \"" + c->host + "\"");
        return;
    }
    if (!c->status(wire::kHello, h.id, 0, ""))
        return;

    for (;;) {
        // Replies held back for a batch go out before the reader waits.
        if (reader.buffered() < sizeof h)
            c->uncork();
        if (!wire::read_header(reader, h))
            break;
        payload.resize(h.length);
        // A command's payload is left in the reader and goes straight into `r` and req.dataOut
        // below, which saves a copy.
        if (h.type != wire::kCommand && !reader.read(payload.data(), payload.size()))
            break;
        if (h.type == wire::kCommand) {
            wire::CommandRequest r{};
            // The frame must hold exactly the fixed part plus the data it announces, summed in 64
            // bits so that it cannot wrap. A mismatch ends the connection, as the start of the
            // next frame would be unknown. The limit is tested before dataOut is sized.
            if (h.length < sizeof r || !reader.read(&r, sizeof r) ||
                h.length != sizeof r + uint64_t(r.dataOutLength) ||
                r.dataOutLength > qv::san::kMaxTransferLength)
                break;
            CommandRequest req;
            req.dataOut.resize(r.dataOutLength);
            if (!reader.read(req.dataOut.data(), req.dataOut.size()))
                break;
            // Another command already waits behind this one: the answers of
            // the batch go out together.
            if (reader.buffered() >= sizeof h)
                c->cork();
            uint64_t frame = h.id;
            // Holds a reference to the connection, since a worker may answer after the reader is
            // gone; send() then returns false. The two lengths in `rep` tell the peer where sense
            // ends and data begins.
            auto answer = [c, frame](CommandResult &&res) {
                wire::CommandReply rep{};
                rep.transport = static_cast<uint8_t>(res.transport);
                rep.scsiStatus = res.status;
                rep.overrun = res.overrun;
                rep.senseLength = static_cast<uint32_t>(res.sense.size());
                rep.dataInLength = static_cast<uint32_t>(res.data.size());
                rep.residual = res.residual;
                iovec pieces[3] = {{&rep, sizeof rep},
                                   {res.sense.data(), res.sense.size()},
                                   {res.data.data(), res.data.size()}};
                c->send(wire::kCommand, frame, pieces);
            };
            // The frame is fully read by now, so a bad request gets an answer and the connection
            // goes on. The tests also guard the code below: cdbLength bounds the copy out of
            // r.cdb, and direction must fit the cast to DataDirection.
            if (c->admin || r.cdbLength < 1 || r.cdbLength > 16 ||
                r.dataInLength > qv::san::kMaxTransferLength || r.direction > 2) {
                CommandResult bad;
                bad.transport = Transport::BadRequest;
                answer(std::move(bad));
                continue;
            }
            req.host = c->host;
            req.initiator = r.initiator;
            req.target = r.target;
            req.lun = r.lun;
            req.cdb.assign(r.cdb, r.cdb + r.cdbLength);
            req.direction = static_cast<qv::san::DataDirection>(r.direction);
            req.dataInLength = r.dataInLength;
            req.timeoutMs = r.timeoutMs;
            // Reads and writes of the medium are answered by this thread: a
            // worker would only add a wake-up.
            bool here = quick_command(req.cdb.data(), req.cdb.size());
            // `here` had to be computed first, as this call moves from `req`. The connection and
            // frame ids are what a later abort uses to name the command.
            san_.submit(c->id, frame, std::move(req), std::move(answer), here);
        } else if (h.type == wire::kAbort) {
            // An abort frame carries the id of the command frame it ends, looked up within this
            // connection. This branch sends no reply of its own.
            san_.abort(c->id, h.id);
        } else if (h.type == wire::kTask && payload.size() >= sizeof(wire::TaskRequest) && !c->admin) {
            wire::TaskRequest t{};
            std::memcpy(&t, payload.data(), sizeof t);
            std::string error;
            // The range test comes first, so the cast sees only 1 to 3. When it fails, task() is
            // not called, `error` stays empty and the general text below is sent.
            bool ok = t.function >= 1 && t.function <= 3 &&
                      san_.task(c->host, t.initiator, t.target, t.lun,
                                static_cast<qv::san::TaskFunction>(t.function), error);
            if (!c->status(wire::kTask, h.id, ok ? 0 : 1,
                           ok              ? ""
                           : error.empty() ? "bad task function"
                                           : error))
                break;
        } else if (h.type == wire::kHbas && !c->admin) {
            if (!c->status(wire::kHbas, h.id, 0, san_.hbas_json(c->host)))
                break;
        } else if (h.type == wire::kTargets && payload.size() >= sizeof(wire::TargetsRequest) && !c->admin) {
            wire::TargetsRequest t{};
            std::memcpy(&t, payload.data(), sizeof t);
            std::string text, error;
            bool ok = san_.targets_json(c->host, t.initiator, text, error);
            if (!c->status(wire::kTargets, h.id, ok ? 0 : 1, ok ? text : error))
                break;
        } else if (h.type == wire::kAdmin && c->admin) {
            if (!admin(*c, h.id, std::string(payload.begin(), payload.end())))
                break;
        } else {
            // Also reached by a known type with a short payload or on the wrong kind of
            // connection. The payload has been read, so the stream is in step and the connection
            // stays open.
            if (!c->status(h.type, h.id, 1, "request not understood on this connection"))
                break;
        }
    }
}

} // namespace simsan
