// The control device's requests as a user program sends them: the rules of
// the named-module and packet blocks in both forms, the removal veto with
// its four endings, the device-property checks, unknown codes, and
// forwarding while the multipath driver is absent.
#include "win_fixture.h"

#include <atomic>

#include "nt/qvk_user.h"

#include "command_buffer.h"
#include "win_control.h"
#include "win_major.h"

namespace win_control_test
{
namespace
{

using namespace winfix;

// Registering from a static initializer puts the environment in place before main runs the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// A user process whose memory is one 64 KiB region at kBase.
constexpr ULONG_PTR kBase = 0x10000000;
// Valid addresses run from kBase up to, but not including, kBase + 65536. The tests stay inside by
// using small offsets such as 4096 and 8192, and step outside on purpose with 0x1000.
constexpr size_t kRegion = 65536;

// Stands in for a calling program. The process object reaches the memory through the two callbacks
// below and the this pointer stored as their context, so an attached FakeUser must stay at its
// address and must not be copied.
struct FakeUser {
    FakeUser(bool is32)
    {
        QVK_USER_PROCESS_INFO info{};
        info.ProcessId = is32 ? 7032 : 7064;
        info.ParentProcessId = 1;
        info.UserId = 0;
        info.Is32Bit = is32;
        info.Memory.Context = this;
        // Captureless lambdas serve as the plain function pointers, so the object comes back
        // through self. A range that ends exactly at kBase + kRegion passes. An address below
        // kBase, such as 0x1000, gives STATUS_ACCESS_VIOLATION, which the driver turns into a
        // refused request.
        info.Memory.Read = [](PVOID self, ULONG_PTR at, PVOID to, SIZE_T n) -> NTSTATUS {
            auto *p = static_cast<FakeUser *>(self);
            if (at < kBase || at + n > kBase + kRegion)
                return STATUS_ACCESS_VIOLATION;
            memcpy(to, p->memory.data() + (at - kBase), n);
            return STATUS_SUCCESS;
        };
        // Applies the same bounds as Read. What the driver copies back lands in the memory vector,
        // where the tests look at it through at().
        info.Memory.Write = [](PVOID self, ULONG_PTR at, const VOID *from, SIZE_T n) -> NTSTATUS {
            auto *p = static_cast<FakeUser *>(self);
            if (at < kBase || at + n > kBase + kRegion)
                return STATUS_ACCESS_VIOLATION;
            memcpy(p->memory.data() + (at - kBase), from, n);
            return STATUS_SUCCESS;
        };
        // The member initializers have already run at this point, so the region is allocated and
        // zeroed before the process can be asked to read it.
        EXPECT_EQ(QvkUserProcessAttach(&info, &process), STATUS_SUCCESS);
    }
    ~FakeUser() { QvkUserProcessExit(process); }
    UCHAR *at(size_t offset) { return memory.data() + offset; }
    // Each call makes a handle of its own, even within one process. The veto tests depend on this
    // to tell the requests of one handle from those of another.
    QVK_USER_HANDLE open()
    {
        QVK_USER_HANDLE h = 0;
        EXPECT_EQ(QvkUserCreateFile(process, u"\\??\\CtlTestZarvo", GENERIC_READ | GENERIC_WRITE, 0,
                                    FILE_OPEN, 0, &h),
                  STATUS_SUCCESS);
        return h;
    }
    // A device control whose block travels as the call's bytes.
    NTSTATUS control(QVK_USER_HANDLE h, ULONG code, void *block, ULONG in, ULONG out, QVK_USER_IO *io)
    {
        // Input and output share one buffer, so the driver's answer overwrites the request and the
        // caller finds the status word in the block it sent. The two lengths stay separate so that
        // a test can make them differ.
        io->InputBytes = block;
        io->InputLength = in;
        io->OutputBytes = block;
        io->OutputLength = out;
        return QvkUserDeviceIoControl(process, h, code, io);
    }
    std::vector<UCHAR> memory = std::vector<UCHAR>(kRegion);
    PEPROCESS process = nullptr;
};

// What the command layer saw, and how it answers.
struct Seen {
    int calls = 0;
    void *data = nullptr;
    uint32_t length = 0;
    // Starts at -1, which is neither of the two values the driver passes, 0 for a user program and
    // 1 for the kernel. A command that never ran therefore cannot look like either.
    int32_t fromKernel = -1;
    uint32_t command = 0;
    std::string module;
    OxsStatus answer = 0;
    bool growBlock = false; // the command rewrites the block's length
    std::vector<IocmdPacket> packets;
};
// The command hooks are plain functions without a context argument, so they report through this
// global. SetUp resets it, and tests that loop over cases reset it again before each request.
Seen seen;

// Plays the named-module command layer: it records the arguments, fills the data buffer with 0xAB
// and returns the answer the test chose. The fill happens even for a failing answer, so a test can
// tell whether the driver copied data back that it should have dropped.
OxsStatus TestIocmd(IocmdRequest *block, uint32_t command, void *data, uint32_t length, int32_t fromKernel)
{
    seen.calls++;
    seen.data = data;
    seen.length = length;
    seen.fromKernel = fromKernel;
    seen.command = command;
    seen.module = block->module;
    if (data)
        memset(data, 0xAB, length); // what a command writes back
    // 1 << 20 is 1048576, far more than the 16 bytes the kernel test supplies. A copy back that
    // took its length from the block after the command had run would overrun the caller's buffer.
    if (seen.growBlock)
        block->length = 1 << 20;
    return seen.answer;
}

// Copies the packet array, because the test inspects it after the request has returned. Unlike
// TestIocmd it leaves the addressed memory alone and just notes the descriptors.
OxsStatus TestPacket(PacketIocmdRequest *, uint32_t command, uint32_t count, IocmdPacket *packets,
                     int32_t fromKernel)
{
    seen.calls++;
    seen.command = command;
    seen.fromKernel = fromKernel;
    seen.packets.assign(packets, packets + count);
    return seen.answer;
}

// Drives the real dispatch routines through a small driver with one control device, while the
// command layer behind them is replaced for each test. The device lives in a static member and
// outlasts the single test, whereas the command table is saved in SetUp and put back in TearDown.
class ControlTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        seen = Seen{};
        saved = zarvoWinControlCommands;
        zarvoWinControlCommands = {TestIocmd, TestPacket};
        // The first test loads the driver and later ones find control already set. Without the
        // check a second driver would be created under the same name.
        if (!control) {
            UNICODE_STRING driverName;
            RtlInitUnicodeString(&driverName, u"\\Driver\\CtlTest");
            ASSERT_EQ(IoCreateDriver(&driverName, ControlEntry), STATUS_SUCCESS);
        }
    }
    void TearDown() override
    {
        // Tests may replace the table again, as the one with an empty command layer does, so the
        // saved copy is restored here whatever a test left in it.
        zarvoWinControlCommands = saved;
        WinTest::TearDown();
    }
    static NTSTATUS ControlEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
    {
        driver->MajorFunction[IRP_MJ_CREATE] = ZarvoWinCreateClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = ZarvoWinCreateClose;
        driver->MajorFunction[IRP_MJ_CLEANUP] = ZarvoWinCreateClose;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ZarvoWinDeviceControl;
        // The link goes first so that the name no longer leads to a device being deleted.
        // IoDeleteDevice takes the device off the driver's list, which is why the loop reads the
        // head of the list anew each time and ends at null.
        driver->DriverUnload = [](DRIVER_OBJECT *self) {
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\CtlTestZarvo");
            IoDeleteSymbolicLink(&link);
            while (self->DeviceObject)
                IoDeleteDevice(self->DeviceObject);
        };
        UNICODE_STRING name, link;
        RtlInitUnicodeString(&name, u"\\Device\\CtlTestQuorv");
        RtlInitUnicodeString(&link, u"\\??\\CtlTestZarvo");
        EXPECT_EQ(IoCreateDevice(driver, sizeof(ZarvoWinDeviceHeader), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &control),
                  STATUS_SUCCESS);
        // The device belongs to no stack, so it is passed for all three device arguments. The
        // dispatch routines work from this header, so it has to be filled in before a request can
        // arrive.
        ZarvoWinInitDeviceHeader(ZarvoWinHeader(control), ZARVO_WIN_KIND_IOCTLPDO,
                                 sizeof(ZarvoWinDeviceHeader), control, control, control);
        // While DO_DEVICE_INITIALIZING is set, the I/O manager refuses to open the device. It is
        // cleared after the header is complete and before the link gives user programs a way in.
        control->Flags &= ~DO_DEVICE_INITIALIZING;
        return IoCreateSymbolicLink(&link, &name);
    }
    ZarvoWinControlCommands saved{};
    static inline DEVICE_OBJECT *control = nullptr;
};

// ---- named-module command ---------------------------------------------------------------------

TEST_F(ControlTest, NamedModuleBlockRules)
{
    // One row per rule. in and out are the two lengths of the call, information is the byte count
    // reported back, and called tells whether the request may reach TestIocmd at all.
    struct Case {
        const char *what;
        bool is32;
        ULONG in, out;
        uint64_t data; // offset into the caller's memory + kBase, or a raw address
        int32_t length;
        NTSTATUS status;
        ULONG_PTR information;
        bool called;
    };
    // One page into the region and well aligned, at 0x10001000, so a row that uses it fails for
    // the rule it names and not for a bad address. The value also fits the 32-bit block's address
    // field.
    const uint64_t buf = kBase + 4096;
    // The block is 48 bytes from a 32-bit caller and 56 from a 64-bit one. The caller's kind picks
    // the form: 48 bytes are refused from a 64-bit program, while a 32-bit program that sends 56
    // has the first 48 used and gets 48 back.
    const Case cases[] = {
        {"64-bit caller, 48 bytes", false, 48, 48, 0, 0, STATUS_INVALID_PARAMETER, 0, false},
        {"32-bit caller, 48 bytes", true, 48, 48, 0, 0, STATUS_SUCCESS, 48, true},
        {"32-bit caller, 56 bytes read short", true, 56, 56, 0, 0, STATUS_SUCCESS, 48, true},
        {"64-bit, no data", false, 56, 56, 0, 0, STATUS_SUCCESS, 56, true},
        {"lengths differ", false, 56, 64, 0, 0, STATUS_INVALID_PARAMETER, 0, false},
        {"address without length", false, 56, 56, buf, 0, STATUS_INVALID_PARAMETER, 0, false},
        {"length without address", false, 56, 56, 0, 8, STATUS_INVALID_PARAMETER, 0, false},
        {"negative length", false, 56, 56, buf, -8, STATUS_INVALID_PARAMETER, 0, false},
        {"unreadable data", false, 56, 56, 0x1000, 8, STATUS_INVALID_PARAMETER, 0, false},
        {"misaligned data", false, 56, 56, buf + 2, 8, STATUS_INVALID_PARAMETER, 0, false},
        {"unbounded data", false, 56, 56, buf, (int32_t)ZARVO_WIN_IOCMD_MAX_USER_DATA + 1,
         STATUS_INVALID_PARAMETER, 0, false},
        {"64-bit with data", false, 56, 56, buf, 16, STATUS_SUCCESS, 56, true},
        {"32-bit with data", true, 48, 48, buf, 16, STATUS_SUCCESS, 48, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        // A nonzero answer makes the command fail while the request itself succeeds. The rows with
        // data can then show that the status word comes back and the data does not.
        seen.answer = 0x8120;
        FakeUser user(c.is32);
        QVK_USER_HANDLE h = user.open();
        // 64 bytes cover the longest output length in the table, that of the row whose lengths
        // differ, so no row describes more buffer than exists.
        UCHAR block[64] = {};
        if (c.is32) {
            auto *b = reinterpret_cast<IocmdRequest32 *>(block);
            strcpy(b->module, "oxav");
            b->command = 190;
            b->status = 0xFFFF;
            b->data = (uint32_t)c.data;
            b->length = c.length;
        } else {
            auto *b = reinterpret_cast<IocmdRequest *>(block);
            strcpy(b->module, "oxav");
            b->command = 190;
            b->status = 0xFFFF;
            b->data = c.data;
            b->length = c.length;
        }
        QVK_USER_IO io{};
        io.Flags = c.is32 ? QVK_USER_IO_32BIT : 0;
        EXPECT_EQ(user.control(h, IOCTL_OXAV_IOCMD, block, c.in, c.out, &io), c.status);
        EXPECT_EQ(io.IoStatus.Information, c.information);
        // A refused row must be stopped before the command layer, so zero calls matter as much as
        // the error status.
        EXPECT_EQ(seen.calls, c.called ? 1 : 0);
        if (c.called) {
            EXPECT_EQ(seen.module, "oxav");
            EXPECT_EQ(seen.command, 190u);
            EXPECT_EQ(seen.fromKernel, 0);
            EXPECT_EQ(seen.length, (uint32_t)c.length);
            // The command gets a null pointer exactly when the length is 0. With a length it gets
            // a buffer that it can write to.
            EXPECT_EQ(seen.data == nullptr, c.length == 0);
            // Word 9 is byte offset 36. The status sits there in both block forms, so one cast
            // serves 32-bit and 64-bit rows alike.
            EXPECT_EQ(reinterpret_cast<uint32_t *>(block)[9], 0x8120u); // the status word
            // A failing command returns no data.
            EXPECT_EQ(*user.at(4096), 0);
        }
        // Closed in each round, because the FakeUser of that round ends its process when it goes
        // out of scope.
        QvkUserCloseHandle(user.process, h);
    }
}

TEST_F(ControlTest, DataComesBackOnlyWhenTheCommandSucceeds)
{
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        FakeUser user(is32);
        QVK_USER_HANDLE h = user.open();
        memset(user.at(8192), 0x11, 32);
        // The larger 64-bit block also serves as storage for the 48-byte 32-bit form, which is
        // laid over it below.
        IocmdRequest block{};
        strcpy(block.module, "oxav");
        if (is32) {
            auto *b = reinterpret_cast<IocmdRequest32 *>(&block);
            b->data = (uint32_t)(kBase + 8192);
            b->length = 32;
        } else {
            block.data = kBase + 8192;
            block.length = 32;
        }
        ULONG size = is32 ? 48 : 56;
        seen = Seen{};
        // With success as the answer, the 0xAB bytes written by TestIocmd must travel back to the
        // caller's memory, the opposite of the failing answer in the block-rules test.
        seen.answer = OXS_STATUS_SUCCESS;
        QVK_USER_IO io{};
        io.Flags = is32 ? QVK_USER_IO_32BIT : 0;
        ASSERT_EQ(user.control(h, IOCTL_OXAV_IOCMD, &block, size, size, &io), STATUS_SUCCESS);
        EXPECT_EQ(*user.at(8192), 0xAB);
        EXPECT_EQ(*user.at(8192 + 31), 0xAB);
        // The first and last of the 32 bytes changed from 0x11 to 0xAB. The byte just after them
        // is still the region's initial 0, so the copy stopped at the caller's length.
        EXPECT_EQ(*user.at(8192 + 32), 0);
        QvkUserCloseHandle(user.process, h);
    }
}

TEST_F(ControlTest, KernelRequestersPassKernelBuffers)
{
    uint8_t data[16] = {};
    IocmdRequest block{};
    strcpy(block.module, "oxav");
    block.command = 16641;
    // A plain kernel address, outside any FakeUser region. It is accepted here because the request
    // is built by kernel code and not by a user process.
    block.data = (uint64_t)(uintptr_t)data;
    block.length = sizeof data;
    seen.growBlock = true; // only the caller's 16 bytes come back
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    IRP *irp = IoBuildDeviceIoControlRequest(IOCTL_OXAV_IOCMD, control, &block, sizeof block, &block,
                                             sizeof block, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // The event, the status block and the command block are all on this stack, so a pending
    // request has to be waited for before any of them is read or reused.
    if (IoCallDriver(control, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof block);
    EXPECT_EQ(seen.fromKernel, 1);
    EXPECT_NE(seen.data, (void *)data); // a copy, and back
    EXPECT_EQ(data[0], 0xAB);
    EXPECT_EQ(data[15], 0xAB);

    // A driver forwarding a user program's command: the request is the
    // kernel's, the command the user program's.
    block.flags = IOCMD_FOR_USER_REQUESTER;
    // The first command set the block's length to 1048576, and the block is also the output
    // buffer. The true 16 is therefore written again before the second request.
    block.length = sizeof data;
    // A notification event stays signalled until it is cleared. Left set by the first request, it
    // would let the second wait return at once.
    KeClearEvent(&done);
    irp = IoBuildDeviceIoControlRequest(IOCTL_OXAV_IOCMD, control, &block, sizeof block, &block, sizeof block,
                                        FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    if (IoCallDriver(control, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    // The same kind of kernel request as before gave 1. The flag in the block alone changes what
    // the command layer is told, and the data address is still handled as a kernel one.
    EXPECT_EQ(seen.fromKernel, 0);
}

TEST_F(ControlTest, NoKernelCopyOfA32BitBlockFailsTheRequest)
{
    FakeUser user(true);
    QVK_USER_HANDLE h = user.open();
    IocmdRequest32 block{};
    strcpy(block.module, "oxav");
    QVK_USER_IO io{};
    io.Flags = QVK_USER_IO_32BIT;
    // Six attempts one second apart, then the request fails.
    QvkPoolFailTag(ZARVO_WIN_TAG, ZARVO_COMMAND_ALLOC_ATTEMPTS);
    // The block names no data, so the allocation that fails here is the one for the block's own
    // kernel copy. The request then reports no bytes and never reaches the command layer, as the
    // checks below confirm.
    EXPECT_EQ(user.control(h, IOCTL_OXAV_IOCMD, &block, 48, 48, &io), STATUS_INSUFFICIENT_RESOURCES);
    // Lifts the injected failures before the handle is closed and the fixture is torn down, so
    // they cannot spill into later allocations.
    QvkPoolFailReset();
    EXPECT_EQ(io.IoStatus.Information, 0u);
    EXPECT_EQ(seen.calls, 0);
    QvkUserCloseHandle(user.process, h);
}

// ---- packet command ---------------------------------------------------------------------------

TEST_F(ControlTest, PacketBlockRules)
{
    struct Case {
        const char *what;
        bool is32;
        ULONG in;
        uint32_t count;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Both forms carry the full array of 32 packets whatever the count says. The 64-bit form is 48
    // + 32 * 24 = 816 bytes and the 32-bit form 44 + 32 * 12 = 428. A bad count, or 43 bytes that
    // end before the packets start, is an invalid parameter, while a wrong total size is a length
    // mismatch.
    const Case cases[] = {
        {"count 0", false, 816, 0, STATUS_INVALID_PARAMETER, 0},
        {"count 33", false, 816, 33, STATUS_INVALID_PARAMETER, 0},
        {"too short for the count", false, 43, 1, STATUS_INVALID_PARAMETER, 0},
        {"815 bytes", false, 815, 1, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"428 bytes from a 64-bit caller", false, 428, 1, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"427 bytes from a 32-bit caller", true, 427, 1, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"64-bit, 32 packets", false, 816, 32, STATUS_SUCCESS, 816},
        {"32-bit, 2 packets", true, 428, 2, STATUS_SUCCESS, 428},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        seen.answer = 0x8150;
        FakeUser user(c.is32);
        QVK_USER_HANDLE h = user.open();
        // Large enough for either form, 816 bytes being the longer. The vector starts zeroed, so
        // fields not set below are 0.
        std::vector<UCHAR> block(1024);
        if (c.is32) {
            auto *b = reinterpret_cast<PacketIocmdRequest32 *>(block.data());
            strcpy(b->module, "oxav");
            b->command = 1025;
            b->count = c.count;
            // Each packet gets its own address and length, for example kBase + 100 and 5 bytes for
            // packet 1. A wrong stride or order in the conversion to the 64-bit form would show up
            // in the comparison below.
            for (uint32_t i = 0; i < IOCMD_PACKET_MAX; i++)
                b->packets[i] = {IOCMD_PACKET_INOUT, (uint32_t)(kBase + 100 * i), 4 + i};
        } else {
            auto *b = reinterpret_cast<PacketIocmdRequest *>(block.data());
            strcpy(b->module, "oxav");
            b->command = 1025;
            b->count = c.count;
            for (uint32_t i = 0; i < IOCMD_PACKET_MAX; i++)
                b->packets[i] = {IOCMD_PACKET_INOUT, 0, kBase + 100 * i, 4 + i, 0};
        }
        QVK_USER_IO io{};
        io.Flags = c.is32 ? QVK_USER_IO_32BIT : 0;
        EXPECT_EQ(user.control(h, IOCTL_OXAV_PACKET_IOCMD, block.data(), c.in, c.in, &io), c.status);
        EXPECT_EQ(io.IoStatus.Information, c.information);
        EXPECT_EQ(seen.calls, NT_SUCCESS(c.status) ? 1 : 0);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(reinterpret_cast<uint32_t *>(block.data())[9], 0x8150u);
            EXPECT_EQ(seen.command, 1025u);
            EXPECT_EQ(seen.fromKernel, 0);
            // An assertion that ends the test on a mismatch, because the loop after it indexes the
            // vector up to the count.
            ASSERT_EQ(seen.packets.size(), c.count);
            for (uint32_t i = 0; i < c.count; i++) {
                EXPECT_EQ(seen.packets[i].packetType, IOCMD_PACKET_INOUT);
                // The command layer receives the caller's own addresses, widened to 64 bits for a
                // 32-bit program. The driver does not swap them for kernel copies as it does with
                // named-module data.
                EXPECT_EQ(seen.packets[i].address, kBase + 100 * i);
                EXPECT_EQ(seen.packets[i].length, 4 + i);
            }
        }
        QvkUserCloseHandle(user.process, h);
    }
}

TEST_F(ControlTest, EmptyCommandLayerAndUnknownCodes)
{
    // Both hooks become null. The request still succeeds, and the missing command layer is
    // reported in the block's status word instead.
    zarvoWinControlCommands = {};
    FakeUser user(false);
    QVK_USER_HANDLE h = user.open();
    IocmdRequest block{};
    strcpy(block.module, "oxav");
    QVK_USER_IO io{};
    ASSERT_EQ(user.control(h, IOCTL_OXAV_IOCMD, &block, 56, 56, &io), STATUS_SUCCESS);
    EXPECT_EQ(block.status, OXS_STATUS_UNAVAILABLE);

    QVK_USER_IO other{};
    UCHAR bytes[8] = {};
    // An unknown code fails the request itself, in contrast to the missing command layer above,
    // which gives a successful request with a status in the block.
    EXPECT_EQ(user.control(h, 0x22E5FCu, bytes, 8, 8, &other), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(LogHas("ZxPrimWinInternalIoctl: Ioctl code 0x22e5fc is unsupported."));
    QvkUserCloseHandle(user.process, h);
}

TEST_F(ControlTest, ForwardingWithoutTheMultipathDriverAnswersUnavailable)
{
    PlatformLogMask = PLATFORM_LOG_IOCMD_INFO;
    EXPECT_EQ(ZarvoWinGetDsmDevice(), nullptr);
    uint32_t word = 0;
    EXPECT_EQ(OxsMPIOIocmd("Mpx", 7, &word, sizeof word), OXS_STATUS_UNAVAILABLE);
    IocmdPacket packet{IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)&word, sizeof word, 0};
    EXPECT_EQ(OxsMPIOPacketIocmd("mpio", 8, 1, &packet), OXS_STATUS_UNAVAILABLE);
    // A count of 0 is refused as an argument error even though the driver is absent, so the count
    // is checked before the device is looked for.
    EXPECT_EQ(OxsMPIOPacketIocmd("mpio", 8, 0, &packet), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(LogHas("OxsMPIOIocmd: ExtName-Mpx, Iocmd-7, Status-0x8100"));
    EXPECT_TRUE(LogHas("OxsMPIOPacketIocmd: ExtName-mpio, Iocmd-8, Status-0x8100"));
}

// The multipath control device as the forwarding sees it: answers blocks
// with a status word, or fails the request.
struct DsmSeen {
    ULONG code = 0;
    // Starts as UserMode so that a later KernelMode must have been written by the device's
    // handler.
    KPROCESSOR_MODE mode = UserMode;
    ULONG in = 0, out = 0;
    IocmdRequest iocmd{};
    PacketIocmdRequest packet{};
    // Set to an error, it makes the device fail its requests from then on. At STATUS_SUCCESS the
    // device answers with a status word.
    NTSTATUS fail = STATUS_SUCCESS;
};
DsmSeen dsm;

NTSTATUS DsmEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    driver->MajorFunction[IRP_MJ_CREATE] = driver->MajorFunction[IRP_MJ_CLOSE] =
        driver->MajorFunction[IRP_MJ_CLEANUP] = [](DEVICE_OBJECT *, IRP *irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // Records what arrived and answers through the system buffer, which carries both the input and
    // the output. A block of unexpected size is not copied and yields 0 returned bytes.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](DEVICE_OBJECT *, IRP *irp) -> NTSTATUS {
        IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
        dsm.code = stack->Parameters.DeviceIoControl.IoControlCode;
        dsm.mode = irp->RequestorMode;
        dsm.in = stack->Parameters.DeviceIoControl.InputBufferLength;
        dsm.out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        ULONG_PTR information = 0;
        if (dsm.code == IOCTL_OXAV_IOCMD && dsm.in == sizeof(IocmdRequest)) {
            // The copy is taken before the status word is overwritten, so dsm.iocmd keeps the
            // block exactly as the forwarding code sent it.
            memcpy(&dsm.iocmd, irp->AssociatedIrp.SystemBuffer, sizeof dsm.iocmd);
            static_cast<IocmdRequest *>(irp->AssociatedIrp.SystemBuffer)->status = 0x8141;
            information = sizeof(IocmdRequest);
        } else if (dsm.code == IOCTL_OXAV_PACKET_IOCMD && dsm.in == sizeof(PacketIocmdRequest)) {
            memcpy(&dsm.packet, irp->AssociatedIrp.SystemBuffer, sizeof dsm.packet);
            static_cast<PacketIocmdRequest *>(irp->AssociatedIrp.SystemBuffer)->status = 0x8190;
            information = sizeof(PacketIocmdRequest);
        }
        irp->IoStatus.Status = dsm.fail;
        // A failed request reports no bytes, although the handler has already put a status word in
        // the buffer. The caller has to go by the request's failure and not by that word.
        irp->IoStatus.Information = NT_SUCCESS(dsm.fail) ? information : 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns dsm.fail and not the status in the IRP, because the IRP may no longer be touched
        // once IoCompleteRequest has been called.
        return dsm.fail;
    };
    driver->DriverUnload = [](DRIVER_OBJECT *self) {
        while (self->DeviceObject)
            IoDeleteDevice(self->DeviceObject);
    };
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\CtlTestDsm");
    DEVICE_OBJECT *device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status))
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

TEST_F(ControlTest, ForwardingSendsKernelBlocksToTheMultipathControlDevice)
{
    // The driver stays loaded when the test ends, so a repeated run in the same process skips
    // creating it a second time. The link is made and removed in each run.
    static bool loaded = false;
    if (!loaded) {
        UNICODE_STRING driverName;
        RtlInitUnicodeString(&driverName, u"\\Driver\\CtlTestDsm");
        ASSERT_EQ(IoCreateDriver(&driverName, DsmEntry), STATUS_SUCCESS);
        loaded = true;
    }
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\??\\OxavDsm");
    RtlInitUnicodeString(&target, u"\\Device\\CtlTestDsm");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    dsm = DsmSeen{};

    uint8_t data[24] = {};
    // The result is the 0x8141 that the device wrote into the block, which shows that the status
    // word is read back after the request completes.
    EXPECT_EQ(OxsMPIOIocmd("MpxVolume", 16401, data, sizeof data), 0x8141u);
    EXPECT_EQ(dsm.code, IOCTL_OXAV_IOCMD);
    EXPECT_EQ(dsm.mode, KernelMode);
    EXPECT_EQ(dsm.out, sizeof(IocmdRequest));
    EXPECT_STREQ(dsm.iocmd.module, "MpxVolume");
    EXPECT_EQ(dsm.iocmd.command, 16401u);
    // The block carries the caller's address unchanged. That works because the request is sent in
    // kernel mode and the receiver can use the pointer as it stands.
    EXPECT_EQ(dsm.iocmd.data, (uint64_t)(uintptr_t)data);
    EXPECT_EQ(dsm.iocmd.length, (int32_t)sizeof data);
    EXPECT_EQ(dsm.iocmd.flags, 0u);
    // On a user program's behalf the block says so.
    EXPECT_EQ(OxsMPIOIocmdFrom("MpxVolume", 17, data, sizeof data, 0), 0x8141u);
    EXPECT_EQ(dsm.mode, KernelMode);
    EXPECT_EQ(dsm.iocmd.flags, IOCMD_FOR_USER_REQUESTER);
    // The last argument tells whose command it is: 0 marks the block as sent for a user program, 1
    // leaves the flags at 0 like the plain call.
    EXPECT_EQ(OxsMPIOIocmdFrom("MpxVolume", 17, data, sizeof data, 1), 0x8141u);
    EXPECT_EQ(dsm.iocmd.flags, 0u);

    IocmdPacket packets[2] = {{IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)data, 8, 0},
                              {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)(data + 8), 16, 0}};
    EXPECT_EQ(OxsMPIOPacketIocmd("mpio", 300, 2, packets), 0x8190u);
    EXPECT_EQ(dsm.code, IOCTL_OXAV_PACKET_IOCMD);
    EXPECT_EQ(dsm.packet.count, 2u);
    EXPECT_EQ(memcmp(dsm.packet.packets, packets, sizeof packets), 0);
    // The caller's array has two entries and the block has room for more. The third must be zero,
    // which shows that the forwarder neither reads past the caller's array nor sends leftover
    // memory.
    EXPECT_EQ(dsm.packet.packets[2].packetType, 0u);

    dsm.fail = STATUS_INVALID_DEVICE_REQUEST;
    // When the request itself fails, both forwarding calls return OXS_STATUS_FAILED in place of
    // the word from the block.
    EXPECT_EQ(OxsMPIOIocmd("Mpx", 1, nullptr, 0), OXS_STATUS_FAILED);
    EXPECT_EQ(OxsMPIOPacketIocmd("Mpx", 1, 1, packets), OXS_STATUS_FAILED);
    // Removing the link makes the multipath device unreachable again, the state that the test of
    // the absent driver needs.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// ---- device property ----------------------------------------------------------------------------

TEST_F(ControlTest, PropertyRequestChecks)
{
    struct Case {
        const char *what;
        const char *name;
        uint32_t property;
        uint32_t room; // data bytes after the 288-byte header
        uint32_t length;
        NTSTATUS status;
    };
    // Named variables, because the table keeps the pointers from c_str() and the strings have to
    // outlive it. They sit on either side of the limit: 259 characters are accepted and 260 are
    // not.
    const std::string longest(259, 'x'), tooLong(260, 'x');
    // The status shows how far a request got. STATUS_INVALID_PARAMETER means a check refused it,
    // STATUS_OBJECT_NAME_INVALID that it passed the checks and no device had that name. The last
    // row finds this fixture's own device, which has no Plug and Play properties to give.
    const Case cases[] = {
        {"empty name", "", 1, 16, 16, STATUS_INVALID_PARAMETER},
        {"property 20", "\\Device\\Nothing", 20, 16, 16, STATUS_INVALID_PARAMETER},
        {"length beyond the room", "\\Device\\Nothing", 1, 16, 17, STATUS_INVALID_PARAMETER},
        {"length equal to the room", "\\Device\\Nothing", 1, 16, 16, STATUS_OBJECT_NAME_INVALID},
        {"259 characters", longest.c_str(), 1, 16, 16, STATUS_OBJECT_NAME_INVALID},
        {"260 characters", tooLong.c_str(), 1, 16, 16, STATUS_INVALID_PARAMETER},
        {"a device outside Plug and Play", "\\Device\\CtlTestQuorv", 1, 16, 16,
         STATUS_INVALID_DEVICE_REQUEST},
    };
    FakeUser user(false);
    QVK_USER_HANDLE h = user.open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> bytes(sizeof(DevicePropertyRequest) + c.room);
        auto *request = reinterpret_cast<DevicePropertyRequest *>(bytes.data());
        // A bounded copy instead of strcpy, so an overlong name cannot run past the field. Shorter
        // names end in a null because the vector starts zeroed.
        memcpy(request->deviceName, c.name, std::min(strlen(c.name), sizeof request->deviceName));
        request->property = c.property;
        request->length = c.length;
        QVK_USER_IO io{};
        EXPECT_EQ(user.control(h, IOCTL_OXAV_GET_DEVICE_PROPERTY, bytes.data(), (ULONG)bytes.size(),
                               (ULONG)bytes.size(), &io),
                  c.status);
        EXPECT_EQ(io.IoStatus.Information, 0u);
    }
    QvkUserCloseHandle(user.process, h);
}

// ---- removal veto -------------------------------------------------------------------------------

// A pseudo disk bound to a record of user device `number` with identity `id`.
struct PseudoDisk {
    // Ties a device and a record together in both directions, as the veto code expects to find
    // them. The record counts one reference while the disk exists, which is the baseline of the
    // later refCount checks. Each test uses its own device numbers, 5 to 11, so that no two share
    // a record.
    PseudoDisk(int32_t number, const OxsDevIdUnion &identity)
    {
        record = ZarvoWinZarvoDevOpen(number);
        record->identity = identity;
        record->idUse |= ZARVO_WIN_ID_AT_TOP;
        pdo = NewDevice(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
        ext = reinterpret_cast<ZarvoWinPsdExtension *>(ZarvoWinHeader(pdo));
        ext->winDev = record;
        record->deviceObject = pdo;
        record->kind = ZARVO_WIN_RECORD_PSEUDO;
    }
    ~PseudoDisk()
    {
        // The record is detached and its reference returned before the device is deleted, so the
        // record never points at a device that is gone.
        record->deviceObject = nullptr;
        record->kind = ZARVO_WIN_RECORD_NONE;
        record->idUse = 0;
        ZarvoWinZarvoDevClose(record);
        DeleteDevice(pdo);
    }
    ZarvoWinZarvoDev *record;
    DEVICE_OBJECT *pdo;
    ZarvoWinPsdExtension *ext;
};

// A veto request running on its own thread until it completes.
struct Veto {
    // The thread keeps this and a reference to user, so a Veto must not move and the user must
    // outlive it. The tests declare the user first, so it is destroyed last.
    Veto(FakeUser &user, QVK_USER_HANDLE h, const OxsDevIdUnion &identity) : id(identity)
    {
        io.Pended = [](QVK_USER_IO *self) { static_cast<std::atomic<bool> *>(self->Context)->store(true); };
        io.Context = &pended;
        // Started last, once id, io and the two flags are ready, because the new thread uses them
        // immediately.
        worker = std::thread([this, &user, h] {
            status = user.control(h, IOCTL_OXAV_VETO_REMOVE_DEVICE, &id, sizeof id, sizeof id, &io);
            done = true;
        });
    }
    // Joining waits for the request to complete, so a test has to end each veto by completing it,
    // cancelling it or closing its handle. Otherwise the destructor blocks.
    ~Veto() { worker.join(); }
    bool waitPended()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pended && !done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // False if the request was completed instead of pended, or if neither happened within five
        // seconds. A refused veto sets done and so ends the wait early.
        return pended && !done;
    }
    NTSTATUS finish()
    {
        // The join also makes the plain status member readable here, since the thread has finished
        // writing it. An empty thread then takes its place, because the destructor joins again and
        // joining a thread that is not joinable throws.
        worker.join();
        worker = std::thread([] {});
        return status;
    }
    OxsDevIdUnion id;
    QVK_USER_IO io{};
    std::atomic<bool> pended{false}, done{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread worker;
};

// Takes the identity by value, because the block doubles as the output buffer and the caller's
// copy should stay as it is. The call blocks, so it suits requests that are expected to complete
// at once.
NTSTATUS SendIdentity(FakeUser &user, QVK_USER_HANDLE h, ULONG code, OxsDevIdUnion id, ULONG in = 64)
{
    QVK_USER_IO io{};
    return user.control(h, code, &id, in, in, &io);
}

TEST_F(ControlTest, VetoPendsAndASecondOneOnTheSameDiskIsRefused)
{
    PseudoDisk disk(5, MakeId("oxav", 2, 0x55));
    FakeUser user(false);
    QVK_USER_HANDLE h = user.open();
    Veto veto(user, h, disk.record->identity);
    // The second request must not be sent before the first one is pending. Otherwise it could win
    // the race, pend itself and block this thread.
    ASSERT_TRUE(veto.waitPended());
    EXPECT_EQ(ZarvoWinVetoPended(disk.ext), 1);
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_VETO_REMOVE_DEVICE, disk.record->identity),
              STATUS_INVALID_DEVICE_STATE);
    // The query-remove of the pseudo disk takes it and lets it succeed.
    EXPECT_EQ(ZarvoWinCompletePendedVeto(disk.ext, STATUS_SUCCESS), 1);
    EXPECT_EQ(veto.finish(), STATUS_SUCCESS);
    // The first completion took the request away, so there is nothing left to complete and the
    // result is 0.
    EXPECT_EQ(ZarvoWinCompletePendedVeto(disk.ext, STATUS_SUCCESS), 0);
    EXPECT_EQ(disk.record->refCount, 1u); // the veto's reference is gone
    QvkUserCloseHandle(user.process, h);
}

TEST_F(ControlTest, VetoRequestsThatCannotPend)
{
    PseudoDisk disk(6, MakeId("oxav", 2, 0x66));
    ZarvoWinZarvoDev *plain = ZarvoWinZarvoDevOpen(7); // a record without a pseudo disk
    plain->identity = MakeId("oxav", 2, 0x77);
    plain->idUse |= ZARVO_WIN_ID_AT_TOP;
    FakeUser user(false);
    QVK_USER_HANDLE h = user.open();
    // One byte short of the 64 that the identity takes, so it is refused although the disk exists
    // and could hold a veto.
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_VETO_REMOVE_DEVICE, disk.record->identity, 63),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_VETO_REMOVE_DEVICE, plain->identity),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, plain->identity),
              STATUS_INVALID_PARAMETER);
    // The two errors differ in meaning. A record without a pseudo disk is an invalid parameter,
    // whereas a real pseudo disk with no veto pending is in the wrong state for a cancel.
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, disk.record->identity),
              STATUS_INVALID_DEVICE_STATE);
    // The refused requests looked the records up, yet each count is back at its starting 1, so the
    // failure paths leave no reference behind.
    EXPECT_EQ(disk.record->refCount, 1u);
    EXPECT_EQ(plain->refCount, 1u);
    plain->idUse = 0;
    ZarvoWinZarvoDevClose(plain);
    QvkUserCloseHandle(user.process, h);
}

TEST_F(ControlTest, CancelVetoCompletesThePendedRequestCancelled)
{
    PseudoDisk disk(8, MakeId("oxav", 2, 0x88));
    FakeUser user(false);
    QVK_USER_HANDLE h = user.open();
    Veto veto(user, h, disk.record->identity);
    ASSERT_TRUE(veto.waitPended());
    EXPECT_EQ(SendIdentity(user, h, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, disk.record->identity),
              STATUS_SUCCESS);
    // Two results come from one cancel: the request that asked for it succeeds, and the pended one
    // on the other thread ends as cancelled.
    EXPECT_EQ(veto.finish(), STATUS_CANCELLED);
    EXPECT_EQ(ZarvoWinVetoPended(disk.ext), 0);
    EXPECT_EQ(disk.record->refCount, 1u);
    QvkUserCloseHandle(user.process, h);
}

TEST_F(ControlTest, ClosingAHandleCancelsOnlyItsOwnVetoes)
{
    PseudoDisk first(9, MakeId("oxav", 2, 0x99)), second(10, MakeId("oxav", 2, 0xAA));
    FakeUser user(false);
    // Both handles belong to the same process, so what separates the two vetoes is the handle and
    // not the caller.
    QVK_USER_HANDLE a = user.open(), b = user.open();
    Veto vetoA(user, a, first.record->identity);
    Veto vetoB(user, b, second.record->identity);
    ASSERT_TRUE(vetoA.waitPended());
    ASSERT_TRUE(vetoB.waitPended());
    // The worker's call on this handle is still in progress. Closing the handle has to end it, or
    // finish() below would never return.
    EXPECT_EQ(QvkUserCloseHandle(user.process, a), STATUS_SUCCESS);
    EXPECT_EQ(vetoA.finish(), STATUS_CANCELLED);
    EXPECT_EQ(ZarvoWinVetoPended(second.ext), 1);
    // Cancellation by the system (the call is cancelled) ends the other.
    QvkUserCancelIo(&vetoB.io);
    EXPECT_EQ(vetoB.finish(), STATUS_CANCELLED);
    EXPECT_EQ(ZarvoWinVetoPended(second.ext), 0);
    EXPECT_EQ(first.record->refCount, 1u);
    EXPECT_EQ(second.record->refCount, 1u);
    QvkUserCloseHandle(user.process, b);
}

TEST_F(ControlTest, CancellationAtDispatchLevelFinishesOnAWorker)
{
    {
        PseudoDisk disk(11, MakeId("oxav", 2, 0xBB));
        OxsDevIdUnion id = disk.record->identity;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Built as a kernel request so that the test owns the IRP and can cancel it itself, which
        // the calls through FakeUser do not allow.
        IRP *irp = IoBuildDeviceIoControlRequest(IOCTL_OXAV_VETO_REMOVE_DEVICE, control, &id, sizeof id, &id,
                                                 sizeof id, FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(control, irp), STATUS_PENDING);
        KIRQL old;
        // Cancelling at a raised level means the cancel path may not do work that needs a lower
        // one, so completion has to come from another thread.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // IoCancelIrp returns TRUE when it called a cancel routine, which proves that the pended
        // request had one set.
        EXPECT_TRUE(IoCancelIrp(irp));
        // The level must come down before the wait, since waiting without a timeout is not
        // permitted at DISPATCH_LEVEL.
        KeLowerIrql(old);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        // Read right after the event fires, so the veto must have dropped its reference before it
        // completed the request.
        EXPECT_EQ(disk.record->refCount, 1u);
        EXPECT_EQ(ZarvoWinVetoPended(disk.ext), 0);
    }
    // The worker frees the request after signalling its event.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The disk went out of scope above, so its own allocations are no longer counted. The wait
    // gives up after five seconds and does not fail the test by itself.
    while (QvkPoolLiveBlocks(mark) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

} // namespace
} // namespace win_control_test
