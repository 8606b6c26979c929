// Plug and Play of the filters with the real hooks: usage counts refuse
// removal and pass on to the adapter, the removal relations of a path put its
// pseudo disk first, a path's removal unbinds its record and takes its
// volume's column down unless the volume keeps it, and a native disk's
// removal unmaps its identity at top and bottom.
#include "win_fixture.h"

#include "pseudo_disk.h"
#include "supported_list.h"
#include "win_pnp.h"
#include "win_start.h"

namespace win_pnp_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

NTSTATUS Kept(DEVICE_OBJECT *, IRP *, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one PnP request to the driver's dispatcher and keeps the IRP to read
// the answer.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};
Answer Send(DEVICE_OBJECT *device, UCHAR minor, const std::function<void(IO_STACK_LOCATION *)> &setup = {})
{
    IRP *irp = IoAllocateIrp(3, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = minor;
    s->DeviceObject = device;
    s->CompletionRoutine = Kept;
    s->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    if (setup)
        setup(s);
    NTSTATUS status = ZarvoWinPnp(device, irp);
    Answer a{status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return a;
}

ZarvoWinDiskFilterExtension *Ext(DEVICE_OBJECT *filter)
{
    return static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
}

void FinalClose(ZarvoWinZarvoDev *record)
{
    if (ZarvoDevState *left = ZarvoDevStateFind(record))
        ZarvoDevStateClose(left);
}

class WinPnpTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        // The disk and the adapter below keep what the filters answered, as
        // a port driver does with the requests it does not handle.
        lower.onRequest = [](IRP *irp) { lower.information = irp->IoStatus.Information; };
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\OxaZarvo");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_OPENIF, nullptr, nullptr);
        ASSERT_TRUE(NT_SUCCESS(ZwCreateDirectoryObject(&directory, 0xF000F, &attributes)));
        below = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
        adapterBelow = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
        port = NewDevice(ZARVO_WIN_KIND_PORTFIDO, sizeof(ZarvoWinPortExtension), adapterBelow);
        auto *portExt = static_cast<ZarvoWinPortExtension *>(port->DeviceExtension);
        InitializeListHead(&portExt->children);
        portExt->header.pnpState = ZARVO_WIN_PNP_STARTED;
        portExt->port = ZarvoWinPortReference(port, ZARVO_WIN_PORT_ADAPTER);
    }
    void TearDown() override
    {
        auto *portExt = static_cast<ZarvoWinPortExtension *>(port->DeviceExtension);
        ZarvoWinPortDereference(portExt->port);
        DeleteDevice(port);
        DeleteDevice(adapterBelow);
        DeleteDevice(below);
        ZwMakeTemporaryObject(directory);
        ZwClose(directory);
        lower.onRequest = nullptr;
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        memset(zarvoWinUserDevBitmap, 0, ZARVO_WIN_USER_DEV_BITMAP_BYTES);
        WinTest::TearDown();
    }
    // A started LUN filter attached to the disk below, a child of the port.
    DEVICE_OBJECT *Path()
    {
        DEVICE_OBJECT *filter = NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, below), below);
        ZarvoWinDiskFilterExtension *ext = Ext(filter);
        ext->header.pdo = below;
        ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
        ext->claimed = 1;
        auto *portExt = static_cast<ZarvoWinPortExtension *>(port->DeviceExtension);
        ext->port = ZarvoWinPortReference(port, ZARVO_WIN_PORT_ADAPTER);
        InsertTailList(&portExt->children, &ext->childLinks);
        portExt->childCount++;
        return filter;
    }
    // The path's record mapped at bottom of a configured volume, whose
    // pseudo disk record is mapped at top.
    OxsDeviceIdState *Volume(DEVICE_OBJECT *filter, ZarvoWinZarvoDev **lunRecord)
    {
        ZarvoWinZarvoDev *lun = ZarvoWinZarvoDevOpen(0x80000201);
        lun->kind = ZARVO_WIN_RECORD_LUN;
        OxsDevIdUnion id = MakeId("oxav", 2, 0x61);
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        ZarvoGetSema(&state->sema);
        ZarvoWinHoldDevState(lun);
        ZarvoDevState *ds = ZarvoDevStateOpen(lun);
        ZarvoGetSema(&ds->sema);
        EXPECT_EQ(OxsMapAtBottom(state, ds), 0u);
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
        ZarvoPutSema(&state->sema);
        EXPECT_EQ(OxsConfigDeviceId(state), 0u);
        EXPECT_EQ(ZarvoWinBindZarvoDev(lun, filter), 0);
        *lunRecord = lun;
        return state;
    }
    HANDLE directory = nullptr;
    DEVICE_OBJECT *below = nullptr, *adapterBelow = nullptr, *port = nullptr;
};

TEST_F(WinPnpTest, APagingPathRefusesRemovalAndHoldsItsAdapter)
{
    DEVICE_OBJECT *path = Path();
    Answer a = Send(path, IRP_MN_DEVICE_USAGE_NOTIFICATION, [](IO_STACK_LOCATION *s) {
        s->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
        s->Parameters.UsageNotification.InPath = TRUE;
    });
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(path)->header.pagingCount, 1);
    EXPECT_EQ(ZarvoWinHeader(port)->pagingCount, 1);
    for (DEVICE_OBJECT *device : {path, port}) {
        EXPECT_EQ(Send(device, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Send(device, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(Send(device, IRP_MN_QUERY_PNP_DEVICE_STATE).information & PNP_DEVICE_NOT_DISABLEABLE);
        EXPECT_EQ(ZarvoWinHeader(device)->pnpState, ZARVO_WIN_PNP_STARTED);
    }
    // Other usage types do not count as paging; the file leaving frees both.
    ASSERT_EQ(ZarvoWinApplyUsageNotification(path, DeviceUsageTypeHibernation, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Ext(path)->header.hibernationCount, 1);
    ASSERT_EQ(ZarvoWinApplyUsageNotification(path, DeviceUsageTypeHibernation, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ZarvoWinApplyUsageNotification(path, DeviceUsageTypePaging, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ZarvoWinHeader(port)->pagingCount, 0);
    EXPECT_EQ(Send(path, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(path)->header.pnpState, ZARVO_WIN_PNP_REMOVE_PENDING);
    EXPECT_EQ(Send(path, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(path)->header.pnpState, ZARVO_WIN_PNP_STARTED);

    Ext(path)->gone = 1;
    EXPECT_EQ(Send(path, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&static_cast<ZarvoWinPortExtension *>(port->DeviceExtension)->children));
}

TEST_F(WinPnpTest, RemovalRelationsOfAPathPutItsPseudoDiskFirst)
{
    DEVICE_OBJECT *path = Path();
    // Without a record the lower answer stays as it was.
    DEVICE_RELATIONS *none = nullptr;
    EXPECT_EQ(ZarvoWinLunRemovalRelations(path, &none), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(none, nullptr);

    ZarvoWinZarvoDev *lun;
    OxsDeviceIdState *state = Volume(path, &lun);
    ZarvoWinZarvoDev *pseudo = state->mappedTop->winDev;
    DEVICE_OBJECT *pdo = nullptr;
    ASSERT_EQ(ZarvoWinCreatePsDPDO(fakeDriver, &pseudo->identity, (uint32_t)pseudo->userDev, &pdo),
              STATUS_SUCCESS);
    ASSERT_EQ(ZarvoWinBindZarvoDev(pseudo, pdo), 0);

    auto *given =
        static_cast<DEVICE_RELATIONS *>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 1));
    given->Count = 1;
    given->Objects[0] = below;
    ObReferenceObject(below);
    ASSERT_EQ(ZarvoWinLunRemovalRelations(path, &given), STATUS_SUCCESS);
    ASSERT_EQ(given->Count, 2u);
    EXPECT_EQ(given->Objects[0], pdo);
    EXPECT_EQ(given->Objects[1], below);
    for (ULONG i = 0; i < given->Count; i++)
        ObDereferenceObject(given->Objects[i]);
    ExFreePool(given);

    ZarvoWinUnbindZarvoDev(pseudo);
    ZarvoWinDeletePsDPDO(pdo);
    // The path leaves its adapter: its removal unbinds the record and, the
    // volume having no other path, takes the column and the mapping down.
    Ext(path)->gone = 1;
    EXPECT_EQ(Send(path, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(lun->deviceObject, nullptr);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    EXPECT_EQ(lun->holdCount, 0);
    OxsDeviceIdClose(state);
    FinalClose(pseudo);
    FinalClose(lun);
    ZarvoWinZarvoDevClose(lun);
}

TEST_F(WinPnpTest, ANativeDiskRemovalUnmapsItsIdentityAtTopAndBottom)
{
    DEVICE_OBJECT *filter = NewDevice(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension), below);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, below), below);
    Ext(filter)->header.pdo = below;
    Ext(filter)->header.pnpState = ZARVO_WIN_PNP_STARTED;
    InitializeListHead(&Ext(filter)->childLinks);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000301);
    record->kind = ZARVO_WIN_RECORD_NATIVE;
    OxsDevIdUnion id = MakeId("oxav", 2, 0x62);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZarvoWinHoldDevState(record);
    ASSERT_EQ(ZarvoWinBindZarvoDev(record, filter), 0);
    ASSERT_EQ(OxavMapDeviceId(state, 0x80000301), 0u);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_NE(state->top, nullptr);

    EXPECT_EQ(Send(filter, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(record->deviceObject, nullptr);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(state->mappedTop, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    EXPECT_EQ(record->holdCount, 0);
    OxsDeviceIdClose(state);
    FinalClose(record);
    ZarvoWinZarvoDevClose(record);
}

TEST_F(WinPnpTest, APathWhoseVolumeKeepsItsColumnLeavesItConfigured)
{
    DEVICE_OBJECT *path = Path();
    ZarvoWinZarvoDev *lun;
    OxsDeviceIdState *state = Volume(path, &lun);
    ZarvoWinZarvoDev *pseudo = state->mappedTop->winDev;
    state->refuseUnexport = 1; // as a volume with other paths does
    Ext(path)->gone = 1;
    EXPECT_EQ(Send(path, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_NE(state->top, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    // The size update gave the state's semaphore back.
    ASSERT_EQ(ZarvoTryGetSema(&state->sema), 1);
    ZarvoPutSema(&state->sema);
    state->refuseUnexport = 0;
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
    FinalClose(pseudo);
    FinalClose(lun);
    ZarvoWinZarvoDevClose(lun);
}

TEST_F(WinPnpTest, MinorCodesAreNamedForTheTraces)
{
    struct Case {
        UCHAR minor;
        const char *name;
    };
    for (const Case &c : {Case{0x00, "IRP_MN_START_DEVICE"},
                          Case{0x0D, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"}, Case{0x0E, "Reserved(0xE)"},
                          Case{0x0F, "IRP_MN_READ_CONFIG"}, Case{0x17, "IRP_MN_SURPRISE_REMOVAL"},
                          Case{0x18, "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"}, Case{0x19, "Reserved(0x19)"},
                          Case{0x1A, "Reserved(0x20)"}, Case{0x1B, "Unsupported"}, Case{0xFF, "Unsupported"}})
        EXPECT_STREQ(ZarvoWinPnpMinorName(c.minor), c.name) << (int)c.minor;
}

// The port filter's bus relations work: a claimed LUN gets one LUN filter, a
// LUN another driver already sits on gets none, a LUN that leaves the
// relations is marked gone, and one the supported list no longer claims loses
// its claim, cannot start again and goes at its next removal or, kept, at the
// next relations.
TEST_F(WinPnpTest, PortRelationsFollowTheClaimAndTheReportedLuns)
{
    std::u16string list = Multi({"OXA\\KALDERION\\\\4"});
    ASSERT_EQ(ZarvoWinParseSupportedDeviceList(list.data(), &zarvoWinSupportedList), STATUS_SUCCESS);
    std::u16string ids = Multi({"SCSI\\DiskOXA_____KALDERION_______", "GenDisk"});
    lower.onRequest = [&ids](IRP *irp) {
        IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
        lower.information = irp->IoStatus.Information;
        if (s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_QUERY_ID) {
            void *copy = ExAllocatePoolWithTag(PagedPool, ids.size() * sizeof(char16_t), 1);
            memcpy(copy, ids.data(), ids.size() * sizeof(char16_t));
            lower.information = reinterpret_cast<ULONG_PTR>(copy);
        }
    };
    DEVICE_OBJECT *occupied = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    DEVICE_OBJECT *other = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    ASSERT_EQ(IoAttachDeviceToDeviceStack(other, occupied), occupied);
    auto *portExt = static_cast<ZarvoWinPortExtension *>(port->DeviceExtension);
    auto relations = [&](std::vector<DEVICE_OBJECT *> pdos) {
        if (portExt->relations)
            ZarvoWinFree(portExt->relations);
        size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + (pdos.size() + 1) * sizeof(DEVICE_OBJECT *);
        portExt->relations = static_cast<DEVICE_RELATIONS *>(ZarvoWinAllocateWait(bytes, 0));
        portExt->relations->Count = (ULONG)pdos.size();
        for (size_t i = 0; i < pdos.size(); i++)
            portExt->relations->Objects[i] = pdos[i];
        ZarvoGetSema(&portExt->port->sema);
        NTSTATUS status = ZarvoWinProcessPortRelations(port);
        ZarvoPutSema(&portExt->port->sema);
        return status;
    };
    EXPECT_EQ(ZarvoWinProcessPortRelations(below), STATUS_NOT_SUPPORTED);

    // The last PDO's step gives the answer: the occupied LUN's.
    EXPECT_EQ(relations({below, occupied}), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(IoGetAttachedDevice(occupied), other);
    DEVICE_OBJECT *filter = IoGetAttachedDevice(below);
    ASSERT_NE(filter, below);
    ZarvoWinDiskFilterExtension *ext = Ext(filter);
    EXPECT_EQ(ext->header.kind, ZARVO_WIN_KIND_LUNFIDO);
    EXPECT_EQ(ext->header.pdo, below);
    EXPECT_EQ(ext->header.pnpState, ZARVO_WIN_PNP_ADDED);
    EXPECT_EQ(ext->claimed, 1);
    EXPECT_EQ(ext->entryFlags, 4u);
    EXPECT_EQ(ext->port, portExt->port);
    EXPECT_NE(ext->spareIrp, nullptr);
    EXPECT_FALSE(filter->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(portExt->childCount, 1);

    EXPECT_EQ(relations({below}), STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(below), filter); // one filter only
    EXPECT_EQ(relations({}), STATUS_SUCCESS);
    EXPECT_EQ(ext->gone, 1);
    EXPECT_EQ(relations({below}), STATUS_SUCCESS);
    EXPECT_EQ(ext->gone, 0);

    // Started, then no longer claimed: the claim goes, the filter stays
    // until its removal, which deletes it although the LUN is reported.
    ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
    ids = Multi({"SCSI\\DiskQRT_____OTHER___________", "GenDisk"});
    EXPECT_EQ(relations({below}), STATUS_SUCCESS);
    EXPECT_EQ(ext->claimed, 0);
    EXPECT_EQ(IoGetAttachedDevice(below), filter);
    EXPECT_EQ(Send(filter, IRP_MN_START_DEVICE).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Send(filter, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(below), below);
    EXPECT_EQ(portExt->childCount, 0);

    // Claimed again: a new filter, kept by its removal while still claimed,
    // and torn down by the first relations that no longer claim it.
    ids = Multi({"SCSI\\DiskOXA_____KALDERION_______", "GenDisk"});
    EXPECT_EQ(relations({below}), STATUS_SUCCESS);
    filter = IoGetAttachedDevice(below);
    ASSERT_NE(filter, below);
    EXPECT_EQ(Send(filter, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(filter)->kept, 1);
    EXPECT_EQ(Ext(filter)->header.pnpState, ZARVO_WIN_PNP_ADDED);
    EXPECT_EQ(IoGetAttachedDevice(below), filter);
    ids = Multi({"SCSI\\DiskQRT_____OTHER___________", "GenDisk"});
    EXPECT_EQ(relations({below}), STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(below), below);
    EXPECT_TRUE(IsListEmpty(&portExt->children));

    ZarvoWinFree(portExt->relations);
    portExt->relations = nullptr;
    ZarvoWinFreeSupportedLists();
    IoDetachDevice(occupied);
    DeleteDevice(other);
    DeleteDevice(occupied);
}

TEST_F(WinPnpTest, OnlyAnMpioPathReportsAUniqueIdAndOnlyWhenAsked)
{
    DEVICE_OBJECT *path = Path();
    ZarvoWinParameters saved = zarvoWinParams;
    struct Case {
        int32_t portNumber;
        uint32_t uniqueness;
        ULONG uniqueId;
    };
    for (const Case &c : {Case{ZARVO_WIN_PORT_MPIO, 1, 1}, Case{ZARVO_WIN_PORT_ADAPTER, 1, 0},
                          Case{ZARVO_WIN_PORT_MPIO, 0, 0}}) {
        Ext(path)->port->portNumber = c.portNumber;
        zarvoWinParams.MPIOPdoPnpIdUniqueness = c.uniqueness;
        DEVICE_CAPABILITIES caps{};
        Send(path, IRP_MN_QUERY_CAPABILITIES,
             [&caps](IO_STACK_LOCATION *s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
        EXPECT_EQ(caps.UniqueID, c.uniqueId) << c.portNumber << " " << c.uniqueness;
    }
    zarvoWinParams = saved;
    Ext(path)->port->portNumber = ZARVO_WIN_PORT_ADAPTER;
    Ext(path)->gone = 1;
    EXPECT_EQ(Send(path, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

} // namespace
} // namespace win_pnp_test
