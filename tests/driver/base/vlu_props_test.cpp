// Virtual-unit properties go to the generic extension's manager "VLUMD":
// with no generic extension the answer is its routing's, and the caller's
// length stays as it was; with one, the manager command carries the header,
// the property record and the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "iocmd.h"
#include "vlu_props.h"

namespace vlu_props_test
{

using namespace corefix;

namespace
{

struct Seen {
    uint32_t command = 0;
    uint32_t count = 0;
    GpxManagerHeader header{};
    VluPropRecord record{};
    uint32_t types[3] = {};
    uint32_t lengths[3] = {};
};
Seen seen;

OxsStatus GpxPackets(uint32_t command, uint32_t count, IocmdPacket *packets)
{
    seen.command = command;
    seen.count = count;
    memcpy(&seen.header, (void *)(uintptr_t)packets[0].address, sizeof seen.header);
    memcpy(&seen.record, (void *)(uintptr_t)packets[1].address, sizeof seen.record);
    for (uint32_t i = 0; i < count && i < 3; i++) {
        seen.types[i] = packets[i].packetType;
        seen.lengths[i] = packets[i].length;
    }
    // The manager answers a get with the bytes it filled.
    static_cast<VluPropRecord *>((void *)(uintptr_t)packets[1].address)->length = 3;
    return 0;
}

TEST(VluProps, WithoutTheGenericExtensionTheRoutingAnswersAndTheLengthStays)
{
    StartCore();
    uint8_t buffer[16] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(ZxVluGetProp(nullptr, "capacity", buffer, &length, 9), OXS_STATUS_UNAVAILABLE);
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_EQ(ZxVluSetProp(nullptr, "capacity", buffer, sizeof buffer), OXS_STATUS_UNAVAILABLE);

    static ExtensionDescriptor gpx{};
    strcpy(gpx.name, "GPX");
    gpx.level = 5;
    gpx.packetCommand = GpxPackets;
    ASSERT_EQ(ZarvoRegisterExtension(&gpx), 0);
    ZarvoInitExtensions();

    ZarvoDev dev{};
    OxsDeviceIdState id{};
    id.deviceId.version = 1;
    strcpy(id.deviceId.owner, "Mpx");
    dev.idState = &id;
    const char longName[] = "a-property-name-of-exactly-32-ch";
    ASSERT_EQ(ZxVluGetProp(&dev, longName, buffer, &length, 9), 0u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(seen.command, 2u);
    EXPECT_EQ(seen.count, 3u);
    EXPECT_STREQ(seen.header.name, "VLUMD");
    EXPECT_EQ(seen.header.command, VLU_COMMAND_GET_PROPERTY);
    EXPECT_EQ(memcmp(seen.record.name, longName, 32), 0);
    EXPECT_STREQ(seen.record.identity.owner, "Mpx");
    EXPECT_EQ(seen.record.length, 16u);
    EXPECT_EQ(seen.record.value, 9u);
    EXPECT_EQ(seen.types[1], IOCMD_PACKET_INOUT);
    EXPECT_EQ(seen.types[2], IOCMD_PACKET_OUTPUT);
    EXPECT_EQ(seen.lengths[2], 16u);

    ASSERT_EQ(ZxVluSetProp(&dev, "p", buffer, 5), 0u);
    EXPECT_EQ(seen.header.command, VLU_COMMAND_SET_PROPERTY);
    EXPECT_EQ(seen.types[1], IOCMD_PACKET_INPUT);
    EXPECT_EQ(seen.types[2], IOCMD_PACKET_INPUT);
    EXPECT_EQ(seen.record.length, 5u);
}

} // namespace
} // namespace vlu_props_test
