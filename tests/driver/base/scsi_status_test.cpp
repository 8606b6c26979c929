/*
 * These tests check how a finished request is turned into a ZarvoSCSIStatus_t record. Each test
 * builds a request in memory, sets the outcome a lower driver would have left in it, hangs it on a
 * pirp and asks for the status. Three sources are covered: an SRB, a SCSI pass-through header in
 * the system buffer, and requests that carry no SCSI outcome. In the record, cmdStatus 0 means the
 * target's own status stands in scsiStatus, while another value goes with a scsiStatus of 0xFF.
 * The fixture's record and the global platform hooks are shared state, so the hooks are reset
 * around each test.
 */
#include "scsi_status.h"

#include <gtest/gtest.h>

#include <memory>

#include "nt/qvk.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "request_fixture.h"

namespace scsi_status_test
{

using testreq::Request;

namespace
{

// Answers 1 for any request, which makes the status code read the pass-through header in its
// 32-bit layout. Installed only by the sense copy test below.
int32_t FakeIs32(IRP *)
{
    return 1;
}

struct ScsiStatusTest : ::testing::Test {
    // Not cleared between calls of Fill, so in the table tests each case starts from the values
    // the previous one left. A field that the status code failed to write would show up there.
    ZarvoSCSIStatus_t status{};

    void SetUp() override { zarvoPlatformHooks = ZarvoPlatformHooks{}; }
    // TearDown also runs after a failed ASSERT, so a hook set by a test can't reach the next one.
    void TearDown() override { zarvoPlatformHooks = ZarvoPlatformHooks{}; }

    // Fills `status` from a pirp carrying `request`.
    void Fill(Request &request)
    {
        Pirp *pirp = ZarvoCreatePirp(nullptr, 1);
        pirp->request = request.irp();
        ZarvoGetSCSIStatus(pirp, &status);
        // Only the pirp goes here. The request stays with the caller, and tests compare against
        // its sense buffer afterwards.
        ZarvoDestroyPirp(pirp);
    }

    static std::unique_ptr<Request> Srb(UCHAR srbStatus, UCHAR scsiStatus, NTSTATUS ntStatus = STATUS_SUCCESS)
    {
        auto request = Request::Scsi(SCSIOP_READ, 18);
        request->srb.SrbStatus = srbStatus;
        request->srb.ScsiStatus = scsiStatus;
        request->irp()->IoStatus.Status = ntStatus;
        // The count and the sense pattern (0xA0 to 0xB1) are set whatever the statuses say. A
        // record with no count or no sense therefore shows a decision of the status code, not an
        // empty input.
        request->irp()->IoStatus.Information = 4096;
        for (int i = 0; i < 18; ++i)
            request->sense[i] = static_cast<UCHAR>(0xA0 + i);
        return request;
    }
};

// ---------------------------------------------------------------------------
// SRB requests

TEST_F(ScsiStatusTest, GoodSrbReportsDoneWithTheTransferredCount)
{
    auto request = Srb(SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, 0);
    EXPECT_EQ(status.nBytesXfered, 4096u);
    EXPECT_EQ(status.nSenseBytesXfered, 0u);
    EXPECT_EQ(status.arSenseData[0], 0);
    // The NTSTATUS is 0 and adds nothing, which leaves the SRB status 1 in the low byte.
    EXPECT_EQ(status.platformDetail, 0x01u);
}

TEST_F(ScsiStatusTest, CheckConditionCarriesTheValidSense)
{
    auto request =
        Srb(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, STATUS_IO_DEVICE_ERROR);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(status.nBytesXfered, 0xFFFFFFFFu); // an error says nothing about what moved
    ASSERT_EQ(status.nSenseBytesXfered, 18u);
    EXPECT_EQ(std::memcmp(status.arSenseData, request->sense, 18), 0);
    EXPECT_EQ(status.arSenseData[18], 0);
    // 0xC0000185 folded: 0xC0 | 0x00 in the top byte, 0x0185 below, SRB status 4.
    EXPECT_EQ(status.platformDetail, 0xC0018504u);
}

TEST_F(ScsiStatusTest, CheckConditionWithoutValidSenseHasNoSenseBytes)
{
    // An overrun does not fail the command: the target's status stands and Information is reported
    // as the count. The sense buffer is filled here too, but without the autosense flag its bytes
    // must not be taken over.
    auto request = Srb(SRB_STATUS_DATA_OVERRUN, SCSISTAT_CHECK_CONDITION);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.nBytesXfered, 4096u);
    EXPECT_EQ(status.nSenseBytesXfered, 0u);
    EXPECT_EQ(status.arSenseData[0], 0);
}

TEST_F(ScsiStatusTest, SenseIsDroppedUnlessTheStatusIsCheckCondition)
{
    // The flag says the sense is valid, yet it belongs in the record only together with a check
    // condition.
    auto request = Srb(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_RESERVATION_CONFLICT);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(status.nSenseBytesXfered, 0u);
    EXPECT_EQ(status.arSenseData[0], 0);
}

TEST_F(ScsiStatusTest, BusResetIsReportedAsAUnitAttention)
{
    auto request = Srb(SRB_STATUS_BUS_RESET, SCSISTAT_GOOD);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, SCSISTAT_CHECK_CONDITION);
    ASSERT_EQ(status.nSenseBytesXfered, 18u);
    // This sense is made up by the status code, as the request's own buffer starts with 0xA0. Byte
    // 7 counts what follows the first 8 bytes, so 8 + 10 gives the 18 reported. Code 0x29 with
    // qualifier 0 is the standard one for a reset.
    EXPECT_EQ(status.arSenseData[0], 0x70);
    EXPECT_EQ(status.arSenseData[2], SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(status.arSenseData[7], 10);
    EXPECT_EQ(status.arSenseData[12], 0x29);
    EXPECT_EQ(status.arSenseData[13], 0);
}

TEST_F(ScsiStatusTest, SrbStatusesMapToCommandStatuses)
{
    struct Case {
        UCHAR srbStatus;
        uint32_t cmdStatus;
        UCHAR scsiStatus;
    };
    // Timeouts give 1, requests refused as malformed or misaddressed give 2, the remaining
    // failures 3. Busy is the exception: it becomes a target status with cmdStatus 0. The row with
    // the queue-frozen flag shows that flag bits are removed before the mapping.
    const Case cases[] = {
        {SRB_STATUS_BUSY, 0, SCSISTAT_BUSY},
        {SRB_STATUS_INVALID_REQUEST, 2, 0xFF},
        {SRB_STATUS_INVALID_PATH_ID, 2, 0xFF},
        {SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 2, 0xFF},
        {SRB_STATUS_INVALID_LUN, 2, 0xFF},
        {SRB_STATUS_INVALID_TARGET_ID, 2, 0xFF},
        {SRB_STATUS_BAD_FUNCTION, 2, 0xFF},
        {SRB_STATUS_TIMEOUT, 1, 0xFF},
        {SRB_STATUS_SELECTION_TIMEOUT, 1, 0xFF},
        {SRB_STATUS_COMMAND_TIMEOUT | SRB_STATUS_QUEUE_FROZEN, 1, 0xFF},
        {SRB_STATUS_ABORTED, 3, 0xFF},
        {SRB_STATUS_NO_DEVICE, 3, 0xFF},
        {SRB_STATUS_INTERNAL_ERROR, 3, 0xFF},
    };
    for (const Case &c : cases) {
        // The SRB holds a check condition in every row, so an expected BUSY or 0xFF can only come
        // from the SRB status.
        auto request = Srb(c.srbStatus, SCSISTAT_CHECK_CONDITION, STATUS_IO_DEVICE_ERROR);
        Fill(*request);
        EXPECT_EQ(status.cmdStatus, c.cmdStatus) << int(c.srbStatus);
        EXPECT_EQ(status.scsiStatus, c.scsiStatus) << int(c.srbStatus);
        if (c.cmdStatus != 0) {
            EXPECT_EQ(status.nBytesXfered, 0u) << int(c.srbStatus);
        }
        EXPECT_EQ(status.nSenseBytesXfered, 0u) << int(c.srbStatus);
        // SRB_STATUS() strips the flag bits: 0x0B with the queue-frozen bit 0x40 is 0x4B, and 0x0B
        // is expected.
        EXPECT_EQ(status.platformDetail & 0xFF, SRB_STATUS(c.srbStatus)) << int(c.srbStatus);
    }
}

TEST_F(ScsiStatusTest, PlatformDetailFoldsTheStatusWord)
{
    auto request = std::make_unique<Request>(IRP_MJ_READ);
    request->irp()->IoStatus.Status = static_cast<NTSTATUS>(0xC00A0002u);
    Pirp *pirp = ZarvoCreatePirp(nullptr, 1);
    pirp->request = request->irp();
    ZarvoPlatformGetSCSIStatus(pirp, &status);
    // The two upper bytes are merged by OR, 0xC0 | 0x0A = 0xCA, then follows the low word 0x0002.
    // The last byte is 0 because a plain read has no SRB.
    EXPECT_EQ(status.platformDetail, 0xCA000200u);
    ZarvoPlatformGetSCSIStatus(pirp, nullptr); // ignored
    ZarvoDestroyPirp(pirp);
}

// ---------------------------------------------------------------------------
// Other requests

TEST_F(ScsiStatusTest, RequestsThatAreNotScsiLeaveTheRecordNotFilled)
{
    auto read = std::make_unique<Request>(IRP_MJ_READ);
    auto control = Request::Control(0x2D1080, 0, 12);
    for (Request *request : {read.get(), control.get()}) {
        Fill(*request);
        EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_NOT_FILLED);
        EXPECT_EQ(status.scsiStatus, 0xFF);
        EXPECT_EQ(status.nBytesXfered, 0u);
        EXPECT_EQ(status.nSenseBytesXfered, 0u);
    }
    // A pirp without a request has no status word to fold, hence the detail of 0 below.
    Pirp *requestLess = ZarvoCreatePirp(nullptr, 1);
    requestLess->kind = ZARVO_PIRP_KIND_STOP;
    ZarvoGetSCSIStatus(requestLess, &status);
    EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_NOT_FILLED);
    EXPECT_EQ(status.platformDetail, 0u);
    ZarvoDestroyPirp(requestLess);
}

// ---------------------------------------------------------------------------
// Pass-through requests

TEST_F(ScsiStatusTest, PassThroughStatusesMapToCommandStatuses)
{
    struct Case {
        NTSTATUS status;
        UCHAR headerStatus;
        uint32_t cmdStatus;
    };
    // STATUS_BUFFER_OVERFLOW is a warning and counts as completed. A device error depends on the
    // header: with BUSY the target has answered and its status stands, with GOOD the failure lies
    // elsewhere and gives 3. STATUS_PENDING is numerically a success code but still gives 3.
    const Case cases[] = {
        {STATUS_SUCCESS, SCSISTAT_GOOD, 0},
        {STATUS_BUFFER_OVERFLOW, SCSISTAT_GOOD, 0},
        {STATUS_IO_TIMEOUT, SCSISTAT_GOOD, 1},
        {STATUS_INVALID_PARAMETER, SCSISTAT_GOOD, 2},
        {STATUS_INVALID_DEVICE_REQUEST, SCSISTAT_GOOD, 2},
        {STATUS_BUFFER_TOO_SMALL, SCSISTAT_GOOD, 2},
        {static_cast<NTSTATUS>(0xC0000059u), SCSISTAT_GOOD, 2},
        {STATUS_INVALID_USER_BUFFER, SCSISTAT_GOOD, 2},
        {STATUS_INVALID_PARAMETER_1, SCSISTAT_GOOD, 2},
        {STATUS_IO_DEVICE_ERROR, SCSISTAT_BUSY, 0},
        {STATUS_IO_DEVICE_ERROR, SCSISTAT_GOOD, 3},
        {STATUS_DEVICE_NOT_READY, SCSISTAT_GOOD, 3},
        {STATUS_PENDING, SCSISTAT_GOOD, 3},
    };
    for (const Case &c : cases) {
        auto request = Request::PassThrough(SCSIOP_READ, false, 80);
        request->irp()->IoStatus.Status = c.status;
        request->SetHeaderScsiStatus(c.headerStatus);
        request->SetHeaderTransferLength(512);
        Fill(*request);
        EXPECT_EQ(status.cmdStatus, c.cmdStatus) << std::hex << c.status;
        EXPECT_EQ(status.scsiStatus, c.cmdStatus == 0 ? c.headerStatus : 0xFF) << std::hex << c.status;
    }
}

TEST_F(ScsiStatusTest, PassThroughCheckConditionCopiesTheSenseTheHeaderPointsAt)
{
    for (bool is32 : {false, true}) {
        // The hook must agree with the layout the request is built in. The header holds a
        // pointer-sized field ahead of the sense offset, which puts that offset at byte 24 in the
        // 32-bit layout and at 32 in the 64-bit one.
        zarvoPlatformHooks.is32BitRequester = is32 ? FakeIs32 : nullptr;
        auto request = Request::PassThrough(SCSIOP_READ, is32, 80);
        request->SetHeaderScsiStatus(SCSISTAT_CHECK_CONDITION);
        request->SetHeaderTransferLength(512);
        request->SetHeaderSense(is32, 18, 56);
        for (int i = 0; i < 18; ++i)
            request->system[56 + i] = static_cast<UCHAR>(0x70 + i);
        Fill(*request);
        EXPECT_EQ(status.cmdStatus, 0u) << is32;
        EXPECT_EQ(status.scsiStatus, SCSISTAT_CHECK_CONDITION) << is32;
        EXPECT_EQ(status.nBytesXfered, 512u) << is32;
        ASSERT_EQ(status.nSenseBytesXfered, 18u) << is32;
        EXPECT_EQ(std::memcmp(status.arSenseData, &request->system[56], 18), 0) << is32;
    }
}

TEST_F(ScsiStatusTest, PassThroughSenseOutsideTheBufferIsNotRead)
{
    struct Case {
        const char *name;
        UCHAR length;
        ULONG offset;
        uint32_t copied;
    };
    // The system buffer is 80 bytes long. Sense at offset 70 has 80 - 70 = 10 bytes left, so 10 of
    // the 32 are copied. Offset 0 would point at the header itself and counts as no sense.
    const Case cases[] = {
        {"past the end", 18, 200, 0},
        {"at the end", 18, 80, 0},
        {"crossing the end", 32, 70, 10},
        {"no offset", 18, 0, 0},
    };
    for (const Case &c : cases) {
        auto request = Request::PassThrough(SCSIOP_READ, false, 80);
        request->SetHeaderScsiStatus(SCSISTAT_CHECK_CONDITION);
        request->SetHeaderSense(false, c.length, c.offset);
        for (size_t i = 56; i < 80; ++i)
            request->system[i] = 0x5A;
        Fill(*request);
        EXPECT_EQ(status.cmdStatus, 0u) << c.name;
        EXPECT_EQ(status.nSenseBytesXfered, c.copied) << c.name;
        for (uint32_t i = 0; i < c.copied; ++i)
            EXPECT_EQ(status.arSenseData[i], 0x5A) << c.name;
        // The byte after the copied ones must be 0. In the last row that is byte 0, where the row
        // before left 0x5A, so old sense has to be cleared as well.
        EXPECT_EQ(status.arSenseData[c.copied], 0) << c.name;
    }
}

TEST_F(ScsiStatusTest, PassThroughWithoutAWholeHeaderIsAnError)
{
    // 40 bytes are fewer than the 56 of the 64-bit header, so no field of it may be relied on.
    auto request = Request::Control(IOCTL_SCSI_PASS_THROUGH, 40, 40);
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 3u);
    EXPECT_EQ(status.scsiStatus, 0xFF);
}

TEST_F(ScsiStatusTest, DeviceErrorWithATargetCheckConditionCarriesItsSense)
{
    auto request = Request::PassThrough(SCSIOP_READ, false, 80);
    request->irp()->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
    request->SetHeaderScsiStatus(SCSISTAT_CHECK_CONDITION);
    request->SetHeaderTransferLength(512);
    request->SetHeaderSense(false, 18, 56);
    request->system[56] = 0x70;
    request->system[58] = SCSI_SENSE_MEDIUM_ERROR;
    Fill(*request);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, SCSISTAT_CHECK_CONDITION);
    // The header says 512, but after a failed request that number is not reported. The same header
    // with a successful request gives 512 in the sense copy test.
    EXPECT_EQ(status.nBytesXfered, 0xFFFFFFFFu);
    ASSERT_EQ(status.nSenseBytesXfered, 18u);
    EXPECT_EQ(status.arSenseData[2], SCSI_SENSE_MEDIUM_ERROR);
}

} // namespace
} // namespace scsi_status_test
