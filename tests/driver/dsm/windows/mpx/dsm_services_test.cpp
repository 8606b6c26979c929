// Services of the multipath build: the SCSI status setter, the retryable
// rule, INQUIRY through a record, the target-port-group walks and the
// log-mask reader.
#include "mpx_fixture.h"
#include "scripted_path.h"

#include "dsm_services.h"
#include "platform_registry.h"
#include "scsi_status.h"

// Checks service routines on three kinds of input: IRPs and pirps filled in by hand, byte buffers
// laid out as SCSI responses, and commands answered by a fake or scripted path. Most checks look
// at the returned value together with the status fields, request count or log line it should leave
// behind. The fake path, the script, the log mask and the status hook are global state, so a test
// sets what it needs before the call.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace dsm_services_test
{
namespace
{

using namespace mpxfix;

// The caller gets both the record and the device and must give them back through ClosePath.
DsmZarvoDev *OpenPathWithDevice(DEVICE_OBJECT **path)
{
    OxsDevIdUnion id;
    DsmMakePathIdentity("mpio", 1, 0, 2, &id, 0);
    DsmZarvoDev *record = DsmZarvoDevOpen(&id);
    *path = NewPathDevice();
    DsmZarvoDevSetTargets(record, *path, nullptr);
    return record;
}

void ClosePath(DsmZarvoDev *record, DEVICE_OBJECT *path)
{
    // The targets are cleared first so that the record no longer refers to the device when that is
    // deleted.
    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(path);
}

SCSI_REQUEST_BLOCK *SrbOf(IRP *irp)
{
    return static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
}

TEST_F(MpxTest, ScsiStatusRecordSucceedsOrFailsThePirp)
{
    // The failure line checked below is written under this mask bit.
    dsmMpioLogSettings.logMask = PLATFORM_LOG_PIRP_EVENTS;
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = DsmBuildScsiIrp(&cdb, 2);
    ZarvoSCSIStatus_t status{};
    ZarvoSetSCSIStatus(pirp, &status);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(SrbOf(pirp->irp)->SrbStatus, SRB_STATUS_SUCCESS);
    // SCSI status 2 is CHECK CONDITION. The SRB status becomes 0x84, which is SRB_STATUS_ERROR
    // (0x04) with SRB_STATUS_AUTOSENSE_VALID (0x80).
    status.scsiStatus = 2;
    ZarvoSetSCSIStatus(pirp, &status);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(SrbOf(pirp->irp)->SrbStatus, 0x84);
    EXPECT_TRUE(LogHas("ZarvoWinFailIrpEx (): Failing Pirp (0x"));
    // An installed hook decides first.
    dsmSetScsiStatusHook = [](DsmPirp *p, const ZarvoSCSIStatus_t *) -> int32_t {
        p->irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        return 1;
    };
    // The record still says failure, but the hook returns 1, so its own STATUS_DEVICE_BUSY must
    // stand.
    ZarvoSetSCSIStatus(pirp, &status);
    // The hook is global and would decide for later tests if it stayed installed.
    dsmSetScsiStatusHook = nullptr;
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_DEVICE_BUSY);
    // The IRP is reached through the pirp, so it goes first.
    DsmDestroyScsiIrp(pirp->irp);
    ZarvoFreePirp(pirp);
}

TEST_F(MpxTest, RetryableErrorsByStatusAndSense)
{
    struct Case {
        UCHAR srbStatus, scsiStatus;
        std::vector<uint8_t> sense;
        int32_t retryable;
    };
    // Fixed-format sense (0x70) has the sense key in byte 2 and the additional code and qualifier
    // in bytes 12 and 13. Key 2 with 04/01 means the unit is becoming ready, which a retry can
    // outlast.
    std::vector<uint8_t> ua(18, 0), aborted(18, 0), becoming(18, 0), medium(18, 0);
    ua[0] = aborted[0] = becoming[0] = medium[0] = 0x70;
    ua[2] = 6;
    aborted[2] = 0x0B;
    becoming[2] = 2;
    becoming[12] = 4;
    becoming[13] = 1;
    medium[2] = 3;
    // Busy (0x08) and task set full (0x28) are retryable without sense. The 0x72 row is descriptor
    // format, where the key is in byte 1, so 6 there is a unit attention. The same unit attention
    // without the autosense flag must not count.
    const Case cases[] = {
        {0x0E, 0, {}, 1},
        {SRB_STATUS_BUSY, 0, {}, 1},
        {SRB_STATUS_ERROR, 0x08, {}, 1},
        {SRB_STATUS_ERROR, 0x28, {}, 1},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, ua, 1},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, aborted, 1},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, becoming, 1},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, medium, 0},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, {0x72, 0x06, 0x29, 0x00}, 1},
        {SRB_STATUS_ERROR, 2, ua, 0}, // sense not valid
        {SRB_STATUS_TIMEOUT, 0, {}, 0},
    };
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    for (const Case &c : cases) {
        IRP *irp = DsmBuildScsiIrp(&cdb, 2);
        SCSI_REQUEST_BLOCK *srb = SrbOf(irp);
        srb->SrbStatus = c.srbStatus;
        srb->ScsiStatus = c.scsiStatus;
        // Rows without sense leave the SRB's buffer and length as built.
        if (!c.sense.empty()) {
            std::memcpy(srb->SenseInfoBuffer, c.sense.data(), c.sense.size());
            srb->SenseInfoBufferLength = (UCHAR)c.sense.size();
        }
        EXPECT_EQ(ZarvoWinScsiIoErrorIsRetryable(irp), c.retryable) << std::hex << (int)c.srbStatus;
        DsmDestroyScsiIrp(irp);
    }
}

// Two busy answers followed by a good one make three requests. Ten busy answers outlast the limit,
// so the call fails after DSM_INQUIRY_ATTEMPTS requests.
TEST_F(MpxTest, InquiryRetriesWhileRetryableAndChecksTheLength)
{
    DEVICE_OBJECT *path;
    DsmZarvoDev *record = OpenPathWithDevice(&path);
    fakePath.inquiry = DiskInquiry("KLD", "SYMMETRIX");
    unsigned char inquiry[255];
    ZarvoSCSIStatus_t status;
    fakePath.busyNext = 2;
    EXPECT_EQ(OxsInquiry(record, inquiry, &status), 0);
    EXPECT_EQ(fakePath.requests.load(), 3);
    EXPECT_EQ(std::memcmp(inquiry + 8, "KLD", 3), 0);
    EXPECT_EQ(status.nBytesXfered, 255u);

    // The counter runs on across calls, so it is zeroed before the second count.
    fakePath.requests = 0;
    fakePath.busyNext = 10;
    EXPECT_EQ(OxsInquiry(record, inquiry, &status), 1);
    EXPECT_EQ(fakePath.requests.load(), DSM_INQUIRY_ATTEMPTS);
    fakePath.busyNext = 0;

    dsmMpioLogSettings.logMask = PLATFORM_LOG_IO_ERRORS;
    // The data announces an additional length of 0xFA, 250 bytes after the first five, 255 in all.
    // With 96 bytes transferred the call must fail although the pirp succeeded.
    fakePath.transferOverride = 96;
    EXPECT_EQ(OxsInquiry(record, inquiry, &status), 1);
    EXPECT_TRUE(LogHas("Inquiry Pirp succeeded (vid KLD      : pid SYMMETRIX       ), but mismatch between "
                       "nBytesXfered (0x60) and addlen (0xFA)"));
    ClosePath(record, path);
}

TEST_F(MpxTest, TargetPortGroupWalksReadOnlyTheBytesReceived)
{
    // VPD 0x83: an LU designator, then the target port group 0x0102.
    std::vector<uint8_t> vpd = {0x00, 0x83, 0x00, 16,   0x01, 0x03, 0x00, 4, 1, 2,
                                3,    4,    0x01, 0x15, 0x00, 4,    0,    0, 1, 2};
    // The walk steps over the first designator, four header bytes and four of data, to reach the
    // one of type 5. Its data is two reserved bytes and then the group, high byte first.
    uint16_t group = 0;
    int32_t reservedZero = 0;
    ASSERT_EQ(DsmFindTpgDesignator(vpd.data(), (uint32_t)vpd.size(), &group, &reservedZero), 1);
    EXPECT_EQ(group, 0x0102);
    EXPECT_EQ(reservedZero, 1);
    // One byte less cuts off the end of the group number, so the designator must not be found.
    EXPECT_EQ(DsmFindTpgDesignator(vpd.data(), (uint32_t)vpd.size() - 1, &group, &reservedZero), 0);

    // RTPG with the extended header: group 0x0101 standby, 0x0102 optimized.
    std::vector<uint8_t> rtpg = {0, 0, 0, 20, 0x10, 60, 0,    0,    0x02, 0, 0x01, 0x01,
                                 0, 0, 0, 0,  0x00, 0,  0x01, 0x02, 0,    0, 0,    0};
    // Byte 4 is 0x10, which announces the extended header, so the descriptors start at byte 8
    // instead of 4. Each takes eight bytes here because it lists no ports: state 2 is standby and
    // state 0 is active/optimized.
    EXPECT_EQ(DsmRtpgGroupIsOptimized(rtpg.data(), (uint32_t)rtpg.size(), 0x0102), 1);
    EXPECT_EQ(DsmRtpgGroupIsOptimized(rtpg.data(), (uint32_t)rtpg.size(), 0x0101), 0);
    // The second descriptor was not received: it is not read.
    EXPECT_EQ(DsmRtpgGroupIsOptimized(rtpg.data(), 20, 0x0102), 0);
    // Without a device to send the command to the answer is FALSE.
    EXPECT_EQ(ZarvoTpgIsOptimized(nullptr, vpd.data(), (uint32_t)vpd.size()), FALSE);
}

TEST_F(MpxTest, TargetPortGroupOptimizedAsksTheDevice)
{
    std::vector<uint8_t> vpd = {0x00, 0x83, 0x00, 8, 0x01, 0x15, 0x00, 4, 0, 0, 1, 2};
    std::vector<uint8_t> rtpg = {0, 0, 0, 20, 0x10, 60, 0,    0,    0x02, 0, 0x01, 0x01,
                                 0, 0, 0, 0,  0x00, 0,  0x01, 0x02, 0,    0, 0,    0};
    // The path is scripted to return the group list to whatever command arrives, so the number and
    // content of the requests can be checked.
    scripted::PathRecord path;
    scripted::script.Reset([&](const std::vector<uint8_t> &, int) { return scripted::Good(rtpg); });
    EXPECT_EQ(ZarvoTpgIsOptimized(path.record, vpd.data(), (uint32_t)vpd.size()), TRUE);
    ASSERT_EQ(scripted::script.Count(), 1u);
    // REPORT TARGET PORT GROUPS is opcode 0xA3 with service action 0x0A. Bytes 6 to 9 hold the
    // allocation length, 0x400 or 1024 bytes.
    EXPECT_EQ(scripted::script.seen[0].cdb, (std::vector<uint8_t>{0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}));
    vpd[10] = 9; // group 0x0902 has no descriptor
    EXPECT_EQ(ZarvoTpgIsOptimized(path.record, vpd.data(), (uint32_t)vpd.size()), FALSE);
    vpd[9] = 1; // reserved bytes not 0: nothing is sent
    EXPECT_EQ(ZarvoTpgIsOptimized(path.record, vpd.data(), (uint32_t)vpd.size()), FALSE);
    // The first call and the one for the unknown group each sent a command; the last one added
    // none.
    EXPECT_EQ(scripted::script.Count(), 2u);
}

TEST_F(MpxTest, LogMasksAreOredFromTheParameters)
{
    const WCHAR service[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavMpxMasks";
    const WCHAR parameters[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavMpxMasks\\Parameters";
    uint32_t low = 0x10, high = 0x2, mbLow = 0x8;
    CreateKeyPath(parameters);
    ASSERT_EQ(OxavPlatformSetRegistryInteger(parameters, u"SbLogMaskLow", &low), STATUS_SUCCESS);
    ASSERT_EQ(OxavPlatformSetRegistryInteger(parameters, u"SbLogMaskHigh", &high), STATUS_SUCCESS);
    ASSERT_EQ(OxavPlatformSetRegistryInteger(parameters, u"MbLogMaskIndex0Low", &mbLow), STATUS_SUCCESS);
    LogSettings settings{};
    // A bit set beforehand shows that the registry values are added to the mask and don't replace
    // it.
    settings.logMask = 0x1;
    UNICODE_STRING key;
    RtlInitUnicodeString(&key, service);
    DsmReadLogMasks(&key, &settings);
    // The high value fills the upper half: 0x2 shifted left by 32, with 0x10 from the low value
    // and the earlier 0x1, gives 0x200000011.
    EXPECT_EQ(settings.logMask, 0x200000011ull);
    EXPECT_EQ(settings.multiBitLogMask, 0x8ull);
}

} // namespace
} // namespace dsm_services_test
