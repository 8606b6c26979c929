// Pseudo disks and the pseudo bus with the real hooks: a configured "oxav"
// identity becomes a reported PDO with its names, identifiers and text, hide
// and show are counted, dropped disks are deleted by their removal, a removal
// while still reported keeps the PDO, query-remove and the removal veto,
// usage refusals and the forced disableable state.
#include "pseudo_bus_fixture.h"

#include "add_device.h"

namespace pseudo_disk_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// The test keeps the requests it sends: their completion stops at its own
// location.
NTSTATUS Kept(DEVICE_OBJECT *, IRP *, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

IRP *OwnIrp(UCHAR major, UCHAR minor)
{
    IRP *irp = IoAllocateIrp(2, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *s = IoGetCurrentIrpStackLocation(irp);
    s->MajorFunction = major;
    s->MinorFunction = minor;
    s->CompletionRoutine = Kept;
    s->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    return irp;
}

IRP *PnpIrp(UCHAR minor)
{
    return OwnIrp(IRP_MJ_PNP, minor);
}

// Sends one PnP request to a device's handler; returns its status and the
// answer (Information).
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};
Answer Send(DEVICE_OBJECT *device, IRP *irp)
{
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    NTSTATUS status = ZarvoWinPnp(device, irp);
    Answer a{status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return a;
}
Answer Send(DEVICE_OBJECT *device, UCHAR minor)
{
    return Send(device, PnpIrp(minor));
}

std::u16string Text(ULONG_PTR information)
{
    auto *text = reinterpret_cast<const char16_t *>(information);
    std::u16string out = text ? text : u"";
    if (text)
        ExFreePool(reinterpret_cast<void *>(information));
    return out;
}

std::u16string Name(DEVICE_OBJECT *pdo)
{
    return reinterpret_cast<ZarvoWinPsdExtension *>(pdo->DeviceExtension)->deviceName;
}

ZarvoWinPsdExtension *Psd(DEVICE_OBJECT *pdo)
{
    return static_cast<ZarvoWinPsdExtension *>(pdo->DeviceExtension);
}

class PseudoDiskTest : public PseudoBusTestBase
{
protected:
    static void SetUpTestSuite()
    {
        // The driver object and its extension, as the entry point leaves
        // them; a test that needs the bus known to the driver puts it there.
        zarvoWinDriverObject = fakeDriver;
        ZarvoWinDriverExtension *extension = nullptr;
        ASSERT_EQ(IoAllocateDriverObjectExtension(fakeDriver, fakeDriver, sizeof(ZarvoWinDriverExtension),
                                                  reinterpret_cast<PVOID *>(&extension)),
                  STATUS_SUCCESS);
    }
    static void TearDownTestSuite() { zarvoWinDriverObject = nullptr; }
    void SetUp() override
    {
        saved = zarvoWinParams;
        PseudoBusTestBase::SetUp();
    }
    void TearDown() override
    {
        if (root) {
            zarvoWinPseudoBusPdo = nullptr;
            ZarvoWinGetDriverExtension()->pseudoBusFdo = nullptr;
            DeleteDevice(root);
        }
        PseudoBusTestBase::TearDown();
        zarvoWinParams = saved;
        zarvoWinDisableForced = 0;
        zarvoWinDisableRefused = 0;
        EXPECT_EQ(oxsDeviceIdList, nullptr);
    }

    // The bus known to the driver, on a root device PnP does not enumerate:
    // each request for new relations of it leaves a line in the debug log.
    void KnowTheBus()
    {
        root = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
        ZarvoWinGetDriverExtension()->pseudoBusFdo = bus;
        zarvoWinPseudoBusPdo = root;
    }
    // The requests for new bus relations so far.
    static int Asked()
    {
        std::string log = QvkDebugLogText();
        int n = 0;
        for (size_t at = log.find("IoInvalidateDeviceRelations"); at != std::string::npos;
             at = log.find("IoInvalidateDeviceRelations", at + 1))
            n++;
        return n;
    }

    ZarvoWinParameters saved{};
    DEVICE_OBJECT *root = nullptr;
};

TEST_F(PseudoDiskTest, SecondPseudoDiskOfANumberTakesTheNextSuffix)
{
    OxsDevIdUnion id = MakeId("oxav", 5, 1);
    DEVICE_OBJECT *first = nullptr, *second = nullptr;
    ASSERT_EQ(ZarvoWinCreatePsDPDO(fakeDriver, &id, 5, &first), STATUS_SUCCESS);
    ASSERT_EQ(ZarvoWinCreatePsDPDO(fakeDriver, &id, 5, &second), STATUS_SUCCESS);
    EXPECT_EQ(Name(first), u"\\Device\\OxaZarvo\\Zarvo5");
    EXPECT_EQ(Name(second), u"\\Device\\OxaZarvo\\Zarvo5-1");
    EXPECT_EQ(Psd(first)->header.kind, ZARVO_WIN_KIND_PSDPDO);
    EXPECT_EQ(Psd(first)->header.pnpState, ZARVO_WIN_PNP_INITIALISED);
    EXPECT_EQ(first->DeviceType, (DEVICE_TYPE)FILE_DEVICE_MASS_STORAGE);
    EXPECT_TRUE(first->Flags & DO_BUS_ENUMERATED_DEVICE);
    EXPECT_FALSE(first->Flags & DO_DEVICE_INITIALIZING);
    // Ten names at most: with Zarvo5-2 to Zarvo5-9 taken too, the next one
    // cannot be created.
    std::vector<DEVICE_OBJECT *> more;
    for (int suffix = 2; suffix <= 9; suffix++) {
        DEVICE_OBJECT *pdo = nullptr;
        ASSERT_EQ(ZarvoWinCreatePsDPDO(fakeDriver, &id, 5, &pdo), STATUS_SUCCESS) << suffix;
        EXPECT_EQ(Name(pdo), u"\\Device\\OxaZarvo\\Zarvo5-" + std::u16string(1, u'0' + suffix));
        more.push_back(pdo);
    }
    DEVICE_OBJECT *none = nullptr;
    EXPECT_EQ(ZarvoWinCreatePsDPDO(fakeDriver, &id, 5, &none), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(LogHas("PseudoDevice: Cannot create psuedo device"));
    for (DEVICE_OBJECT *pdo : more)
        ZarvoWinDeletePsDPDO(pdo);
    ZarvoWinDeletePsDPDO(first);
    ZarvoWinDeletePsDPDO(second);
}

TEST_F(PseudoDiskTest, InstanceTextFollowsTheUnionKind)
{
    OxsDevIdUnion byAddress = MakeId("oxav", 1, 0);
    uint32_t word = 0x21;
    uint64_t words[3] = {3, 4, 7};
    memcpy(byAddress.value, &word, sizeof word);
    memcpy(byAddress.value + 8, words, sizeof words);
    WCHAR text[ZARVO_WIN_PSD_INSTANCE_LEN + 1];
    ZarvoWinPsdInstanceText(&byAddress, 9, text, ZARVO_WIN_PSD_INSTANCE_LEN + 1);
    EXPECT_EQ(std::u16string(text), u"oxav&0001&0001&21_3_4_7");
    OxsDevIdUnion other = MakeId("oxav", 5, 0x42);
    ZarvoWinPsdInstanceText(&other, 9, text, ZARVO_WIN_PSD_INSTANCE_LEN + 1);
    EXPECT_EQ(std::u16string(text), u"{4A54205A-C920-4e28-88C5-9A6296A74B0B}&oxav&Zarvo9");
}

TEST_F(PseudoDiskTest, AConfiguredIdentityIsReportedWithItsIdsAndText)
{
    OxsDeviceIdState *state = Configure(0x51);
    std::vector<DEVICE_OBJECT *> reported = Relations();
    ASSERT_EQ(reported.size(), 1u);
    DEVICE_OBJECT *pdo = reported[0];
    uint32_t userDev = state->mappedTop->userDev;
    EXPECT_EQ(Name(pdo), u"\\Device\\OxaZarvo\\Zarvo" + std::u16string(1, u'0' + userDev));
    EXPECT_EQ(Psd(pdo)->winDev, state->mappedTop->winDev);
    EXPECT_EQ(state->mappedTop->winDev->deviceObject, pdo);
    // Reported once only.
    EXPECT_EQ(Relations(), reported);

    struct Case {
        BUS_QUERY_ID_TYPE type;
        std::u16string text;
    };
    for (const Case &c :
         {Case{BusQueryDeviceID, u"SCSI\\Disk&Ven_Oxa&Prod_Zarvo&"}, Case{BusQueryHardwareIDs, u"GenDisk"},
          Case{BusQueryCompatibleIDs, u"SCSI\\Disk"}, Case{BusQueryInstanceID, Psd(pdo)->instance}}) {
        IRP *irp = PnpIrp(IRP_MN_QUERY_ID);
        IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType = c.type;
        Answer a = Send(pdo, irp);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << c.type;
        EXPECT_EQ(Text(a.information), c.text) << c.type;
    }
    IRP *irp = PnpIrp(IRP_MN_QUERY_DEVICE_TEXT);
    IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
    Answer a = Send(pdo, irp);
    EXPECT_EQ(Text(a.information), u"ZarvoDevice by Quorvanel");

    DEVICE_CAPABILITIES caps{};
    caps.Removable = 1;
    irp = PnpIrp(IRP_MN_QUERY_CAPABILITIES);
    IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &caps;
    EXPECT_EQ(Send(pdo, irp).status, STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 0u);
    EXPECT_EQ(caps.UniqueID & caps.SilentInstall & caps.RawDeviceOK & caps.SurpriseRemovalOK, 1u);
}

TEST_F(PseudoDiskTest, HideIsCountedAndADroppedDiskGoesWithItsRemoval)
{
    OxsDeviceIdState *state = Configure(0x52);
    ASSERT_EQ(Relations().size(), 1u);
    DEVICE_OBJECT *pdo = Relations()[0];
    EXPECT_EQ(ZarvoWinDisablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(ZarvoWinDisablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(Relations().size(), 0u);
    EXPECT_EQ(Psd(pdo)->missing, 1);
    EXPECT_EQ(Bus()->droppedCount, 1);
    EXPECT_EQ(ZarvoWinEnablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(state->hideCount, 1);
    EXPECT_EQ(Relations().size(), 0u); // still hidden, and the old PDO waits for PnP

    // The dropped disk reports itself removed, and its removal deletes it.
    EXPECT_TRUE(Send(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE).information & PNP_DEVICE_REMOVED);
    EXPECT_EQ(Send(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Bus()->droppedCount, 0);
    EXPECT_EQ(state->mappedTop->winDev->deviceObject, nullptr);

    EXPECT_EQ(ZarvoWinEnablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(Relations().size(), 1u); // shown again: a new PDO
    OxsDevIdUnion unknown = MakeId("oxav", 5, 0x99);
    EXPECT_EQ(ZarvoWinDisablePseudo(&unknown), OXS_STATUS_NOT_FOUND);
}

TEST_F(PseudoDiskTest, AShownDiskWaitsForTheRemovalOfItsDroppedDisk)
{
    OxsDeviceIdState *state = Configure(0x58);
    DEVICE_OBJECT *pdo = Relations().at(0);
    Psd(pdo)->header.pnpState = ZARVO_WIN_PNP_STARTED;
    KnowTheBus();

    // Hidden, dropped and surprise-removed: PnP keeps its node until its
    // REMOVE, which the files still open on it hold back.
    EXPECT_EQ(ZarvoWinDisablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(Relations().size(), 0u);
    EXPECT_EQ(Send(pdo, IRP_MN_SURPRISE_REMOVAL).status, STATUS_SUCCESS);
    EXPECT_EQ(state->mappedTop->winDev->deviceObject, nullptr);

    // Shown again meanwhile: no second disk with the same instance id.
    EXPECT_EQ(ZarvoWinEnablePseudo(&state->deviceId), 0u);
    EXPECT_EQ(Relations().size(), 0u);
    EXPECT_EQ(Relations().size(), 0u); // on each relations until the removal

    // Its removal asks for the relations that bring the new disk.
    int before = Asked();
    EXPECT_EQ(Send(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Asked() - before, 1);
    std::vector<DEVICE_OBJECT *> shown = Relations();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(Psd(shown[0])->missing, 0);
    EXPECT_EQ(state->mappedTop->winDev->deviceObject, shown[0]);
    before = Asked();
    EXPECT_EQ(Relations().size(), 1u);
    EXPECT_EQ(Asked(), before); // nothing waits any more
}

TEST_F(PseudoDiskTest, RemovalWhileReportedKeepsThePdoUntilTheBusDropsIt)
{
    OxsDeviceIdState *state = Configure(0x53);
    DEVICE_OBJECT *pdo = Relations().at(0);
    Psd(pdo)->header.pnpState = ZARVO_WIN_PNP_STARTED;
    ZarvoWinZarvoDev *record = state->mappedTop->winDev;
    EXPECT_EQ(Send(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(Psd(pdo)->header.pnpState, ZARVO_WIN_PNP_INITIALISED);
    EXPECT_EQ(Psd(pdo)->windowsDeviceNumber, -1);
    EXPECT_EQ(record->claimed, 0);
    // Unclaimed: the next relations drop it, the second removal deletes it.
    EXPECT_EQ(Relations().size(), 0u);
    EXPECT_EQ(Send(pdo, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(record->deviceObject, nullptr);
    EXPECT_TRUE(IsListEmpty(&Bus()->dropped));
}

TEST_F(PseudoDiskTest, QueryRemoveTakesAPendedVetoOnlyWithoutOpenHandles)
{
    Configure(0x54);
    DEVICE_OBJECT *pdo = Relations().at(0);
    ZarvoWinPsdExtension *ext = Psd(pdo);
    ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
    auto pend = [&]() {
        IRP *veto = OwnIrp(IRP_MJ_DEVICE_CONTROL, 0);
        veto->IoStatus.Status = STATUS_PENDING;
        IoSetCancelRoutine(veto, [](DEVICE_OBJECT *, IRP *) { ADD_FAILURE() << "cancelled"; });
        // What the control device keeps with a pended veto: its record.
        veto->Tail.Overlay.DriverContext[0] = ZarvoWinZarvoDevOpen(ext->winDev->userDev);
        ext->pendedVeto = veto;
        return veto;
    };

    IRP *veto = pend();
    ext->openCount = 1;
    EXPECT_EQ(Send(pdo, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(ext->pendedVeto, veto);
    EXPECT_EQ(Send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(ext->header.pnpState, ZARVO_WIN_PNP_STARTED);

    ext->openCount = 0;
    uint32_t refs = ext->winDev->refCount;
    EXPECT_EQ(Send(pdo, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ext->pendedVeto, nullptr);
    EXPECT_EQ(veto->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ext->winDev->refCount, refs - 1);
    EXPECT_EQ(ext->header.pnpState, ZARVO_WIN_PNP_STARTED);
    IoFreeIrp(veto);
}

TEST_F(PseudoDiskTest, PagingFileRefusesRemovalUntilDisablingIsForced)
{
    Configure(0x55);
    DEVICE_OBJECT *pdo = Relations().at(0);
    ZarvoWinPsdExtension *ext = Psd(pdo);

    IRP *irp = PnpIrp(IRP_MN_DEVICE_USAGE_NOTIFICATION);
    IoGetCurrentIrpStackLocation(irp)->Parameters.UsageNotification.Type = DeviceUsageTypePaging;
    IoGetCurrentIrpStackLocation(irp)->Parameters.UsageNotification.InPath = TRUE;
    EXPECT_EQ(Send(pdo, irp).status, STATUS_DEVICE_NOT_READY); // not started

    ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
    ASSERT_EQ(ZarvoWinUpdateUsageCounts(pdo, 1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ext->header.pagingCount, 1);
    EXPECT_EQ(Bus()->header.pagingCount, 1); // passed on to the bus
    EXPECT_EQ(Send(pdo, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(pdo, IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
    Answer state = Send(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    EXPECT_TRUE(state.information & PNP_DEVICE_NOT_DISABLEABLE);
    EXPECT_TRUE(state.information & PNP_DEVICE_DONT_DISPLAY_IN_UI);

    // Refused by the parameter, so the command forces disabling.
    zarvoWinDisableRefused = 1;
    EXPECT_TRUE(Send(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE).information & PNP_DEVICE_NOT_DISABLEABLE);
    EXPECT_EQ(ZarvoWinForceDisableable(), 0u);
    EXPECT_FALSE(Send(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE).information & PNP_DEVICE_NOT_DISABLEABLE);
    ASSERT_EQ(ZarvoWinUpdateUsageCounts(pdo, -1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Bus()->header.pagingCount, 0);
}

TEST_F(PseudoDiskTest, EachHideOrShowTransitionAsksForBusRelationsOnce)
{
    OxsDeviceIdState *state = Configure(0x56);
    ASSERT_EQ(Relations().size(), 1u);
    KnowTheBus();
    struct Step {
        int32_t enable;
        int asks;
    };
    int step = 0;
    for (const Step &s : {Step{0, 1}, Step{0, 0}, Step{1, 0}, Step{1, 1}}) {
        int before = Asked();
        EXPECT_EQ(ZarvoWinSetPseudoEnabled(&state->deviceId, s.enable), 0u) << step;
        EXPECT_EQ(Asked() - before, s.asks) << step;
        step++;
    }
    EXPECT_EQ(state->hideCount, 0);
}

TEST_F(PseudoDiskTest, AnswersThatCannotBeAllocatedFailWithTheirStatus)
{
    Configure(0x57);
    DEVICE_OBJECT *pdo = Relations().at(0);
    struct Case {
        UCHAR minor;
        std::function<void(IO_STACK_LOCATION *)> setup;
        NTSTATUS status;
    };
    const Case cases[] = {
        {IRP_MN_QUERY_ID, [](IO_STACK_LOCATION *s) { s->Parameters.QueryId.IdType = BusQueryDeviceID; },
         STATUS_NO_MEMORY},
        {IRP_MN_QUERY_DEVICE_TEXT,
         [](IO_STACK_LOCATION *s) { s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription; },
         STATUS_INSUFFICIENT_RESOURCES},
        {IRP_MN_QUERY_DEVICE_RELATIONS,
         [](IO_STACK_LOCATION *s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
         STATUS_NO_MEMORY},
    };
    for (const Case &c : cases) {
        IRP *irp = PnpIrp(c.minor);
        c.setup(IoGetCurrentIrpStackLocation(irp));
        QvkPoolFailNext(1);
        Answer a = Send(pdo, irp);
        QvkPoolFailReset();
        EXPECT_EQ(a.status, c.status) << (int)c.minor;
        EXPECT_EQ(a.information, 0u) << (int)c.minor;
    }
    // The bus relations without their list: no children reported, the
    // pseudo disk stays on the bus.
    DEVICE_RELATIONS *relations = nullptr;
    QvkPoolFailNext(1);
    EXPECT_EQ(ZarvoWinPsDBusRelations(bus, &relations), STATUS_INSUFFICIENT_RESOURCES);
    QvkPoolFailReset();
    EXPECT_EQ(relations, nullptr);
    EXPECT_EQ(Relations(), std::vector<DEVICE_OBJECT *>{pdo});
}

} // namespace
} // namespace pseudo_disk_test
