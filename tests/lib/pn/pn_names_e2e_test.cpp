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
    // While the volumes come up their pseudo disks are numbered; once they
    // stand, every spelling of each disk gives its user device number.
    std::string mismatch;
    ASSERT_TRUE(machinefix::Eventually([&] {
        std::vector<machinefix::PseudoDisk> disks = machinefix::PseudoDisks(control_);
        mismatch = disks.size() < 3 ? "fewer than three pseudo disks" : "";
        for (const machinefix::PseudoDisk &disk : disks) {
            const std::string n = std::to_string(disk.disk);
            for (const std::string &name :
                 {"\\\\.\\PHYSICALDRIVE" + n, "\\\\.\\physicaldrive" + n, "harddisk" + n, "HARDDISK" + n}) {
                int userDevice = -7;
                if (oxavPnDevName2UserDev(name.c_str(), &userDevice) != 0 ||
                    static_cast<uint32_t>(userDevice) != disk.userDev)
                    mismatch = name + " gave " + std::to_string(userDevice) + ", not " +
                               std::to_string(disk.userDev);
            }
        }
        return mismatch.empty();
    })) << mismatch;
    int userDevice = -7;
    EXPECT_EQ(oxavPnDevName2UserDev("harddisk999", &userDevice), 1);
    EXPECT_EQ(userDevice, -7);
}

} // namespace

} // namespace pn_names_e2e_test
