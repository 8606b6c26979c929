// The interpretation of failed attempts: one table of IRP status, SRB
// status, SCSI status and sense against the verdict (not-path-error mark,
// action flags, retry delay), the time-bound ALUA transition retry, the
// reservation-conflict rule, pass-through requests and the status capture.
#include "objects_fixture.h"

#include "dsm_pirp.h"
#include "mpx_interpret.h"
#include "mpx_request.h"
#include "platform_services.h"
#include "scsi_status.h"

// Gives one SCSI request a made-up completion, has MpxDsmWinInterpretError judge it, and checks
// the verdict left in the request. SetUp builds the IRP with its SRB, wraps them in a pirp and
// ties that to a path and its volume; Fail then rewrites the completion, so the same request can
// be judged many times. The verdict also depends on state outside the completion, such as the
// array type, the transition time, a registration or a held reservation, so the tests set these
// before the call. The pass-through test borrows the pirp for another IRP and must put the first
// one back for TearDown.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_interpret_test
{
namespace
{

using namespace objfix;

// This IRP status decides nothing by itself: the verdict then comes from the SRB status, and for
// SRB status 0x04 from the SCSI status and the sense data.
constexpr uint32_t kIoDeviceError = 0xC0000185u;

class InterpretTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        path = Add(1, 0, Inq("FRAME1", 1), 1);
        ASSERT_NE(path, nullptr);
        volume = path->vol;
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 10;
        cdb.arCommandBytes[0] = 0x28;
        irp = DsmBuildScsiIrp(&cdb, 2);
        // The SRB belongs to the IRP and goes with it in DsmDestroyScsiIrp, so TearDown does not
        // free it separately.
        srb = static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
        pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        pirp->srb = srb;
        request.pirp = pirp;
        request.volume = volume;
        request.selectedPath = path;
    }
    void TearDown() override
    {
        ZarvoFreePirp(pirp);
        DsmDestroyScsiIrp(irp);
        ObjectsTest::TearDown();
    }
    // Writes a completion into the IRP and its SRB. Key 0 means no sense data: the buffer is
    // cleared and the autosense bit stays off, so nothing from an earlier call is seen. With a
    // key, the bit is added to the SRB status (0x04 becomes 0x84) and fixed-format sense is filled
    // in.
    void Fail(uint32_t irpStatus, uint8_t srbStatus, uint8_t scsiStatus, uint8_t key = 0, uint8_t asc = 0,
              uint8_t ascq = 0)
    {
        irp->IoStatus.Status = (NTSTATUS)irpStatus;
        srb->SrbStatus = srbStatus;
        srb->ScsiStatus = scsiStatus;
        auto *sense = static_cast<uint8_t *>(srb->SenseInfoBuffer);
        memset(sense, 0, srb->SenseInfoBufferLength);
        if (key != 0) {
            srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
            sense[0] = 0x70;
            sense[2] = key;
            // Ten additional bytes after the first eight make 18 bytes of sense, the length the
            // capture test expects.
            sense[7] = 10;
            sense[12] = asc;
            sense[13] = ascq;
        }
    }
    MpxDevice *path = nullptr;
    MpxVol *volume = nullptr;
    IRP *irp = nullptr;
    SCSI_REQUEST_BLOCK *srb = nullptr;
    DsmPirp *pirp = nullptr;
    MpPirp request{};
};

// One completion and its expected verdict. The fields up to opcode are inputs, the last three are
// results; delayUs is in microseconds, so 2000000 is a two-second wait.
struct Row {
    const char *what;
    uint32_t irpStatus;
    uint8_t srbStatus, scsiStatus, key, asc, ascq;
    int32_t arrayType;
    uint8_t opcode;
    uint32_t notPathError, actions;
    uint64_t delayUs;
};

constexpr uint32_t R = MPX_ACTION_RETRY, P = MPX_ACTION_PROBE_OTHER, C = MPX_ACTION_RESET_COUNT,
                   E = MPX_ACTION_RECORD, D = MPX_ACTION_DEFER;

// The rows go from the outer status inwards: IRP status, SRB status, SCSI status, sense. A row
// with notPathError 0 and no actions is a plain path error. Rows that differ only in the array
// type show an exception for that type: SRB status 0x15 is no path error for type 10, but for type
// 8 the decision moves on to SCSI status 0x08, which retries after four seconds.
const Row rows[] = {
    {"I/O timeout", 0xC00000B5, 0x04, 0, 0, 0, 0, 10, 0x28, 0, P | E, 1000000},
    {"no memory", 0xC0000017, 0x04, 0, 0, 0, 0, 10, 0x28, 0, R, 2000000},
    {"device not connected", 0xC000009D, 0x04, 0, 0, 0, 0, 10, 0x28, 0, 0, 1000000},
    {"invalid parameter", 0xC000000D, 0x04, 0, 0, 0, 0, 10, 0x28, 1, 0, 0},
    {"not supported, SCSI: by SRB status", 0xC00000BB, 0x05, 0, 0, 0, 0, 10, 0x28, 0, R | E, 2000000},
    {"SRB error with GOOD status records only", kIoDeviceError, 0x04, 0, 0, 0, 0, 10, 0x28, 0, E, 0},
    {"SRB aborted", kIoDeviceError, 0x02, 0, 0, 0, 0, 10, 0x28, 0, R, 0},
    {"SRB no device", kIoDeviceError, 0x08, 0, 0, 0, 0, 10, 0x28, 0, 0, 1000000},
    {"SRB timeout", kIoDeviceError, 0x09, 0, 0, 0, 0, 10, 0x28, 0, P, 1000000},
    {"SRB selection timeout, frozen", kIoDeviceError, 0x0A | 0x40, 0, 0, 0, 0, 10, 0x28, 0, P | E, 1000000},
    {"SRB parity error", kIoDeviceError, 0x0F, 0, 0, 0, 0, 10, 0x28, 0, E, 0},
    {"SRB bus reset", kIoDeviceError, 0x0E, 0, 0, 0, 0, 10, 0x28, 0, R, 0},
    {"data overrun on a read", kIoDeviceError, 0x12, 0, 0, 0, 0, 10, 0x28, 0, R | E, 0},
    {"data overrun on an inquiry", kIoDeviceError, 0x12, 0, 0, 0, 0, 10, 0x12, 1, 0, 0},
    {"bad block length, generic", kIoDeviceError, 0x15, 0x08, 0, 0, 0, 10, 0x28, 1, 0, 0},
    {"bad block length, type 8: by SCSI status", kIoDeviceError, 0x15, 0x08, 0, 0, 0, 8, 0x28, 0, R, 4000000},
    {"internal error", kIoDeviceError, 0x30, 0, 0, 0, 0, 10, 0x28, 1, 0, 0},
    {"unlisted SRB status: by SCSI status", kIoDeviceError, 0x0C, 0x28, 0, 0, 0, 10, 0x28, 0, R, 4000000},
    {"SCSI busy", kIoDeviceError, 0x04, 0x08, 0, 0, 0, 10, 0x28, 0, R, 4000000},
    {"command terminated, generic", kIoDeviceError, 0x04, 0x22, 0, 0, 0, 10, 0x28, 1, 0, 0},
    {"command terminated, type 11", kIoDeviceError, 0x04, 0x22, 0, 0, 0, 11, 0x28, 0, 0, 0},
    {"unlisted SCSI status", kIoDeviceError, 0x04, 0x40, 0, 0, 0, 10, 0x28, 1, 0, 0},
    {"not ready, other ASC", kIoDeviceError, 0x04, 0x02, 2, 0x3A, 0, 10, 0x28, 1, 0, 0},
    {"not ready 04/00, type 3", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x00, 3, 0x28, 0, 0, 1000000},
    {"not ready 04/00, generic", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x00, 10, 0x28, 1, 0, 0},
    {"not ready 04/01 becoming ready", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x01, 10, 0x28, 0, R, 2000000},
    {"not ready 04/03, Kald", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x03, 0, 0x28, 0, 0, 0},
    {"not ready 04/03, type 1", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x03, 1, 0x28, 0, 0, 1000000},
    {"not ready 04/03, generic", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x03, 10, 0x28, 1, 0, 0},
    {"not ready 04/09", kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x09, 10, 0x28, 1, 0, 0},
    {"hardware error", kIoDeviceError, 0x04, 0x02, 4, 0x44, 0, 10, 0x28, 0, 0, 0},
    {"illegal request 21, generic", kIoDeviceError, 0x04, 0x02, 5, 0x21, 0, 10, 0x28, 1, 0, 0},
    {"illegal request 21, type 8", kIoDeviceError, 0x04, 0x02, 5, 0x21, 0, 8, 0x28, 0, 0, 0},
    {"illegal request 25", kIoDeviceError, 0x04, 0x02, 5, 0x25, 0, 10, 0x28, 0, 0, 0},
    {"illegal request 24", kIoDeviceError, 0x04, 0x02, 5, 0x24, 0, 10, 0x28, 1, 0, 0},
    {"unit attention reservations released", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x04, 10, 0x28, 0, R, 0},
    {"unit attention ALUA state changed", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x06, 10, 0x28, 0, C, 0},
    {"unit attention 2A/09 on PR IN", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x09, 10, 0x5E, 0, R | C, 0},
    {"unit attention 2A/09 on a read", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x09, 10, 0x28, 1, 0, 0},
    {"unit attention 2A/80, type 12", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x80, 12, 0x28, 0, 0, 0},
    {"unit attention 2A/80, generic", kIoDeviceError, 0x04, 0x02, 6, 0x2A, 0x80, 10, 0x28, 0, R, 0},
    {"inquiry data changed", kIoDeviceError, 0x04, 0x02, 6, 0x3F, 0x03, 10, 0x28, 1, D, 0},
    {"reported LUNs changed, generic", kIoDeviceError, 0x04, 0x02, 6, 0x3F, 0x0E, 10, 0x28, 0, 0, 0},
    {"reported LUNs changed, type 17", kIoDeviceError, 0x04, 0x02, 6, 0x3F, 0x0E, 17, 0x28, 1, 0, 0},
    {"unit attention FE, Kald", kIoDeviceError, 0x04, 0x02, 6, 0xFE, 0, 0, 0x28, 1, 0, 0},
    {"power on", kIoDeviceError, 0x04, 0x02, 6, 0x29, 0, 10, 0x28, 0, R, 0},
    {"aborted command", kIoDeviceError, 0x04, 0x02, 0x0B, 0x47, 0, 10, 0x28, 0, R, 0},
    {"medium error has no row", kIoDeviceError, 0x04, 0x02, 3, 0x11, 0, 10, 0x28, 1, 0, 0},
    {"check condition without sense", kIoDeviceError, 0x04, 0x02, 0, 0, 0, 10, 0x28, 1, 0, 0},
};

TEST_F(InterpretTest, TheTableOfStatusesGivesItsVerdicts)
{
    for (const Row &row : rows) {
        Fail(row.irpStatus, row.srbStatus, row.scsiStatus, row.key, row.asc, row.ascq);
        // Some verdicts depend on the command: a data overrun is retried for a read (0x28) but is
        // no path error for an inquiry (0x12).
        srb->Cdb[0] = row.opcode;
        volume->arrayType = row.arrayType;
        // Values no row expects, so a verdict that was not written shows up. The delay is left
        // from the row before, which also proves that it is rewritten: "invalid parameter" expects
        // 0 right after a row that gave 1000000.
        request.notPathError = 7;
        request.actionFlags = 0xFF;
        MpxDsmWinInterpretError(&request);
        EXPECT_EQ(request.notPathError, row.notPathError) << row.what;
        EXPECT_EQ(request.actionFlags, row.actions) << row.what;
        EXPECT_EQ(request.retryDelay, row.delayUs) << row.what;
    }
}

TEST_F(InterpretTest, NothingWithoutASelectedPath)
{
    // With a path selected, this status gives a path error and a one-second delay, as in the
    // table. Without one, the old action flags are cleared and nothing else is decided.
    Fail(0xC000009D, 0x04, 0);
    request.selectedPath = nullptr;
    request.actionFlags = 3;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.actionFlags, 0u);
    EXPECT_EQ(request.notPathError, 0u);
}

TEST_F(InterpretTest, AluaTransitionRetriesAtASixtiethOfTheTransitionTimeUntilItPassed)
{
    ASSERT_NE(path->stsys->federation, nullptr);
    // In seconds: 30 s / 60 = 0.5 s, the 500000 microseconds expected below.
    path->stsys->federation->implicitTransitionTime = 30;
    Fail(kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x0A);
    // The transition time is counted from the first failure, so a failure just now leaves the
    // whole 30 seconds for retries.
    request.firstFailureTime = OxsPlatformGetTime();
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(path->accessState, 15);
    EXPECT_EQ(request.actionFlags, MPX_ACTION_RETRY);
    EXPECT_EQ(request.retryDelay, 500000u);
    EXPECT_EQ(request.notPathError, 0u);
    // The platform's time is in nanoseconds. A first failure 31 seconds ago lies past the
    // 30-second limit, so the same sense now brings no retry.
    request.firstFailureTime = OxsPlatformGetTime() - 31ull * 1000000000ull;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.actionFlags, 0u) << "a path error once the transition time passed";
    EXPECT_EQ(request.notPathError, 0u);
}

TEST_F(InterpretTest, StandbyAndUnavailableTargetPortsMoveTheirGroup)
{
    volume->failoverMode = 3;
    path->tpg = 4;
    // ASCQ 0x0B reports standby and 0x0C unavailable; the path's access state becomes 2 and 3, the
    // ALUA numbers of these states.
    Fail(kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x0B);
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(path->accessState, 2);
    EXPECT_EQ(request.notPathError, 0u);
    Fail(kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x0C);
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(path->accessState, 3);
}

TEST_F(InterpretTest, ReservationConflictFailsOverOnlyWhereThisHostHoldsTheVolume)
{
    // SCSI status 0x18 is a reservation conflict and comes without sense data. The same completion
    // is judged in each step below; only the command and the volume's state change.
    Fail(kIoDeviceError, 0x04, 0x18);
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 1u) << "no registration: the request completes with the conflict";
    volume->registered = 1;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 0u) << "a registered volume: a read is a path error";
    srb->Cdb[0] = 0x5F;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 1u) << "a registered volume: PR OUT is not";
    // The registration is dropped so that the held reservation alone decides the next two
    // verdicts.
    volume->registered = 0;
    MpxVolControl control{};
    control.reservationHeld = 1;
    volume->control = &control;
    srb->Cdb[0] = 0x28;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 0u) << "this host holds a SCSI-2 reservation";
    request.scsi2Mark = 1; // a RESERVE itself
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 1u);
    // The control block lives on this test's stack, so the volume must let go of it before the
    // test returns.
    volume->control = nullptr;
}

TEST_F(InterpretTest, PassThroughRequestsAreJudgedByTheirBlock)
{
    IRP *control = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(control);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(control);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    // The 56-byte pass-through structure with room for sense data after it; SenseInfoOffset counts
    // from the start of the block.
    uint8_t block[56 + 32] = {};
    auto *spt = reinterpret_cast<SCSI_PASS_THROUGH *>(block);
    spt->Length = sizeof(SCSI_PASS_THROUGH);
    spt->Cdb[0] = 0x28;
    spt->SenseInfoOffset = 56;
    spt->SenseInfoLength = 18;
    location->Parameters.DeviceIoControl.InputBufferLength = sizeof block;
    control->AssociatedIrp.SystemBuffer = block;
    pirp->irp = control;
    // A device control has no SRB, so the SCSI status, the sense and the command must come from
    // the block.
    pirp->srb = nullptr;

    control->IoStatus.Status = STATUS_SUCCESS;
    spt->ScsiStatus = 0;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 1u);
    control->IoStatus.Status = (NTSTATUS)kIoDeviceError;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 0u) << "GOOD status but a failed request";
    spt->ScsiStatus = 2;
    // Offsets 56, 58 and 68 are sense bytes 0, 2 and 12: the format, the key and the ASC. Key 6
    // with ASC 0x29 is the table's "power on" row, hence the retry.
    block[56] = 0x70;
    block[58] = 6;
    block[68] = 0x29;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.actionFlags, MPX_ACTION_RETRY) << "unit attention from the block's sense";
    // The block still holds the unit attention, but it is not consulted for a control code that is
    // no pass-through.
    location->Parameters.DeviceIoControl.IoControlCode = 0x2D1400;
    MpxDsmWinInterpretError(&request);
    EXPECT_EQ(request.notPathError, 0u);
    EXPECT_EQ(request.actionFlags, 0u) << "another device control is a path error";

    // Offloaded-copy commands in the block.
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    spt->Cdb[0] = 0x83;
    spt->Cdb[1] = 0x11;
    EXPECT_EQ(MpxIsOdxCommand(pirp), 1);
    // The second CDB byte counts too: 0x83 with 0x11 is an offloaded copy, 0x83 with 0x12 is not.
    spt->Cdb[1] = 0x12;
    EXPECT_EQ(MpxIsOdxCommand(pirp), 0);
    spt->Cdb[0] = 0x84;
    spt->Cdb[1] = 0x07;
    EXPECT_EQ(MpxIsOdxCommand(pirp), 1);
    // TearDown frees the pirp and destroys the fixture's IRP, so both pointers are restored before
    // the borrowed IRP is freed.
    pirp->irp = irp;
    pirp->srb = srb;
    IoFreeIrp(control);
}

TEST_F(InterpretTest, CaptureTellsWhetherTheStatusRepeated)
{
    Fail(kIoDeviceError, 0x04, 0x02, 2, 0x04, 0x03);
    MpxStatusRecord record{};
    // The empty record differs from the completion, so the answer is 0 and the record is filled.
    // The second call finds the same status there and answers 1.
    EXPECT_EQ(MpxCaptureStatus(&request, &record), 0);
    EXPECT_EQ(record.scsiStatus, 2);
    EXPECT_EQ(record.senseLength, 18);
    EXPECT_EQ(record.sense[12], 0x04);
    EXPECT_EQ(MpxCaptureStatus(&request, &record), 1);
    Fail(kIoDeviceError, 0x30 | 0x00, 0);
    // Set after Fail, which does not touch this field. The changed status makes the answer 0
    // again, and the sense length drops to 0 because this completion carries no sense.
    srb->InternalStatus = 0xC000000E;
    EXPECT_EQ(MpxCaptureStatus(&request, &record), 0);
    EXPECT_EQ(record.internalStatus, 0xC000000Eu);
    EXPECT_EQ(record.senseLength, 0);
}

} // namespace
} // namespace dsm_interpret_test
