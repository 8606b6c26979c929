// Swap top (command 120) on a booted machine with pseudo disks: a swap onto
// an identity no disk has is refused and the disk keeps reading; two disks
// swapped read on and the machine, left with the two sides of each identity
// on different disks, shuts down clean. simsan and simhost go down with the
// suite.
#include "windows/machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <cstring>

namespace swap_e2e_test
{

namespace
{

constexpr const char *kHost = "SWAPHOST";

class SwapMachine : public machinefix::BootedMachine
{
protected:
    // The Kalderion paths start under the class driver stub, so the pseudo
    // bus reports a pseudo disk per volume.
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        Boot(kHost, std::move(options));
    }
    static void TearDownTestSuite() { Halt(); }

    std::vector<machinefix::PseudoDisk> Disks()
    {
        std::vector<machinefix::PseudoDisk> disks;
        EXPECT_TRUE(machinefix::Eventually([&] {
            disks = machinefix::PseudoDisks(control_);
            return !disks.empty();
        })) << "no pseudo disk";
        return disks;
    }

    uint32_t Swap(const OxsDevIdUnion &first, const OxsDevIdUnion &second, uint32_t mode)
    {
        OxsSwapTopRecord record{};
        record.first = first;
        record.second = second;
        record.mode = mode;
        return machinefix::Iocmd(control_, "oxav", OXS_IOCMD_SWAP_TOP, &record, sizeof record);
    }
};

TEST_F(SwapMachine, ASwapOntoAnIdentityNoDiskHasIsRefusedAndTheDiskReadsOn)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    const machinefix::PseudoDisk &disk = disks[0];
    OxsDevIdUnion unknown = disk.identity;
    reinterpret_cast<uint8_t *>(&unknown)[sizeof unknown - 1] ^= 0x5A;
    // Each order on its own: a second swap would undo the first.
    EXPECT_EQ(Swap(disk.identity, unknown, OXS_SWAP_TOP_WAIT), OXS_STATUS_NOT_FOUND);
    EXPECT_TRUE(machinefix::ReadsBack(disk.disk));
    EXPECT_EQ(Swap(unknown, disk.identity, OXS_SWAP_TOP_NO_WAIT), OXS_STATUS_NOT_FOUND);
    EXPECT_TRUE(machinefix::ReadsBack(disk.disk));
    std::vector<machinefix::PseudoDisk> after = machinefix::PseudoDisks(control_);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(memcmp(&after[0].identity, &disk.identity, sizeof disk.identity), 0);
}

TEST_F(SwapMachine, TwoSwappedDisksReadOn)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_GE(disks.size(), 2u);
    ASSERT_EQ(Swap(disks[0].identity, disks[1].identity, OXS_SWAP_TOP_WAIT), 0u);
    EXPECT_TRUE(machinefix::ReadsBack(disks[0].disk));
    EXPECT_TRUE(machinefix::ReadsBack(disks[1].disk));
}

// Last of the suite: the disks stay swapped.
TEST_F(SwapMachine, TheMachineShutsDownClean)
{
    ShutDownClean();
}

} // namespace
} // namespace swap_e2e_test
