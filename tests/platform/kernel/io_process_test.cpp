// Processes and the requester context: user processes seen by the kernel,
// access to their memory through probes and copies, notifications, process
// queries, the reported version and routine lookup.
#include "iomgr_test_support.h"

namespace io_process_test
{

namespace
{

using namespace iotest;

// Runs fn in a thread serving a user call of `process` (through a device
// control on a test device whose dispatch runs fn).
std::function<void(PIRP)> inCall;
PDEVICE_OBJECT callDevice = nullptr;

// Serves every major function, because entry fills the whole table with it. Only a device control
// runs inCall, so the open and close requests around a call succeed without running the test's
// body again.
NTSTATUS call_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL && inCall)
        inCall(irp);
    // The status has to be in the IRP before it is completed. After IoCompleteRequest the IRP may
    // be gone, so the return value is a constant and is not read back from it.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link = ustr(u"\\??\\ProcTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = call_dispatch;
    driver->DriverUnload = unload;
    UNICODE_STRING name = ustr(u"\\Device\\ProcTest"), link = ustr(u"\\??\\ProcTest");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &callDevice);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&link, &name);
    return status;
}

// Both callbacks append to one list, so it also records the order in which they ran. The bool is
// true for a creation and false for an exit.
struct Notified {
    std::vector<std::pair<ULONG, bool>> Events;
} notified;

// The extended routine has no create flag. An exit is reported by a null info, so the test for
// null supplies the bool.
VOID notify_ex(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO info)
{
    EXPECT_EQ(PsGetProcessId(process), pid);
    notified.Events.push_back({(ULONG)(ULONG_PTR)pid, info != NULL});
}

VOID notify_legacy(HANDLE, HANDLE pid, BOOLEAN create)
{
    // Adding 1000 tells this routine's events from those of notify_ex: process 5000 is recorded
    // here as 6000.
    notified.Events.push_back({(ULONG)(ULONG_PTR)pid + 1000, create != 0});
}

class ProcessTest : public IoTest
{
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // These globals outlive a single test, so they are reset before the driver exists and can
        // receive requests.
        inCall = nullptr;
        notified.Events.clear();
        UNICODE_STRING name = ustr(u"\\Driver\\ProcTest");
        ASSERT_EQ(IoCreateDriver(&name, entry), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The function may hold references to locals of the finished test, so it is dropped before
        // the base class tears down.
        inCall = nullptr;
        IoTest::TearDown();
    }
    // Runs fn inside a user call of the process.
    void InCall(FakeProcess &p, std::function<void(PIRP)> fn, ULONG flags = 0)
    {
        QVK_USER_HANDLE h;
        ASSERT_EQ(QvkUserCreateFile(p.process, u"\\\\.\\ProcTest", GENERIC_READ, 0, FILE_OPEN, 0, &h),
                  STATUS_SUCCESS);
        // Set only after the open and cleared before the close. The dispatch routine runs fn and
        // completes the request inline, so fn is done when the control call returns and may
        // capture the test's locals by reference. A failed ASSERT inside fn leaves only fn; the
        // request is still completed.
        inCall = std::move(fn);
        QVK_USER_IO io{};
        io.Flags = flags;
        // METHOD_NEITHER with no buffers in io: the body works on raw user addresses that it takes
        // from the FakeProcess itself.
        EXPECT_EQ(QvkUserDeviceIoControl(p.process, h, CTL_CODE(0x22, 1, METHOD_NEITHER, 0), &io),
                  STATUS_SUCCESS);
        inCall = nullptr;
        EXPECT_EQ(QvkUserCloseHandle(p.process, h), STATUS_SUCCESS);
    }
};

TEST_F(ProcessTest, CallsRunInTheRequestersContext)
{
    FakeProcess p(4321, 1000);
    ASSERT_EQ(p.attach, STATUS_SUCCESS);
    // Process 4 is the system process. It is checked before and after the calls to show that the
    // requester's context is entered for a call and left again.
    EXPECT_EQ(PsGetCurrentProcessId(), (HANDLE)4);
    InCall(p, [&](PIRP irp) {
        EXPECT_EQ(PsGetCurrentProcessId(), (HANDLE)4321);
        EXPECT_EQ(PsGetCurrentProcess(), p.process);
        EXPECT_EQ(IoGetCurrentProcess(), p.process);
        EXPECT_EQ(irp->RequestorMode, UserMode);
        EXPECT_EQ(ExGetPreviousMode(), UserMode);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_FALSE(IoIs32bitProcess(irp));
    });
    // The 32-bit mark belongs to the call: the same process counted as 64-bit in the call before.
    InCall(
        p, [&](PIRP irp) { EXPECT_TRUE(IoIs32bitProcess(irp)); }, QVK_USER_IO_32BIT);
    EXPECT_EQ(PsGetCurrentProcessId(), (HANDLE)4);
    EXPECT_EQ(ExGetPreviousMode(), KernelMode);
}

TEST_F(ProcessTest, ProbesAndCopiesTurnFaultsIntoStatuses)
{
    FakeProcess p(4322);
    // Leaves a hole at offsets 8192 to 12287.
    p.unmap(8192, 4096);
    std::memcpy(p.at(100), "hello", 5);
    InCall(p, [&](PIRP) {
        auto *user = reinterpret_cast<PVOID>(p.address(100));
        // The range at 8000 ends at 8400, 208 bytes into the hole, while 12288 is the first byte
        // after it. The wrapping range starts 4 bytes below the highest address, so its end passes
        // zero. A length of 0 succeeds even at address 0.
        struct Case {
            ULONG_PTR Address;
            SIZE_T Length;
            ULONG Alignment;
            NTSTATUS Status;
        } cases[] = {
            {p.address(100), 5, 1, STATUS_SUCCESS},
            {p.address(101), 4, 4, STATUS_DATATYPE_MISALIGNMENT},
            {p.address(8000), 400, 1, STATUS_ACCESS_VIOLATION},  // runs into the hole
            {p.address(12288), 16, 4, STATUS_SUCCESS},           // just after it
            {~ULONG_PTR(0) - 4, 16, 1, STATUS_ACCESS_VIOLATION}, // wraps
            {0, 0, 4, STATUS_SUCCESS},                           // nothing to probe
        };
        for (auto &c : cases) {
            EXPECT_EQ(ProbeForRead(reinterpret_cast<PVOID>(c.Address), c.Length, c.Alignment), c.Status);
            // No page here is read-only, so both probes must give the same status.
            EXPECT_EQ(ProbeForWrite(reinterpret_cast<PVOID>(c.Address), c.Length, c.Alignment), c.Status);
        }
        char buffer[8] = {};
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, user, 5), STATUS_SUCCESS);
        EXPECT_STREQ(buffer, "hello");
        EXPECT_EQ(MmCopyToRequestor(UserMode, user, "HELLO", 5), STATUS_SUCCESS);
        // Offset 9000 lies in the hole. The copy reports the fault as its return value.
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, reinterpret_cast<PVOID>(p.address(9000)), 1),
                  STATUS_ACCESS_VIOLATION);
        // Kernel-mode copies are plain copies.
        char kernel[6] = {};
        EXPECT_EQ(MmCopyFromRequestor(KernelMode, kernel, "abcde", 5), STATUS_SUCCESS);
        EXPECT_STREQ(kernel, "abcde");
    });
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(100)), 5), "HELLO");
    // Outside a user call there is no user memory to reach.
    EXPECT_EQ(ProbeForRead(reinterpret_cast<PVOID>(p.address(100)), 1, 1), STATUS_ACCESS_VIOLATION);
}

TEST_F(ProcessTest, UserModeMdlLocksByCopyAndWritesBack)
{
    FakeProcess p(4323);
    std::memcpy(p.at(50), "abcdef", 6);
    InCall(p, [&](PIRP) {
        PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(p.address(50)), 6, FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr); // not locked yet
        // IoModifyAccess covers both directions: the caller's bytes must show through the system
        // address, and changes made there must reach the caller.
        ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, IoModifyAccess), STATUS_SUCCESS);
        auto *va =
            static_cast<char *>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        ASSERT_NE(va, nullptr);
        EXPECT_EQ(std::string(va, 6), "abcdef");
        // A partial MDL shares the mapping.
        PMDL part = IoAllocateMdl(reinterpret_cast<PVOID>(p.address(52)), 2, FALSE, FALSE, NULL);
        // The partial MDL starts at offset 52, 2 bytes into the buffer at 50, so its address must
        // be va + 2.
        IoBuildPartialMdl(mdl, part, reinterpret_cast<PVOID>(p.address(52)), 2);
        auto *pv = static_cast<char *>(MmGetSystemAddressForMdlSafe(part, NormalPagePriority));
        EXPECT_EQ(pv, va + 2);
        pv[0] = 'X';
        // The partial MDL borrows the mapping of mdl and was never locked itself, so it is freed
        // without an unlock, and before mdl gives the mapping up.
        IoFreeMdl(part);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);

        // This lock fails, so there is no mapping and nothing to unlock; the MDL is only freed.
        PMDL bad = IoAllocateMdl(reinterpret_cast<PVOID>(p.address(70000)), 16, FALSE, FALSE, NULL);
        EXPECT_EQ(MmProbeAndLockPages(bad, UserMode, IoReadAccess), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(bad, NormalPagePriority), nullptr);
        IoFreeMdl(bad);
    });
    // The X stored through the partial MDL replaced the byte at offset 52, the c.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(50)), 6), "abXdef");
    // Non-paged kernel memory needs no locking.
    char kernel[16];
    PMDL mdl = IoAllocateMdl(kernel, sizeof kernel, FALSE, FALSE, NULL);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), kernel);
    IoFreeMdl(mdl);
}

// Probes cover every byte of a range of any length, one page or many, and
// a probe for writing leaves the caller's data as it was.
TEST_F(ProcessTest, ProbesSeeEveryPageOfALongRangeAndKeepItsData)
{
    FakeProcess p(4325);
    p.unmap(12288, 4096); // the fourth page
    p.protect(20480, 8);  // the first bytes of the sixth page
    // The pattern wraps at 256: offset 37 gives 259, stored as 3. A probe that overwrote bytes
    // would show up in the loop at the end.
    for (size_t i = 0; i < 12288; i++)
        *p.at(i) = static_cast<UCHAR>(i * 7);
    // The ranges sit on exact edges. 0 + 12288 ends where the hole begins, and one more byte
    // touches it. 16384 + 4100 ends at 20484, 4 bytes into the read-only bytes at 20480, while
    // 16384 + 4096 stops right before them.
    struct Case {
        size_t offset;
        SIZE_T length;
        NTSTATUS read, write;
    } cases[] = {
        {0, 12288, STATUS_SUCCESS, STATUS_SUCCESS},                   // three pages, to the hole
        {0, 12289, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION}, // one byte into it
        {16384, 4100, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},       // its last bytes are read-only
        {16384, 4096, STATUS_SUCCESS, STATUS_SUCCESS},                // stops short of them
    };
    InCall(p, [&](PIRP) {
        for (const Case &c : cases) {
            auto *at = reinterpret_cast<PVOID>(p.address(c.offset));
            EXPECT_EQ(ProbeForRead(at, c.length, 1), c.read) << c.offset << "+" << c.length;
            EXPECT_EQ(ProbeForWrite(at, c.length, 1), c.write) << c.offset << "+" << c.length;
        }
    });
    for (size_t i = 0; i < 12288; i++)
        ASSERT_EQ(*p.at(i), static_cast<UCHAR>(i * 7)) << i;
}

// A small record probed for reading is fetched once: the copy in that
// follows and the probe for writing use what the probe read, and a copy out
// is seen by a later copy in. Nothing of it outlives the call.
TEST_F(ProcessTest, ASmallProbedRecordIsFetchedOnceForTheCall)
{
    FakeProcess p(4326);
    std::memcpy(p.at(100), "abcdefghijklmnopqrstuvwxyz012345", 32);
    // Covers offsets 200 to 231, clear of the first record at 100 to 131.
    p.protect(200, 32);
    InCall(p, [&](PIRP) {
        auto *user = reinterpret_cast<PVOID>(p.address(100));
        char buffer[33] = {};
        ASSERT_EQ(ProbeForRead(user, 32, 4), STATUS_SUCCESS);
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, reinterpret_cast<PVOID>(p.address(104)), 8),
                  STATUS_SUCCESS);
        EXPECT_STREQ(buffer, "efghijkl");
        // The probe made the one read; the copy from inside the record, 4 bytes in, added none.
        EXPECT_EQ(p.reads, 1);
        ASSERT_EQ(ProbeForWrite(user, 32, 4), STATUS_SUCCESS);
        EXPECT_EQ(p.reads, 1);
        // The probe for writing must still touch the caller's memory, so it counts as a write
        // although it reads nothing new.
        EXPECT_EQ(p.writes, 1);
        EXPECT_EQ(MmCopyToRequestor(UserMode, user, "ABCD", 4), STATUS_SUCCESS);
        // The copy out has to update the kept record as well as the caller's memory; otherwise
        // this copy would return the old abcd.
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, user, 32), STATUS_SUCCESS);
        EXPECT_STREQ(buffer, "ABCDefghijklmnopqrstuvwxyz012345");
        // Past the record's end: the caller's memory itself.
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, reinterpret_cast<PVOID>(p.address(120)), 16),
                  STATUS_SUCCESS);
        // Offsets 120 to 135 pass the record's end at 132, so this copy costs a second read.
        EXPECT_EQ(p.reads, 2);
        // A read-only record reads, and its probe for writing still fails.
        auto *readOnly = reinterpret_cast<PVOID>(p.address(200));
        EXPECT_EQ(ProbeForRead(readOnly, 32, 4), STATUS_SUCCESS);
        // Having the record from the read probe must not stand in for the check that the page is
        // writable.
        EXPECT_EQ(ProbeForWrite(readOnly, 32, 4), STATUS_ACCESS_VIOLATION);
    });
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(100)), 32), "ABCDefghijklmnopqrstuvwxyz012345");
    // The caller changes the record between calls: the next call sees it.
    std::memcpy(p.at(100), "WXYZ", 4);
    InCall(p, [&](PIRP) {
        char buffer[5] = {};
        // There is no probe in this call. A record kept from the previous call would give ABCD
        // here.
        EXPECT_EQ(MmCopyFromRequestor(UserMode, buffer, reinterpret_cast<PVOID>(p.address(100)), 4),
                  STATUS_SUCCESS);
        EXPECT_STREQ(buffer, "WXYZ");
    });
}

// A buffer the device may write must be writable on every page it spans
// when it is locked, not only when the data comes back.
TEST_F(ProcessTest, UserModeMdlForWritingRefusesAReadOnlyPage)
{
    FakeProcess p(4324);
    p.protect(8192, 4096); // the third page
    // The 16 bytes straddle the page boundary, with 8 on the writable second page and 8 on the
    // read-only third.
    std::memcpy(p.at(8192 - 8), "12345678abcdefgh", 16);
    struct Case {
        size_t offset;
        ULONG length;
        LOCK_OPERATION operation;
        NTSTATUS status;
    };
    // The operation names what the device does to the buffer, so IoReadAccess needs only readable
    // pages. The last case covers 4088 to 8183 and ends 8 bytes before the read-only page.
    const Case cases[] = {
        {8192 - 8, 16, IoReadAccess, STATUS_SUCCESS},           // reading it is fine
        {8192 - 8, 16, IoWriteAccess, STATUS_ACCESS_VIOLATION}, // its last 8 bytes are read-only
        {8192 - 8, 16, IoModifyAccess, STATUS_ACCESS_VIOLATION},
        {4096 - 8, 4096, IoWriteAccess, STATUS_SUCCESS}, // two writable pages
    };
    InCall(p, [&](PIRP) {
        for (const Case &c : cases) {
            PMDL mdl =
                IoAllocateMdl(reinterpret_cast<PVOID>(p.address(c.offset)), c.length, FALSE, FALSE, NULL);
            ASSERT_NE(mdl, nullptr);
            EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, c.operation), c.status)
                << c.offset << " " << c.operation;
            // Only a successful lock may be undone; a failed one must leave no system address.
            if (NT_SUCCESS(c.status))
                MmUnlockPages(mdl);
            else
                EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
            IoFreeMdl(mdl);
        }
    });
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.at(8192 - 8)), 16), "12345678abcdefgh");
}

TEST_F(ProcessTest, NotificationsSeeCreationAndExitWithThePid)
{
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(notify_ex, FALSE), STATUS_SUCCESS);
    // A routine can be registered only once.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(notify_ex, FALSE), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(notify_legacy, FALSE), STATUS_SUCCESS);
    {
        // The scope ends the process: p is destroyed at the closing brace, which raises the exit
        // events. The twin with the same pid never attached, so it must add no events of its own.
        FakeProcess p(5000);
        ASSERT_EQ(p.attach, STATUS_SUCCESS);
        FakeProcess twin(5000);
        EXPECT_EQ(twin.attach, STATUS_OBJECT_NAME_COLLISION);
    }
    // For each event notify_ex runs first and notify_legacy second, in the order they were
    // registered.
    EXPECT_EQ(notified.Events, (std::vector<std::pair<ULONG, bool>>{
                                   {5000, true}, {6000, true}, {5000, false}, {6000, false}}));
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(notify_ex, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(notify_ex, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(notify_legacy, TRUE), STATUS_SUCCESS);
}

TEST_F(ProcessTest, ImageFileNameIsQueriedInTwoSteps)
{
    FakeProcess p(4400);
    HANDLE handle;
    CLIENT_ID id{(HANDLE)4400, NULL};
    ASSERT_EQ(ZwOpenProcess(&handle, READ_CONTROL, NULL, &id), STATUS_SUCCESS);
    ULONG needed = 0;
    // With no buffer the query fails but stores the size it needs, which the second call then
    // uses.
    EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessImageFileName, NULL, 0, &needed),
              STATUS_INFO_LENGTH_MISMATCH);
    std::vector<UCHAR> buffer(needed);
    ASSERT_EQ(ZwQueryInformationProcess(handle, ProcessImageFileName, buffer.data(), needed, &needed),
              STATUS_SUCCESS);
    // The string is read in place, so buffer must outlive name. Length counts bytes, hence the
    // division by 2 for characters.
    auto *name = reinterpret_cast<PUNICODE_STRING>(buffer.data());
    EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2),
              u"\\Device\\HarddiskVolume1\\bin\\qvtestapp.exe");
    // Starts at 7 so that the 0 checked below must have been written by the query; 0 means the
    // process is not a 32-bit one.
    ULONG_PTR wow = 7;
    EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessWow64Information, &wow, sizeof wow, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(wow, 0u);
    EXPECT_EQ(ZwQueryInformationProcess(handle, (PROCESSINFOCLASS)0, &wow, sizeof wow, NULL),
              STATUS_INVALID_INFO_CLASS);
    ZwClose(handle);
    CLIENT_ID missing{(HANDLE)4401, NULL};
    EXPECT_EQ(ZwOpenProcess(&handle, READ_CONTROL, NULL, &missing), STATUS_INVALID_PARAMETER);
}

TEST_F(ProcessTest, VersionIsServer2019UntilConfigured)
{
    RTL_OSVERSIONINFOEXW v{};
    // The caller states the structure's size, which is how the larger form with wProductType is
    // told from the basic one.
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&v)), STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.dwBuildNumber, 17763u);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    QvkSetWindowsVersion(6, 1, 7601, VER_NT_SERVER);
    ULONG major, minor, build;
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, NULL));
    EXPECT_EQ(major * 100 + minor, 601u);
    EXPECT_EQ(build, 7601u);
    // The version is shared by the whole kernel, so the default is put back. The checks since the
    // change are EXPECTs, which do not leave the test, so this line is reached even if they fail.
    QvkSetWindowsVersion(10, 0, 17763, VER_NT_SERVER);
    RTL_OSVERSIONINFOW small{};
    // 12 bytes is smaller than either structure, so the call is refused.
    small.dwOSVersionInfoSize = 12;
    EXPECT_EQ(RtlGetVersion(&small), STATUS_INVALID_PARAMETER);

    UNICODE_STRING name = ustr(u"ZwQueryInformationProcess"), missing = ustr(u"NoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&ZwQueryInformationProcess));
    EXPECT_EQ(MmGetSystemRoutineAddress(&missing), nullptr);
}

} // namespace
} // namespace io_process_test
