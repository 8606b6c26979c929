// Reference platform steps: a pirp without a device, and a SCSI request
// finished from a SCSI result (SRB and pass-through forms).
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "platform_defaults.h"
#include "request_fixture.h"
#include "scsi_status.h"

namespace platform_defaults_test
{

using namespace corefix;
using testreq::Request;

namespace
{

// Checks how a SCSI result is written back into a request and how a pirp with no device is
// settled. Result fabricates a status whose sense bytes count up from 0x70, so a copied byte
// reveals its index. Requests built by Request::Scsi or Request::PassThrough go through
// ZarvoPlatformSetScsiResult and are then read back from the SRB, the IRP or the pass-through
// header. The last test starts the core before it creates a column and its pirps.
ZarvoSCSIStatus_t Result(uint32_t cmdStatus, uint8_t scsiStatus, uint32_t transferred = 0, uint32_t sense = 0)
{
    ZarvoSCSIStatus_t r{};
    r.cmdStatus = cmdStatus;
    r.scsiStatus = scsiStatus;
    r.nBytesXfered = transferred;
    r.nSenseBytesXfered = sense;
    for (uint32_t i = 0; i < sizeof r.arSenseData; i++)
        r.arSenseData[i] = (uint8_t)(0x70 + i);
    return r;
}

TEST(PlatformDefaults, SrbResultsByCommandAndScsiStatus)
{
    // With scsiStatus 0 a nonzero cmdStatus picks the SRB status; with cmdStatus 0 the scsiStatus
    // does. In 0x84 the 0x80 bit marks valid autosense on top of the error code 0x04.
    struct Case {
        uint32_t cmdStatus;
        uint8_t scsiStatus;
        UCHAR srbStatus;
        NTSTATUS status;
    } cases[] = {
        {1, 0, 0x0A, STATUS_DEVICE_NOT_CONNECTED}, {2, 0, 0x22, STATUS_INVALID_DEVICE_REQUEST},
        {7, 0, 0x08, STATUS_IO_DEVICE_ERROR},      {0, 8, 0x04, STATUS_IO_DEVICE_ERROR},
        {0, 2, 0x84, STATUS_IO_DEVICE_ERROR},      {0, 0, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        auto request = Request::Scsi(0x28, 8);
        // Failing cases report 4096 bytes too, which shows that Information is zeroed on failure
        // rather than copied from the result.
        ZarvoSCSIStatus_t result = Result(c.cmdStatus, c.scsiStatus, 4096, 18);
        EXPECT_EQ(ZarvoPlatformSetScsiResult(request->irp(), &result), c.status);
        EXPECT_EQ(request->srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(request->irp()->IoStatus.Status, c.status);
        EXPECT_EQ(request->irp()->IoStatus.Information, c.status == STATUS_SUCCESS ? 4096u : 0u);
        if (c.scsiStatus == 2) {
            // Sense bounded by the SRB's room.
            EXPECT_EQ(request->srb.SenseInfoBufferLength, 8);
            EXPECT_EQ(request->sense[7], 0x77);
            EXPECT_EQ(request->sense[8], 0);
        }
    }
}

TEST(PlatformDefaults, PassThroughCarriesTheScsiStatusAndBoundedSense)
{
    auto request = Request::PassThrough(0x12, false, 128);
    request->SetHeaderSense(false, 32, 100);
    ZarvoSCSIStatus_t result = Result(0, 2, 36, 32);
    // SCSI status 2 still returns success here, unlike the SRB form, because the caller finds that
    // status in the header.
    EXPECT_EQ(ZarvoPlatformSetScsiResult(request->irp(), &result), STATUS_SUCCESS);
    EXPECT_EQ(request->system[offsetof(SCSI_PASS_THROUGH, ScsiStatus)], 2);
    ULONG transferred;
    memcpy(&transferred, &request->system[offsetof(SCSI_PASS_THROUGH, DataTransferLength)],
           sizeof transferred);
    EXPECT_EQ(transferred, 36u);
    // 28 bytes of room after offset 100 in a 128-byte buffer.
    EXPECT_EQ(request->system[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)], 28);
    EXPECT_EQ(request->system[100], 0x70);
    // Last byte of the buffer, sense index 127 - 100 = 27. Copying all 32 reported bytes would run
    // past the end.
    EXPECT_EQ(request->system[127], 0x70 + 27);

    struct Case {
        uint32_t cmdStatus;
        NTSTATUS status;
    } failures[] = {
        {1, STATUS_IO_TIMEOUT}, {2, STATUS_INVALID_DEVICE_REQUEST}, {5, STATUS_DEVICE_NOT_CONNECTED}};
    // The mapping depends on the request form: cmdStatus 1 is a timeout here but a disconnected
    // device for an SRB.
    for (const Case &c : failures) {
        ZarvoSCSIStatus_t failed = Result(c.cmdStatus, 0xFF);
        EXPECT_EQ(ZarvoPlatformSetScsiResult(request->irp(), &failed), c.status);
    }
}

TEST(PlatformDefaults, APirpWithoutADeviceIsSettledByItsKind)
{
    StartCore();
    Column column(0x71, 0);
    struct Case {
        int32_t kind;
        bool sync;
        int32_t failed;
    } cases[] = {
        {ZARVO_PIRP_KIND_START, true, 0}, {ZARVO_PIRP_KIND_STOP, false, 0}, {4, true, 1}, {4, false, 1}};
    for (const Case &c : cases) {
        Pirp *pirp = c.sync ? ZarvoCreateSyncPirp(column.id) : ZarvoCreatePirp(column.id, 1);
        pirp->kind = c.kind;
        // No case expects 7, so a dispatch that leaves the field untouched fails the check.
        pirp->failed = 7;
        ZarvoPlatformDispatchNoDevice(pirp);
        // The pirp is read and then destroyed by the test, so the dispatch must not free it.
        EXPECT_EQ(pirp->failed, c.failed) << c.kind << " " << c.sync;
        if (c.sync)
            ZarvoDestroySyncPirp(pirp);
        else
            ZarvoDestroyPirp(pirp);
    }
}

} // namespace
} // namespace platform_defaults_test
