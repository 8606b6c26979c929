// The major functions by device kind: the open count of pseudo disks, power,
// unsupported requests, the device controls that LUN filters and bound disks
// answer themselves, and the pass-through guard of port filters.
#include "win_fixture.h"

#include "../scsi_lun_fixture.h"
#include "win_identity.h"
#include "win_major.h"
#include "win_pnp.h"

namespace win_major_test
{
namespace
{

using namespace winfix;

// Drives the driver's dispatch entries directly with hand-built IRPs and checks both the returned
// status and what reached the fake lower driver. A test builds devices through MajorTest, fills a
// Request, and sends it to an entry, which completes it back into the test. The shared `lower`
// object supplies the status of requests passed down and records their major codes, so an empty
// record proves that the device answered by itself. Globals such as the manager flag outlive a
// test, so the fixtures put them back.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// A request whose first location the test fills; sent as the I/O manager
// would, it completes into the test.
struct Request {
    // Three locations serve the test, the device under test and one driver below it. A new IRP has
    // no valid current location, so the step forward is needed before stack() may be used.
    explicit Request(UCHAR major, UCHAR minor = 0)
    {
        irp = IoAllocateIrp(3, FALSE);
        IoSetNextIrpStackLocation(irp);
        stack()->MajorFunction = major;
        stack()->MinorFunction = minor;
    }
    ~Request() { IoFreeIrp(irp); }
    IO_STACK_LOCATION *stack() { return IoGetCurrentIrpStackLocation(irp); }
    // Input and output share the one system buffer, as in buffered device controls. The caller
    // keeps ownership of the buffer, which must outlive send().
    void control(ULONG code, void *buffer, ULONG in, ULONG out)
    {
        stack()->Parameters.DeviceIoControl.IoControlCode = code;
        stack()->Parameters.DeviceIoControl.InputBufferLength = in;
        stack()->Parameters.DeviceIoControl.OutputBufferLength = out;
        irp->AssociatedIrp.SystemBuffer = buffer;
    }
    // Does by hand what IoCallDriver does, so that a chosen entry can be called without going
    // through a driver object's dispatch table.
    NTSTATUS send(DEVICE_OBJECT *device, NTSTATUS (*entry)(DEVICE_OBJECT *, IRP *))
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The routine is stored in the next location, so it has to be set after the copy, which
        // clears that location's control flags, and before the step that makes the location
        // current.
        IoSetCompletionRoutine(
            irp,
            [](DEVICE_OBJECT *, IRP *, PVOID context) -> NTSTATUS {
                KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
                // Stops completion here, so the IRP stays with the Request: the test can still
                // read IoStatus, and the destructor frees it.
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &event, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
        NTSTATUS status = entry(device, irp);
        // Waits even when the entry returned at once, because the event lives in this stack frame.
        // An entry that never completes its request hangs the test here.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // After a pending return the final status is found only in the IRP, and it is valid once
        // the event has been signalled.
        return status == STATUS_PENDING ? irp->IoStatus.Status : status;
    }
    IRP *irp;
};

class MajorTest : public WinTest
{
protected:
    void TearDown() override
    {
        // Device() puts new devices at the front, so this order deletes filters before the devices
        // they were created over.
        for (DEVICE_OBJECT *d : devices)
            DeleteDevice(d);
        // The guard cases change this global, so it goes back to 1 for the next test.
        zarvoWinManagerPresent = 1;
        WinTest::TearDown();
    }
    DEVICE_OBJECT *Device(int32_t kind, ULONG size, DEVICE_OBJECT *target = nullptr)
    {
        DEVICE_OBJECT *d = NewDevice(kind, size, target);
        devices.insert(devices.begin(), d);
        return d;
    }
    // The majors the fake lower driver received.
    static std::vector<UCHAR> Majors()
    {
        // The copy is made under the lock, so a caller compares a stable snapshot instead of a
        // vector that may still grow.
        std::lock_guard<std::mutex> guard(lower.lock);
        return lower.majors;
    }
    std::vector<DEVICE_OBJECT *> devices;
};

TEST_F(MajorTest, PseudoDiskCountsOpensButNotStreamFileCloses)
{
    DEVICE_OBJECT *pdo = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    auto *ext = reinterpret_cast<ZarvoWinPsdExtension *>(ZarvoWinHeader(pdo));
    FILE_OBJECT plain{}, stream{};
    stream.Flags = FO_STREAM_FILE;
    struct Step {
        UCHAR major;
        FILE_OBJECT *file;
        LONG count;
    };
    // The steps run against one extension, so each count builds on the one before: two creates
    // give 2, cleanup changes nothing, the stream file's close is not counted, and the plain close
    // leaves 1. A stream file's create does count.
    const Step steps[] = {{IRP_MJ_CREATE, &plain, 1},
                          {IRP_MJ_CREATE, &stream, 2},
                          {IRP_MJ_CLEANUP, &plain, 2},
                          {IRP_MJ_CLOSE, &stream, 2},
                          {IRP_MJ_CLOSE, &plain, 1}};
    for (const Step &s : steps) {
        Request r(s.major);
        r.stack()->FileObject = s.file;
        EXPECT_EQ(r.send(pdo, ZarvoWinCreateClose), STATUS_SUCCESS);
        EXPECT_EQ(ext->openCount, s.count) << (int)s.major;
    }
    EXPECT_TRUE(Majors().empty());
}

TEST_F(MajorTest, UnsupportedMajorFunctionsByKind)
{
    DEVICE_OBJECT *pdo = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    DEVICE_OBJECT *control = Device(ZARVO_WIN_KIND_IOCTLPDO, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *filter = Device(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension), below);
    // Neither kind has a device below to pass to, so the entry must complete the request itself.
    for (DEVICE_OBJECT *d : {pdo, control}) {
        Request r(IRP_MJ_QUERY_INFORMATION);
        EXPECT_EQ(r.send(d, ZarvoWinDispatchUnsupportedIrp), STATUS_NOT_SUPPORTED);
    }
    // A status the entry would hardly choose by itself shows that the filter's result came from
    // below.
    lower.status = STATUS_ACCESS_DENIED;
    Request r(IRP_MJ_QUERY_INFORMATION);
    EXPECT_EQ(r.send(filter, ZarvoWinDispatchUnsupportedIrp), STATUS_ACCESS_DENIED);
    // A single entry means that the pseudo disk's and the control device's requests stayed out of
    // the lower driver.
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_QUERY_INFORMATION});
}

TEST_F(MajorTest, PowerPassesDownFromFiltersAndIsAnsweredByPseudoDisks)
{
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *filter = Device(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    DEVICE_OBJECT *pdo = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    DEVICE_OBJECT *control = Device(ZARVO_WIN_KIND_IOCTLPDO, sizeof(ZarvoWinDeviceHeader));
    struct Case {
        DEVICE_OBJECT *device;
        UCHAR minor;
        NTSTATUS status;
    };
    lower.status = STATUS_DEVICE_BUSY; // what the lower driver answers
    // The result depends on the device kind first and, for a pseudo disk, on the minor code: it
    // accepts setting and querying power but refuses wait-wake and power sequence.
    const Case cases[] = {
        {filter, IRP_MN_SET_POWER, STATUS_DEVICE_BUSY},
        {pdo, IRP_MN_WAIT_WAKE, STATUS_NOT_SUPPORTED},
        {pdo, IRP_MN_POWER_SEQUENCE, STATUS_NOT_SUPPORTED},
        {pdo, IRP_MN_SET_POWER, STATUS_SUCCESS},
        {pdo, IRP_MN_QUERY_POWER, STATUS_SUCCESS},
        {control, IRP_MN_SET_POWER, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case &c : cases) {
        Request r(IRP_MJ_POWER, c.minor);
        EXPECT_EQ(r.send(c.device, ZarvoWinPower), c.status) << (int)c.minor;
    }
    // Of the six requests only the filter's went down; the other five were answered in place.
    EXPECT_EQ(Majors(), std::vector<UCHAR>{IRP_MJ_POWER});
    // Every handler gave its remove lock back.
    for (DEVICE_OBJECT *d : {filter, pdo, control})
        EXPECT_EQ(ZarvoWinHeader(d)->removeLock.ioCount, 0) << ZarvoWinKindName(ZarvoWinKind(d));
}

TEST_F(MajorTest, ShutdownFlushAndDeviceControlOfTheOtherKinds)
{
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *bus = Device(ZARVO_WIN_KIND_PSDBFDO, sizeof(ZarvoWinBusExtension), below);
    DEVICE_OBJECT *control = Device(ZARVO_WIN_KIND_IOCTLPDO, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *busPdo = Device(ZARVO_WIN_KIND_PSDBPDO, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *unreported = Device(ZARVO_WIN_KIND_PSDPDO, sizeof(ZarvoWinPsdExtension));
    // A pseudo disk still in this state refuses device controls, which is what its row in the
    // table expects.
    ZarvoWinHeader(unreported)->pnpState = ZARVO_WIN_PNP_INITIALISED;
    lower.status = STATUS_MEDIA_WRITE_PROTECTED;
    struct Case {
        DEVICE_OBJECT *device;
        UCHAR major;
        NTSTATUS (*entry)(DEVICE_OBJECT *, IRP *);
        NTSTATUS status;
    };
    const Case cases[] = {
        {bus, IRP_MJ_FLUSH_BUFFERS, ZarvoWinShutdownFlush, STATUS_MEDIA_WRITE_PROTECTED},
        {control, IRP_MJ_SHUTDOWN, ZarvoWinShutdownFlush, STATUS_SUCCESS},
        {busPdo, IRP_MJ_SHUTDOWN, ZarvoWinShutdownFlush, STATUS_INVALID_DEVICE_REQUEST},
        {bus, IRP_MJ_DEVICE_CONTROL, ZarvoWinDeviceControl, STATUS_MEDIA_WRITE_PROTECTED},
        {busPdo, IRP_MJ_DEVICE_CONTROL, ZarvoWinDeviceControl, STATUS_INVALID_DEVICE_REQUEST},
        {unreported, IRP_MJ_DEVICE_CONTROL, ZarvoWinDeviceControl, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        Request r(c.major);
        // The three device control cases send the same code, so their different results come from
        // the device's kind and state alone.
        if (c.major == IRP_MJ_DEVICE_CONTROL)
            r.control(0x2D0C10, nullptr, 0, 0);
        EXPECT_EQ(r.send(c.device, c.entry), c.status)
            << ZarvoWinKindName(ZarvoWinKind(c.device)) << " " << (int)c.major;
    }
    // The list follows the order of the table: both entries are the bus device's, and the other
    // four requests never went down.
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL}));
}

TEST_F(MajorTest, LunFilterAnswersTheDeviceNumberAndRefusesPassThrough)
{
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *lun = Device(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    // The expectations below hold for this major version, so the test sets the global instead of
    // relying on its earlier value.
    zarvoWinOsMajorVersion = 10;
    ULONG answer[3] = {};
    {
        Request r(IRP_MJ_DEVICE_CONTROL);
        // The answer is three ULONGs, 3 * 4 = 12 bytes, so an output length of 12 is the smallest
        // that fits.
        r.control(0x2D1080, answer, 0, 12);
        EXPECT_EQ(r.send(lun, ZarvoWinDeviceControl), STATUS_SUCCESS);
        EXPECT_EQ(r.irp->IoStatus.Information, 12u);
        EXPECT_EQ(answer[0], 7u);
        EXPECT_EQ(answer[1], 0xFFFFFFFFu);
        EXPECT_EQ(answer[2], 0xFFFFFFFFu);
    }
    {
        Request r(IRP_MJ_DEVICE_CONTROL);
        r.control(0x2D1080, answer, 0, 8);
        EXPECT_EQ(r.send(lun, ZarvoWinDeviceControl), STATUS_BUFFER_TOO_SMALL);
        // A buffer of 8 bytes is too short, yet Information still carries 12, which tells the
        // caller the size to come back with.
        EXPECT_EQ(r.irp->IoStatus.Information, 12u);
    }
    // Both forms are refused with no bytes reported, whatever the lengths are.
    for (ULONG code : {IOCTL_SCSI_PASS_THROUGH, IOCTL_SCSI_PASS_THROUGH_DIRECT}) {
        Request r(IRP_MJ_DEVICE_CONTROL);
        r.control(code, answer, 12, 12);
        EXPECT_EQ(r.send(lun, ZarvoWinDeviceControl), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.irp->IoStatus.Information, 0u);
    }
    EXPECT_TRUE(Majors().empty());
}

// ZarvoWinGetDeviceIdIoctl as an entry: a request it does not answer is
// completed with STATUS_NOT_IMPLEMENTED.
ULONG idCode;
// Globals carry the code in and the result out, because send() takes a plain function pointer that
// cannot capture anything. Set idCode before each send, and read idAnswered after it.
bool idAnswered;
NTSTATUS IdEntry(DEVICE_OBJECT *device, IRP *irp)
{
    NTSTATUS status = STATUS_PENDING;
    idAnswered = ZarvoWinGetDeviceIdIoctl(idCode, device, irp, &status);
    if (idAnswered)
        return status;
    // A false return leaves the IRP uncompleted, so it is completed here; otherwise send() would
    // wait forever.
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

TEST_F(MajorTest, BoundDiskAnswersItsIdentity)
{
    DEVICE_OBJECT *below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *disk = Device(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    ZarvoWinZarvoDev record{};
    record.identity = MakeId("oxav", 5, 0x1122334455667788ull);
    // The filter gets a pointer to a record on the test's stack, so changes made to the record
    // between cases are seen by the next request.
    reinterpret_cast<ZarvoWinDiskFilterExtension *>(ZarvoWinHeader(disk))->winDev = &record;
    UCHAR out[64];
    struct Case {
        ULONG code;
        uint32_t kind;
        ULONG outLength;
        void *buffer;
        bool answered;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // The 40 bytes asked for are the whole answer, so 39 is the nearest length that must fail. A
    // missing buffer is reported as a bad parameter even though the length is right.
    const Case cases[] = {
        {ZARVO_WIN_IOCTL_DEVICE_IDENTITY, 5, 40, out, true, STATUS_SUCCESS, 40},
        {ZARVO_WIN_IOCTL_DEVICE_IDENTITY, 5, 39, out, true, STATUS_BUFFER_TOO_SMALL, 0},
        {ZARVO_WIN_IOCTL_DEVICE_IDENTITY, 5, 40, nullptr, true, STATUS_INVALID_PARAMETER, 0},
        // An address identity, or another code, is not answered here.
        {ZARVO_WIN_IOCTL_DEVICE_IDENTITY, 1, 40, out, false, STATUS_NOT_IMPLEMENTED, 0},
        {ZARVO_WIN_IOCTL_DEVICE_HELD, 5, 40, out, false, STATUS_NOT_IMPLEMENTED, 0},
    };
    for (const Case &c : cases) {
        // The fill makes stray writes visible: after a 40-byte answer, out[40] must still be 0xEE.
        memset(out, 0xEE, sizeof out);
        // The one record serves all cases, so its kind is set again in each round: 5 gets an
        // answer and 1 does not.
        record.identity.kind = c.kind;
        idCode = c.code;
        Request r(IRP_MJ_DEVICE_CONTROL);
        r.control(c.code, c.buffer, 0, c.outLength);
        EXPECT_EQ(r.send(disk, IdEntry), c.status);
        EXPECT_EQ(idAnswered, c.answered);
        EXPECT_EQ(r.irp->IoStatus.Information, c.information);
        if (NT_SUCCESS(c.status)) {
            // The answer starts at the identity's kind field, so the comparison starts there too.
            EXPECT_EQ(memcmp(out, &record.identity.kind, 40), 0);
            EXPECT_EQ(out[40], 0xEE);
        }
    }
    EXPECT_EQ(ZarvoWinHeader(disk)->removeLock.ioCount, 0);
}

// The port filter over an adapter whose LUN 0:1:2 is a disk with an identity.
class GuardTest : public MajorTest
{
protected:
    void SetUp() override
    {
        MajorTest::SetUp();
        // Byte 0 stays zero, which in SCSI inquiry data means a direct-access disk; a later test
        // changes it to make the LUN something else.
        lun.inquiry.assign(255, 0);
        memcpy(&lun.inquiry[8], "QRT     QRT VOLUME      ", 24);
        lun.inquiry[4] = 0x8F;
        std::vector<uint8_t> page(255, 0);
        page[1] = 0x83;
        page[4] = 1;    // binary
        page[5] = 0x03; // NAA
        page[7] = 16;
        for (int i = 0; i < 16; i++)
            page[8 + i] = (uint8_t)(0x60 + i);
        // The page length counts what follows the four-byte page header: a 4-byte descriptor
        // header plus the 16-byte identifier, 4 + 16 = 20.
        page[3] = 20;
        lun.vpd[0x83] = page;
        // The lambda holds `this`, so TearDown has to clear it before the fixture goes away.
        lower.onRequest = [this](IRP *irp) {
            IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
            ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
            // The driver's own identity reads arrive as direct pass-through and are answered by
            // the simulated LUN. Anything else counts as passed, and since Send() uses the
            // buffered code, its request is counted when the guard lets it through.
            if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL || code != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
                passed++;
                return;
            }
            auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
            scsilun::Answer a =
                lun.Execute(header->Cdb, header->CdbLength, static_cast<uint8_t *>(header->DataBuffer),
                            header->DataTransferLength);
            header->ScsiStatus = a.scsiStatus;
        };
        below = Device(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
        filter = Device(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension), below);
        port.portNumber = 0x103;
        reinterpret_cast<ZarvoWinPortExtension *>(ZarvoWinHeader(filter))->port = &port;
        // The identity the driver derives for that LUN, under a record.
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 3, 0, 1, 2};
        // Reading through the driver's own routine keeps the expected identity in step with the
        // inquiry pages above. The owner and version are then overwritten to give the form that a
        // record holds.
        ASSERT_EQ(ZarvoWinGetLunIdentity(below, &address, &identity), STATUS_SUCCESS);
        memcpy(identity.owner, "oxav", 5);
        identity.version = 1;
        // Drops the commands of the read above, so a later check of cdbs sees only what the guard
        // itself sent.
        lun.cdbs.clear();
    }
    void TearDown() override
    {
        lower.onRequest = nullptr;
        MajorTest::TearDown();
    }
    // A buffered pass-through of `opcode` to 0:1:2.
    NTSTATUS Send(UCHAR opcode, int *passedOut)
    {
        struct {
            SCSI_PASS_THROUGH header;
            UCHAR data[512];
        } block{};
        block.header.Length = sizeof block.header;
        block.header.PathId = 0;
        block.header.TargetId = 1;
        block.header.Lun = 2;
        block.header.CdbLength = 10;
        block.header.Cdb[0] = opcode;
        block.header.DataIn = SCSI_IOCTL_DATA_IN;
        passed = 0;
        Request r(IRP_MJ_DEVICE_CONTROL);
        // Only the header counts as input, while the output length covers the header and the data
        // behind it in the same block.
        r.control(IOCTL_SCSI_PASS_THROUGH, &block, sizeof block.header, sizeof block);
        NTSTATUS status = r.send(filter, ZarvoWinDeviceControl);
        *passedOut = passed;
        return status;
    }
    scsilun::Lun lun;
    ZarvoWinPort port{};
    OxsDevIdUnion identity{};
    DEVICE_OBJECT *below = nullptr, *filter = nullptr;
    int passed = 0;
};

TEST_F(GuardTest, PassThroughToAManagedDiskIsRefusedWhileAManagerIsAttached)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen((int32_t)(ZARVO_WIN_NATIVE_USER_DEV | 0x30102));
    record->identity = identity;
    record->idUse = ZARVO_WIN_ID_AT_BOTTOM;
    record->kind = ZARVO_WIN_RECORD_NATIVE;
    struct Case {
        const char *what;
        int32_t manager;
        UCHAR opcode;
        bool managed;
        NTSTATUS status;
        int passed;
    };
    // A refusal needs a manager, a managed disk and a read or write opcode together. The last
    // three rows each change one of these from the first row, and the request then goes down once.
    const Case cases[] = {
        {"READ(10) to a managed disk", 1, 0x28, true, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"WRITE(16) to a managed disk", 1, 0x8A, true, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"no manager attached", 0, 0x28, true, STATUS_SUCCESS, 1},
        {"an INQUIRY", 1, 0x12, true, STATUS_SUCCESS, 1},
        {"an unmanaged disk", 1, 0x28, false, STATUS_SUCCESS, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zarvoWinManagerPresent = c.manager;
        // Clearing idUse is enough to make the disk unmanaged, although the record keeps its
        // matching identity.
        record->idUse = c.managed ? ZARVO_WIN_ID_AT_BOTTOM : 0;
        int passedDown = 0;
        EXPECT_EQ(Send(c.opcode, &passedDown), c.status);
        EXPECT_EQ(passedDown, c.passed);
    }
    // The inquiry went to the LUN's address on the adapter.
    EXPECT_FALSE(lun.cdbs.empty());
    // The record is returned to its unused form before the close, so no later lookup takes it for
    // a managed disk.
    record->idUse = 0;
    record->kind = ZARVO_WIN_RECORD_NONE;
    ZarvoWinZarvoDevClose(record);
    EXPECT_EQ(ZarvoWinHeader(filter)->removeLock.ioCount, 0);
}

TEST_F(GuardTest, ALunWhoseIdentityCannotBeReadIsRefused)
{
    // More failures than the identity read tries.
    for (int i = 0; i < 16; i++)
        lun.queued.push_back(scsilun::Check(0x02, 0x04, 0x00));
    int passedDown = 0;
    // No record is opened in this test, so the refusal comes from the failed identity read alone:
    // a disk that might be managed is treated as if it were.
    EXPECT_EQ(Send(0x28, &passedDown), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(passedDown, 0);
    // A LUN that is no disk is none of this driver's business.
    lun.queued.clear();
    // Device type 5 is a CD or DVD unit. The queued failures had to be cleared first, or this
    // inquiry could have met one of them.
    lun.inquiry[0] = 0x05;
    EXPECT_EQ(Send(0x28, &passedDown), STATUS_SUCCESS);
    EXPECT_EQ(passedDown, 1);
}

} // namespace
} // namespace win_major_test
