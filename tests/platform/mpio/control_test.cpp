// DSM registration on the control device and the version a DSM is told.
#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

using ControlTest = MpioTest;

TEST_F(ControlTest, RegistrationAnswersTheContextAndClaimsHeldPaths)
{
    FakeVolume volume{"VOL-A"};
    FakeLun *lun = AddLun(&volume, 2, 0, 0);
    // Supported, but no DSM yet: MPIO holds the path.
    EXPECT_EQ(MpioClaimPath(lun->device, nullptr), STATUS_PENDING);
    EXPECT_EQ(MpioDiskCount(), 0u);
    ULONGLONG context = 0;
    ASSERT_EQ(RrDsmRegister(mpioDriverObject, sizeof(DSM_INIT_DATA), &context), STATUS_SUCCESS);
    EXPECT_NE(context, 0u);
    ASSERT_TRUE(eventually([] { return MpioDiskCount() == 1; }));
    EXPECT_EQ(MpioDiskPathCount(Disk()), 1u);
    EXPECT_EQ(rrCounters.Inquiries, 1);
    EXPECT_EQ(rrCounters.PathVerify, 1);
    // Only once the DSM had its answer: before, it knows neither its context
    // nor that it is registered.
    EXPECT_EQ(rrCounters.CalledWhileRegistering, 0);
}

TEST_F(ControlTest, BlockOfTheWrongSizeIsRefused)
{
    for (ULONG size : {0u, 8u, 375u, 377u, 368u, 384u}) {
        ULONGLONG context = 0;
        EXPECT_EQ(RrDsmRegister(mpioDriverObject, size, &context), STATUS_INVALID_PARAMETER) << size;
        EXPECT_EQ(context, 0u);
    }
    FakeVolume volume{"VOL-A"};
    EXPECT_EQ(MpioClaimPath(AddLun(&volume, 2, 0, 0)->device, nullptr), STATUS_PENDING);
    EXPECT_EQ(rrCounters.Inquiries, 0);
}

TEST_F(ControlTest, BlockMissingAnEntryPointIsRefused)
{
    DSM_INIT_DATA init;
    RrDsmFillInitData(&init, mpioDriverObject);
    init.DsmBroadcastSrb = nullptr;
    UNICODE_STRING name = ustr(u"\\DosDevices\\MPIOControl");
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &control), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    ULONGLONG answer = 0;
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, &init, &answer, sizeof init,
                                      sizeof answer, TRUE, &io);
    ObDereferenceObject(file);
    EXPECT_EQ(io.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(io.Information, 0u);
}

TEST_F(ControlTest, RegistrationOnlyComesAsAnInternalRequest)
{
    // The block names entry points MPIO will call: an ordinary device
    // control, which a user program can send, must not register them.
    DSM_INIT_DATA init;
    RrDsmFillInitData(&init, mpioDriverObject);
    UNICODE_STRING name = ustr(u"\\DosDevices\\MPIOControl");
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &control), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    ULONGLONG answer = 0;
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, &init, &answer, sizeof init,
                                      sizeof answer, FALSE, &io);
    ObDereferenceObject(file);
    EXPECT_EQ(io.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(answer, 0u);
}

TEST_F(ControlTest, VersionIsTheConfiguredOne)
{
    MPIO_VERSION_INFO v{};
    EXPECT_EQ(DsmGetVersion(&v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(v.MajorVersion, 1u);
    EXPECT_EQ(v.MinorVersion, 18u);
    MpioSetVersion(1, 17);
    EXPECT_EQ(DsmGetVersion(&v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(v.MajorVersion, 1u);
    EXPECT_EQ(v.MinorVersion, 17u);
    // A buffer that cannot hold it is refused, and left as it was.
    MPIO_VERSION_INFO shortOne{};
    EXPECT_EQ(DsmGetVersion(&shortOne, sizeof shortOne - 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortOne.MinorVersion, 0u);
    EXPECT_EQ(DsmGetVersion(nullptr, sizeof v), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, NotificationOfAnUnknownContextIsRefused)
{
    RegisterDsm();
    ULONG scratch = 0;
    EXPECT_EQ(DsmNotification(&scratch, DsmNotifyThrottleIo, nullptr, FALSE, &scratch, nullptr),
              STATUS_INVALID_PARAMETER);
}

} // namespace
