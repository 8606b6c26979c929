// Privilege checks: kernel-mode callers pass, user calls pass only for an
// administrator.
#include "nt/se.h"

#include "iomgr_test_support.h"

namespace se_privilege_test
{

namespace
{

using namespace iotest;

// Work that a test wants done inside the driver's dispatch routine, that is, in the context of a
// user call. Empty means the request is just completed.
std::function<void()> inCall;

NTSTATUS call_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    // Create and close requests arrive here too, as entry installs this routine for every major
    // function. The test lets only the device control run the callback, so it runs once for one
    // call.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL && inCall)
        inCall();
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link = ustr(u"\\??\\SeTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = call_dispatch;
    driver->DriverUnload = unload;
    UNICODE_STRING name = ustr(u"\\Device\\SeTest"), link = ustr(u"\\??\\SeTest");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&link, &name);
    return status;
}

// Loads a small driver for each test and uses its device control as the place from which the
// privilege check is made.
class PrivilegeTest : public IoTest
{
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        UNICODE_STRING name = ustr(u"\\Driver\\SeTest");
        ASSERT_EQ(IoCreateDriver(&name, entry), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Cleared first, so that no request handled during the base teardown can run a leftover
        // callback.
        inCall = nullptr;
        IoTest::TearDown();
    }
    // The check's answer inside a user call of a process of that uid.
    BOOLEAN CheckAs(ULONG uid, LONG privilege)
    {
        // Uid 0 and uid 1000 both give 5100 as the first argument. They do not collide, because
        // the process object is destroyed when the function returns.
        FakeProcess p(5100 + uid % 100, uid);
        EXPECT_EQ(p.attach, STATUS_SUCCESS);
        QVK_USER_HANDLE h;
        EXPECT_EQ(QvkUserCreateFile(p.process, u"\\\\.\\SeTest", GENERIC_READ, 0, FILE_OPEN, 0, &h),
                  STATUS_SUCCESS);
        // Neither TRUE nor FALSE, so a callback that never ran cannot pass for an answer.
        BOOLEAN answer = 2;
        inCall = [&] {
            answer = SeSinglePrivilegeCheck(RtlConvertLongToLuid(privilege), ExGetPreviousMode());
        };
        QVK_USER_IO io{};
        EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, CTL_CODE(0x22, 1, METHOD_NEITHER, 0), &io),
                  STATUS_SUCCESS);
        // The callback refers to locals of this function and must not outlive it.
        inCall = nullptr;
        EXPECT_EQ(QvkUserCloseHandle(p.process, h), STATUS_SUCCESS);
        return answer;
    }
};

TEST_F(PrivilegeTest, UserCallsHoldPrivilegesOnlyAsAdministrator)
{
    EXPECT_EQ(CheckAs(0, SE_LOAD_DRIVER_PRIVILEGE), TRUE);
    EXPECT_EQ(CheckAs(1000, SE_LOAD_DRIVER_PRIVILEGE), FALSE);
    EXPECT_EQ(CheckAs(0, 99), FALSE); // no such privilege
}

TEST_F(PrivilegeTest, KernelModePassesAndUserModeOutsideACallFails)
{
    LUID privilege = RtlConvertLongToLuid(SE_TCB_PRIVILEGE);
    EXPECT_EQ(SeSinglePrivilegeCheck(privilege, KernelMode), TRUE);
    // With no user call in progress there is no caller to vouch for, so the user-mode check fails.
    EXPECT_EQ(SeSinglePrivilegeCheck(privilege, UserMode), FALSE);
}

} // namespace
} // namespace se_privilege_test
