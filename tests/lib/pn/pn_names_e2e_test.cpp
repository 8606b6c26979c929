// Disk names on a booted default machine: the three spellings of a disk ask
// the base driver for that disk's user device number, and a disk that does
// not exist fails the lookup.
#include "pn_machine.h"

#include "pn/oxazarpn.h"

namespace pn_names_e2e_test
{

namespace
{

class DiskNames : public pnmachine::PnMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("PNNAMEHOST"); }
};

TEST_F(DiskNames, EverySpellingOfADiskAsksTheBaseDriverForIt)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    for (const machinefix::PseudoDisk &disk : disks) {
        const std::string n = std::to_string(disk.disk);
        for (const std::string &name :
             {"\\\\.\\PHYSICALDRIVE" + n, "\\\\.\\physicaldrive" + n, "harddisk" + n, "HARDDISK" + n}) {
            int userDevice = -7;
            EXPECT_EQ(oxavPnDevName2UserDev(name.c_str(), &userDevice), 0) << name;
            EXPECT_EQ(static_cast<uint32_t>(userDevice), disk.userDev) << name;
        }
    }
    int userDevice = -7;
    EXPECT_EQ(oxavPnDevName2UserDev("harddisk999", &userDevice), 1);
    EXPECT_EQ(userDevice, -7);
}

} // namespace

} // namespace pn_names_e2e_test
