// A storage server the port driver reaches in place of simsan's socket: it
// passes every frame both ways between the driver's client and simsan, but
// keeps simsan's replies to READ (10) commands of kLba until release(), so a
// test decides when those replies arrive.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qv/san/fabric.h"
#include "qv/san/protocol.h"

namespace sptest
{

class ReplyHold
{
public:
    static constexpr uint32_t kLba = 0x5150;

    ReplyHold() = default;
    ReplyHold(const ReplyHold &) = delete;
    ReplyHold &operator=(const ReplyHold &) = delete;

    ~ReplyHold()
    {
        if (listenFd_ >= 0) {
            ::shutdown(listenFd_, SHUT_RDWR);
            accepting_.join();
            ::close(listenFd_);
        }
        std::vector<std::unique_ptr<Link>> links;
        {
            std::lock_guard lock(mutex_);
            links.swap(links_);
        }
        for (auto &link : links) {
            end(*link);
            link->up.join();
            link->down.join();
            ::close(link->client);
            ::close(link->server);
        }
    }

    // Serves <dir>/san.sock in front of simsan's socket in `upstreamDir`.
    bool listen(const std::string &dir, const std::string &upstreamDir, std::string &error)
    {
        upstream_ = upstreamDir + "/" + qv::san::kSocketFile;
        std::string path = dir + "/" + qv::san::kSocketFile;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (::mkdir(dir.c_str(), 0755) != 0 || path.size() >= sizeof addr.sun_path) {
            error = "cannot make " + dir;
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 16) != 0) {
            error = "cannot listen on " + path + ": " + std::strerror(errno);
            return false;
        }
        accepting_ = std::thread([this] { accept_loop(); });
        return true;
    }

    // Replies kept now.
    size_t held()
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (auto &link : links_)
            n += link->kept.size();
        return n;
    }

    // Sends what was kept, and every reply from now on as it comes.
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        for (auto &link : links_) {
            for (const Frame &f : link->kept)
                qv::san::wire::send_frame(link->client, f.header.type, f.header.id, f.payload.data(),
                                          f.payload.size());
            link->kept.clear();
        }
    }

private:
    struct Frame {
        qv::san::wire::FrameHeader header{};
        std::vector<uint8_t> payload;
    };
    // One connection of the client and the one it has to simsan.
    struct Link {
        int client = -1;
        int server = -1;
        std::set<uint64_t> marked; // commands whose replies are kept
        std::vector<Frame> kept;
        std::thread up, down;
    };

    static bool read_frame(int fd, Frame &f)
    {
        if (!qv::san::wire::read_header(fd, f.header))
            return false;
        f.payload.resize(f.header.length);
        return qv::san::wire::read_exact(fd, f.payload.data(), f.payload.size());
    }

    static bool is_held_read(const Frame &f)
    {
        qv::san::wire::CommandRequest r;
        if (f.header.type != qv::san::wire::kCommand || f.payload.size() < sizeof r)
            return false;
        std::memcpy(&r, f.payload.data(), sizeof r);
        uint32_t lba =
            (uint32_t(r.cdb[2]) << 24) | (uint32_t(r.cdb[3]) << 16) | (uint32_t(r.cdb[4]) << 8) | r.cdb[5];
        return r.cdbLength == 10 && r.cdb[0] == 0x28 && lba == kLba;
    }

    // Either side closing ends both directions.
    static void end(Link &link)
    {
        ::shutdown(link.client, SHUT_RDWR);
        ::shutdown(link.server, SHUT_RDWR);
    }

    void accept_loop()
    {
        for (;;) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                return; // shut down
            }
            auto link = std::make_unique<Link>();
            link->client = client;
            link->server = qv::san::wire::connect_unix(upstream_);
            Link *l = link.get();
            std::lock_guard lock(mutex_);
            links_.push_back(std::move(link));
            l->up = std::thread([this, l] { pump_up(*l); });
            l->down = std::thread([this, l] { pump_down(*l); });
        }
    }

    // The client's frames to simsan; the held reads are marked before they go.
    void pump_up(Link &link)
    {
        Frame f;
        while (link.server >= 0 && read_frame(link.client, f)) {
            if (is_held_read(f)) {
                std::lock_guard lock(mutex_);
                link.marked.insert(f.header.id);
            }
            if (!qv::san::wire::send_frame(link.server, f.header.type, f.header.id, f.payload.data(),
                                           f.payload.size()))
                break;
        }
        end(link);
    }

    // simsan's frames to the client, but for the replies kept.
    void pump_down(Link &link)
    {
        Frame f;
        while (link.server >= 0 && read_frame(link.server, f)) {
            std::lock_guard lock(mutex_);
            if (f.header.type == (qv::san::wire::kCommand | qv::san::wire::kReplyBit) && !released_ &&
                link.marked.erase(f.header.id) != 0) {
                link.kept.push_back(std::move(f));
                f = Frame{};
                continue;
            }
            if (!qv::san::wire::send_frame(link.client, f.header.type, f.header.id, f.payload.data(),
                                           f.payload.size()))
                break;
        }
        end(link);
    }

    std::string upstream_;
    int listenFd_ = -1;
    std::thread accepting_;
    std::mutex mutex_; // guards the links' marks and kept replies, released_, and writes to the clients
    std::vector<std::unique_ptr<Link>> links_;
    bool released_ = false;
};

} // namespace sptest
