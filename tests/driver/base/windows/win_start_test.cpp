// Start of the native-disk and LUN filters over a scripted disk: the
// identity each entry flag gives, the binding and mapping of the disk's
// record, the failures that fail the START, a record bound elsewhere, the
// restart after STOP, the WMI decision of LUN paths, binding records, and
// configuring an identity by hand.
#include "win_fixture.h"

#include "../scsi_lun_fixture.h"
#include "kald_id.h"
#include "nt/srb.h"
#include "suspend.h"
#include "win_identity.h"
#include "win_pnp.h"
#include "win_start.h"

namespace win_start_test
{

using namespace winfix;

namespace
{

// Registered during static initialization, so the environment is set up before the first test
// runs; GoogleTest owns the object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);
constexpr ULONG kTestTag = 0x74735156; // "VQst"

using Bytes = std::vector<uint8_t>;

// Builds standard INQUIRY data of 255 bytes. Byte 4 is the additional length, counted from byte 5:
// 0xFA = 250 = 255 - 5. The 28 characters at offset 8 fill three fixed-width fields without a
// terminator: vendor (8), product (16) and revision (4), so the padding spaces matter.
Bytes QrtInquiry()
{
    Bytes b(255, 0);
    b[2] = 5;
    b[4] = 0xFA;
    std::memcpy(&b[8], "QRT     RAID 5          0430", 28);
    return b;
}

// Builds device identification page 0x83 with a single designator: binary code set (1), NAA type
// (3), 16 bytes long. The page length of 20 is the 4-byte designator header plus those 16 bytes.
// With first = 0x60 the name runs from 0x60 to 0x6F, and its leading digit 6 marks the 16-byte NAA
// form.
Bytes NaaPage(uint8_t first)
{
    Bytes p(255, 0);
    p[1] = 0x83;
    p[3] = 20;
    p[4] = 0x01;
    p[5] = 0x03;
    p[7] = 16;
    for (int i = 0; i < 16; i++)
        p[8 + i] = static_cast<uint8_t>(first + i);
    return p;
}

// What the disk below the filter answers.
struct Disk {
    scsilun::Lun lun;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS addressStatus = STATUS_SUCCESS;
    // Length, port 2, path 0, target 3, LUN 4. The tests expect these numbers again in the record
    // address 0x80020304 and in the display name C2T3D4.
    SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 2, 0, 3, 4};
    uint32_t blockSizeAnswer = 0;       // 0x2DE688: 0 refuses
    std::u16string hardwareIds;         // QUERY_ID, without the final terminator
    uint32_t busType = 6;               // Fibre Channel
    std::vector<uint32_t> controlCodes; // every device control seen
};
// Shared by all tests of the suite and read by Answer, so SetUp replaces it as a whole before each
// test.
Disk disk;

// Installed as lower.onRequest, it plays the disk under the filters: it reads the request's stack
// location, fills the request's buffer or SRB from the global disk, and leaves the outcome in
// lower.status and lower.information.
void Answer(IRP *irp)
{
    IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
    // Starting from success with no data keeps the previous request's outcome from leaking into
    // this one. Requests that no branch below handles therefore succeed with zero bytes.
    lower.status = STATUS_SUCCESS;
    lower.information = 0;
    switch (s->MajorFunction) {
    case IRP_MJ_PNP:
        if (s->MinorFunction == IRP_MN_START_DEVICE) {
            lower.status = disk.startStatus;
        } else if (s->MinorFunction == IRP_MN_QUERY_ID) {
            // The multi-string ends with an empty string.
            size_t bytes = (disk.hardwareIds.size() + 2) * sizeof(WCHAR);
            // The answer to QUERY_ID has to be pool memory, because the requester takes it over
            // and frees it. Two extra characters make room for the terminators: 20 characters of
            // ids take 22 * 2 = 44 bytes, and an empty hardwareIds still yields a valid, empty
            // multi-string.
            auto *ids = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, bytes, kTestTag));
            std::memset(ids, 0, bytes);
            std::memcpy(ids, disk.hardwareIds.data(), disk.hardwareIds.size() * sizeof(WCHAR));
            lower.information = reinterpret_cast<ULONG_PTR>(ids);
        }
        return;
    case IRP_MJ_DEVICE_CONTROL: {
        uint32_t code = s->Parameters.DeviceIoControl.IoControlCode;
        // Recorded before the code is examined, so refused requests are listed too. Tests use this
        // list to check which request came first, or that none was sent.
        disk.controlCodes.push_back(code);
        void *buffer = irp->AssociatedIrp.SystemBuffer;
        if (code == IOCTL_SCSI_GET_ADDRESS && NT_SUCCESS(disk.addressStatus)) {
            std::memcpy(buffer, &disk.address, sizeof disk.address);
            lower.information = sizeof disk.address;
        } else if (code == IOCTL_SCSI_GET_ADDRESS) {
            lower.status = disk.addressStatus;
        } else if (code == ZARVO_WIN_IOCTL_GET_BLOCK_SIZE && disk.blockSizeAnswer) {
            std::memcpy(buffer, &disk.blockSizeAnswer, 4);
            lower.information = 4;
        } else if (code == 0x2D1400u) {
            // Only the bus type at offset 28 is filled in; the rest of the 40 bytes stays zero.
            uint8_t descriptor[40] = {};
            std::memcpy(descriptor + 28, &disk.busType, 4);
            std::memcpy(buffer, descriptor, sizeof descriptor);
            lower.information = sizeof descriptor;
        } else {
            // The identity request ends up here, which is why a filter over this disk has to fall
            // back on inquiries. A block size request does too while blockSizeAnswer is 0.
            lower.status = STATUS_INVALID_DEVICE_REQUEST;
        }
        return;
    }
    case IRP_MJ_SCSI: {
        SCSI_REQUEST_BLOCK *srb = s->Parameters.Scsi.Srb;
        // SRBs that carry no SCSI command succeed here and never reach the scripted LUN, so they
        // neither use up queued answers nor add to its command list.
        if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        }
        // One scripted answer is reported at three levels: the SCSI status, the SRB status and the
        // IRP status. A nonzero SCSI status becomes STATUS_IO_DEVICE_ERROR, which is the status
        // the failing READ CAPACITY cases expect from START.
        scsilun::Answer a = disk.lun.Execute(
            srb->Cdb, srb->CdbLength, static_cast<uint8_t *>(srb->DataBuffer), srb->DataTransferLength);
        srb->ScsiStatus = a.scsiStatus;
        srb->SrbStatus = a.scsiStatus ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
        srb->DataTransferLength = a.transferred;
        lower.status = a.scsiStatus ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        return;
    }
    default:
        return;
    }
}

BOOLEAN completedStart;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this point, so the IRP still
// belongs to Start, which reads its status and frees it afterwards.
NTSTATUS StartDone(DEVICE_OBJECT *, IRP *, PVOID)
{
    completedStart = TRUE;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends START to the filter through the start routine and checks that the
// routine completed it with the status it returned.
NTSTATUS Start(DEVICE_OBJECT *filter)
{
    IRP *irp = IoAllocateIrp(4, FALSE);
    // No IoCallDriver is involved, so the stack location is made current by hand. The start
    // routine then finds its own location just as if the IRP had been sent to the filter.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_START_DEVICE;
    s->DeviceObject = filter;
    // The completion routine sits in the filter's own location, where a driver above it would have
    // put it. It therefore runs when the start routine completes the IRP, not when the disk below
    // does.
    s->CompletionRoutine = StartDone;
    s->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    // PnP requests begin with this status. A routine that returned success without storing it in
    // the IRP would fail the comparison below.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    completedStart = FALSE;
    bool lun = ZarvoWinKind(filter) == ZARVO_WIN_KIND_LUNFIDO;
    NTSTATUS status = lun ? ZarvoWinStartScsiLunFiDO(filter, irp) : ZarvoWinStartFilterDevice(filter, irp);
    EXPECT_TRUE(completedStart);
    EXPECT_EQ(irp->IoStatus.Status, status);
    IoFreeIrp(irp);
    return status;
}

// The cast is unchecked: use it only for devices made by Filter, since adapter devices carry a
// ZarvoWinPortExtension instead.
ZarvoWinDiskFilterExtension *Ext(DEVICE_OBJECT *filter)
{
    return static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
}

// Unmaps the device mapped at bottom of the state by hand, as the removal of
// its path does.
OxsStatus UnmapBottomByHand(OxsDeviceIdState *state)
{
    // The identity's semaphore is taken before the device state's, the same order as wherever this
    // file maps or unmaps by hand. The extra reference keeps ds valid until its semaphore has been
    // released, whatever the unmap gives up. The caller must have checked that something is mapped
    // at bottom.
    ZarvoGetSema(&state->sema);
    ZarvoDevState *ds = state->mappedBottom;
    ZarvoDevStateReference(ds);
    ZarvoGetSema(&ds->sema);
    OxsStatus status = OxsUnmapAtBottom(state, ds);
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
    ZarvoPutSema(&state->sema);
    return status;
}

// The device state of a record stays in the device tree after its last user
// went; the final close gives it back.
void FinalClose(ZarvoWinZarvoDev *record)
{
    // Call this only after the mappings and holds are gone. A failed ASSERT leaves just this
    // helper, so the calling test or Retire continues.
    ZarvoDevState *left = ZarvoDevStateFind(record);
    ASSERT_NE(left, nullptr);
    ZarvoDevStateClose(left);
}

// Every test gets one scripted disk, below, and stacks filters on it with Filter. TearDown retires
// whatever is still listed in filters, so a test that takes a filter down itself must also remove
// it from that list, or it would be deleted twice.
class WinStartTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        disk = Disk{};
        disk.lun.inquiry = QrtInquiry();
        disk.lun.vpd[0x83] = NaaPage(0x60);
        lower.onRequest = Answer;
        // Tests change these global parameters; TearDown writes the copy back so that no setting
        // reaches the next test.
        saved = zarvoWinParams;
        // The SRB cache keeps an entry once used; take it before the mark.
        ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside,
                                    ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside));
        // The scripted disk and everything a test allocates come after this mark, so all of it has
        // to be released before WinTest::TearDown runs.
        mark = QvkPoolMark();
        below = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    }
    void TearDown() override
    {
        // Filters go before the disk they are stacked on, and the answering hook stays in place
        // until both are gone, so a request sent during the takedown still gets its scripted
        // answer.
        for (DEVICE_OBJECT *filter : filters)
            Retire(filter);
        DeleteDevice(below);
        lower.onRequest = nullptr;
        zarvoWinParams = saved;
        // A leftover entry means that some identity state was found or opened without a matching
        // close.
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        WinTest::TearDown();
    }

    // A filter of the kind on the scripted disk, claimed with these entry
    // flags.
    DEVICE_OBJECT *Filter(int32_t kind, uint32_t flags)
    {
        // The scripted disk serves both as the device below the filter and as its physical device
        // object. The latter is what the adapter test lists among the adapter's children.
        DEVICE_OBJECT *filter = NewDevice(kind, sizeof(ZarvoWinDiskFilterExtension), below);
        ZarvoWinDiskFilterExtension *ext = Ext(filter);
        ext->header.pdo = below;
        // ADDED is the state from which START does its full work; from STOPPED it only resumes
        // I/O.
        ext->header.pnpState = ZARVO_WIN_PNP_ADDED;
        ext->entryFlags = flags;
        ext->claimed = 1;
        InitializeListHead(&ext->childLinks);
        filters.push_back(filter);
        return filter;
    }

    // What a removal undoes: the binding, the column, the mappings and the
    // start's hold, then the filter itself.
    void Retire(DEVICE_OBJECT *filter)
    {
        ZarvoWinDiskFilterExtension *ext = Ext(filter);
        // There is no record when the start failed, the disk is unmanaged, or the test has already
        // unbound it. Then only the port link and the device remain to be undone.
        if (ZarvoWinZarvoDev *record = ext->winDev) {
            // The identity is copied and the record unbound first, because a LUN that is still
            // bound keeps its column and OxsUnconfigDeviceId would not return 0.
            OxsDevIdUnion id = record->identity;
            ZarvoWinUnbindZarvoDev(record);
            ZarvoWinZarvoDev *pseudo = nullptr;
            if (OxsDeviceIdState *state = OxsDeviceIdFind(&id)) {
                // On a LUN path the device mapped at top belongs to another record, that of the
                // pseudo disk, whose device state needs its own final close. It is noted here
                // because the pointer is gone once the top is unmapped. A native disk has the same
                // record at both ends, so pseudo stays null.
                if (state->mappedTop && state->mappedTop->winDev != record)
                    pseudo = state->mappedTop->winDev;
                EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
                if (state->mappedTop) {
                    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
                }
                if (state->mappedBottom) {
                    EXPECT_EQ(UnmapBottomByHand(state), 0u);
                }
                OxsDeviceIdClose(state);
            }
            // The start's hold is given up only after both mappings are gone; what then remains is
            // the device tree's reference, which FinalClose returns.
            ZarvoWinReleaseDevState(record);
            if (pseudo)
                FinalClose(pseudo);
            FinalClose(record);
        }
        if (ZarvoWinPort *port = ext->port) {
            // The port's child list is changed under the port's semaphore, and the filter is
            // unlinked before its reference on the port is dropped.
            ZarvoGetSema(&port->sema);
            RemoveEntryList(&ext->childLinks);
            ZarvoPutSema(&port->sema);
            ZarvoWinPortDereference(port);
        }
        DeleteDevice(filter);
    }

    // An unbound filter yields a zeroed union, so its kind reads as 0 and no test follows a null
    // record.
    OxsDevIdUnion Identity(DEVICE_OBJECT *filter)
    {
        return Ext(filter)->winDev ? Ext(filter)->winDev->identity : OxsDevIdUnion{};
    }

    DEVICE_OBJECT *below = nullptr;
    std::vector<DEVICE_OBJECT *> filters;
    ZarvoWinParameters saved{};
};

TEST_F(WinStartTest, ANativeDiskGetsItsIdentityFromInquiryAndIsConfiguredAtTopAndBottom)
{
    // Turns on the configuration messages, so that the line checked at the end of the test is
    // written to the debug log.
    PlatformLogMask = PLATFORM_LOG_CONFIG_DEV;
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    ZarvoWinDiskFilterExtension *ext = Ext(filter);
    EXPECT_EQ(ext->header.pnpState, ZARVO_WIN_PNP_STARTED);
    ZarvoWinZarvoDev *record = ext->winDev;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deviceObject, filter);
    EXPECT_EQ(record->kind, ZARVO_WIN_RECORD_NATIVE);
    // Port 2, target 3 and LUN 4 of the scripted address fill the three low bytes: 02, 03, 04.
    EXPECT_EQ(record->address, 0x80020304u);
    EXPECT_STREQ(record->identity.owner, "oxav");
    EXPECT_EQ(record->identity.version, 1u);
    // Kind 5 is an NAA name, here taken from the designator in page 0x83, so the value begins with
    // its first byte, 0x60.
    EXPECT_EQ(record->identity.kind, 5u);
    EXPECT_EQ(record->identity.value[0], 0x60);
    // The identity request was tried before the inquiries.
    EXPECT_EQ(disk.controlCodes.front(), IOCTL_SCSI_GET_ADDRESS);
    EXPECT_NE(std::find(disk.controlCodes.begin(), disk.controlCodes.end(), ZARVO_WIN_IOCTL_GET_IDENTITY),
              disk.controlCodes.end());

    OxsDeviceIdState *state = OxsDeviceIdFind(&record->identity);
    ASSERT_NE(state, nullptr);
    ASSERT_NE(state->top, nullptr);
    // A native disk is its own user device, so one device state is mapped at both ends.
    EXPECT_EQ(state->mappedTop, state->mappedBottom);
    EXPECT_EQ(state->mappedTop->winDev, record);
    EXPECT_STREQ(state->mappedTop->displayName, "C2T3D4");
    EXPECT_EQ(record->claimed, 1); // the native disk is its own Windows disk
    EXPECT_EQ(state->blockSize, 512u);
    // The shift matches the block size: 1 << 9 = 512.
    EXPECT_EQ(ZarvoWinGetSectorShift(state->top), 9u);
    EXPECT_EQ(record->holdCount, 3); // the start and both mappings
    OxsDeviceIdClose(state);
    EXPECT_TRUE(LogHas("ZarvoWinStartNDFiDO: configure the native device -0x80020304."));
}

TEST_F(WinStartTest, EntryFlagsChooseTheIdentity)
{
    // Kind 0: the address, with 1 for a native disk and 7 for a LUN; kind 1
    // on a LUN whose inquiry gives nothing: the address too; kinds 2 and 3:
    // no identity, the disk is started but not managed.
    struct Case {
        int32_t kind;
        uint32_t flags;
        bool inquiryGivesIdentity;
        uint32_t unionKind; // 0: not managed
        uint64_t lastWord;
    };
    // The low two bits of the flags are the identity kind and the LUN rows also carry bit 4, so 4,
    // 5 and 7 mean kinds 0, 1 and 3. The third row asks for an inquiry identity, gets none and
    // must end with the address identity of the second row.
    const Case cases[] = {
        {ZARVO_WIN_KIND_NDFIDO, 0, true, 1, 1},   {ZARVO_WIN_KIND_LUNFIDO, 4, true, 1, 7},
        {ZARVO_WIN_KIND_LUNFIDO, 5, false, 1, 7}, {ZARVO_WIN_KIND_NDFIDO, 2, true, 0, 0},
        {ZARVO_WIN_KIND_LUNFIDO, 7, true, 0, 0},
    };
    for (const Case &c : cases) {
        // Without an identity the page still exists: its page code is set and its length is 0, so
        // it lists no designators. Removing the page altogether is a different case, which makes a
        // native disk's start fail.
        disk.lun.vpd[0x83] = c.inquiryGivesIdentity ? NaaPage(0x60) : Bytes(255, 0);
        if (!c.inquiryGivesIdentity)
            disk.lun.vpd[0x83][1] = 0x83;
        DEVICE_OBJECT *filter = Filter(c.kind, c.flags);
        ASSERT_EQ(Start(filter), STATUS_SUCCESS) << c.flags;
        EXPECT_EQ(Ext(filter)->header.pnpState, ZARVO_WIN_PNP_STARTED);
        if (c.unionKind == 0) {
            EXPECT_EQ(Ext(filter)->winDev, nullptr) << c.flags;
            continue;
        }
        OxsDevIdUnion id = Identity(filter);
        OxsDevIdUnion expected{};
        ZarvoWinAddressIdentity(&disk.address, c.kind == ZARVO_WIN_KIND_LUNFIDO, &expected);
        EXPECT_EQ(id.kind, c.unionKind) << c.flags;
        EXPECT_EQ(std::memcmp(id.value, expected.value, 32), 0) << c.flags;
        uint64_t last;
        // The 32 value bytes are read as 8-byte words; the last one, at offset 24, tells a native
        // disk (1) from a LUN (7) at the same address.
        std::memcpy(&last, id.value + 24, 8);
        EXPECT_EQ(last, c.lastWord) << c.flags;
        // The two address rows for LUNs produce the same identity, so each managed filter is taken
        // down before the next one starts. Otherwise the later start would meet the earlier one's
        // record and column.
        Retire(filter);
        filters.pop_back();
    }
    // Behind another adapter the same target and LUN are another disk.
    OxsDevIdUnion one{}, other{};
    SCSI_ADDRESS a = disk.address, b = disk.address;
    b.PortNumber = 3;
    ZarvoWinAddressIdentity(&a, 1, &one);
    ZarvoWinAddressIdentity(&b, 1, &other);
    EXPECT_NE(std::memcmp(&one, &other, sizeof one), 0);
}

// Each failure has to reach the caller as the START status, leave the filter in ADDED without a
// record, and write its own log line where one is given.
TEST_F(WinStartTest, FailuresFailTheStartAndLeaveTheState)
{
    PlatformLogMask = PLATFORM_LOG_CONFIG_DEV;
    struct Case {
        const char *name;
        int32_t kind;
        std::function<void()> arrange;
        NTSTATUS status;
        const char *line;
    };
    // Eight failing answers are queued so that a repeated READ CAPACITY fails as well. The LUN
    // rows also depend on blockSizeAnswer being 0, since a block size from above would rescue the
    // start. The last row has no log line to check.
    const Case cases[] = {
        {"lower start", ZARVO_WIN_KIND_NDFIDO, [] { disk.startStatus = STATUS_DEVICE_NOT_READY; },
         STATUS_DEVICE_NOT_READY, "ZarvoStartFilterDevice(): DevObj(0x%x) Lower DO failed start."},
        {"lower start", ZARVO_WIN_KIND_LUNFIDO, [] { disk.startStatus = STATUS_DEVICE_NOT_READY; },
         STATUS_DEVICE_NOT_READY, "ZarvoWinStartScsiLunFiDO: DevObj(0x%x) Lower DO failed start."},
        {"address", ZARVO_WIN_KIND_NDFIDO, [] { disk.addressStatus = STATUS_INVALID_DEVICE_REQUEST; },
         STATUS_INVALID_DEVICE_REQUEST, "ZarvoStartFilterDevice(): DevObj(0x%x) GetScsiAddress fails"},
        {"address", ZARVO_WIN_KIND_LUNFIDO, [] { disk.addressStatus = STATUS_INVALID_DEVICE_REQUEST; },
         STATUS_INVALID_DEVICE_REQUEST, "ZarvoStartScsiLunFiDO: DevObj(0x%x) GetScsiAddress fails"},
        {"read capacity", ZARVO_WIN_KIND_NDFIDO, [] { disk.lun.queued.assign(8, scsilun::Check(2, 4, 3)); },
         STATUS_IO_DEVICE_ERROR, "ZarvoWinStartFilterDevice(): DevObj(0x%x) Read Cap fails"},
        {"read capacity", ZARVO_WIN_KIND_LUNFIDO, [] { disk.lun.queued.assign(8, scsilun::Check(2, 4, 3)); },
         STATUS_IO_DEVICE_ERROR, "ZarvoWinStartScsiLunFiDO(): DevObj(0x%x) Read Cap fails"},
        {"no identity page", ZARVO_WIN_KIND_NDFIDO, [] { disk.lun.vpd.clear(); }, STATUS_IO_DEVICE_ERROR,
         nullptr},
    };
    for (const Case &c : cases) {
        // The disk is rebuilt for each case before arrange spoils one thing, so a failure can come
        // only from that case's own change.
        disk = Disk{};
        disk.lun.inquiry = QrtInquiry();
        disk.lun.vpd[0x83] = NaaPage(0x60);
        c.arrange();
        disk.lun.queuedFor = 0x25; // READ CAPACITY only
        // Without clearing the log, a line from an earlier case could satisfy this one, as a new
        // filter may get the address of a deleted one.
        QvkDebugLogClear();
        DEVICE_OBJECT *filter = Filter(c.kind, c.kind == ZARVO_WIN_KIND_LUNFIDO ? 5 : 1);
        EXPECT_EQ(Start(filter), c.status) << c.name;
        EXPECT_EQ(Ext(filter)->header.pnpState, ZARVO_WIN_PNP_ADDED) << c.name;
        EXPECT_EQ(Ext(filter)->winDev, nullptr) << c.name;
        if (c.line) {
            char text[160];
            // The table's text serves as the format; the pointer is cut to 32 bits to match %x.
            snprintf(text, sizeof text, c.line, (unsigned)(uintptr_t)filter);
            EXPECT_TRUE(LogHas(text)) << c.name << "\n" << QvkDebugLogText();
        }
        Retire(filter);
        filters.pop_back();
    }
}

TEST_F(WinStartTest, AVcmDatabaseDeviceIsIdentifiedOnlyWhenAskedFor)
{
    Bytes inquiry = QrtInquiry();
    std::memcpy(&inquiry[8], "OXA     KALDERION       5670", 28);
    std::memcpy(&inquiry[36], "00000", 5);
    inquiry[43] = '0';
    inquiry[132] = '0';
    // Stores a known volume id in the inquiry data; the last check of the test reads the same
    // number back from the identity.
    ZarvoPutKaldVolId(0x0123456789ABCDEFull, inquiry.data());
    inquiry[109] = 8; // the VCM database
    disk.lun.inquiry = inquiry;
    zarvoWinParams.oxavConfigVcmDb = 0;
    // The native disk cannot start; a LUN path falls back to its address.
    DEVICE_OBJECT *native = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    EXPECT_EQ(Start(native), STATUS_NOT_SUPPORTED);
    DEVICE_OBJECT *lun = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    ASSERT_EQ(Start(lun), STATUS_SUCCESS);
    EXPECT_EQ(Identity(lun).kind, 1u);
    // The same native filter is started a second time. Its failed start left it in ADDED, so this
    // start runs in full and sees the changed parameter.
    zarvoWinParams.oxavConfigVcmDb = 1;
    ASSERT_EQ(Start(native), STATUS_SUCCESS);
    EXPECT_EQ(Identity(native).kind, 2u);
    uint64_t volId;
    std::memcpy(&volId, Identity(native).value, 8);
    EXPECT_EQ(volId, 0x0123456789ABCDEFull);
}

TEST_F(WinStartTest, ALunPathTakesTheBlockSizeFromAboveWhenReadCapacityFails)
{
    disk.lun.queued.assign(8, scsilun::Check(2, 4, 3));
    disk.lun.queuedFor = 0x25;
    // This answer is the only difference from the failing READ CAPACITY case for LUNs: the start
    // now succeeds with 4096-byte blocks, and 1 << 12 = 4096 gives the shift.
    disk.blockSizeAnswer = 4096;
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    ZarvoWinZarvoDev *record = Ext(filter)->winDev;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, ZARVO_WIN_RECORD_LUN);
    OxsDeviceIdState *state = OxsDeviceIdFind(&record->identity);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->blockSize, 4096u);
    EXPECT_EQ(state->blockShift, 12u);
    // Mapped at bottom only; the identity is shown as another user device.
    ASSERT_NE(state->mappedBottom, nullptr);
    EXPECT_EQ(state->mappedBottom->winDev, record);
    ASSERT_NE(state->mappedTop, nullptr);
    EXPECT_NE(state->mappedTop->winDev, record);
    EXPECT_EQ(Ext(filter)->kept, 0);
    OxsDeviceIdClose(state);
}

TEST_F(WinStartTest, ANewPathOfAConfiguredIdentityUpdatesTheSizeInsteadOfConfiguringAgain)
{
    DEVICE_OBJECT *first = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    ASSERT_EQ(Start(first), STATUS_SUCCESS);
    ZarvoWinZarvoDev *record = Ext(first)->winDev;
    // The reference taken here is kept until the end of the test, so state and its column can be
    // compared before and after the change of path.
    OxsDeviceIdState *state = OxsDeviceIdFind(&record->identity);
    ASSERT_NE(state, nullptr);
    ZarvoDev *top = state->top;
    ASSERT_NE(top, nullptr);
    // The first path goes (its record keeps the identity); the column stays.
    ZarvoWinUnbindZarvoDev(record);
    ASSERT_EQ(UnmapBottomByHand(state), 0u);
    ZarvoWinReleaseDevState(record);
    filters.erase(filters.begin());
    DeleteDevice(first);

    DEVICE_OBJECT *second = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    disk.lun.cdbs.clear();
    ASSERT_EQ(Start(second), STATUS_SUCCESS);
    // The second filter is given the record the first one left, and the unchanged top and a
    // started count of 1 show that no second column was built.
    EXPECT_EQ(Ext(second)->winDev, record);
    EXPECT_EQ(state->top, top);
    EXPECT_EQ(state->startedCount, 1);
    EXPECT_EQ(state->mappedBottom->winDev, record);
    // The size update reached the platform: the pseudo disk's record, which
    // has no device yet, keeps the change for later.
    EXPECT_EQ(state->mappedTop->winDev->sizeChanged, 1);
    OxsDeviceIdClose(state);
}

TEST_F(WinStartTest, ARecordBoundToAnotherDiskLeavesTheNewFilterUnbound)
{
    DEVICE_OBJECT *first = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    DEVICE_OBJECT *second = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    ASSERT_EQ(Start(first), STATUS_SUCCESS);
    // The start still succeeds: the second disk runs, but without a record and so unmanaged.
    EXPECT_EQ(Start(second), STATUS_SUCCESS);
    EXPECT_NE(Ext(first)->winDev, nullptr);
    EXPECT_EQ(Ext(second)->winDev, nullptr);
    EXPECT_EQ(Ext(second)->header.pnpState, ZARVO_WIN_PNP_STARTED);
    // The start and the two mappings of the first disk make three holds; the second start must not
    // have added one.
    EXPECT_EQ(Ext(first)->winDev->holdCount, 3);
}

TEST_F(WinStartTest, StartAfterStopOnlyResumesTheHeldIo)
{
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    ZarvoDevState *ds = Ext(filter)->winDev->devState;
    OxsSuspendIoAtTop(ds); // what STOP does
    ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_STOPPED);
    // The baseline for the checks below: a restart must send no SCSI command and no device
    // control, so nothing is identified or configured again.
    size_t commands = disk.lun.cdbs.size();
    disk.controlCodes.clear();
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    // One suspend was made above, so a nesting of 0 shows that START undid it.
    EXPECT_EQ(ds->suspendNesting, 0);
    EXPECT_EQ(Ext(filter)->header.pnpState, ZARVO_WIN_PNP_STARTED);
    EXPECT_EQ(disk.lun.cdbs.size(), commands);
    EXPECT_TRUE(disk.controlCodes.empty());
    EXPECT_EQ(Ext(filter)->winDev->holdCount, 3);
}

TEST_F(WinStartTest, AnUnclaimedLunIsRefused)
{
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    Ext(filter)->claimed = 0;
    EXPECT_EQ(Start(filter), STATUS_NOT_SUPPORTED);
    char text[120];
    snprintf(text, sizeof text, "ZarvoWinStartScsiLunFiDO: DevObj(0x%x) isn't hidden anymore",
             (unsigned)(uintptr_t)filter);
    EXPECT_TRUE(LogHas(text));
    EXPECT_EQ(Ext(filter)->header.pnpState, ZARVO_WIN_PNP_ADDED);
}

TEST_F(WinStartTest, WmiIsForMpioDisksAndWithTheIscsiRuleOnlyOnIscsi)
{
    zarvoWinParams.MPIOWmiSupport = 1;
    struct Case {
        std::u16string ids;
        uint32_t iscsiOnly;
        uint32_t busType;
        int32_t capable;
    };
    // The length is given because the strings contain a terminator, at which the plain constructor
    // would stop: 12 characters, the terminator and 7 more make 20. The disk thus reports two
    // hardware ids.
    const std::u16string mpio(u"mpio\\DiskQRT\0GenDisk", 20), plain(u"SCSI\\DiskQRT\0GenDisk", 20);
    // With the iSCSI rule on, the bus type decides (9 passes, 6 does not); with it off, the bus is
    // ignored. A disk without an mpio id does not qualify, even on bus type 9.
    const Case cases[] = {
        {mpio, 1, 6, 0},
        {mpio, 1, 9, 1},
        {mpio, 0, 6, 1},
        {plain, 0, 9, 0},
    };
    for (const Case &c : cases) {
        disk.hardwareIds = c.ids;
        disk.busType = c.busType;
        zarvoWinParams.MPIOWmiSupportForISCSIOnly = c.iscsiOnly;
        DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 4);
        ASSERT_EQ(Start(filter), STATUS_SUCCESS);
        EXPECT_EQ(Ext(filter)->wmiCapable, c.capable) << c.iscsiOnly << " " << c.busType;
        Retire(filter);
        filters.pop_back();
    }
    // No hardware ids: the start fails.
    disk.hardwareIds.clear();
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 4);
    EXPECT_EQ(Start(filter), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(LogHas("IsMpioPseudoDevice fails"));
}

TEST_F(WinStartTest, ANativeDiskJoinsTheAdapterThatReportedIt)
{
    DEVICE_OBJECT *adapter = NewDevice(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension));
    auto *portExt = static_cast<ZarvoWinPortExtension *>(adapter->DeviceExtension);
    InitializeListHead(&portExt->children);
    // DEVICE_RELATIONS declares a single-element array, so the size is computed from the offset of
    // Objects plus two pointers.
    portExt->relations = static_cast<DEVICE_RELATIONS *>(ExAllocatePoolWithTag(
        NonPagedPool, offsetof(DEVICE_RELATIONS, Objects) + 2 * sizeof(DEVICE_OBJECT *), kTestTag));
    portExt->relations->Count = 2;
    portExt->relations->Objects[0] = adapter;
    // This entry ties the disk to the adapter: it is the filter's physical device object. The
    // entry before it is another device, so the match is not simply the first in the list.
    portExt->relations->Objects[1] = below;
    // The test's own reference keeps the port alive when Retire drops the filter's; it is given
    // back only afterwards.
    ZarvoWinPort *own = ZarvoWinPortReference(adapter, -1);
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_NDFIDO, 1);
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    EXPECT_EQ(Ext(filter)->port, own);
    EXPECT_EQ(portExt->childCount, 1);
    EXPECT_EQ(portExt->children.Flink, &Ext(filter)->childLinks);
    // Retired here and not in TearDown, because the filter is linked into the adapter's child list
    // and must leave it before the adapter is deleted.
    Retire(filter);
    filters.clear();
    ZarvoWinPortDereference(own);
    ExFreePool(portExt->relations);
    DeleteDevice(adapter);
}

TEST_F(WinStartTest, BindingIsMutualKeepsAReferenceAndRefusesOtherKinds)
{
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    DEVICE_OBJECT *port = NewDevice(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension));
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000101);
    ZarvoWinZarvoDev *other = ZarvoWinZarvoDevOpen(0x80000102);
    // A result of 1 is a refusal, and a refused bind takes no reference: the count stays at the 1
    // from opening the record.
    EXPECT_EQ(ZarvoWinBindZarvoDev(record, port), 1);
    EXPECT_EQ(record->refCount, 1u);
    EXPECT_EQ(ZarvoWinBindZarvoDev(record, filter), 0);
    EXPECT_EQ(record->deviceObject, filter);
    EXPECT_EQ(record->kind, ZARVO_WIN_RECORD_LUN);
    EXPECT_EQ(Ext(filter)->winDev, record);
    EXPECT_EQ(record->refCount, 2u);
    // The filter is bound already: the other record stays unbound.
    EXPECT_EQ(ZarvoWinBindZarvoDev(other, filter), 0);
    EXPECT_EQ(other->deviceObject, nullptr);
    EXPECT_EQ(Ext(filter)->winDev, record);
    ZarvoWinUnbindZarvoDev(other); // not bound to each other: only the reference goes
    EXPECT_EQ(other->refCount, 1u);
    EXPECT_EQ(Ext(filter)->winDev, record);
    ZarvoWinUnbindZarvoDev(record);
    EXPECT_EQ(record->deviceObject, nullptr);
    EXPECT_EQ(Ext(filter)->winDev, nullptr);
    EXPECT_EQ(record->refCount, 1u);
    ZarvoWinZarvoDevClose(record);
    ZarvoWinZarvoDevClose(other);
    DeleteDevice(port);
}

TEST_F(WinStartTest, ConfiguringByIdentityGoesThroughTheBoundDisk)
{
    OxsDevIdUnion unknown = MakeId("oxav", 5, 0x77);
    EXPECT_EQ(ZarvoWinConfigDeviceId(&unknown), OXS_STATUS_NOT_FOUND);
    OxsDevIdUnion empty{};
    EXPECT_EQ(ZarvoWinConfigDeviceId(&empty), OXS_STATUS_NOT_FOUND);

    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    ASSERT_EQ(Start(filter), STATUS_SUCCESS);
    ZarvoWinZarvoDev *record = Ext(filter)->winDev;
    ASSERT_NE(record, nullptr);
    OxsDevIdUnion id = record->identity;
    EXPECT_EQ(ZarvoWinConfigDeviceId(&id), 0u); // configured already

    // Taken down by hand, it is built again through the LUN.
    OxsDeviceIdState *state = OxsDeviceIdFind(&id);
    // Read before the column is taken down, since the rebuilt one may show another user device;
    // this one's device state is closed by hand below.
    ZarvoWinZarvoDev *pseudo = state->mappedTop->winDev;
    record->deviceObject = nullptr; // a bound LUN keeps its column
    ASSERT_EQ(OxsUnconfigDeviceId(state), 0u);
    // The link is restored before configuring by identity, because the rebuild goes through the
    // disk bound to the record.
    record->deviceObject = filter;
    ASSERT_EQ(UnmapBottomByHand(state), 0u);
    FinalClose(pseudo);
    EXPECT_EQ(ZarvoWinConfigDeviceId(&id), 0u);
    EXPECT_NE(state->top, nullptr);
    EXPECT_EQ(state->mappedBottom->winDev, record);

    // A record that does not hold its device state is not used.
    OxsDevIdUnion loose = MakeId("oxav", 5, 0x78);
    // Kind, identity, use and device are all filled in, so the missing ZarvoWinHoldDevState is the
    // one thing that rules this record out.
    ZarvoWinZarvoDev *unheld = ZarvoWinZarvoDevOpen(0x80000105);
    unheld->kind = ZARVO_WIN_RECORD_LUN;
    unheld->identity = loose;
    unheld->idUse = ZARVO_WIN_ID_AT_BOTTOM;
    unheld->deviceObject = filter;
    EXPECT_EQ(ZarvoWinConfigDeviceId(&loose), OXS_STATUS_NOT_FOUND);
    // The link was set by hand without ZarvoWinBindZarvoDev, so it is cleared by hand too;
    // unbinding would give back a reference that was never taken.
    unheld->deviceObject = nullptr;
    ZarvoWinZarvoDevClose(unheld);
    OxsDeviceIdClose(state);
}

TEST_F(WinStartTest, ConfiguringByIdentityKeepsAMappingItDidNotMake)
{
    // An identity of an extension that is not there: configuring it leaves
    // no column. The record's device state was mapped at bottom before.
    OxsDevIdUnion ghost = MakeId("ghost", 5, 0x79);
    DEVICE_OBJECT *filter = Filter(ZARVO_WIN_KIND_LUNFIDO, 5);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000106);
    record->kind = ZARVO_WIN_RECORD_LUN;
    record->deviceObject = filter;
    // The device state is read from the record only after this call, since the hold is what
    // provides it.
    ZarvoWinHoldDevState(record);
    ZarvoDevState *ds = record->devState;
    OxsDeviceIdState *state = OxsDeviceIdOpen(&ghost);
    ASSERT_NE(state, nullptr);
    ZarvoGetSema(&state->sema);
    ZarvoGetSema(&ds->sema);
    ASSERT_EQ(OxsMapAtBottom(state, ds), 0u);
    ZarvoPutSema(&ds->sema);
    ZarvoPutSema(&state->sema);

    EXPECT_EQ(ZarvoWinConfigDeviceId(&ghost), OXS_STATUS_IN_PROGRESS);
    EXPECT_EQ(state->top, nullptr);
    // Failing to build a column must undo only a mapping the call itself made; this one was there
    // before and has to survive.
    EXPECT_EQ(state->mappedBottom, ds);

    ZarvoGetSema(&state->sema);
    ZarvoGetSema(&ds->sema);
    EXPECT_EQ(OxsUnmapAtBottom(state, ds), 0u);
    ZarvoPutSema(&ds->sema);
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    // The filter's winDev was never set, so Retire will not touch this record. The test undoes
    // everything itself: mapping, identity reference, device link, hold, device state, then the
    // record.
    record->deviceObject = nullptr;
    ZarvoWinReleaseDevState(record);
    FinalClose(record);
    ZarvoWinZarvoDevClose(record);
}

} // namespace
} // namespace win_start_test
