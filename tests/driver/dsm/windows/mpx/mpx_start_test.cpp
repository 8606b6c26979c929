// The engine's recognition of path devices and its small platform hooks: a
// device a module claims becomes a path of its volume (once, however often
// it is offered) and stops being one; a device no module claims leaves
// nothing behind; the 32-bit directed-I/O block must have its size; a
// pass-through completed with a command's result carries it in its header.
#include "mpx_fixture.h"

#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_start.h"
#include "oxav_mpapi/mpx_events.h"
#include "scsi_status.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_start_test
{
namespace
{

using namespace mpxfix;

int32_t Claim(DsmZarvoDev *, const uint8_t *inquiry, int32_t)
{
    return std::memcmp(inquiry + 8, "OXA", 3) == 0;
}
int32_t VolId(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    std::memset(volId, 0, sizeof *volId);
    volId->di_typeTag = 5;
    std::memcpy(volId->di_value, inquiry + 16, 16);
    return 0;
}
int32_t Register()
{
    LamDescriptor *d = MpxLamDescriptorLookup("kald");
    d->lamState = MPX_LAM_STATE_ENABLED;
    d->defaultPolicy = -1;
    d->claim = Claim;
    d->getVolIdFromInq = VolId;
    return 0;
}
const MpxLamRegistrationFn kTable[] = {Register, nullptr};

int32_t Inquiry(DsmZarvoDev *, uint8_t *inquiry, ZarvoSCSIStatus_t *)
{
    std::memcpy(inquiry, fakePath.inquiry.data(), 255);
    return 0;
}

class StartTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        saved = mpxLogSettings;
        mpxLogSettings.multiBitLogMask = 1ull << OXAV_EVENT_MP_PATH_CONFIG;
        mpxPlatformHooks = {};
        mpxPlatformHooks.inquiry = Inquiry;
        mpxLamRegistrations = kTable;
        MpxInitLams();
        MpxObjectsInit();
        OxsDevIdUnion identity;
        DsmMakePathIdentity("mpio", 3, 1, 5, &identity, 0);
        device = DsmZarvoDevOpen(&identity);
    }
    void TearDown() override
    {
        DsmZarvoDevRelease(device);
        MpxObjectsFini();
        MpxFreeLamDescriptors();
        mpxLamRegistrations = mpxLamRegistrationTable;
        mpxPlatformHooks = {};
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        mpxLogSettings = saved;
        MpxTest::TearDown();
    }
    DsmZarvoDev *device = nullptr;
    LogSettings saved;
};

TEST_F(StartTest, ClaimedDeviceBecomesOnePathOfItsVolumeAndStopsBeingOne)
{
    fakePath.inquiry = DiskInquiry("OXA", "KALDERION");
    ASSERT_EQ(MpxRecognize(device), device);
    auto *path = static_cast<MpxDevice *>(device->enginePath);
    ASSERT_NE(path, nullptr);
    ASSERT_NE(path->vol, nullptr);
    EXPECT_EQ(path->lower, device);
    EXPECT_EQ(mpxGlobals.volumeCount, 1u);
    EXPECT_TRUE(LogHas("MpxRecognize bus 0 tgt 1 lun 5."));
    // Offered again: the same path.
    ASSERT_EQ(MpxRecognize(device), device);
    EXPECT_EQ(device->enginePath, path);
    EXPECT_EQ(mpxGlobals.pathCount, 1u);

    // Busy: still in use.
    path->busyCount = 1;
    EXPECT_EQ(MpxUnrecognize(device), device);
    path->busyCount = 0;
    EXPECT_EQ(MpxUnrecognize(device), nullptr);
    EXPECT_EQ(device->enginePath, nullptr);
    EXPECT_EQ(mpxGlobals.paths, nullptr);
    EXPECT_EQ(mpxGlobals.volumeCount, 0u);
}

TEST_F(StartTest, DeviceNoModuleClaimsLeavesNothing)
{
    fakePath.inquiry = DiskInquiry("QRT", "RAID 5");
    EXPECT_EQ(MpxRecognize(device), nullptr);
    EXPECT_EQ(device->enginePath, nullptr);
    EXPECT_EQ(mpxGlobals.paths, nullptr);
    EXPECT_EQ(mpxGlobals.volumeCount, 0u);
}

TEST_F(StartTest, DirectedIoOfA32BitCallerNeedsItsBlockSize)
{
    uint8_t block[MPX_DIRECTED_IO32_BYTES] = {};
    EXPECT_EQ(MpxWinDirectedIo32(block, sizeof block - 1), 0x8140u);
    EXPECT_EQ(MpxWinDirectedIo32(nullptr, sizeof block), 0x8140u);
    // Without the directed-I/O command the block is refused as unsupported.
    EXPECT_EQ(MpxWinDirectedIo32(block, sizeof block), 0x8120u);
}

// A pass-through completed here (a translated RESERVE or RELEASE) gets the
// command's SCSI status and sense in its header, and the I/O manager copies
// the header back (with the sense after it); no byte outside the caller's
// buffer is written or returned.
TEST(CompletedPassThrough, CarriesItsStatusAndSenseInsideTheCallersBuffer)
{
    struct Block {
        SCSI_PASS_THROUGH header;
        uint8_t sense[32];
    };
    const ULONG header = sizeof(SCSI_PASS_THROUGH);
    struct Case {
        const char *name;
        uint8_t scsiStatus;
        uint32_t senseOffset, senseRoom, out;
        uint8_t senseLength; // expected in the header
        ULONG information;   // expected
    } cases[] = {
        {"good", 0, header, 32, sizeof(Block), 0, header},
        {"reservation conflict", 0x18, header, 32, sizeof(Block), 0, header},
        {"check condition", 0x02, header, 32, sizeof(Block), 18, header + 18},
        {"sense room the caller gave", 0x02, header, 8, sizeof(Block), 8, header + 8},
        {"sense offset past the buffer", 0x02, 4096, 32, sizeof(Block), 0, header},
        {"sense offset inside the header", 0x02, 8, 32, sizeof(Block), 0, header},
        {"output of the header only", 0x02, header, 32, header, 18, header},
    };
    for (const Case &c : cases) {
        Block block{};
        std::memset(block.sense, 0xEE, sizeof block.sense);
        block.header.Length = sizeof block.header;
        block.header.SenseInfoOffset = c.senseOffset;
        block.header.SenseInfoLength = (UCHAR)c.senseRoom;
        IRP *irp = IoAllocateIrp(1, FALSE);
        IoSetNextIrpStackLocation(irp);
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
        location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
        location->Parameters.DeviceIoControl.InputBufferLength = sizeof block;
        location->Parameters.DeviceIoControl.OutputBufferLength = c.out;
        irp->AssociatedIrp.SystemBuffer = &block;
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        ZarvoSCSIStatus_t result{};
        result.cmdStatus = ZARVO_SCSI_CMD_DONE;
        result.scsiStatus = c.scsiStatus;
        if (c.scsiStatus == 0x02) {
            result.nSenseBytesXfered = 18;
            for (int i = 0; i < 18; i++)
                result.arSenseData[i] = (uint8_t)(0x70 + i);
        }
        MpxWinCompleteScsiPirp(pirp, &result);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(block.header.ScsiStatus, c.scsiStatus) << c.name;
        EXPECT_EQ(block.header.SenseInfoLength, c.senseLength) << c.name;
        EXPECT_EQ(irp->IoStatus.Information, c.information) << c.name;
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(block.sense[i], i < c.senseLength ? 0x70 + i : 0xEE) << c.name << " byte " << i;
        irp->AssociatedIrp.SystemBuffer = nullptr;
        IoFreeIrp(irp);
        ZarvoFreePirp(pirp);
    }
}

} // namespace
} // namespace mpx_start_test
