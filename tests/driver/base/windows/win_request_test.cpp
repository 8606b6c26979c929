// Request helpers: failing a request with a product status, the pass-through
// validation, the background WRITE USING TOKEN test, and the release of a
// frozen queue (allocated, or on the spare when pool is short).
#include "win_fixture.h"

#include "win_request.h"

namespace win_request_test
{
namespace
{

using namespace winfix;

// Runs the request helpers on IRPs that the tests build by hand and reads the outcome back from
// the IRP, the SRB and the sense buffer. Request supplies an IRP with a valid current location,
// PassThrough a header with room for data behind it, and table rows vary the input. The queue
// release test instead stacks a filter over a fake lower device and watches what reaches it while
// that device first completes and then holds requests.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// An IRP whose current location is set up by the test.
struct Request {
    // IoAllocateIrp leaves the current location one past the last, so one step down is needed
    // before stack() points at a real location.
    explicit Request(UCHAR major)
    {
        irp = IoAllocateIrp(2, FALSE);
        IoSetNextIrpStackLocation(irp);
        stack()->MajorFunction = major;
    }
    ~Request() { IoFreeIrp(irp); }
    IO_STACK_LOCATION *stack() { return IoGetCurrentIrpStackLocation(irp); }
    IRP *irp;
};

// On 64-bit Windows the header takes 56 bytes, so offset 56 in a request is rest[0], and the 256
// bytes cover the longest length the tests declare, 200.
struct PassThrough {
    SCSI_PASS_THROUGH header{};
    UCHAR rest[200]{};
};

class RequestTest : public WinTest
{
};

TEST_F(RequestTest, FailIrpExMapsTheProductStatusAndFillsNotReadySense)
{
    struct Case {
        UCHAR major;
        OxsStatus status;
        UCHAR senseLength;
        NTSTATUS expected;
        UCHAR srbStatus;
    };
    // Fixed-format sense of 18 bytes is 8 bytes plus the 10 announced in byte 7. With room for 18
    // the SRB gets 0x84, error (0x04) with valid autosense (0x80); with 16 it does not fit and the
    // SRB ends as 0x30, internal error. The rows without an SRB expect 0 because the local one
    // stays untouched.
    const Case cases[] = {
        {IRP_MJ_SCSI, OXS_STATUS_NOT_FOUND, 18, STATUS_DEVICE_NOT_CONNECTED, 0x84},
        {IRP_MJ_SCSI, OXS_STATUS_FAILED, 18, STATUS_IO_DEVICE_ERROR, 0x84},
        {IRP_MJ_SCSI, OXS_STATUS_FAILED, 16, STATUS_IO_DEVICE_ERROR, 0x30},
        {IRP_MJ_READ, OXS_STATUS_FAILED, 0, STATUS_DEVICE_NOT_READY, 0},
        {IRP_MJ_DEVICE_CONTROL, OXS_STATUS_NOT_FOUND, 0, STATUS_DEVICE_NOT_CONNECTED, 0},
    };
    for (const Case &c : cases) {
        Request r(c.major);
        SCSI_REQUEST_BLOCK srb{};
        UCHAR sense[18];
        memset(sense, 0xEE, sizeof sense);
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = c.senseLength;
        if (c.major == IRP_MJ_SCSI)
            r.stack()->Parameters.Scsi.Srb = &srb;
        r.irp->IoStatus.Information = 99;
        EXPECT_EQ(ZarvoWinFailIrpEx(r.irp, c.status), c.expected);
        EXPECT_EQ(r.irp->IoStatus.Status, c.expected);
        EXPECT_EQ(r.irp->IoStatus.Information, 0u);
        EXPECT_EQ(srb.SrbStatus, c.srbStatus);
        if (c.srbStatus == 0x84) {
            EXPECT_EQ(srb.ScsiStatus, 2);
            EXPECT_EQ(sense[0], 0x70);
            EXPECT_EQ(sense[2], 0x02);
            EXPECT_EQ(sense[7], 10);
            EXPECT_EQ(sense[12], 0x04);
            EXPECT_EQ(sense[13], 0x03);
            EXPECT_EQ(sense[17], 0);
        } else if (c.srbStatus == 0x30) {
            EXPECT_EQ(srb.InternalStatus, (ULONG)STATUS_DEVICE_NOT_READY);
        }
    }
}

TEST_F(RequestTest, PassThroughValidationChecksLengthsOffsetsAndOverlap)
{
    struct Case {
        const char *what;
        ULONG in, out;
        UCHAR senseLength;
        ULONG senseOffset;
        UCHAR dataIn;
        ULONG dataLength;
        ULONG dataOffset;
        NTSTATUS expected;
    };
    // Sense at 56 with 18 bytes ends at 74: an output of 70 cuts it off, data at 73 shares its
    // last byte and data at 74 just touches it. Data-in is measured against the output length,
    // data-out against the input length, so 56 + 64 = 120 fails with an input of 100.
    const Case cases[] = {
        {"sense and data in", 56, 200, 18, 56, 1, 64, 80, STATUS_SUCCESS},
        {"short input", 40, 200, 0, 0, 0, 0, 0, STATUS_INVALID_PARAMETER},
        {"sense past the output", 56, 70, 18, 56, 0, 0, 0, STATUS_INVALID_PARAMETER},
        {"sense inside the header", 56, 200, 18, 40, 0, 0, 0, STATUS_INVALID_PARAMETER},
        {"DataIn 2", 200, 200, 0, 0, 2, 16, 56, STATUS_INVALID_PARAMETER},
        {"data out past the input", 100, 200, 0, 0, 0, 64, 56, STATUS_INVALID_PARAMETER},
        {"overlap by one byte", 56, 200, 18, 56, 1, 64, 73, STATUS_INVALID_PARAMETER},
        {"touching areas", 56, 200, 18, 56, 1, 64, 74, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        Request r(IRP_MJ_DEVICE_CONTROL);
        PassThrough pt;
        pt.header.Length = sizeof(SCSI_PASS_THROUGH);
        pt.header.SenseInfoLength = c.senseLength;
        pt.header.SenseInfoOffset = c.senseOffset;
        pt.header.DataIn = c.dataIn;
        pt.header.DataTransferLength = c.dataLength;
        pt.header.DataBufferOffset = c.dataOffset;
        r.irp->AssociatedIrp.SystemBuffer = &pt;
        r.stack()->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
        r.stack()->Parameters.DeviceIoControl.InputBufferLength = c.in;
        r.stack()->Parameters.DeviceIoControl.OutputBufferLength = c.out;
        EXPECT_EQ(ZarvoWinValidateScsiPassThru(r.irp), c.expected) << c.what;
    }
}

TEST_F(RequestTest, BackgroundWriteUsingTokenIsFlaggedByItsParameterData)
{
    for (UCHAR byte2 : {0x01, 0x00}) {
        Request r(IRP_MJ_SCSI);
        SCSI_REQUEST_BLOCK srb{};
        UCHAR parameters[8] = {0, 0, byte2, 0};
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Cdb[0] = 0x83;
        srb.Cdb[1] = 0x11;
        srb.DataBuffer = parameters;
        srb.DataTransferLength = sizeof parameters;
        r.stack()->Parameters.Scsi.Srb = &srb;
        int32_t flag = -1;
        EXPECT_EQ(ZarvoWinIsBackgroundWut(r.irp, &flag), STATUS_SUCCESS);
        EXPECT_EQ(flag, byte2 & 1);
        // In the first round the parameter byte still has its bit set, so the 0 shows that the
        // service action counts as well as the data.
        srb.Cdb[1] = 0x10; // POPULATE TOKEN
        EXPECT_EQ(ZarvoWinIsBackgroundWut(r.irp, &flag), STATUS_SUCCESS);
        EXPECT_EQ(flag, 0);
    }
    // The buffered pass-through form, and a malformed one.
    Request r(IRP_MJ_DEVICE_CONTROL);
    PassThrough pt;
    pt.header.Length = sizeof(SCSI_PASS_THROUGH);
    pt.header.Cdb[0] = 0x83;
    pt.header.Cdb[1] = 0x11;
    pt.header.DataIn = SCSI_IOCTL_DATA_OUT;
    pt.header.DataTransferLength = 8;
    pt.header.DataBufferOffset = 56;
    // rest[2] is byte 2 of the parameter list at offset 56. The list ends at 56 + 8 = 64, exactly
    // the input length; with the length cut to 60 below, the request is refused.
    pt.rest[2] = 1;
    r.irp->AssociatedIrp.SystemBuffer = &pt;
    r.stack()->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    r.stack()->Parameters.DeviceIoControl.InputBufferLength = 64;
    r.stack()->Parameters.DeviceIoControl.OutputBufferLength = 56;
    int32_t flag = 0;
    EXPECT_EQ(ZarvoWinIsBackgroundWut(r.irp, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 1);
    r.stack()->Parameters.DeviceIoControl.InputBufferLength = 60;
    EXPECT_EQ(ZarvoWinIsBackgroundWut(r.irp, &flag), STATUS_INVALID_PARAMETER);
}

// The release goes to the device's target as SRB_FUNCTION_RELEASE_QUEUE; with
// no pool the filter's spare carries it, and releases asked for while the
// spare is out follow it one by one.
TEST_F(RequestTest, FrozenQueueReleaseUsesTheSpareWhenPoolIsShort)
{
    DEVICE_OBJECT *lowerDevice = NewDevice(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension));
    DEVICE_OBJECT *filter =
        NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), lowerDevice);
    filter->StackSize = 2;
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
    // The spare is sized from StackSize, which therefore has to be set first.
    ext->spareIrp = IoAllocateIrp(filter->StackSize, FALSE);
    std::vector<UCHAR> functions;
    lower.onRequest = [&](IRP *irp) {
        SCSI_REQUEST_BLOCK *srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        functions.push_back(srb->Function);
    };

    ZarvoWinReleaseQueue(filter);
    EXPECT_EQ(functions, std::vector<UCHAR>{SRB_FUNCTION_RELEASE_QUEUE});

    // Pool short: the spare goes out and stays out while the lower driver
    // holds it; a second release is only counted.
    lower.pend = true;
    QvkPoolFailNext(2);
    ZarvoWinReleaseQueue(filter);
    QvkPoolFailReset();
    QvkPoolFailNext(2);
    ZarvoWinReleaseQueue(filter);
    QvkPoolFailReset();
    EXPECT_EQ(functions.size(), 2u);
    // One for the release the lower driver holds and one for the release that waits for the spare.
    EXPECT_EQ(ext->spareInUse, 2);
    // Pending goes off first, or the counted release would be held in its turn and the count would
    // not reach 0.
    lower.pend = false;
    FinishPended(); // the spare comes back and carries the counted release
    EXPECT_EQ(functions.size(), 3u);
    EXPECT_EQ(ext->spareInUse, 0);

    // With the count at 0 the spare is back from the lower driver and may be freed, before the
    // filter whose extension holds the pointer goes.
    IoFreeIrp(ext->spareIrp);
    DeleteDevice(filter);
    DeleteDevice(lowerDevice);
}

TEST_F(RequestTest, SyncPirpDoneWakesTheSenderAndKeepsThePirp)
{
    ZarvoSema sema;
    // Starting at 0, the semaphore can be taken below just because the done routine released it,
    // having found it through callerPrivate of frame 0. The pirp is a local, so the routine must
    // not free it.
    ZarvoInitializeSema(&sema, "ZarvoUpdateSizeSema", 0);
    Pirp pirp{};
    pirp.frames[0].callerPrivate = &sema;
    EXPECT_EQ(ZarvoWinSyncPirpDone(&pirp), 0);
    EXPECT_EQ(ZarvoTryGetSema(&sema), 1);
    ZarvoFreeSema(&sema);
}

} // namespace
} // namespace win_request_test
