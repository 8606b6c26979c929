// The packet commands of module "oxav": the members and counters of a device
// group, and a KMD record built from string packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_group.h"
#include "devid_fixture.h"
#include "iocmd.h"
#include "kmd_records.h"

namespace iocmd_packet_test
{

using namespace devidfix;

namespace
{

// The core is started once for the whole suite, while the debug log is emptied before each test,
// so a LogHas check sees just the lines of its own test.
class IocmdPacketTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StartCore(); }
    void SetUp() override { QvkDebugLogClear(); }
};

// The packet carries the caller's address as a 64-bit number and copies no data. The buffer has to
// outlive the handler call, and a later change to it shows through a packet that was built
// earlier.
IocmdPacket Packet(uint32_t type, const void *buffer, uint32_t length)
{
    return IocmdPacket{type, 0, (uint64_t)(uintptr_t)buffer, length, 0};
}

TEST_F(IocmdPacketTest, GroupStatsReportMembersAndCounters)
{
    Column column(1, 0);
    OxsDeviceGroup *group = OxsCreateDeviceGroup();
    OxsAddDeviceToGroup(group, column.bottom);
    // The counters are written under the group's lock. Each block gets its own value, 10 for block
    // 0, 11 for block 1 and so on, so a swapped counter in the header shows up as a wrong number.
    ZarvoPlatformLock(&group->lock);
    for (int n = 0; n < OXS_GROUP_BLOCKS; n++)
        group->classBlocks[n] = 10 + n;
    ZarvoPlatformUnlock(&group->lock);

    GroupStatsHeader header{};
    header.group = (uint64_t)(uintptr_t)group;
    // On entry this field is the room of the exported list, in ids; on return it is the number of
    // devices found. The header packet is therefore in and out.
    header.exportedCount = 1;
    // A marker the handler has to hand back unchanged.
    header.reserved = 0x77;
    OxsDevIdUnion exported[1] = {};
    std::vector<IocmdPacket> packets = {Packet(IOCMD_PACKET_INOUT, &header, sizeof header),
                                        Packet(IOCMD_PACKET_OUTPUT, nullptr, 0),
                                        Packet(IOCMD_PACKET_OUTPUT, exported, sizeof exported)};
    ASSERT_EQ(OxsPacketIocmdHandler(OXS_PKT_GET_GROUP_STATS, 3, packets.data()), 0u);
    EXPECT_EQ(header.importedCount, 0);
    EXPECT_EQ(header.exportedCount, 1);
    EXPECT_EQ(memcmp(&exported[0], &column.id->deviceId, sizeof exported[0]), 0);
    EXPECT_EQ(header.writes, 10u);
    EXPECT_EQ(header.reads, 11u);
    EXPECT_EQ(header.other, 12u);
    EXPECT_EQ(header.counter3, 13u);
    EXPECT_EQ(header.synchronous, 14u);
    EXPECT_EQ(header.reserved, 0x77u);
    EXPECT_TRUE(LogHas("OxsPacketIocmdHandler"));

    // No room: the count still tells how many there are.
    header.exportedCount = 0;
    // Room and packet length have to agree, so the list packet shrinks to zero bytes together with
    // the count.
    packets[2] = Packet(IOCMD_PACKET_OUTPUT, nullptr, 0);
    ASSERT_EQ(OxsPacketIocmdHandler(OXS_PKT_GET_GROUP_STATS, 3, packets.data()), 0u);
    EXPECT_EQ(header.exportedCount, 1);

    // A room that does not match its packet, and a group that is gone.
    header.exportedCount = 2;
    // The header claims room for two ids while packet 2 is still empty.
    EXPECT_EQ(OxsPacketIocmdHandler(OXS_PKT_GET_GROUP_STATS, 3, packets.data()), OXS_STATUS_INVALID_ARGUMENT);
    OxsRemoveDeviceFromGroup(group, column.bottom);
    OxsDestroyDeviceGroup(group);
    // The room goes back to 0 to match the empty packet; otherwise the size mismatch could answer
    // before the group is looked up. The header still holds the old address of the destroyed
    // group, which has to be refused as unknown.
    header.exportedCount = 0;
    EXPECT_EQ(OxsPacketIocmdHandler(OXS_PKT_GET_GROUP_STATS, 3, packets.data()), OXS_STATUS_NOT_FOUND);
}

// The packets are the property name, the field count, then a name and a value for each field: 2 +
// 2 * 2 = 6 packets for two fields.
TEST_F(IocmdPacketTest, KmdRecordFromStringPackets)
{
    // These are arrays, not pointers, so sizeof gives the packet length with the terminator: 5
    // bytes for "00AB".
    const char property[] = "test_prop", key[] = "did", value[] = "00AB", key2[] = "uid", value2[] = "1f";
    int32_t fields = 2;
    std::vector<IocmdPacket> packets = {Packet(IOCMD_PACKET_INPUT, property, sizeof property),
                                        Packet(IOCMD_PACKET_INPUT, &fields, 4),
                                        Packet(IOCMD_PACKET_INPUT, key, sizeof key),
                                        Packet(IOCMD_PACKET_INPUT, value, sizeof value),
                                        Packet(IOCMD_PACKET_INPUT, key2, sizeof key2),
                                        Packet(IOCMD_PACKET_INPUT, value2, sizeof value2)};
    ASSERT_EQ(OxsPacketIocmdHandler(OXS_PKT_KMD_ADD_RECORD, 6, packets.data()), 0u);
    EXPECT_TRUE(LogHas("nPackets 6 nFields 2"));
    KmdField selector = {"did", "00AB"};
    KmdRecord *record = ZxKmdLookupRecord("test_prop", &selector);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->count, 2u);
    EXPECT_STREQ(record->pairs[1].name, "uid");
    EXPECT_STREQ(record->pairs[1].value, "1f");
    // The good record has to go now, because the last check of this test expects the property to
    // have no record at all.
    ZxKmdDeleteRecord("test_prop", record);

    // Every malformed shape is refused and adds nothing.
    const char unterminated[3] = {'a', 'b', 'c'}, twoNuls[4] = {'a', 0, 'b', 0};
    auto refused = [&](std::vector<IocmdPacket> bad) {
        return OxsPacketIocmdHandler(OXS_PKT_KMD_ADD_RECORD, (uint32_t)bad.size(), bad.data());
    };
    // Each case starts from a fresh copy of the good packets and spoils one thing, so a refusal
    // can be pinned on that one defect.
    std::vector<IocmdPacket> bad = packets;
    bad[3] = Packet(IOCMD_PACKET_INPUT, unterminated, sizeof unterminated);
    EXPECT_EQ(refused(bad), OXS_STATUS_INVALID_ARGUMENT);
    bad = packets;
    // The last byte is a terminator, but there is another one at index 1: the string ends after 1
    // character although the packet is 4 bytes long.
    bad[3] = Packet(IOCMD_PACKET_INPUT, twoNuls, sizeof twoNuls);
    EXPECT_EQ(refused(bad), OXS_STATUS_INVALID_ARGUMENT);
    bad = packets;
    bad[4].packetType = IOCMD_PACKET_INOUT;
    EXPECT_EQ(refused(bad), OXS_STATUS_INVALID_ARGUMENT);
    bad = packets;
    // Five packets are left where two fields need six.
    bad.pop_back();
    EXPECT_EQ(refused(bad), OXS_STATUS_INVALID_ARGUMENT);
    // Packet 1 points at this variable, so the change reaches the packet. Two packets are the
    // right number for zero fields, which leaves the zero itself as the reason for the refusal.
    fields = 0;
    EXPECT_EQ(refused({packets[0], packets[1]}), OXS_STATUS_INVALID_ARGUMENT);
    // A null selector accepts the property's first record, so a null answer proves that none of
    // the refused calls left one behind.
    EXPECT_EQ(ZxKmdLookupRecord("test_prop", nullptr), nullptr);
}

TEST_F(IocmdPacketTest, OtherCommandsGoToThePlatform)
{
    IocmdPacket packet = Packet(IOCMD_PACKET_INPUT, nullptr, 0);
    EXPECT_EQ(OxsPacketIocmdHandler(0x4800, 1, &packet), OXS_STATUS_UNKNOWN_COMMAND); // no platform here
    EXPECT_EQ(OxsPacketIocmdHandler(103, 0, &packet), OXS_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace iocmd_packet_test
