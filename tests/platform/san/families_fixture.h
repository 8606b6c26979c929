// The fabric with an array of every family (host "H1") and the pages the
// tests read from it.
#pragma once

#include "san_fixture.h"

#include <string>

namespace santest
{

class Families : public ::testing::Test
{
protected:
    void SetUp() override
    {
        topology_ = san::families_topology("H1");
        fabric_ = std::make_unique<TempFabric>(&topology_);
        san_ = open_san(fabric_->dir());
        ASSERT_TRUE(san_);
    }

    // A target port of an array.
    san::Wwpn port(const char *array, size_t controller, size_t index) const
    {
        return topology_.find_array(array)->controllers[controller].ports[index].wwpn;
    }
    // The HBA of the zone that reaches a port (port 0 hba0, the others hba1).
    static san::Wwpn hba(size_t index) { return index == 0 ? kHba0 : kHba1; }

    // Standard INQUIRY data (255 bytes) or a VPD page of LUN 0 on a port.
    std::vector<uint8_t> page(const char *array, size_t controller, size_t index, int vpd = -1)
    {
        auto r = run(*san_, {hba(index),
                             port(array, controller, index),
                             0,
                             vpd < 0 ? inquiry() : inquiry(static_cast<uint8_t>(vpd), true),
                             {},
                             255});
        EXPECT_EQ(r.status, simsan::kStatusGood) << array;
        return r.data;
    }
    std::string text(const std::vector<uint8_t> &d, size_t at, size_t n) const
    {
        return std::string(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
    }
    // The designators of a VPD 0x83 page: each one's header and bytes.
    static std::vector<std::vector<uint8_t>> designators(const std::vector<uint8_t> &p)
    {
        std::vector<std::vector<uint8_t>> out;
        size_t end = std::min<size_t>(p.size(), 4u + (p[2] << 8 | p[3]));
        for (size_t at = 4; at + 4 <= end && at + 4 + p[at + 3] <= end; at += 4u + p[at + 3])
            out.emplace_back(p.begin() + static_cast<long>(at),
                             p.begin() + static_cast<long>(at + 4 + p[at + 3]));
        return out;
    }

    san::Topology topology_;
    std::unique_ptr<TempFabric> fabric_;
    std::unique_ptr<simsan::San> san_;
};

} // namespace santest
