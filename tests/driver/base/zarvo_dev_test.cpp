// Base devices on a column: creation and destruction, offers level by level,
// export to the platform and unexport, and a pirp's trip down and up a column
// claimed by a level-1 extension.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "request_fixture.h"

namespace zarvo_dev_test
{

using namespace corefix;

namespace
{

// A second extension on level 2, registered after TEXT2, that claims when
// `secondClaims` is set.
bool secondClaims = false;
// Filled in and registered by CoreEnv. It must outlive the registration, so it has static storage.
ExtensionDescriptor second;

// A null return declines the device, and the next extension is asked. To claim it, this puts a
// device of its own on top of the column and exports that in turn, which offers it to higher
// levels before the platform.
ZarvoDev *SecondRecognize(ZarvoDev *lower)
{
    if (!secondClaims)
        return nullptr;
    return ZarvoExportDevice(ZarvoCreateDevice(lower->idState, &second));
}

ZarvoDev *SecondUnrecognize(ZarvoDev *lower)
{
    // The device this extension made sits directly above the one it claimed.
    ZarvoDev *mine = lower->upper;
    // Whatever sits above has to go first. If something there refuses, the refusing device is
    // handed back and nothing is destroyed, so the column stays whole.
    if (ZarvoDev *refused = ZarvoUnexportDevice(mine))
        return refused;
    ZarvoDestroyDevice(mine);
    return nullptr;
}

// Brings the core up once for the whole program. Extensions must be registered before
// ZarvoInitExtensions, because a registration after that is refused. SECOND2 goes in after the
// prepared descriptors, which puts it behind TEXT2 on level 2.
class CoreEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        StartCore();
        PrepareDescriptors();
        for (ExtensionDescriptor &d : descriptors)
            ASSERT_EQ(ZarvoRegisterExtension(&d), 0);
        strcpy(second.name, "SECOND2");
        second.level = 2;
        second.dispatch = TestDispatch;
        second.privateSize = PrivateSizeOf(2);
        second.recognize = SecondRecognize;
        second.unrecognize = SecondUnrecognize;
        ASSERT_EQ(ZarvoRegisterExtension(&second), 0);
        ZarvoInitExtensions();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

class DevTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.mode = BottomMode::Inline;
        fake.exportAccept = 1;
        // No extension has level -1, so none refuses.
        fake.refuseUnrecognizeLevel = -1;
        fake.trace.enabled = true;
        // Throws away entries left from an earlier test, so the traces compared below start empty.
        fake.trace.Take();
        secondClaims = false;
        // Taken after the resets; TearDown counts the pool blocks that were allocated since then
        // and are still live. A test must therefore take down each column and id it builds.
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        fake.trace.enabled = false;
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Copes with a circular list as well as one that ends in null. The head is counted before the wrap
// is checked, so a single element linked to itself gives 1, and a null head gives 0.
int ListLength(ZarvoLe *head)
{
    int n = 0;
    for (ZarvoLe *le = head; le; le = le->next) {
        n++;
        if (le->next == head)
            break;
    }
    return n;
}

TEST_F(DevTest, Level1ExtensionClaimsExportsAndCarriesAPirpThroughEveryFrame)
{
    // The fake platform's counters run on from test to test, so differences are compared.
    int exportsBefore = fake.exports;
    {
        // Each bit of the mask lets the extension of that level claim: 1u << 1 gives a column of
        // the bottom, listed as -1, and level 1. The inner scope ends the column before the hold
        // counts are checked.
        Column column(0x101, 1u << 1);
        ASSERT_EQ(column.Levels(), (std::vector<int>{-1, 1}));
        ZarvoDev *top = column.id->top;
        ExtensionRegistration *reg = descriptors[1].registration;
        // The bottom is held by the level-1 extension, which exported its own
        // device to the platform.
        EXPECT_EQ(column.bottom->claimer, reg);
        EXPECT_EQ(column.bottom->unoffer, descriptors[1].unrecognize);
        EXPECT_EQ(column.bottom->inUse, 1);
        EXPECT_EQ(reg->held, 1);
        EXPECT_TRUE(ZarvoDevIsExportedToPlatform(top));
        EXPECT_EQ(top->exported, 1);
        EXPECT_EQ(fake.exports - exportsBefore, 1);
        EXPECT_EQ(ZarvoIoStateCached(column.ds), 1);
        EXPECT_EQ(column.ds->cacheLimit, ZARVO_IO_STATE_CACHE_LIMIT);

        testreq::Request read(IRP_MJ_READ);
        // Preset to a value that the check for STATUS_SUCCESS below can tell apart, so the
        // completion must really have written the status.
        read.irp()->IoStatus.Status = STATUS_PENDING;
        int completions = fake.completions;
        ZarvoTopDispatch(column.ds, read.irp());

        // D marks a dispatch on the way down and C a completion on the way up, each with its
        // level. The inline bottom completes within the call, so the trace is whole as soon as
        // ZarvoTopDispatch returns.
        EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D1", "bottom", "C1", "top"}));
        EXPECT_EQ(fake.completions - completions, 1);
        EXPECT_EQ(read.irp()->IoStatus.Status, STATUS_SUCCESS);
        // Each count raised on the way down must be back at zero on both devices.
        for (ZarvoDev *dev : {top, column.bottom}) {
            EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inProgress), 0);
            EXPECT_EQ(DevCount(dev, &ZarvoDevShare::asyncInProgress), 0);
            EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inEntry), 0);
            EXPECT_EQ(DevCount(dev, &ZarvoDevShare::completing), 0);
        }
        EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
        EXPECT_EQ(ZarvoIoStateCached(column.ds), 1); // the io-state pirp went back
    }
    EXPECT_EQ(descriptors[1].registration->held, 0);
    EXPECT_EQ(ZxBaseDriver.extensionOps, 0);
}

TEST_F(DevTest, PirpTravelsEveryLevelOfADeeperColumnAndBack)
{
    Column column(0x102, (1u << 1) | (1u << 4) | (1u << 7));
    ASSERT_EQ(column.Levels(), (std::vector<int>{-1, 1, 4, 7}));
    testreq::Request write(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, write.irp());
    // Completions run in the reverse order of the dispatches: 7, 4, 1 down and 1, 4, 7 up.
    EXPECT_EQ(fake.trace.Take(),
              (std::vector<std::string>{"D7", "D4", "D1", "bottom", "C1", "C4", "C7", "top"}));
}

TEST_F(DevTest, RegisteringAfterInitializationStartedLogsAndIsRefused)
{
    QvkDebugLogClear();
    ExtensionDescriptor late{};
    strcpy(late.name, "LATE");
    late.level = 3;
    // Returns 1 rather than 0 and leaves the registration null, so the core keeps no link to this
    // local descriptor.
    EXPECT_EQ(ZarvoRegisterExtension(&late), 1);
    EXPECT_TRUE(LogHas("ZX-oxav Warning:Attempt to register extension LATE after initialization started."));
    EXPECT_EQ(late.registration, nullptr);
}

TEST_F(DevTest, AnUnclaimedDeviceIsExportedToThePlatform)
{
    int exportsBefore = fake.exports;
    Column column(0x103, 0);
    EXPECT_EQ(column.Levels(), (std::vector<int>{-1}));
    // With no extension willing to claim, the platform's own unexport routine becomes the way to
    // undo the export.
    EXPECT_EQ(column.bottom->unoffer, ZxUnexportDevice);
    EXPECT_EQ(column.bottom->claimer, nullptr);
    // Export to the platform does not mark the device as in use, unlike a claim by an extension.
    EXPECT_EQ(column.bottom->inUse, 0);
    EXPECT_EQ(fake.exports - exportsBefore, 1);
    EXPECT_EQ(ZarvoIoStateCached(column.ds), 1);
}

TEST_F(DevTest, APlatformThatDeclinesLeavesTheDeviceUnexported)
{
    fake.exportAccept = 0;
    Column column(0x104, 0);
    EXPECT_EQ(column.bottom->unoffer, nullptr);
    EXPECT_FALSE(ZarvoDevIsExportedToPlatform(column.bottom));
    EXPECT_EQ(ZarvoIoStateCached(column.ds), 0);

    // Top-level I/O into a column whose top is not exported fails at once.
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    // No dispatch entry appears: the request is failed at the top without entering a device, and
    // the outstanding count is still brought back to zero.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"top"}));
    EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_FAILED);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

TEST_F(DevTest, ADecliningExtensionIsSkippedForTheNextOfItsLevelThenHigherLevels)
{
    secondClaims = true;
    {
        // TEXT2 declines; SECOND2 on the same level claims; TEXT5 above it.
        Column column(0x105, 1u << 5);
        ASSERT_EQ(column.Levels(), (std::vector<int>{-1, 2, 5}));
        // Both extensions share level 2, so the level list cannot tell which one claimed; the
        // descriptor can.
        EXPECT_EQ(column.id->bottom->upper->descriptor, &second);
        EXPECT_EQ(column.bottom->claimer, second.registration);
    }
    EXPECT_EQ(descriptors[2].registration->held, 0);
    EXPECT_EQ(second.registration->held, 0);
}

TEST_F(DevTest, ARefusedUnexportReturnsTheRefusingDeviceAndKeepsTheColumn)
{
    QvkDebugLogClear();
    Column column(0x106, 1u << 3);
    ZarvoDev *upper = column.id->top;
    fake.refuseUnrecognizeLevel = 3;
    // The unexport asks the claimer to let go. The level-3 extension refuses, and the device it
    // names comes back through the bottom's unexport unchanged.
    EXPECT_EQ(ZarvoUnexportDevice(column.bottom), upper);
    EXPECT_TRUE(LogHas("ZX-oxav Debug:UnofferDevice failed; pTopDevice"));
    // A refusal leaves the bottom exported and claimed as before, so the unexport can be tried
    // again later.
    EXPECT_EQ(column.bottom->exported, 1);
    EXPECT_EQ(column.bottom->claimer, descriptors[3].registration);
    EXPECT_EQ(column.Levels(), (std::vector<int>{-1, 3}));
    // The column is taken down when it goes out of scope, and the extension has to agree by then.
    fake.refuseUnrecognizeLevel = -1;
}

TEST_F(DevTest, AnIdThatRefusesUnexportAnswersWithItsTop)
{
    Column column(0x107, 1u << 6);
    column.id->refuseUnexport = 1;
    // Here the id itself refuses, not an extension, and the answer is the column's top device.
    EXPECT_EQ(ZarvoUnexportDevice(column.bottom), column.id->top);
    column.id->refuseUnexport = 0;
}

TEST_F(DevTest, UnexportFreesTheCachedPirpsOfAnExportedDevice)
{
    Column column(0x108, 0);
    ASSERT_EQ(ZarvoIoStateCached(column.ds), 1);
    // Null means success; a refusal would return a device.
    EXPECT_EQ(ZarvoUnexportDevice(column.bottom), nullptr);
    EXPECT_EQ(ZarvoIoStateCached(column.ds), 0);
    // With a limit of zero, a pirp that comes back later is not kept either.
    EXPECT_EQ(column.ds->cacheLimit, 0);
    EXPECT_EQ(column.bottom->unoffer, nullptr);
    EXPECT_EQ(column.bottom->exported, 0);
}

TEST_F(DevTest, CreateAndDestroyKeepTheColumnLinked)
{
    OxsDeviceIdState *id = NewIdState("oxav");
    int before = ListLength(zarvoAllDevices);
    ZarvoDev *bottom = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
    // A new device goes on top of its column whatever its descriptor's level. Nothing is offered
    // here, so level 2 and level 8 simply follow the order of creation.
    ZarvoDev *middle = ZarvoCreateDevice(id, &descriptors[2]);
    ZarvoDev *top = ZarvoCreateDevice(id, &descriptors[8]);
    EXPECT_EQ(ListLength(zarvoAllDevices), before + 3);
    EXPECT_EQ(id->bottom, bottom);
    EXPECT_EQ(id->top, top);
    EXPECT_EQ(bottom->lower, nullptr);
    EXPECT_EQ(bottom->upper, middle);
    EXPECT_EQ(middle->lower, bottom);
    EXPECT_EQ(middle->upper, top);
    EXPECT_EQ(top->lower, middle);
    EXPECT_EQ(middle->dispatch, TestDispatch);
    EXPECT_EQ(middle->privateSize, PrivateSizeOf(2));
    EXPECT_EQ(bottom->dispatch, nullptr);

    // Devices must go from the top down; destroying one with another above it stops the system.
    ZarvoDestroyDevice(top);
    EXPECT_EQ(id->top, middle);
    EXPECT_EQ(middle->upper, nullptr);
    ZarvoDestroyDevice(middle);
    ZarvoDestroyDevice(bottom);
    EXPECT_EQ(id->top, nullptr);
    EXPECT_EQ(id->bottom, nullptr);
    EXPECT_EQ(ListLength(zarvoAllDevices), before);
    FreeIdState(id);
}

TEST_F(DevTest, DestroyingADeviceBelowTheTopStopsTheSystem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The column is built inside the death statement, so it exists in the child process alone and
    // leaves no blocks for TearDown to find.
    EXPECT_DEATH(
        {
            OxsDeviceIdState *id = NewIdState("oxav");
            ZarvoDev *bottom = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
            ZarvoCreateDevice(id, &descriptors[1]);
            ZarvoDestroyDevice(bottom);
        },
        "not the top of its column");
}

TEST_F(DevTest, AnIdAskingForADisabledBottomGetsOneAndEnablesItAtDestroy)
{
    OxsDeviceIdState *id = NewIdState("oxav");
    // Has to be set before the bottom is created, since creation is when it takes effect.
    id->disabled = 1;
    ZarvoDev *bottom = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
    EXPECT_EQ(bottom->disableCount, 1);
    ZarvoDev *upper = ZarvoCreateDevice(id, &descriptors[1]);
    EXPECT_EQ(upper->disableCount, 0); // only the bottom
    ZarvoDestroyDevice(upper);
    ZarvoDestroyDevice(bottom); // enables it again before it goes
    FreeIdState(id);
}

TEST_F(DevTest, AGroupMemberIsExportedOnlyBehindAnExportedImportedTop)
{
    OxsDeviceGroup group{};
    ZarvoInitializeLock(&group.lock, "OxsDeviceGroup", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&group.channel);

    // The imported member: an ordinary column exported to the platform.
    Column imported(0x109, 0);
    ZarvoEnqueue(&group.importedMembers, &imported.id->importedLinks);
    imported.id->importedGroup = &group;

    OxsDeviceIdState *id = NewIdState("oxav");
    ZarvoDev *memberDevice = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
    id->groupMemberDevice = memberDevice;
    id->exportedGroup = &group;
    // The id joins the exporting side after its member device exists and before the next device is
    // created, which is then marked as a group member.
    ZarvoEnqueue(&group.exportedMembers, &id->exportedLinks);
    ZarvoDev *member = ZarvoCreateDevice(id, &descriptors[4]);
    ASSERT_EQ(member->groupMember, 1);

    // A group member is not offered: it goes to the platform at once, and
    // records the imported member's top as its alternate top.
    fake.claimMask = ~0u;
    EXPECT_EQ(ZarvoExportDevice(member), member);
    EXPECT_EQ(member->unoffer, ZxUnexportDevice);
    EXPECT_EQ(id->alternateTop, imported.id->top);
    // The export is counted on the imported member's id while the member uses its top, and
    // unexporting takes the count back to 0.
    EXPECT_EQ(imported.id->exportCount, 1);
    EXPECT_EQ(ZarvoUnexportDevice(member), nullptr);
    EXPECT_EQ(id->alternateTop, nullptr);
    EXPECT_EQ(imported.id->exportCount, 0);

    // Without an exported imported top it cannot be exported yet.
    ZarvoUnexportDevice(imported.bottom);
    // Null means not exported, where the successful call above returned the device itself.
    EXPECT_EQ(ZarvoExportDevice(member), nullptr);
    EXPECT_EQ(member->exported, 0);
    ZarvoExportDevice(imported.bottom);
    fake.claimMask = 0;

    ZarvoDestroyDevice(member);
    ZarvoDestroyDevice(memberDevice);
    FreeIdState(id);
    // Unlinks the group before the column's own teardown runs. `imported` is declared after
    // `group`, so it is destroyed first.
    imported.id->importedGroup = nullptr;
}

TEST_F(DevTest, ExtDeviceInUseUpdateSetsTheFlag)
{
    Column column(0x10A, 0);
    // Sets the flag directly in both directions, with no extension claiming the device.
    ZxExtDeviceInUseUpdate(column.bottom, 1);
    EXPECT_EQ(column.bottom->inUse, 1);
    ZxExtDeviceInUseUpdate(column.bottom, 0);
    EXPECT_EQ(column.bottom->inUse, 0);
}

} // namespace
} // namespace zarvo_dev_test
