// The cluster socket: how a node's programs reach simclus.
//
// DIR/run/cluster.sock is a Unix stream socket carrying the storage network's
// frames (qv/san/protocol.h: length, type, request id). The first request of a
// connection is kHello with the caller's machine directory, which names its
// node; the caller's uid comes from SO_PEERCRED. A request's payload and its
// reply are Fields: u32 numbers, texts and byte strings in order, each
// prefixed by its u32 length where it has one. A reply starts with the u32
// Win32 result. A request that does not parse closes its connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace qv::cluster::wire
{

inline constexpr const char *kSocketPath = "run/cluster.sock";
inline constexpr const char *kPidPath = "run/simclus.pid";
inline constexpr const char *kLogPath = "simclus.log";

enum Request : uint32_t {
    kHello = 1,          // text machine dir -> u32 node id (0: not a member)
    kEnum = 2,           // u32 kind, text object ("" for the cluster) -> u32 count, {u32 type, text name}...
    kNodeInfo = 3,       // text node -> u32 id, u32 state, text name
    kGroupInfo = 4,      // text group -> u32 state, text owner
    kCreateGroup = 5,    // text group
    kDeleteGroup = 6,    // text group
    kResourceInfo = 7,   // text resource -> u32 state, text owner, text group, text type
    kCreateResource = 8, // text group, text resource, text type, u32 flags
    kDeleteResource = 9, // text resource
    kDependency = 10,    // u32 add, text resource, text provider
    kQuorum = 11,        // -> text resource, text device
    kCreateType = 12,    // text type, text display, text library, u32 looks alive ms, u32 is alive ms
    kDeleteType = 13,    // text type
    kControl = 14,       // text resource, text node, u32 code, bytes in, u32 out size -> u32 bytes, bytes out
    kTypeControl = 15,   // text type, text node, u32 code, bytes in, u32 out size -> u32 bytes, bytes out
    kMoveGroup = 16,     // text group, text node ("": the next up node) -> text new owner
    kOnlineGroup = 17,   // text group -> 997 while its resources come online, or the error
    kOfflineGroup = 18,  // text group -> 997 while its resources go offline, or the error
    kOnlineResource = 19,  // text resource -> 997 while it (after its providers) comes online
    kOfflineResource = 20, // text resource -> 997 while it (after its dependents) goes offline
    // A monitor's requests. kMonitorAttach turns its connection into the
    // service's command channel to it (the kMon* commands below, answered by
    // the monitor); its reports travel on a connection of their own.
    kMonitorAttach = 0x40,  // text key ("" the node's shared monitor, else its one resource)
    kResourceStatus = 0x41, // text resource, u32 state (what the library's SetResourceStatus said)
    // The service's commands to a monitor; each answer starts with the u32 result.
    kMonOpen = 0x80,        // text resource, text type, text library (a drive path)
    kMonOnline = 0x81,      // text resource -> the library's answer (997: it reports later)
    kMonOffline = 0x82,     // text resource
    kMonTerminate = 0x83,   // text resource
    kMonClose = 0x84,       // text resource
    kMonControl = 0x85,     // text resource, u32 code, bytes in, u32 out size -> u32 bytes, bytes out
    kMonTypeControl = 0x86, // text type, text library, u32 code, bytes in, u32 out size -> as kMonControl
    kMonNodeChange =
        0x87, // u32 joined (1) or left (0), text node: told to every open resource and started library
};

class Writer
{
public:
    Writer &u32(uint32_t v)
    {
        auto *p = reinterpret_cast<const uint8_t *>(&v);
        bytes_.insert(bytes_.end(), p, p + 4);
        return *this;
    }
    Writer &text(const std::string &s)
    {
        return data(std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
    }
    Writer &data(std::span<const uint8_t> d)
    {
        u32(static_cast<uint32_t>(d.size()));
        bytes_.insert(bytes_.end(), d.begin(), d.end());
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Reads Fields; every read after a failed one fails too, so a caller checks
// ok() once at the end.
class Reader
{
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint32_t u32()
    {
        uint32_t v = 0;
        if (!take(4))
            return 0;
        std::memcpy(&v, bytes_.data() + at_ - 4, 4);
        return v;
    }
    std::string text()
    {
        std::vector<uint8_t> d = data();
        return std::string(d.begin(), d.end());
    }
    std::vector<uint8_t> data()
    {
        uint32_t n = u32();
        if (!take(n))
            return {};
        return std::vector<uint8_t>(bytes_.begin() + (at_ - n), bytes_.begin() + at_);
    }
    bool ok() const { return ok_; }
    bool done() const { return ok_ && at_ == bytes_.size(); }

private:
    bool take(size_t n)
    {
        if (!ok_ || bytes_.size() - at_ < n)
            return ok_ = false;
        at_ += n;
        return true;
    }
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

} // namespace qv::cluster::wire
