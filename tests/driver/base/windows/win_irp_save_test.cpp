// Saving a pirp's request and putting it back for a second send.
#include "win_fixture.h"

#include "../request_fixture.h"
#include "platform_hooks.h"

namespace win_irp_save_test
{

using namespace winfix;
using testreq::Request;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// The requests here are built by hand, not by the I/O manager: the test says
// which requester they come from.
int32_t from32Bit;
// Stands in for the platform hook and ignores the request, answering with whatever the test has
// put in from32Bit.
int32_t Is32Bit(IRP *)
{
    return from32Bit;
}

class WinIrpSaveTest : public WinTest
{
protected:
    // The hook and the save policy are globals. They are set before each test and put back in
    // TearDown, so a test may change the policy without affecting the next one.
    void SetUp() override
    {
        WinTest::SetUp();
        pirp = Pirp{};
        saved32 = zarvoPlatformHooks.is32BitRequester;
        zarvoPlatformHooks.is32BitRequester = Is32Bit;
        from32Bit = 0;
        zarvoWinSavePolicy = ZARVO_WIN_SAVE_SCSI | ZARVO_WIN_SAVE_CONTROL | ZARVO_WIN_SAVE_USAGE;
    }
    void TearDown() override
    {
        zarvoPlatformHooks.is32BitRequester = saved32;
        zarvoWinSavePolicy = ZARVO_WIN_SAVE_SCSI | ZARVO_WIN_SAVE_CONTROL | ZARVO_WIN_SAVE_USAGE;
        WinTest::TearDown();
    }
    Pirp pirp;
    int32_t (*saved32)(IRP *) = nullptr;
};

TEST_F(WinIrpSaveTest, APassThroughGetsItsAddressingBackAndTheNewTransferLength)
{
    for (int32_t is32 : {0, 1}) {
        from32Bit = is32;
        pirp = Pirp{};
        auto request = Request::PassThrough(0x28, is32 != 0, 64);
        // The native structure serves for both layouts: the fields used here come before the first
        // pointer-sized member and have the same offsets in the 32-bit header.
        auto *header = reinterpret_cast<SCSI_PASS_THROUGH *>(request->system.data());
        header->ScsiStatus = 0;
        header->PathId = 1;
        header->TargetId = 2;
        header->Lun = 3;
        header->SenseInfoLength = 18;
        header->DataTransferLength = 8192;
        // On a 64-bit system the native header is 12 bytes longer than the 32-bit one (56 against
        // 44). The filler covers this difference, so a save that copied too much would bring 0xAB
        // along.
        if (is32)
            memset(&request->system[sizeof(SCSI_PASS_THROUGH32)], 0xAB, 12); // beyond a 32-bit header
        pirp.request = request->irp();
        ZarvoWinSavePirp(&pirp);
        EXPECT_EQ(pirp.saved, 1u);
        EXPECT_EQ(pirp.savedRequest.isDirect, 1u);
        EXPECT_EQ(pirp.savedRequest.is32Bit, (uint32_t)is32);
        // The header of the requester's layout is kept, no more.
        size_t kept = is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
        EXPECT_EQ(memcmp(pirp.savedRequest.passThrough, request->system.data(), kept), 0);
        if (is32) {
            // The first byte past the 32-bit header keeps the zero that Pirp{} gave it.
            EXPECT_EQ(pirp.savedRequest.passThrough[kept], 0);
        }

        // What a lower driver leaves behind.
        header->ScsiStatus = 2;
        header->PathId = header->TargetId = header->Lun = 9;
        header->SenseInfoLength = 0;
        header->DataTransferLength = 17;
        request->irp()->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        request->irp()->IoStatus.Information = 17;

        // The new length wins over the saved one: 8192 was saved and the lower driver left 17, but
        // the second send gets 4096.
        uint32_t length = 4096;
        ZarvoWinReusePirp(&pirp, &length);
        EXPECT_EQ(header->ScsiStatus, 0);
        EXPECT_EQ(header->PathId, 1);
        EXPECT_EQ(header->TargetId, 2);
        EXPECT_EQ(header->Lun, 3);
        EXPECT_EQ(header->SenseInfoLength, 18);
        EXPECT_EQ(header->DataTransferLength, 4096u);
        // The I/O status is not restored from the save but reset for the new send, so the error
        // and the count of 17 are gone.
        EXPECT_EQ(request->irp()->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(request->irp()->IoStatus.Information, 0u);
    }
}

TEST_F(WinIrpSaveTest, AnSrbGetsItsFieldsBackAndAPortDriverSenseBufferIsFreed)
{
    auto request = Request::Scsi(0x2A);
    SCSI_REQUEST_BLOCK &srb = request->srb;
    srb.PathId = 1;
    srb.TargetId = 2;
    srb.Lun = 3;
    srb.QueueTag = 4;
    srb.InternalStatus = 0x1234;
    srb.DataTransferLength = 8192;
    pirp.request = request->irp();
    ZarvoWinSavePirp(&pirp);

    srb.SrbStatus = SRB_STATUS_ERROR;
    srb.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    srb.PathId = srb.TargetId = srb.Lun = srb.QueueTag = 7;
    srb.InternalStatus = 0;
    // Reuse replaces this pointer with the request's own buffer, after which the test could no
    // longer free the allocation. The two flags set below mark the buffer as one that reuse has to
    // free.
    srb.SenseInfoBuffer = ExAllocatePoolWithTag(NonPagedPool, 64, QvkTag("Port")); // the port driver's
    srb.SenseInfoBufferLength = 64;
    srb.SrbFlags |= SRB_FLAGS_PORT_DRIVER_ALLOCSENSE | SRB_FLAGS_FREE_SENSE_BUFFER;

    uint32_t length = 512;
    ZarvoWinReusePirp(&pirp, &length);
    EXPECT_EQ(srb.SenseInfoBuffer, request->sense);
    // The length goes back together with the pointer: 18 bytes for the request's own buffer.
    // Keeping 64 would let the next sense data run past its end.
    EXPECT_EQ(srb.SenseInfoBufferLength, 18);
    EXPECT_EQ(srb.SrbFlags & (SRB_FLAGS_PORT_DRIVER_ALLOCSENSE | SRB_FLAGS_FREE_SENSE_BUFFER), 0u);
    EXPECT_EQ(srb.SrbStatus, 0);
    EXPECT_EQ(srb.ScsiStatus, 0);
    EXPECT_EQ(srb.PathId, 1);
    EXPECT_EQ(srb.TargetId, 2);
    EXPECT_EQ(srb.Lun, 3);
    EXPECT_EQ(srb.QueueTag, 4);
    EXPECT_EQ(srb.InternalStatus, 0x1234u);
    EXPECT_EQ(srb.DataTransferLength, 512u);
    // Neither the save nor the reuse may disturb the command itself.
    EXPECT_EQ(srb.Cdb[0], 0x2A);
}

TEST_F(WinIrpSaveTest, BusResetAndReservationBreakKeepTheirBytes)
{
    struct Case {
        ULONG code;
        ULONG length;
    };
    // The two codes differ in how much input they carry, 1 and 8 bytes. The bytes count up from
    // 0x10, so a lost or misplaced one shows up against the 0xEE written over them.
    for (Case c : {Case{0x2D5000, 1}, Case{0x2D5014, 8}}) {
        auto request = Request::Control(c.code, c.length, 0);
        for (ULONG i = 0; i < c.length; i++)
            request->system[i] = (UCHAR)(0x10 + i);
        pirp = Pirp{};
        pirp.request = request->irp();
        ZarvoWinSavePirp(&pirp);
        for (ULONG i = 0; i < c.length; i++)
            request->system[i] = 0xEE;
        // These requests have no transfer length to replace, but the pointer must still be given:
        // reuse rejects a null one.
        uint32_t length = 0;
        ZarvoWinReusePirp(&pirp, &length);
        for (ULONG i = 0; i < c.length; i++)
            EXPECT_EQ(request->system[i], 0x10 + i) << std::hex << c.code;
    }
}

TEST_F(WinIrpSaveTest, AUsageNotificationKeepsItsPathAndTypeAndOtherMinorsOnlyLog)
{
    Request usage(IRP_MJ_PNP);
    usage.location()->MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
    usage.location()->Parameters.UsageNotification.InPath = TRUE;
    usage.location()->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
    pirp.request = usage.irp();
    ZarvoWinSavePirp(&pirp);
    // Both fields are changed to other valid values, so the old ones can only come back from the
    // save.
    usage.location()->Parameters.UsageNotification.InPath = FALSE;
    usage.location()->Parameters.UsageNotification.Type = DeviceUsageTypeDumpFile;
    uint32_t length = 0;
    ZarvoWinReusePirp(&pirp, &length);
    EXPECT_EQ(usage.location()->Parameters.UsageNotification.InPath, TRUE);
    EXPECT_EQ(usage.location()->Parameters.UsageNotification.Type, DeviceUsageTypePaging);

    Request other(IRP_MJ_PNP);
    other.location()->MinorFunction = IRP_MN_START_DEVICE;
    // Clears the save of the first request, so that the mark checked below comes from this one.
    pirp = Pirp{};
    pirp.request = other.irp();
    ZarvoWinSavePirp(&pirp);
    // A minor function without anything to keep still counts as saved. Otherwise the reuse would
    // complain about a missing save instead of the unknown minor, whose number 0 is
    // IRP_MN_START_DEVICE.
    EXPECT_EQ(pirp.saved, 1u);
    EXPECT_TRUE(LogHas("ZarvoWinSavePirp: Unknown PNP Minor function 0."));
    ZarvoWinReusePirp(&pirp, &length);
    EXPECT_TRUE(LogHas("ZarvoWinReusePirp: Unknown PNP Minor function 0."));
}

TEST_F(WinIrpSaveTest, MissingRequestSaveOrLengthOnlyLog)
{
    uint32_t length = 1;
    // The pirp has no request yet, so both calls log and return, and it is not marked as saved.
    ZarvoWinSavePirp(&pirp);
    EXPECT_TRUE(LogHas("ZarvoWinSavePirp: function is called for non platform Pirp."));
    EXPECT_EQ(pirp.saved, 0u);
    ZarvoWinReusePirp(&pirp, &length);
    EXPECT_TRUE(LogHas("ZarvoWinReusePirp: function is called for non platform Pirp."));

    auto request = Request::Scsi(0x28);
    // A success status serves as the witness: a reuse that went through would replace it with
    // STATUS_NOT_SUPPORTED.
    request->irp()->IoStatus.Status = STATUS_SUCCESS;
    pirp.request = request->irp();
    ZarvoWinReusePirp(&pirp, &length);
    EXPECT_TRUE(
        LogHas("ZarvoWinReusePirp: function is invoked without preceding ZarvoWinSavePirp() being called."));
    // With the save now in place, the null length is the one thing left to object to.
    ZarvoWinSavePirp(&pirp);
    ZarvoWinReusePirp(&pirp, nullptr);
    EXPECT_TRUE(LogHas("ZarvoWinReusePirp: Incorrect parameter was specified."));
    EXPECT_EQ(request->irp()->IoStatus.Status, STATUS_SUCCESS); // unchanged
}

TEST_F(WinIrpSaveTest, APolicyWithoutTheBitOnlyMarksTheRequestSaved)
{
    // Leaves out ZARVO_WIN_SAVE_SCSI, the bit that covers the request built below.
    zarvoWinSavePolicy = ZARVO_WIN_SAVE_CONTROL | ZARVO_WIN_SAVE_USAGE;
    auto request = Request::Scsi(0x28);
    request->srb.TargetId = 5;
    pirp.request = request->irp();
    ZarvoWinSavePirp(&pirp);
    EXPECT_EQ(pirp.saved, 1u);
    // Still the zero from Pirp{}, although the request has 5: the fields were not copied, even
    // though the pirp is marked as saved.
    EXPECT_EQ(pirp.savedRequest.srb.TargetId, 0);
}

} // namespace
} // namespace win_irp_save_test
