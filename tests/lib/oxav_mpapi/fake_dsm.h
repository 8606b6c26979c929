// A machine directory whose kernel socket is served by this test: the
// multipath driver's control device "\\.\OxavDsm" answers named-module and
// packet commands through handlers the test sets, and the disk
// "\Device\harddisk2\Partition1" answers SCSI pass-through. The handlers
// reach the caller's buffers directly (the caller is this process).
#pragma once

#include "oxav_mpapi/iocmd.h"
#include "qv/ksock.h"
#include "qv/machine.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The library opens sessions for administrators only (as Windows grants the
// control devices to them): a test that opens one requires root.
#define QV_REQUIRE_SESSION() QV_REQUIRE_ROOT("the library opens sessions for administrators only")

namespace fakedsm
{

namespace ks = qv::ksock;

// ioctl() tells the two devices apart by these numbers alone. Every open of a device yields the
// same number, and a close does not retire it.
constexpr uint64_t kDsmHandle = 0x40, kDiskHandle = 0x44;
constexpr uint32_t kPassThrough = 0x0004D004u;

// One command that reached the control device, logged before its handler runs; packet tells which
// of the two ioctls carried it. Pass-through requests on the disk are not logged.
struct Sent {
    std::string module;
    uint32_t command;
    bool packet;
};

// One thread accepts connections and each connection gets a thread of its own that runs serve().
// The handlers are called on those threads without the lock, so a test should set them before it
// sends commands. The flag present is atomic because tests flip it while the threads are running.
class FakeDsm
{
public:
    // Named-module command: the status word the block returns.
    std::function<uint32_t(const std::string &module, uint32_t command, void *data, int32_t length)> iocmd;
    // Packet command: the status word; the packets are the caller's.
    std::function<uint32_t(const std::string &module, uint32_t command, PacketIocmdRequest &block)> packet;
    // Pass-through on the disk: the buffer in and out; the NTSTATUS.
    std::function<int32_t(std::string &buffer)> passThrough;
    // When false the control device does not exist.
    std::atomic<bool> present{true};

    FakeDsm()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-fakedsm-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "no temporary directory";
        dir = pattern;
        // bind() creates the socket file but not its directory, so the directories have to come
        // first.
        std::filesystem::create_directories(dir + "/run");
        std::filesystem::create_directories(dir + "/fs/C");
        std::string path = dir + "/" + ks::kSocketPath;
        sockaddr_un addr;
        int dirfd;
        EXPECT_TRUE(ks::unix_address(path, addr, dirfd));
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 16), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
        // Done last, so that the library is not pointed at this directory before its socket is
        // listening.
        qv::set_machine_dir(dir);
    }
    ~FakeDsm()
    {
        // The order below matters: stop new connections, wake the serving threads, join them, and
        // close the descriptors last.
        qv::set_machine_dir("");
        ::shutdown(listen_, SHUT_RDWR);
        // The shutdown makes the blocked accept fail, which ends the loop. After this join nothing
        // adds to fds_ or servers_ any more.
        acceptor_.join();
        {
            // Held for the shutdowns but released before the joins: a serving thread may still
            // need the lock to log a command, and joining it with the lock held would deadlock.
            std::lock_guard<std::mutex> hold(lock_);
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : servers_)
            t.join();
        // Closed after the joins, so no thread can still be reading from a descriptor whose number
        // the system has given to something else.
        for (int fd : fds_)
            ::close(fd);
        ::close(listen_);
        // The form with an error code does not throw when the removal fails, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    FakeDsm(const FakeDsm &) = delete;
    FakeDsm &operator=(const FakeDsm &) = delete;

    std::vector<Sent> sent()
    {
        // Returns a copy made under the lock, since a serving thread may be appending at the same
        // time.
        std::lock_guard<std::mutex> hold(lock_);
        return sent_;
    }
    std::vector<std::string> opened()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return opened_;
    }

    std::string dir;

private:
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
    static void reply_io(int fd, const ks::FrameHeader &h, int32_t status, const std::string &data)
    {
        // The reply repeats the request's id and type with the reply bit added, which ties it to
        // its request. The data length is stated in the block and the data follows it.
        ks::IoReply r{status, static_cast<uint32_t>(data.size()), data.size()};
        ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r, data.data(), data.size());
    }
    // Input is taken by value because a pass-through handler edits it in place and the result is
    // sent back as the reply data.
    void ioctl(int fd, const ks::FrameHeader &h, const ks::IoctlRequest &q, std::string input)
    {
        if (q.handle == kDiskHandle && q.code == kPassThrough) {
            int32_t st = passThrough ? passThrough(input) : static_cast<int32_t>(0xC0000010);
            reply_io(fd, h, st, input);
            return;
        }
        // A block of another size matches neither branch and falls through to the refusal at the
        // end.
        if (q.handle == kDsmHandle && q.code == IOCTL_OXAV_IOCMD && input.size() == sizeof(IocmdRequest)) {
            IocmdRequest block;
            std::memcpy(&block, input.data(), sizeof block);
            // The length is bounded by the field, so a name that fills it without a terminator is
            // still read correctly.
            std::string module(block.module, strnlen(block.module, sizeof block.module));
            record({module, block.command, false});
            // The data pointer is an address in the caller, which is this process, so the
            // handler's writes arrive there directly. The driver's status travels inside the
            // block, while the ioctl itself reports success.
            block.status =
                iocmd ? iocmd(module, block.command, reinterpret_cast<void *>(block.data), block.length)
                      : OXS_STATUS_UNKNOWN_COMMAND;
            reply_io(fd, h, 0, std::string(reinterpret_cast<char *>(&block), sizeof block));
            return;
        }
        if (q.handle == kDsmHandle && q.code == IOCTL_OXAV_PACKET_IOCMD &&
            input.size() == sizeof(PacketIocmdRequest)) {
            PacketIocmdRequest block;
            std::memcpy(&block, input.data(), sizeof block);
            std::string module(block.module, strnlen(block.module, sizeof block.module));
            record({module, block.command, true});
            // The handler may change the block, but its return value is stored as the status
            // afterwards and replaces anything it put there.
            block.status = packet ? packet(module, block.command, block) : OXS_STATUS_UNKNOWN_COMMAND;
            reply_io(fd, h, 0, std::string(reinterpret_cast<char *>(&block), sizeof block));
            return;
        }
        reply_io(fd, h, static_cast<int32_t>(0xC0000010), "");
    }
    void record(Sent s)
    {
        std::lock_guard<std::mutex> hold(lock_);
        sent_.push_back(std::move(s));
    }
    void serve(int fd)
    {
        ks::FrameHeader h;
        std::string payload;
        // Runs until the peer hangs up, the destructor shuts the socket down or a frame of unknown
        // type arrives.
        while (ks::recv_frame(fd, h, payload)) {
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
                // take() has moved p past the fixed request, so what is left is the device name.
                std::string name(p);
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    // Logged before the name is judged, so opened() counts refused opens as well.
                    opened_.push_back(name);
                }
                // Starts as a refusal that the branches below replace for known names. For the
                // control device the library reports it as ERROR_FILE_NOT_FOUND.
                ks::OpenReply r{static_cast<int32_t>(0xC0000034), 0, 0};
                if (name == "\\??\\OxavDsm" && present) {
                    r = {0, 0, kDsmHandle};
                } else if (name == "\\Device\\harddisk2\\Partition1" || name == "\\??\\C:") {
                    r = {0, 0, kDiskHandle};
                } else if (name.rfind("\\Device\\", 0) == 0) {
                    r.status = static_cast<int32_t>(0xC000003A); // STATUS_OBJECT_PATH_NOT_FOUND
                }
                ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
                break;
            }
            case ks::kClose: {
                ks::StatusReply r{0, 0};
                ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
                break;
            }
            case ks::kIoctl: {
                ks::IoctlRequest q{};
                ks::take(p, q);
                ioctl(fd, h, q, std::string(p));
                break;
            }
            default:
                return;
            }
        }
    }

    int listen_ = -1;
    std::thread acceptor_;
    // Guards fds_, servers_, sent_ and opened_ while the threads are running.
    std::mutex lock_;
    // A descriptor stays in this list after its connection ends and is closed by the destructor.
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
    std::vector<Sent> sent_;
    std::vector<std::string> opened_;
};

} // namespace fakedsm
