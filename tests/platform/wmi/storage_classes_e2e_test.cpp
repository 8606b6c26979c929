// Win32_DiskPartition on a booted machine: the used entries of each disk's
// partition table with their disk, offset, size and type, selected by disk
// and type as the product's WQL asks.
#include "../sim/machine_harness.h"
#include "../win32/volume_fixture.h"

#include "qvwmi/wbemcli.h"

namespace storage_classes_e2e_test
{

namespace
{

class PartitionMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = "PARTHOST", .create = {"--mpio"}}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("disks are an administrator's");
        e2e::SuiteMachine::SetUp();
    }
};

// "Name Type StartingOffset Size" of each object of the query.
std::vector<std::string> partitions(const std::string &query)
{
    std::vector<std::string> out;
    QvWbemServices *services = nullptr;
    if (QvWbemConnectServer("ROOT\\CIMV2", &services) != WBEM_S_NO_ERROR)
        return out;
    QvWbemEnum *result = nullptr;
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", query.c_str(), &result), WBEM_S_NO_ERROR) << query;
    QvWbemObject *object = nullptr;
    while (result && QvWbemNext(result, &object) == WBEM_S_NO_ERROR) {
        char name[64] = {}, type[64] = {}, offset[32] = {}, size[32] = {};
        QvWbemGetString(object, "Name", name, sizeof name);
        QvWbemGetString(object, "Type", type, sizeof type);
        QvWbemGetString(object, "StartingOffset", offset, sizeof offset);
        QvWbemGetString(object, "Size", size, sizeof size);
        out.push_back(std::string(name) + " " + type + " " + offset + " " + size);
        QvWbemReleaseObject(object);
    }
    QvWbemReleaseEnum(result);
    QvWbemReleaseServices(services);
    return out;
}

TEST_F(PartitionMachine, EachDisksTableByDiskAndType)
{
    // Disk 0: NTFS, FAT32 and a dynamic disk's entry; disk 1: NTFS alone;
    // disk 2: no boot record.
    ASSERT_TRUE(eventually(
        [] {
            return volumefix::write_mbr(0, 0xD15C0000,
                                        {{0x07, 2048, 2048}, {0x0C, 4096, 2048}, {0x42, 8192, 64}});
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(volumefix::write_mbr(1, 0xD15C0001, {{0x07, 2048, 4096}}));
    ASSERT_TRUE(volumefix::write_mbr(2, 0, {}, false));

    const std::string query = "Select * from win32_diskPartition where DiskIndex='";
    const std::string fs = "' AND type='Installable File System'";
    struct Case {
        std::string query;
        std::vector<std::string> objects;
    } cases[] = {
        {query + "0'",
         {"Disk #0, Partition #0 Installable File System 1048576 1048576",
          "Disk #0, Partition #1 Installable File System 2097152 1048576",
          "Disk #0, Partition #2 Logical Disk Manager 4194304 32768"}},
        {query + "0" + fs,
         {"Disk #0, Partition #0 Installable File System 1048576 1048576",
          "Disk #0, Partition #1 Installable File System 2097152 1048576"}},
        {query + "1" + fs, {"Disk #1, Partition #0 Installable File System 1048576 2097152"}},
        {query + "2" + fs, {}},
        {query + "10000" + fs, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(partitions(c.query), c.objects) << c.query;
}

} // namespace

} // namespace storage_classes_e2e_test
