// The control device's router, the commands of module "mpio" and its packet
// commands.
#include "objects_fixture.h"

#include <future>

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/driver_events.h"

#include "dsm_control.h"
#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_helpers.h"
#include "timeout.h"
#include "scsi_status.h"

// Calls the driver's command handlers directly, with blocks, buffers and packets built in memory,
// and checks the status returned against what happened to the device records. ZxDsmWinIocmdHandler
// chooses by module name, ZxDsmMpioIocmd takes a command with a buffer and its length, and
// ZxDsmMpioPacketIocmd takes an array of typed descriptors. The records, the queue of posted
// events and the time-out daemon outlive a single test. A test therefore releases each reference
// it opened and takes back what it posted, or the record counts compared elsewhere would be off.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_control_test
{
namespace
{

using namespace objfix;

// A request with everything but the module name zero. The copy stops one byte short of the field,
// so even a name that fills it keeps the terminating zero from the memset.
IocmdRequest Block(const char *module)
{
    IocmdRequest block;
    std::memset(&block, 0, sizeof block);
    std::strncpy(block.module, module, sizeof block.module - 1);
    return block;
}

// The same three numbers give the same identity, and so the same record. The tests here use
// different luns (3, 7, 9 and 10) to keep out of each other's records.
OxsDevIdUnion PathIdentity(uint32_t port, uint64_t target, uint64_t lun)
{
    OxsDevIdUnion identity;
    DsmMakePathIdentity("mpio", port, target, lun, &identity, 0);
    return identity;
}

// The descriptor holds the buffer's address as a plain integer, so the buffer must stay alive
// until the call that uses it returns. The length is given separately, which lets a test describe
// less than the buffer holds.
IocmdPacket Packet(uint32_t type, void *buffer, uint32_t length)
{
    IocmdPacket packet{};
    packet.packetType = type;
    packet.length = length;
    packet.address = (uint64_t)(uintptr_t)buffer;
    return packet;
}

// The match is exact: a trailing blank or capital letters make "mpio" an unknown module, answered
// with invalid argument. The other statuses show which handler the command reached.
TEST_F(ObjectsTest, ModulesAreRoutedByName)
{
    struct Case {
        const char *module;
        uint32_t answer;
    };
    // Command 17 of the engine answers "obsolete" for its length; "mpio"
    // hands it to the platform's base commands, which do not know it.
    const Case cases[] = {
        {"Mpc", OXS_STATUS_OBSOLETE},           {"Mpaa", OXS_STATUS_OBSOLETE},
        {"Mpx", OXS_STATUS_OBSOLETE},           {"mpio", OXS_STATUS_UNKNOWN_COMMAND},
        {"mpio ", OXS_STATUS_INVALID_ARGUMENT}, {"MPIO", OXS_STATUS_INVALID_ARGUMENT},
        {"oxav", OXS_STATUS_INVALID_ARGUMENT},
    };
    std::vector<uint8_t> data(4120, 0);
    for (const Case &c : cases) {
        IocmdRequest block = Block(c.module);
        EXPECT_EQ(ZxDsmWinIocmdHandler(&block, 17, data.data(), 4120, 0), c.answer) << c.module;
    }
}

TEST_F(ObjectsTest, DeviceIdOfANumber)
{
    OxsDevIdUnion identity = PathIdentity(1, 2, 3);
    DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
    // Port 1 goes in from bit 16, target 2 from bit 8 and lun 3 at the bottom, under the top bit:
    // 0x80010203.
    uint32_t number = 0x80000000u | (1u << 16) | (2u << 8) | 3u; // c1 t2 d3
    // Set by hand without a further reference, so the single release at the end is enough.
    record->deviceNumber = number;

    struct Case {
        uint32_t userDev;
        uint32_t length;
        uint32_t answer;
    };
    // The third case asks for 0x80010204, one past the record's number, which must not be answered
    // with the nearest record.
    const Case cases[] = {
        {number, 119, OXS_STATUS_BAD_SIZE},
        {0xFFFFFFFFu, sizeof(OxsDeviceIdInfo), OXS_STATUS_INVALID_ARGUMENT},
        {number + 1, sizeof(OxsDeviceIdInfo), OXS_STATUS_INVALID_ARGUMENT},
        {number, sizeof(OxsDeviceIdInfo), OXS_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        OxsDeviceIdInfo info;
        std::memset(&info, 0, sizeof info);
        info.userDev = c.userDev;
        EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_GET_DEVICE_ID, &info, c.length, 0), c.answer) << c.userDev;
        // A refused request must leave the identity as zero as it went in, so failures are
        // compared too. The block is cleared for each case, or the identity from an earlier
        // success could hide a missing write.
        OxsDevIdUnion expected{};
        if (c.answer == OXS_STATUS_SUCCESS)
            expected = identity;
        EXPECT_EQ(std::memcmp(&info.deviceId, &expected, sizeof expected), 0) << c.userDev;
    }
    DsmZarvoDevRelease(record);
}

TEST_F(ObjectsTest, DriverOnlyCommandsRefuseUserModeBeforeTheirLength)
{
    uint8_t data[80] = {};
    // Length 3 is wrong as well, so this status shows that the caller's mode (last argument, 0 for
    // user mode) is judged first.
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_SWAP_TOP, data, 3, 0), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_VOLUME_EXISTS, data, 3, 0), OXS_STATUS_NOT_ALLOWED);
    // From the driver (last argument 1) the length decides, and it must be exact: 79 is one short
    // of the 80 for two volume ids, 41 is one more than the 40 for one.
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_SWAP_TOP, data, 79, 1), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_VOLUME_EXISTS, data, 41, 1), OXS_STATUS_BAD_SIZE);
}

TEST_F(ObjectsTest, VolumeExistsCreatesNothingAndSwapMovesNumbersWithTheirReferences)
{
    OxsDiskIdUnion a = VolId(1), b = VolId(2);
    uint32_t before = DsmZarvoDevCount();
    // The question must be answered by a look-up that does not open a record; the count below
    // would show one made on the way.
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_VOLUME_EXISTS, &a, 40, 1), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(DsmZarvoDevCount(), before);

    OxsDevIdUnion ida, idb;
    MpxMakeVolDeviceId(&a, &ida);
    MpxMakeVolDeviceId(&b, &idb);
    DsmZarvoDev *ra = DsmZarvoDevOpen(&ida);
    DsmZarvoDev *rb = DsmZarvoDevOpen(&idb);
    ra->deviceNumber = 4;
    // Opening an identity that already has a record adds a reference to that record, so ra now
    // holds two from this test and rb one.
    DsmZarvoDevOpen(&ida); // the reference held for the number
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_VOLUME_EXISTS, &a, 40, 1), OXS_STATUS_SUCCESS);

    // The swap takes two 40-byte volume ids back to back, the second from byte 40.
    uint8_t swap[80];
    std::memcpy(swap, &a, 40);
    std::memcpy(swap + 40, &b, 40);
    // Read after all the opens, so that the differences below come from the swap alone: one
    // reference leaves ra with number 4 and arrives at rb.
    int32_t refA = ra->refCount, refB = rb->refCount;
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_SWAP_TOP, swap, 80, 1), OXS_STATUS_SUCCESS);
    EXPECT_EQ(ra->deviceNumber, DSM_NO_DEVICE_NUMBER);
    EXPECT_EQ(rb->deviceNumber, 4u);
    EXPECT_EQ(ra->refCount, refA - 1);
    EXPECT_EQ(rb->refCount, refB + 1);
    // The same volume twice changes nothing.
    std::memcpy(swap, &b, 40);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_DSM_SWAP_TOP, swap, 80, 1), OXS_STATUS_SUCCESS);
    EXPECT_EQ(rb->deviceNumber, 4u);
    EXPECT_EQ(rb->refCount, refB + 1);

    // The number goes before the reference held for it. Three opens need three releases, but the
    // one made on ra for the number now belongs to rb, so rb is released twice and ra once.
    rb->deviceNumber = DSM_NO_DEVICE_NUMBER;
    DsmZarvoDevRelease(rb);
    DsmZarvoDevRelease(ra);
    DsmZarvoDevRelease(rb);
    EXPECT_EQ(DsmZarvoDevCount(), before);
}

TEST_F(ObjectsTest, ConfigureTakesOnlyPathIdentitiesAndLeavesMpiosDevicesAlone)
{
    OxsDevIdUnion identity = PathIdentity(1, 0, 7);
    OxsDevIdUnion volume;
    OxsDiskIdUnion volId = VolId(3);
    MpxMakeVolDeviceId(&volId, &volume);
    // One byte short of the 64 an identity takes. The next call has the right length and is
    // refused for the kind of identity instead.
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &identity, 63, 0), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &volume, 64, 0), OXS_STATUS_INVALID_ARGUMENT);
    uint32_t before = DsmZarvoDevCount();
    // Not recognised: unconfigure has nothing to do.
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID, &identity, 64, 0), OXS_STATUS_SUCCESS);

    // A device MPIO holds is not recognised behind MPIO's back; one the
    // engine has already is configured.
    DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
    // Only an address to hang on the record. It lives on this stack, so the targets must be
    // cleared before the test returns.
    DEVICE_OBJECT fake{};
    DsmZarvoDevSetTargets(record, &fake, nullptr);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &identity, 64, 0), OXS_STATUS_BUSY);
    // The record has the number worked out from its identity although the configure was answered
    // with busy.
    EXPECT_EQ(record->deviceNumber, DsmPathDeviceNumber(&identity));
    int marker = 0;
    // A path that is not null is what makes the record count as the engine's. Configure then
    // succeeds, while unconfigure is still refused because the targets are set.
    record->enginePath = &marker;
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &identity, 64, 0), OXS_STATUS_SUCCESS);
    EXPECT_EQ(ZxDsmMpioIocmd(OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID, &identity, 64, 0), OXS_STATUS_BUSY);
    // The path points to a local variable and must not stay in the record.
    record->enginePath = nullptr;
    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    EXPECT_EQ(DsmZarvoDevCount(), before);
}

TEST_F(ObjectsTest, NotifyEventPacketsMustMatchTheirHeaderAndReachAWaiter)
{
    EventNotifyHeader header{};
    header.eventId = 0x77;
    header.argumentLength = 8;
    uint8_t args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The header announces 8 bytes of arguments but the second descriptor has 4, so the post is
    // dropped.
    IocmdPacket packets[2] = {Packet(IOCMD_PACKET_INPUT, &header, sizeof header),
                              Packet(IOCMD_PACKET_INPUT, args, 4)};
    EXPECT_EQ(ZxDsmMpioPacketIocmd("mpio", OXS_PKT_NOTIFY_EVENT, 2, packets), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(LogHas("ZxIocmdNotifyEvent: malformed packet.  Dropping Event 0x77"));
    // The packets are still the mismatched ones, so the module, and below it the command, are
    // judged before them. An unknown module is "unavailable" here, not an invalid argument as in
    // the router.
    EXPECT_EQ(ZxDsmMpioPacketIocmd("oxav", OXS_PKT_NOTIFY_EVENT, 2, packets), OXS_STATUS_UNAVAILABLE);
    EXPECT_EQ(ZxDsmMpioPacketIocmd("mpio", 999, 2, packets), OXS_STATUS_UNKNOWN_COMMAND);

    // A waiter for the event gets the arguments of a well-formed post; its
    // time limit runs on the time-out daemon.
    bool ownDaemon = zarvoTimeoutDaemon == nullptr;
    // A daemon that already runs is used and left alone; only one started here is destroyed at the
    // end.
    if (ownDaemon) {
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    }
    // One complete wait, run on another thread and later on this one. Its buffers are local to the
    // call, so the received bytes are returned as a copy.
    auto take = [](uint32_t timeout) {
        EventWaitRequest request{};
        request.eventId = 0x77;
        request.argumentLength = 8;
        request.timeout = timeout;
        uint8_t received[8] = {};
        IocmdPacket wait[2] = {Packet(IOCMD_PACKET_INOUT, &request, sizeof request),
                               Packet(IOCMD_PACKET_OUTPUT, received, sizeof received)};
        OxsStatus status = ZxDsmMpioPacketIocmd("mpio", OXS_PKT_WAIT_FOR_SPECIFIC_EVENT, 2, wait);
        return std::make_pair(status, std::vector<uint8_t>(received, received + 8));
    };
    auto waiter = std::async(std::launch::async, take, 10u);
    // Now equal to the header's argument length, which makes the post well-formed.
    packets[1].length = 8;
    // Posted until the waiter took one (it may not be waiting yet); every
    // post is consumed by one reader at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiter.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(ZxDsmMpioPacketIocmd("mpio", OXS_PKT_NOTIFY_EVENT, 2, packets), OXS_STATUS_SUCCESS);
    auto [status, received] = waiter.get();
    EXPECT_EQ(status, OXS_STATUS_SUCCESS);
    EXPECT_EQ(received, std::vector<uint8_t>(args, args + 8));
    // Posts made before the waiter slept are still queued: take them, so the
    // queue ends as it began.
    while (take(0).first == OXS_STATUS_SUCCESS) {
    }
    // Only after the last wait, as waits need the daemon. The pointer is cleared so that the next
    // user starts a new one.
    if (ownDaemon) {
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        zarvoTimeoutDaemon = nullptr;
    }
}

TEST_F(ObjectsTest, ScsiPacketsOfTheWrongKindsAreRefused)
{
    OxsDevIdUnion identity = PathIdentity(1, 0, 9);
    ZarvoSCSICdb_t cdb{};
    // TEST UNIT READY, a six-byte command without data, so three descriptors are enough.
    cdb.arCommandBytes[0] = 0x00;
    cdb.nCommandBytes = 6;
    ZarvoSCSIStatus_t status{};
    // Three descriptors, each of the wrong kind.
    IocmdPacket wrong[3] = {Packet(IOCMD_PACKET_OUTPUT, &identity, sizeof identity),
                            Packet(IOCMD_PACKET_OUTPUT, &cdb, sizeof cdb),
                            Packet(IOCMD_PACKET_INPUT, &status, sizeof status)};
    EXPECT_EQ(ZxDsmMpioPacketIocmd("mpio", OXS_PKT_SCSI_CMD, 3, wrong), OXS_STATUS_INVALID_ARGUMENT);
    // Right kinds, but no record has the identity.
    IocmdPacket right[3] = {Packet(IOCMD_PACKET_INPUT, &identity, sizeof identity),
                            Packet(IOCMD_PACKET_INPUT, &cdb, sizeof cdb),
                            Packet(IOCMD_PACKET_OUTPUT, &status, sizeof status)};
    // The status is the same as for the wrong kinds; the count adds that the look-up made no
    // record for the unknown identity.
    uint32_t before = DsmZarvoDevCount();
    EXPECT_EQ(ZxDsmMpioPacketIocmd("mpio", OXS_PKT_SCSI_CMD, 3, right), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(DsmZarvoDevCount(), before);
}

TEST_F(ObjectsTest, ScsiPacketRunsInquiryThroughTheRecordOfTheIdentity)
{
    fakePath.inquiry = DiskInquiry("TST", "ARRAY");
    DEVICE_OBJECT *device = NewPathDevice();
    OxsDevIdUnion identity = PathIdentity(1, 0, 10);
    DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
    DsmZarvoDevSetTargets(record, device, nullptr);

    ZarvoSCSICdb_t cdb{};
    // INQUIRY with an allocation length of 96 in byte 4. The transfer length and the data buffer
    // below have the same size.
    cdb.arCommandBytes[0] = 0x12;
    cdb.arCommandBytes[4] = 96;
    cdb.nCommandBytes = 6;
    cdb.nExtendedDataBytes = 96;
    cdb.flags = ZARVO_CDB_DATA_IN;
    ZarvoSCSIStatus_t status;
    // Filled with a pattern so that a SCSI status of 0 must have been written by the command.
    std::memset(&status, 0xEE, sizeof status);
    uint8_t data[96] = {};
    IocmdPacket packets[4] = {
        Packet(IOCMD_PACKET_INPUT, &identity, sizeof identity), Packet(IOCMD_PACKET_INPUT, &cdb, sizeof cdb),
        Packet(IOCMD_PACKET_OUTPUT, &status, sizeof status), Packet(IOCMD_PACKET_OUTPUT, data, sizeof data)};
    EXPECT_EQ(ZxDsmMpioPacketIocmd("mpio", OXS_PKT_SCSI_CMD, 4, packets), OXS_STATUS_SUCCESS);
    EXPECT_EQ(status.scsiStatus, 0u);
    EXPECT_EQ(status.nBytesXfered, 96u);
    // Standard inquiry data has the vendor name from byte 8.
    EXPECT_EQ(std::memcmp(data + 8, "TST", 3), 0);

    // The record points to the device, so it lets go of it before the device is deleted.
    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(device);
}

} // namespace
} // namespace dsm_control_test
