// SCSI and read/write request builders, and the commands sent straight to a
// device object (CDB with retries, capacity, INQUIRY by pass-through), against
// a fake lower device whose IRP_MJ_SCSI and pass-through requests are
// answered from a scripted LUN.
#include "win_fixture.h"

#include "../scsi_lun_fixture.h"
#include "nt/srb.h"
#include "win_scsi_build.h"

namespace win_scsi_build_test
{
namespace
{

using namespace winfix;

// Checks the builders in two ways: by reading the fields of a finished IRP or SRB before it is
// destroyed, and by calling the senders and looking at what reached the fake lower device.
// Requests arrive in Answer, which copies them into srbs or headers or notes their function, runs
// the command on lun or plays back a forced SRB status, and leaves the result in lower. A test
// therefore scripts lun or srbStatuses first, makes the call, and then compares its status with
// the recorded commands.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class ScsiBuildTest : public WinTest
{
protected:
    void SetUp() override
    {
        // The SRB lookaside keeps a freed entry for the next request: have it
        // hold one before the pool mark, so that the kept entry is no leak.
        ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside,
                                    ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside));
        WinTest::SetUp();
        device = NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDeviceHeader));
        lower.onRequest = [this](IRP *irp) { Answer(irp); };
    }
    void TearDown() override
    {
        // The callback captures this, so it is taken away before the fixture goes; the device was
        // made after the pool mark and is deleted before the base teardown.
        lower.onRequest = nullptr;
        DeleteDevice(device);
        WinTest::TearDown();
    }

    // Answers as a port driver: an SRB by its status, sense and count; a
    // direct pass-through by its header.
    void Answer(IRP *irp)
    {
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
        if (location->MajorFunction == IRP_MJ_SCSI) {
            SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
            // Queue releases and the like are kept apart, so that the size of srbs counts commands
            // alone and retries can be read from it.
            if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
                functions.push_back(srb->Function);
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                lower.status = STATUS_SUCCESS;
                return;
            }
            // A copy, because the SRB may be freed or reused after completion; it is taken before
            // DataTransferLength is replaced by the transferred count.
            srbs.push_back(*srb);
            // A forced status uses up one entry and the command does not get to the LUN. Two
            // entries thus mean two failed commands and a third that the LUN answers.
            if (!srbStatuses.empty()) {
                srb->SrbStatus = srbStatuses.front();
                srbStatuses.erase(srbStatuses.begin());
                // The IRP fails whatever the forced SRB status is, so a caller that reports
                // success for SRB_STATUS_DATA_OVERRUN must have judged the SRB and not the IRP.
                lower.status = STATUS_IO_DEVICE_ERROR;
                lower.information = 0;
                return;
            }
            scsilun::Answer a = lun.Execute(srb->Cdb, srb->CdbLength, static_cast<uint8_t *>(srb->DataBuffer),
                                            srb->DataTransferLength);
            srb->ScsiStatus = a.scsiStatus;
            if (a.scsiStatus == 0) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                srb->DataTransferLength = a.transferred;
                lower.status = STATUS_SUCCESS;
                lower.information = a.transferred;
            } else {
                srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
                std::memcpy(srb->SenseInfoBuffer, a.sense, std::min<size_t>(srb->SenseInfoBufferLength, 18));
                lower.status = STATUS_IO_DEVICE_ERROR;
                lower.information = 0;
            }
            return;
        }
        if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
            location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
            auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
            headers.push_back(*header);
            scsilun::Answer a =
                lun.Execute(header->Cdb, header->CdbLength, static_cast<uint8_t *>(header->DataBuffer),
                            header->DataTransferLength);
            header->ScsiStatus = a.scsiStatus;
            header->DataTransferLength = a.transferred;
            // The pass-through completes with success even when the LUN refused the command, so
            // the refusal has to be read from ScsiStatus in the header.
            lower.status = STATUS_SUCCESS;
            lower.information = location->Parameters.DeviceIoControl.OutputBufferLength;
            return;
        }
        lower.status = STATUS_INVALID_DEVICE_REQUEST;
    }

    DEVICE_OBJECT *device = nullptr;
    scsilun::Lun lun;
    std::vector<SCSI_REQUEST_BLOCK> srbs;
    std::vector<SCSI_PASS_THROUGH_DIRECT> headers;
    std::vector<UCHAR> srbStatuses; // forced SRB statuses, one per command
    std::vector<UCHAR> functions;   // non-EXECUTE_SCSI SRBs seen
};

ZarvoSCSICdb_t Cdb(std::initializer_list<uint8_t> bytes, void *data = nullptr, int32_t length = 0,
                   uint32_t flags = 0, uint32_t timeout = 0)
{
    ZarvoSCSICdb_t cdb{};
    int i = 0;
    for (uint8_t b : bytes)
        cdb.arCommandBytes[i++] = b;
    cdb.nCommandBytes = i;
    // The record holds the address as an integer and no copy of the data, so the buffer has to
    // live until the request built from it is done.
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
    cdb.nExtendedDataBytes = length;
    cdb.flags = flags;
    cdb.timeout = timeout;
    return cdb;
}

TEST_F(ScsiBuildTest, ReadCapOfLastBlock999With512ByteBlocksIs512000Bytes)
{
    uint32_t blockSize = 0;
    // READ CAPACITY returns the last block address, not a count: (999 + 1) * 512 = 512000. The
    // address fits the 10-byte command, hence the single SRB.
    EXPECT_EQ(ZarvoReadCap(device, &blockSize), 512000);
    EXPECT_EQ(blockSize, 512u);
    ASSERT_EQ(srbs.size(), 1u);
    EXPECT_EQ(srbs[0].Cdb[0], 0x25);
    EXPECT_EQ(srbs[0].SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION, (ULONG)SRB_FLAGS_DATA_IN);
    EXPECT_EQ(srbs[0].TimeOutValue, 30u);
    EXPECT_EQ(srbs[0].QueueAction, SRB_SIMPLE_TAG_REQUEST);
}

TEST_F(ScsiBuildTest, ReadCapFallsBackToExactly2TBWhenReadCapacity16Fails)
{
    lun.overrideLast10 = true;
    // All ones in the 10-byte answer means that the address may not fit, and the 16-byte command
    // is sent next. When that is refused, 0xFFFFFFFF counts as a real last block, giving
    // 0x100000000 blocks of 512 bytes, 2 TB.
    lun.last10 = 0xFFFFFFFFu;
    lun.failCap16 = true;
    uint32_t blockSize = 0;
    EXPECT_EQ(ZarvoReadCap(device, &blockSize), static_cast<int64_t>(0x100000000ull * 512));
    EXPECT_TRUE(LogHas("ZarvoReadCap: Read Capacity (16) failed for exactly 2TB lu?"));
    // ILLEGAL REQUEST is not retried.
    EXPECT_EQ(srbs.size(), 2u);

    lun.failCap16 = false;
    lun.overrideLast10 = false;
    // More blocks than 32 bits can count, so the size has to come from the second command, 0x9E:
    // 0x300000000 * 512 is 6 TB.
    lun.blocks = 0x300000000ull;
    srbs.clear();
    EXPECT_EQ(ZarvoReadCap(device, &blockSize), static_cast<int64_t>(0x300000000ull * 512));
    ASSERT_EQ(srbs.size(), 2u);
    EXPECT_EQ(srbs[1].Cdb[0], 0x9E);
    EXPECT_EQ(srbs[1].CdbLength, 16);
}

TEST_F(ScsiBuildTest, SendCdbRetriesFiveTimesExceptForMissingDevices)
{
    struct Case {
        std::vector<UCHAR> statuses;
        NTSTATUS expected;
        size_t commands;
    };
    // One attempt and five retries make six commands at most. Five busy answers leave the sixth
    // command for the LUN and succeed, six use up the attempts. A missing device or a selection
    // timeout ends the call at once, and an overrun passes as success.
    const Case cases[] = {
        {{SRB_STATUS_BUSY, SRB_STATUS_BUSY, SRB_STATUS_BUSY}, STATUS_SUCCESS, 4},
        {std::vector<UCHAR>(6, SRB_STATUS_BUSY), STATUS_IO_DEVICE_ERROR, 6},
        {std::vector<UCHAR>(5, SRB_STATUS_BUSY), STATUS_SUCCESS, 6},
        {{SRB_STATUS_NO_DEVICE}, STATUS_IO_DEVICE_ERROR, 1},
        {{SRB_STATUS_SELECTION_TIMEOUT}, STATUS_IO_DEVICE_ERROR, 1},
        {{SRB_STATUS_DATA_OVERRUN}, STATUS_SUCCESS, 1},
    };
    for (const Case &c : cases) {
        srbs.clear();
        srbStatuses = c.statuses;
        QvkDebugLogClear();
        ZarvoSCSICdb_t cdb = Cdb({0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(ZarvoSendCdb(device, &cdb), c.expected) << c.statuses.size();
        EXPECT_EQ(srbs.size(), c.commands) << c.statuses.size();
        if (c.commands > 1) {
            EXPECT_TRUE(LogHas("ZarvoSendCdb: Retry 1"));
        }
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_TRUE(LogHas("ZarvoSendCDb: SendCdb failed SRB status"));
        }
    }
}

TEST_F(ScsiBuildTest, SendCdbStopsAtIllegalRequestAndReleasesAFrozenQueue)
{
    // Sense key 5 is ILLEGAL REQUEST, with 0x20 for an unknown operation code: sending it again
    // cannot help, and the call reports STATUS_INVALID_DEVICE_REQUEST instead of the general I/O
    // error.
    lun.queued.push_back(scsilun::Check(5, 0x20, 0));
    ZarvoSCSICdb_t cdb = Cdb({0xC1, 0, 0, 0, 0, 0});
    EXPECT_EQ(ZarvoSendCdb(device, &cdb), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(srbs.size(), 1u);

    // The frozen flag is a bit added to the busy status, which must still count as busy under it:
    // one failed command, one release of the queue, one retry that the LUN answers.
    srbStatuses = {SRB_STATUS_BUSY | SRB_STATUS_QUEUE_FROZEN};
    srbs.clear();
    cdb = Cdb({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(ZarvoSendCdb(device, &cdb), STATUS_SUCCESS);
    EXPECT_EQ(srbs.size(), 2u);
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0], SRB_FUNCTION_RELEASE_QUEUE);
}

TEST_F(ScsiBuildTest, SrbWithoutABufferHasNoDirection)
{
    // The record asks for data in but has no buffer, and the missing buffer wins: neither
    // direction bit is set.
    ZarvoSCSICdb_t cdb = Cdb({0x00, 0, 0, 0, 0, 0}, nullptr, 0, ZARVO_CDB_DATA_IN, 0);
    SCSI_REQUEST_BLOCK *srb = ZarvoWinBuildSrb(&cdb, 0);
    ASSERT_NE(srb, nullptr);
    EXPECT_EQ(srb->Length, sizeof(SCSI_REQUEST_BLOCK));
    EXPECT_EQ(srb->SrbFlags, (ULONG)(SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_NO_QUEUE_FREEZE));
    EXPECT_EQ(srb->DataBuffer, nullptr);
    EXPECT_EQ(srb->CdbLength, 6);
    // The sense area lies behind the SRB in the same allocation, so freeing the SRB frees both.
    EXPECT_EQ(static_cast<UCHAR *>(srb->SenseInfoBuffer) - reinterpret_cast<UCHAR *>(srb), 96);
    ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, srb);
    // An empty lookaside without leave to wait gives none.
    QvkPoolFailTag(ZARVO_WIN_TAG, 1);
    EXPECT_EQ(ZarvoWinBuildSrb(&cdb, 0), nullptr);
    QvkPoolFailReset();
}

TEST_F(ScsiBuildTest, ScsiIrpTakesQueueActionTimeoutAndDirectionFromTheRecord)
{
    zarvoWinParams.PassThruTimeout = 30;
    uint8_t data[64];
    struct Case {
        uint8_t opcode;
        uint32_t flags;
        uint32_t timeout;
        UCHAR queueAction;
        ULONG srbTimeout;
        ULONG direction;
    };
    // The timeout is the larger of PassThruTimeout and the record's value, and the latter counts
    // just with ZARVO_CDB_USE_TIMEOUT: 60 without the flag gives 30, 60 with it gives 60, 10 with
    // it gives 30. INQUIRY (0x12) and TEST UNIT READY (0x00) go to the head of the queue, READ and
    // WRITE are tagged as simple requests.
    const Case cases[] = {
        {0x12, ZARVO_CDB_DATA_IN, 0, SRB_HEAD_OF_QUEUE_TAG_REQUEST, 30, SRB_FLAGS_DATA_IN},
        {0x00, 0, 0, SRB_HEAD_OF_QUEUE_TAG_REQUEST, 30, 0},
        {0x2A, ZARVO_CDB_DATA_OUT, 60, SRB_SIMPLE_TAG_REQUEST, 30, SRB_FLAGS_DATA_OUT},
        {0x2A, ZARVO_CDB_DATA_OUT | ZARVO_CDB_USE_TIMEOUT, 60, SRB_SIMPLE_TAG_REQUEST, 60,
         SRB_FLAGS_DATA_OUT},
        {0x28, ZARVO_CDB_DATA_IN | ZARVO_CDB_USE_TIMEOUT, 10, SRB_SIMPLE_TAG_REQUEST, 30, SRB_FLAGS_DATA_IN},
    };
    for (const Case &c : cases) {
        ZarvoSCSICdb_t cdb =
            Cdb({c.opcode, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, sizeof data, c.flags, c.timeout);
        IRP *irp = ZarvoWinCreateSCSIIrp(&cdb, 3, 0);
        ASSERT_NE(irp, nullptr);
        IO_STACK_LOCATION *current = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(current->MajorFunction, IRP_MJ_SCSI);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_SCSI);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        SCSI_REQUEST_BLOCK *srb = current->Parameters.Scsi.Srb;
        ASSERT_NE(srb, nullptr);
        EXPECT_EQ(srb->OriginalRequest, irp);
        EXPECT_EQ(srb->Function, SRB_FUNCTION_EXECUTE_SCSI);
        EXPECT_EQ(srb->QueueAction, c.queueAction) << (int)c.opcode;
        EXPECT_EQ(srb->TimeOutValue, c.srbTimeout) << (int)c.opcode;
        // Queued, never freezing the queue, and asynchronous transfer off
        // for a command with data.
        EXPECT_EQ(srb->SrbFlags, SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_NO_QUEUE_FREEZE | c.direction |
                                     (c.direction ? SRB_FLAGS_DISABLE_SYNCH_TRANSFER : 0u))
            << (int)c.opcode;
        EXPECT_EQ(srb->DataBuffer, data);
        EXPECT_EQ(srb->DataTransferLength, sizeof data);
        EXPECT_EQ(srb->SenseInfoBufferLength, 18);
        ASSERT_NE(irp->MdlAddress, nullptr);
        EXPECT_NE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED, 0);
        // The SRB and the MDL with its locked pages hang on the IRP, and this one call has to give
        // them all back.
        ZarvoWinDestroyIrp(irp);
    }
    ZarvoSCSICdb_t tooLong = Cdb({0x28});
    // A CDB has room for 16 bytes, and the count in the record is what is judged, although a
    // single byte was stored.
    tooLong.nCommandBytes = 17;
    EXPECT_EQ(ZarvoWinCreateSCSIIrp(&tooLong, 3, 1), nullptr);
}

TEST_F(ScsiBuildTest, PassThroughFormIsJudgedByItsHeader)
{
    uint8_t data[96] = {};
    lun.inquiry.assign(96, 0x41);
    ZarvoSCSICdb_t cdb =
        Cdb({0x12, 0, 0, 0, 96, 0}, data, sizeof data, ZARVO_CDB_DATA_IN | ZARVO_CDB_PASS_THROUGH);
    IRP *irp = ZarvoWinCreateSCSIIrp(&cdb, device->StackSize + 1, 1);
    ASSERT_NE(irp, nullptr);
    IO_STACK_LOCATION *current = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(current->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(current->Parameters.DeviceIoControl.IoControlCode, 0x4D014u);
    // 56 bytes of header and 18 of sense make 74; the next multiple of 8 is 80.
    EXPECT_EQ(current->Parameters.DeviceIoControl.InputBufferLength, 80u);
    EXPECT_EQ(current->Parameters.DeviceIoControl.OutputBufferLength, 80u);
    auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(header->Length, 56);
    EXPECT_EQ(header->CdbLength, 6);
    EXPECT_EQ(header->SenseInfoLength, 18);
    EXPECT_EQ(header->SenseInfoOffset, 56u);
    EXPECT_EQ(header->DataIn, 1);
    EXPECT_EQ(header->TimeOutValue, 30u);
    EXPECT_EQ(header->DataBuffer, data);
    EXPECT_EQ(ZarvoWinForwardIrpSync(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(header->ScsiStatus, 0);
    EXPECT_EQ(data[0], 0x41);
    ZarvoWinDestroyIrp(irp);
}

TEST_F(ScsiBuildTest, RwIrpCarriesOffsetLengthAndALockedBuffer)
{
    uint8_t buffer[1024];
    for (int isRead : {1, 0}) {
        IRP *irp = ZarvoWinCreateRwIrp(0x123400, buffer, sizeof buffer, isRead, 2, 0);
        ASSERT_NE(irp, nullptr);
        IO_STACK_LOCATION *current = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(current->MajorFunction, isRead ? IRP_MJ_READ : IRP_MJ_WRITE);
        // Read and Write have the same layout in the Parameters union, so the Read names serve for
        // both directions.
        EXPECT_EQ(current->Parameters.Read.Length, sizeof buffer);
        EXPECT_EQ(current->Parameters.Read.ByteOffset.QuadPart, 0x123400);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart, 0x123400);
        ASSERT_NE(irp->MdlAddress, nullptr);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), buffer);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        ZarvoWinDestroyIrp(irp);
    }
    IRP *irp = ZarvoWinCreateRwIrp(0, nullptr, 0, 1, 2, 1);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->MdlAddress, nullptr);
    ZarvoWinDestroyIrp(irp);
}

TEST_F(ScsiBuildTest, InquiryPassThruReadsStandardDataAndVpdPages)
{
    lun.inquiry.assign(255, 0);
    std::memcpy(&lun.inquiry[8], "OXA     KALDERION", 17);
    // Page length 0x0C covers one designator, 4 bytes of header and 8 of identifier; with the page
    // header that is 16 bytes, so the last one is buffer[15].
    lun.vpd[0x83] = {0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    // Laid out as a SCSI_ADDRESS: a 4-byte length of 8, the port, then path 2, target 5 and lun 7,
    // which must show up in the header.
    const uint8_t address[8] = {8, 0, 0, 0, 0, 2, 5, 7};
    uint8_t buffer[255] = {};
    ASSERT_EQ(ZarvoInquiryPassThru(device, address, 0, 0, buffer, sizeof buffer), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&buffer[8], "OXA     KALDERION", 17), 0);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].PathId, 2);
    EXPECT_EQ(headers[0].TargetId, 5);
    EXPECT_EQ(headers[0].Lun, 7);
    EXPECT_EQ(headers[0].CdbLength, 6);
    EXPECT_EQ(headers[0].Cdb[0], 0x12);
    EXPECT_EQ(headers[0].Cdb[1], 0);
    EXPECT_EQ(headers[0].Cdb[4], 255);
    EXPECT_EQ(headers[0].TimeOutValue, 30u);
    EXPECT_EQ(headers[0].DataTransferLength, 255u);

    std::memset(buffer, 0, sizeof buffer);
    ASSERT_EQ(ZarvoInquiryPassThru(device, address, 1, 0x83, buffer, sizeof buffer), STATUS_SUCCESS);
    EXPECT_EQ(buffer[1], 0x83);
    EXPECT_EQ(buffer[15], 8);
    EXPECT_EQ(headers[1].Cdb[1], 1);
    EXPECT_EQ(headers[1].Cdb[2], 0x83);

    // A page the target does not have: the SCSI status fails the call.
    EXPECT_EQ(ZarvoInquiryPassThru(device, address, 1, 0x80, buffer, sizeof buffer), STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace win_scsi_build_test
