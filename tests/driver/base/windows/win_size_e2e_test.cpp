// A LUN that grows in the fabric: the size update of its device id (command
// 165 from the bottom device) runs up the column to the disk above, which
// reports the new size (that the disk is told is shown by win_size_test).
// simsan and simhost go down with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/iocmd.h"
#include "qv/registry.h"
#include "qv/san/admin.h"

#include <cstring>
#include <map>

namespace win_size_e2e_test
{

namespace
{

constexpr const char *kHost = "SIZEHOST";
constexpr uint64_t kGrowth = 1u << 20;
constexpr DWORD kGeometryEx = 0x000700A0; // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX

// The command records, as the driver lays them out.
struct Identity {
    uint8_t bytes[64];
};
struct DeviceIdInfo {
    int32_t index;
    uint32_t reserved;
    Identity deviceId;
    uint32_t userDev;
    uint32_t hasStack, stackNotExported, stackExported, registered, disabled;
    uint64_t importedGroup, exportedGroup;
    uint32_t inUse, reserved2;
};
static_assert(sizeof(DeviceIdInfo) == 120, "device id info is 120 bytes");
struct DeviceIdFlag {
    Identity identity;
    uint32_t value, reserved;
};
static_assert(sizeof(DeviceIdFlag) == 72, "device id flag record is 72 bytes");

class SizeMachine : public machinefix::BootedMachine
{
protected:
    // The default machine with the QRT entries of the supported list at disk
    // level, so that its disks sit on native-disk filters.
    static void SetUpTestSuite()
    {
        Boot(kHost, {.registry = [](qv::reg::Registry &r) { return machinefix::DiskLevel(r, "QRT\\"); }});
    }
    static void TearDownTestSuite() { Halt(); }

    uint32_t Command(uint32_t command, void *data, int32_t length)
    {
        return machinefix::Iocmd(control_, "oxav", command, data, length);
    }
    // Disk number to size in bytes, of every disk that tells one.
    static std::map<int, uint64_t> DiskSizes()
    {
        std::map<int, uint64_t> sizes;
        for (int n = 0; n < 40; n++) {
            std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            uint8_t geometry[32] = {};
            DWORD got = 0;
            if (DeviceIoControl(h, kGeometryEx, nullptr, 0, geometry, sizeof geometry, &got, nullptr) &&
                got >= 32) {
                uint64_t size;
                memcpy(&size, geometry + 24, sizeof size);
                sizes[n] = size;
            }
            CloseHandle(h);
        }
        return sizes;
    }
};

TEST_F(SizeMachine, AGrownLunIsReadBackByTheDiskAfterItsSizeUpdate)
{
    // The disks arrive while Plug and Play settles after the boot.
    std::map<int, uint64_t> before;
    machinefix::Eventually([&] { return !(before = DiskSizes()).empty(); });
    ASSERT_FALSE(before.empty());

    // The device ids whose columns are exported to the platform.
    std::vector<Identity> exported;
    for (int32_t index = 0; index < 256; index++) {
        DeviceIdInfo info{};
        info.index = index;
        info.userDev = 0xFFFFFFFFu;
        if (Command(101, &info, sizeof info) == 0 && info.stackExported)
            exported.push_back(info.deviceId);
    }
    ASSERT_FALSE(exported.empty());

    qv::san::Topology topology;
    std::string error;
    ASSERT_TRUE(qv::san::load_topology(fabric_, topology, error)) << error;
    for (auto &array : topology.arrays)
        for (auto &lun : array.luns)
            lun.sizeBytes += kGrowth;
    ASSERT_TRUE(qv::san::save_topology(fabric_, topology, error)) << error;
    std::string reply;
    ASSERT_TRUE(qv::san::reload_fabric(fabric_, &reply, &error)) << error;

    for (Identity &id : exported) {
        DeviceIdFlag record{};
        record.identity = id;
        record.value = 1;
        EXPECT_EQ(Command(165, &record, sizeof record), 0u);
    }
    {
        DeviceIdFlag record{};
        record.identity = exported[0];
        record.value = 2;
        EXPECT_EQ(Command(165, &record, sizeof record), 0x8150u);
    }

    std::map<int, uint64_t> after = DiskSizes();
    int grown = 0;
    for (auto &[disk, size] : before) {
        ASSERT_TRUE(after.count(disk)) << disk;
        EXPECT_EQ(after[disk], size + kGrowth) << "PhysicalDrive" << disk;
        grown += after[disk] == size + kGrowth;
    }
    EXPECT_GT(grown, 0);
}

} // namespace
} // namespace win_size_e2e_test
