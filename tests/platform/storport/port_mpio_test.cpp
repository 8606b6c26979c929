// The port's LUNs and MPIO's claim: the LUNs of a supported array are started
// without a class driver and held by MPIO; the others stay disks.
#include "storport_fixture.h"

#include <sstream>

#include "qv/mpio/install.h"

namespace sptest
{
namespace
{

class MpioClaimTest : public StorportTest
{
protected:
    void PrepareRegistry(qv::reg::Registry &r) override
    {
        std::string error;
        ASSERT_TRUE(qv::mpio::install_driver(r, {"OXA     KALDERION"}, error)) << error;
    }
};

TEST_F(MpioClaimTest, SupportedLunsLoseTheDiskClassAndTheRestKeepIt)
{
    // No DSM is registered: MPIO holds the Kalderion's paths, so no disk
    // shows them; every QRT path is still a disk.
    std::vector<int> found = disks();
    EXPECT_EQ(found.size(), 12u);
    for (int n : found)
        EXPECT_EQ(disk_info(n).Vendor, "QRT     ") << n;
    std::istringstream tree(QvkPnpDeviceTreeText());
    std::string line;
    int kalderion = 0;
    while (std::getline(tree, line)) {
        if (line.find("Ven_OXA&Prod_KALDERION") == std::string::npos ||
            line.find("MPIO\\Disk") != std::string::npos)
            continue;
        kalderion++;
        // Started raw: no service, no class driver.
        EXPECT_NE(line.find("[started]"), std::string::npos) << line;
        EXPECT_EQ(line.find("service="), std::string::npos) << line;
    }
    EXPECT_EQ(kalderion, 12);
}

} // namespace
} // namespace sptest
