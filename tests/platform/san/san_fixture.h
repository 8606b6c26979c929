// A fabric in a temporary directory and the SCSI commands the tests send.
#pragma once

#include "san.h"

#include "qv/san/fabric.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace santest
{

namespace san = qv::san;

// These names have to match ports of the default fabric. A test that passes its own topology can
// use them only if it keeps those ports.
inline constexpr san::Wwpn kHba0 = 0x21000051ab000000ull;
inline constexpr san::Wwpn kHba1 = 0x21000051ab000001ull;
inline constexpr san::Wwpn kFa1A0 = 0x500a51c000000010ull;
inline constexpr san::Wwpn kFa2A0 = 0x500a51c000000020ull;
inline constexpr san::Wwpn kSpa0 = 0x500a51d000000100ull;
inline constexpr san::Wwpn kSpb0 = 0x500a51d000000200ull;
inline constexpr san::Wwpn kSpa1 = 0x500a51d000000101ull;

// A fresh directory holding the default fabric (host "H1"), removed after.
class TempFabric
{
public:
    // Copies the given topology, so the caller's object stays its own and can be changed for
    // another fabric.
    explicit TempFabric(const san::Topology *topology = nullptr)
    {
        // mkdtemp replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv-san-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string error;
        san::Topology t = topology ? *topology : san::default_topology("H1");
        EXPECT_TRUE(san::create_fabric(dir_, t, error)) << error;
    }
    ~TempFabric()
    {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of a destructor. A San
        // declared after the TempFabric is destroyed before it, so its files are closed by then.
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// A failed open is recorded with its reason, and the null pointer is still returned.
inline std::unique_ptr<simsan::San> open_san(const std::string &dir)
{
    std::string error;
    auto s = simsan::San::open(dir, error, 2);
    EXPECT_TRUE(s) << error;
    return s;
}

// The constructor lets tests write a command as a braced list and leave off the trailing parts.
struct Cmd {
    Cmd(san::Wwpn i, san::Wwpn t, uint32_t l, std::vector<uint8_t> c, std::vector<uint8_t> o = {},
        uint32_t n = 0, uint32_t ms = 0)
        : initiator(i), target(t), lun(l), cdb(std::move(c)), out(std::move(o)), in(n), timeoutMs(ms)
    {
    }
    san::Wwpn initiator;
    san::Wwpn target;
    uint32_t lun;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> out;
    uint32_t in;
    uint32_t timeoutMs;
};

// The direction follows from the buffers: a nonzero read length means In, otherwise data to send
// means Out, and neither means None, as for TEST UNIT READY.
inline simsan::CommandResult run(simsan::San &s, const Cmd &c)
{
    simsan::CommandRequest r;
    r.host = "H1";
    r.initiator = c.initiator;
    r.target = c.target;
    r.lun = c.lun;
    r.cdb = c.cdb;
    r.dataOut = c.out;
    r.dataInLength = c.in;
    r.timeoutMs = c.timeoutMs;
    r.direction = c.in            ? san::DataDirection::In
                  : c.out.empty() ? san::DataDirection::None
                                  : san::DataDirection::Out;
    return s.execute(std::move(r));
}

inline std::vector<uint8_t> inquiry(uint8_t page = 0, bool evpd = false)
{
    return {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, 0x00, 0xFF, 0x00};
}
inline std::vector<uint8_t> tur()
{
    return {0, 0, 0, 0, 0, 0};
}
// Address and count are stored high byte first: LBA 69 with one block gives 00 00 00 45 and 00 01.
inline std::vector<uint8_t> rw10(bool write, uint32_t lba, uint16_t blocks)
{
    return {static_cast<uint8_t>(write ? 0x2A : 0x28),
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

// The sense key, ASC and ASCQ of a CHECK CONDITION (fixed or descriptor).
inline simsan::SenseCode sense_of(const simsan::CommandResult &r)
{
    simsan::SenseCode c;
    simsan::decode_sense(r.sense.data(), r.sense.size(), c);
    return c;
}

// Sends TEST UNIT READY until no unit attention is left (at most 10).
inline void drain_ua(simsan::San &s, san::Wwpn i, san::Wwpn t, uint32_t lun)
{
    for (int k = 0; k < 10; ++k) {
        auto r = run(s, Cmd(i, t, lun, tur()));
        if (r.status != simsan::kStatusCheckCondition || sense_of(r).key != simsan::kUnitAttention)
            return;
    }
}

} // namespace santest
