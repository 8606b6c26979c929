// The Windows ends of the request path: the IRP_MJ_SCSI entry by device kind
// (the pseudo disk's claim and release), the common dispatch of devices that
// are not bound to the core yet, and the bottom dispatch: the control code it
// answers itself and the lines it logs for a failed SCSI request; and the
// cancel of a user program's synchronous request while it waits in the core.
#include "win_fixture.h"

#include "requester.h"
#include "win_dispatch.h"

namespace win_dispatch_test
{
namespace
{

using namespace winfix;

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

struct Request {
    explicit Request(UCHAR major)
    {
        irp = IoAllocateIrp(3, FALSE);
        IoSetNextIrpStackLocation(irp);
        stack()->MajorFunction = major;
        // The tests send these requests to this driver's devices themselves:
        // one more location for the device below.
    }
    ~Request() { IoFreeIrp(irp); }
    IO_STACK_LOCATION *stack() { return IoGetCurrentIrpStackLocation(irp); }
    IRP *irp;
};

// Sends a request built by Request to a device the way the I/O manager does
// (its own location becomes current), and waits for the completion.
NTSTATUS Send(DEVICE_OBJECT *device, IRP *irp, NTSTATUS (*entry)(DEVICE_OBJECT *, IRP *))
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](DEVICE_OBJECT *, IRP *, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    NTSTATUS status = entry(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

class DispatchTest : public WinTest
{
protected:
    void TearDown() override
    {
        for (DEVICE_OBJECT *d : devices)
            DeleteDevice(d);
        WinTest::TearDown();
    }
    DEVICE_OBJECT *Device(int32_t kind, ULONG size, DEVICE_OBJECT *target = nullptr)
    {
        DEVICE_OBJECT *d = NewDevice(kind, size, target);
        devices.insert(devices.begin(), d);
        return d;
    }
    std::vector<DEVICE_OBJECT *> devices;
};

TEST_F(DispatchTest, PseudoDiskIsClaimedOnceAndReleasedOnce)
{
    DEVICE_OBJECT *psd = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    struct Step {
        UCHAR function;
        NTSTATUS status;
        UCHAR srbStatus;
    };
    const Step steps[] = {
        {SRB_FUNCTION_CLAIM_DEVICE, STATUS_SUCCESS, SRB_STATUS_SUCCESS},
        {SRB_FUNCTION_CLAIM_DEVICE, STATUS_DEVICE_BUSY, SRB_STATUS_BUSY},
        {SRB_FUNCTION_ATTACH_DEVICE, STATUS_SUCCESS, SRB_STATUS_SUCCESS},
        {SRB_FUNCTION_RELEASE_DEVICE, STATUS_SUCCESS, 0},
        {SRB_FUNCTION_RELEASE_DEVICE, STATUS_INVALID_DEVICE_REQUEST, SRB_STATUS_INVALID_REQUEST},
    };
    for (const Step &s : steps) {
        Request r(IRP_MJ_SCSI);
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = s.function;
        srb.SrbStatus = 0xEE;
        r.stack()->Parameters.Scsi.Srb = &srb;
        EXPECT_EQ(Send(psd, r.irp, ZarvoWinScsi), s.status) << (int)s.function;
        EXPECT_EQ(srb.SrbStatus, s.srbStatus) << (int)s.function;
        if (s.function == SRB_FUNCTION_CLAIM_DEVICE && s.status == STATUS_SUCCESS) {
            EXPECT_EQ(srb.DataBuffer, psd);
        }
    }
}

TEST_F(DispatchTest, ScsiRequestsByKind)
{
    PlatformLogMask = PLATFORM_LOG_IO_ERRORS;
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *lun = Device(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    DEVICE_OBJECT *port = Device(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension), below);
    DEVICE_OBJECT *native = Device(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    DEVICE_OBJECT *control = Device(ZARVO_WIN_KIND_IOCTLPDO, sizeof(ZarvoWinDeviceHeader));
    SCSI_REQUEST_BLOCK srb{};
    struct Case {
        DEVICE_OBJECT *device;
        NTSTATUS status;
        size_t lowerSees; // requests the device below got
        bool logged;
    };
    const Case cases[] = {
        {lun, STATUS_INVALID_DEVICE_REQUEST, 0, false},
        {port, STATUS_SUCCESS, 1, false},
        {native, STATUS_SUCCESS, 1, false}, // not bound yet: passed through
        {control, STATUS_INVALID_DEVICE_REQUEST, 0, true},
    };
    for (const Case &c : cases) {
        lower.majors.clear();
        QvkDebugLogClear();
        Request r(IRP_MJ_SCSI);
        r.stack()->Parameters.Scsi.Srb = &srb;
        EXPECT_EQ(Send(c.device, r.irp, ZarvoWinScsi), c.status);
        EXPECT_EQ(lower.majors.size(), c.lowerSees);
        EXPECT_EQ(LogHas("Receives an invalid request"), c.logged);
    }
}

// A pseudo disk without its Windows record is not ready; a disk bound to a
// record whose device state is not there yet says so at Info level.
TEST_F(DispatchTest, CommonDispatchOfDevicesNotConfiguredYet)
{
    DEVICE_OBJECT *psd = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    {
        Request r(IRP_MJ_READ);
        EXPECT_EQ(Send(psd, r.irp, ZarvoPlatformCommonDispatch), STATUS_DEVICE_NOT_READY);
    }
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *native = Device(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(7);
    ASSERT_NE(record, nullptr);
    static_cast<ZarvoWinDiskFilterExtension *>(native->DeviceExtension)->winDev = record;
    {
        Request r(IRP_MJ_READ);
        EXPECT_EQ(Send(native, r.irp, ZarvoPlatformCommonDispatch), STATUS_DEVICE_NOT_READY);
    }
    EXPECT_TRUE(LogHas("CommonDispatch: Device(0x"));
    EXPECT_TRUE(LogHas(") has not fully configured yet"));
    EXPECT_TRUE(LogHas(") is failed with status(0xc00000a3)"));
    EXPECT_TRUE(lower.majors.empty());
    static_cast<ZarvoWinDiskFilterExtension *>(native->DeviceExtension)->winDev = nullptr;
    ZarvoWinZarvoDevClose(record);
}

// The bottom answers "does an extension hold the device" itself (nobody
// below the core does), and logs four lines for a failed SCSI request.
TEST_F(DispatchTest, BottomDispatchAnswersTheHoldQueryAndLogsFailedScsi)
{
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *lun = Device(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(9);
    ASSERT_NE(record, nullptr);
    record->deviceObject = lun;
    record->kind = ZARVO_WIN_RECORD_LUN;
    ZarvoDevState state{};
    state.winDev = record;

    {
        Request r(IRP_MJ_DEVICE_CONTROL);
        uint32_t answer = 0xFFFFFFFF;
        r.irp->AssociatedIrp.SystemBuffer = &answer;
        r.stack()->Parameters.DeviceIoControl.IoControlCode = 0x2DE684;
        r.stack()->Parameters.DeviceIoControl.OutputBufferLength = sizeof answer;
        ZarvoPlatformBottomDispatch(&state, r.irp);
        EXPECT_EQ(answer, 0u);
        EXPECT_EQ(r.irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(r.irp->IoStatus.Information, sizeof answer);
        EXPECT_TRUE(lower.majors.empty());
    }

    PlatformLogMask = PLATFORM_LOG_IO_ERRORS;
    UCHAR sense[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
    lower.onRequest = [&](IRP *irp) {
        SCSI_REQUEST_BLOCK *srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        memcpy(srb->SenseInfoBuffer, sense, sizeof sense);
    };
    lower.status = STATUS_IO_DEVICE_ERROR;
    Request r(IRP_MJ_SCSI);
    SCSI_REQUEST_BLOCK srb{};
    UCHAR senseBuffer[18] = {};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = 5;
    srb.Lun = 2;
    srb.Cdb[0] = 0x00; // TEST UNIT READY: handled synchronously
    srb.SenseInfoBuffer = senseBuffer;
    srb.SenseInfoBufferLength = sizeof senseBuffer;
    r.stack()->Parameters.Scsi.Srb = &srb;
    ZarvoPlatformBottomDispatch(&state, r.irp);
    EXPECT_EQ(lower.majors, std::vector<UCHAR>{IRP_MJ_SCSI});
    EXPECT_TRUE(LogHas("BottomDispatch: TargetId (0x5)"));
    EXPECT_TRUE(LogHas(":Lun(0x2):Irp(0x"));
    EXPECT_TRUE(LogHas(" CDB(0x0) :SrbStatus(0x84):ScsiStatus(0x2):SenseBuf(0x"));
    EXPECT_TRUE(LogHas(" SenseData-70 00 03 00 00 00 00 0a 00 00 00 00 11 00 00 00 00 00 "));

    record->deviceObject = nullptr;
    record->kind = 0;
    ZarvoWinZarvoDevClose(record);
}

// While a user program's synchronous request waits in the core, its cancel
// reaches the requester frame that names it: a cancel during the wait, and
// one that came before it (the flag alone, with no routine to call). A
// request that is not cancelled gets its cancel routine back.
TEST_F(DispatchTest, TheCancelOfAWaitingRequestReachesItsFrame)
{
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "cancelled before the wait" : "cancelled during the wait");
        Request request(IRP_MJ_DEVICE_CONTROL);
        OxsRequesterFrame frame;
        OxsRequesterEnterFor(&frame, nullptr, request.irp);
        if (before) {
            EXPECT_FALSE(IoCancelIrp(request.irp));
        }
        ZarvoWinArmRequestCancel(request.irp);
        if (!before) {
            EXPECT_TRUE(IoCancelIrp(request.irp));
        }
        OxsCallerWait wait;
        EXPECT_EQ(OxsCallerWaitBegin(
                      &wait, [](void *) {}, nullptr),
                  0); // the caller has gone
        OxsCallerWaitEnd(&wait, 1);
        ZarvoWinDisarmRequestCancel(request.irp, &frame);
        EXPECT_EQ(OxsRequesterEnded(&frame), 1);
        OxsRequesterLeave(&frame);
    }
    Request request(IRP_MJ_DEVICE_CONTROL);
    OxsRequesterFrame frame;
    OxsRequesterEnterFor(&frame, nullptr, request.irp);
    ZarvoWinArmRequestCancel(request.irp);
    ZarvoWinDisarmRequestCancel(request.irp, &frame);
    EXPECT_FALSE(IoCancelIrp(request.irp));
    OxsCallerWait wait;
    EXPECT_EQ(OxsCallerWaitBegin(
                  &wait, [](void *) {}, nullptr),
              1);
    OxsCallerWaitEnd(&wait, 0);
    EXPECT_EQ(OxsRequesterEnded(&frame), 0);
    OxsRequesterLeave(&frame);
}

} // namespace
} // namespace win_dispatch_test
