// Event mirrors: a driver serving a process's call references one of the
// process's event handles (UserMode) and finds the kernel event that follows
// the process's own event; unknown handles are refused.
#include "iomgr_test_support.h"
#include "qv/ksock.h"

namespace user_event_test
{
namespace
{

using namespace iotest;
namespace ks = qv::ksock;

constexpr size_t kDirectory = 8192;

class UserEventTest : public IoTest
{
protected:
    void PrepareRegistry() override { install_service("qvtestdrv", SERVICE_SYSTEM_START); }
    void SetUp() override
    {
        IoTest::SetUp();
        ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    }
    // A process whose directory holds one manual-reset event of handle 0x44.
    struct Caller {
        explicit Caller(ULONG pid) : p(pid, 0, false, 1 << 16, kDirectory)
        {
            directory()->magic = ks::kEventDirectoryMagic;
            directory()->slots = ks::kEventSlots;
            directory()->slot[3] = {0x44, ks::kEventManualReset, 0};
            EXPECT_EQ(QvkUserCreateFile(p.process, u"\\\\.\\QvTest", GENERIC_READ | GENERIC_WRITE, 0,
                                        FILE_OPEN, 0, &h),
                      STATUS_SUCCESS);
        }
        ks::EventDirectory *directory() { return reinterpret_cast<ks::EventDirectory *>(p.at(kDirectory)); }
        NTSTATUS Hold(ULONG64 handle)
        {
            QVK_USER_IO io{};
            io.InputBytes = &handle;
            io.InputLength = sizeof handle;
            return QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_HOLD_EVENT, &io);
        }
        // The held event's state, or -1 when the driver holds none.
        LONG State()
        {
            LONG state = -1;
            QVK_USER_IO io{};
            io.OutputBytes = &state;
            io.OutputLength = sizeof state;
            return QvkUserDeviceIoControl(p.process, h, IOCTL_QVTEST_EVENT_STATE, &io) == STATUS_SUCCESS
                       ? state
                       : -1;
        }
        FakeProcess p;
        QVK_USER_HANDLE h = 0;
    };
};

TEST_F(UserEventTest, ADriverFollowsTheProcesssEventThroughItsHandle)
{
    Caller c(3100);
    ASSERT_EQ(c.Hold(0x44), STATUS_SUCCESS);
    EXPECT_EQ(c.directory()->slot[3].mirrored, 1u);
    EXPECT_EQ(c.State(), 0);
    EXPECT_EQ(QvkUserEventOp(c.p.process, 0x44, ks::kEventSet), STATUS_SUCCESS);
    EXPECT_EQ(c.State(), 1);
    EXPECT_EQ(QvkUserEventOp(c.p.process, 0x44, ks::kEventReset), STATUS_SUCCESS);
    EXPECT_EQ(c.State(), 0);

    // The process closes its handle: its changes no longer arrive, and the
    // driver's reference keeps the event.
    EXPECT_EQ(QvkUserEventOp(c.p.process, 0x44, ks::kEventClose), STATUS_SUCCESS);
    EXPECT_EQ(QvkUserEventOp(c.p.process, 0x44, ks::kEventSet), STATUS_INVALID_HANDLE);
    EXPECT_EQ(c.State(), 0);
    EXPECT_EQ(c.Hold(0), STATUS_SUCCESS);
}

TEST_F(UserEventTest, AnEventSignalledBeforeTheReferenceStartsSignalled)
{
    Caller c(3200);
    c.directory()->slot[3].state |= ks::kEventSignaled;
    ASSERT_EQ(c.Hold(0x44), STATUS_SUCCESS);
    EXPECT_EQ(c.State(), 1);
    // A second reference finds the same mirror.
    ASSERT_EQ(c.Hold(0x44), STATUS_SUCCESS);
    EXPECT_EQ(c.State(), 1);
    EXPECT_EQ(c.Hold(0), STATUS_SUCCESS);
}

TEST_F(UserEventTest, UnknownHandlesAreRefused)
{
    Caller c(3300);
    EXPECT_EQ(c.Hold(0x48), STATUS_INVALID_HANDLE);
    EXPECT_EQ(c.State(), -1);
    EXPECT_EQ(QvkUserEventOp(c.p.process, 0x48, ks::kEventSet), STATUS_INVALID_HANDLE);
    // A process without a directory has no event the kernel can find.
    FakeProcess bare(3301);
    QVK_USER_HANDLE h = 0;
    ASSERT_EQ(
        QvkUserCreateFile(bare.process, u"\\\\.\\QvTest", GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, 0, &h),
        STATUS_SUCCESS);
    ULONG64 handle = 0x44;
    QVK_USER_IO io{};
    io.InputBytes = &handle;
    io.InputLength = sizeof handle;
    EXPECT_EQ(QvkUserDeviceIoControl(bare.process, h, IOCTL_QVTEST_HOLD_EVENT, &io), STATUS_INVALID_HANDLE);
    // Outside a user call a UserMode handle names nothing.
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)0x44, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                        &object, nullptr),
              STATUS_INVALID_HANDLE);
}

TEST_F(UserEventTest, TheProcesssHoldsGoWithItsExit)
{
    Caller c(3400);
    ASSERT_EQ(c.Hold(0x44), STATUS_SUCCESS);
    PEPROCESS process = c.p.process;
    ObReferenceObject(process);
    c.p.exit();
    EXPECT_EQ(QvkUserEventOp(process, 0x44, ks::kEventSet), STATUS_INVALID_HANDLE);
    ObDereferenceObject(process);
    // The driver's reference outlived the process; its unload drops it.
}

} // namespace
} // namespace user_event_test
