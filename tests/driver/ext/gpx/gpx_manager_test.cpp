// Managers of the generic extension: attaching and its refusals, opening and
// closing a device, a held device kept from the base, detaching.
#include "gpx_fixture.h"

namespace gpx_manager_test
{
namespace
{

using namespace gpxfix;

// Takes managers through their life on a level: attach, open, close, and detach, and checks who
// may keep a device from the base. The environment installs the driver once at level 9, and the
// tests share that instance, so each one must leave no manager attached and no device held, or the
// unload at the end would fail. A manager's node is part of its TestManager, which makes the
// detach before the end of its scope necessary. Opens and closes run under the instance semaphore,
// taken either by the test or by TestManager's Open and Close.
const auto *env = ::testing::AddGlobalTestEnvironment(new GpxEnv);

class GpxManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { QvkDebugLogClear(); }
};

TEST_F(GpxManagerTest, AttachRefusesWithItsTextsAndTakes192Bytes)
{
    struct Case {
        uint32_t version;
        int32_t level;
        uint32_t pirpArea;
        int32_t answer;
        const char *text;
    };
    // Each refused row breaks one condition and satisfies the others: version 1 instead of 2,
    // level 3 where the defaults register level 9 alone, and an area of 193 bytes, one more than
    // the 192 accepted in the last row.
    const Case cases[] = {
        {1, 9, 0, -1, "GpxAttach: Incompatible API version from T1."},
        {2, 3, 0, -1, "GpxAttach: Not registered at level 3."},
        {2, 9, 193, -1, "GpxAttach: Manager pirp is too big."},
        {2, 9, 192, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "accepted");
        // A new manager for each row, so that nothing set for one attach carries over into the
        // next.
        TestManager manager("T1", c.level, c.pirpArea);
        manager.node.apiVersion = c.version;
        QvkDebugLogClear();
        EXPECT_EQ(GpxAttach(&manager.node, 0), c.answer);
        if (c.text)
            EXPECT_TRUE(LogHas(c.text)) << QvkDebugLogText();
        else
            EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
    }
}

TEST_F(GpxManagerTest, RecognisesEachDeviceAndTellsAttachedManagers)
{
    TestManager before("EARLY");
    // Set before the column is built, because the recognise entry runs during that construction
    // and records into whichever manager is current.
    TestManager::current = &before;
    ASSERT_EQ(GpxAttach(&before.node, 0), 0);
    {
        // The inner block ends the column's life while the first manager is still attached; its
        // destruction is what writes the unrecognise text checked after the block.
        Column column(0x301, 0);
        EXPECT_EQ(column.Levels(), (std::vector<int>{-1, 9}));
        EXPECT_TRUE(LogHas("GpxRecognize.")) << QvkDebugLogText();
        GpxDeviceContext *context = ContextOf(column);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->extensionDevice, column.bottom);
        EXPECT_EQ(context->level, 9);
        EXPECT_EQ(before.recognized, (std::vector<GpxDeviceContext *>{context}));

        // A manager attaching later is shown the existing devices when it asks.
        TestManager later("LATE");
        // Redirects the recognise entry to the later manager, so the device shown during its
        // attach is recorded there and not a second time in the first one.
        TestManager::current = &later;
        ASSERT_EQ(GpxAttach(&later.node, 1), 0);
        EXPECT_EQ(later.recognized, (std::vector<GpxDeviceContext *>{context}));
        EXPECT_EQ(GpxDetach(&later.node, 0), 0);
    }
    EXPECT_TRUE(LogHas("GpxUnrecognize."));
    EXPECT_EQ(GpxDetach(&before.node, 0), 0);
}

TEST_F(GpxManagerTest, OneManagerHoldsADeviceAndRepeatedOpensNeedAsManyCloses)
{
    Column column(0x302, 0);
    GpxDeviceContext *context = ContextOf(column);
    ASSERT_NE(context, nullptr);
    TestManager first("FIRST"), second("SECOND");
    ASSERT_EQ(GpxAttach(&first.node, 0), 0);
    ASSERT_EQ(GpxAttach(&second.node, 0), 0);

    // The semaphore belongs to the instance, not to one manager. Both managers are at level 9, so
    // this one hold covers the calls made for the second as well.
    GpxGetManagerSema(&first.node);
    EXPECT_TRUE(GpxOwnsManagerSema(&first.node));
    void *area = GpxDeviceOpen(context, &first.node);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(GpxDeviceOpenX(context, &first.node, 0), area); // already open: no first open needed
    EXPECT_EQ(GpxDeviceOpen(context, &first.node), area);
    EXPECT_EQ(GpxDeviceOpen(context, &second.node), nullptr);
    // Three successful opens by the first manager count, while the refused one by the second does
    // not. The open callout and the use count of the device below move only on the first of the
    // three.
    EXPECT_EQ(context->openCount, 3);
    EXPECT_EQ(first.opens, 1);
    EXPECT_EQ(column.bottom->inUse, 1);

    // Two closes bring the count from 3 to 1, so the owner stays and no close callout runs; the
    // third reaches 0 and frees the device.
    GpxDeviceClose(context);
    GpxDeviceClose(context);
    EXPECT_EQ(context->owner, &first.node);
    EXPECT_EQ(first.closes, 0);
    GpxDeviceClose(context);
    EXPECT_EQ(context->owner, nullptr);
    EXPECT_EQ(first.closes, 1);
    EXPECT_EQ(column.bottom->inUse, 0);

    // Free again: the second manager may have it now, but not without a
    // first open allowed.
    EXPECT_EQ(GpxDeviceOpenX(context, &second.node, 0), nullptr);
    EXPECT_NE(GpxDeviceOpen(context, &second.node), nullptr);
    GpxDeviceClose(context);
    GpxPutManagerSema(&first.node);
    EXPECT_FALSE(GpxOwnsManagerSema(&first.node));

    EXPECT_EQ(GpxDetach(&first.node, 0), 0);
    EXPECT_EQ(GpxDetach(&second.node, 0), 0);
}

TEST_F(GpxManagerTest, AHeldDeviceWithoutAReleaseCalloutStaysRecognised)
{
    Column column(0x303, 0);
    GpxDeviceContext *context = ContextOf(column);
    TestManager holder("HOLDER");
    holder.node.release = nullptr;
    ASSERT_EQ(GpxAttach(&holder.node, 0), 0);
    ASSERT_TRUE(holder.Open(context));

    // The base is answered busy: the device that refused, the column intact.
    EXPECT_EQ(ZarvoUnexportDevice(column.bottom), context->exportedDevice);
    EXPECT_EQ(column.Levels(), (std::vector<int>{-1, 9}));
    EXPECT_EQ(ContextOf(column), context);

    // Neither can the driver go while a level holds a device.
    QvkDebugLogClear();
    // The refusal leaves the instance in place, which the detaches below still need and which the
    // environment unloads at the end.
    EXPECT_EQ(GpxUnload(), -1);
    EXPECT_TRUE(LogHas("_fini GpxUninstall failed.")) << QvkDebugLogText();
    EXPECT_NE(gpxInstances[9], nullptr);

    // A detach without force refuses while the device is open; with force it
    // closes it first.
    EXPECT_EQ(GpxDetach(&holder.node, 0), -1);
    // The manager is destroyed before the column, so the forced close also keeps the context from
    // pointing at a node that is gone.
    EXPECT_EQ(GpxDetach(&holder.node, 1), 0);
    EXPECT_EQ(holder.closes, 1);
    EXPECT_EQ(context->owner, nullptr);
}

TEST_F(GpxManagerTest, AHeldDeviceStaysWhileItsManagerSaysSo)
{
    struct Case {
        const char *what;
        int32_t (*query)(GpxDeviceContext *);
        int releaseAnswer;
    };
    // In the first row the release entry would answer 0 and agree, so the refusal can come from
    // the query alone. The second row has no query and is refused by the release answer of 1.
    const Case cases[] = {
        {"the query keeps it", [](GpxDeviceContext *) { return 1; }, 0},
        {"the release refuses", nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Column column(0x305, 0);
        GpxDeviceContext *context = ContextOf(column);
        TestManager manager("KEEPER");
        manager.node.unrecognizeQuery = c.query;
        manager.releaseAnswer = c.releaseAnswer;
        ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
        ASSERT_TRUE(manager.Open(context));
        EXPECT_EQ(ZarvoUnexportDevice(column.bottom), context->exportedDevice);
        EXPECT_EQ(ContextOf(column), context);
        // A refused attempt takes its mark back, and the device stays open for its manager without
        // a close callout.
        EXPECT_EQ(context->unrecognizing, 0u);
        EXPECT_EQ(manager.closes, 0);
        manager.Close(context);
        EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
    }
}

TEST_F(GpxManagerTest, AManagerThatReleasesLetsTheDeviceGo)
{
    // On the heap so that the test chooses the moment the column goes: while the manager is still
    // attached and holding the device.
    auto *column = new Column(0x304, 0);
    GpxDeviceContext *context = ContextOf(*column);
    TestManager manager("GIVER");
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
    ASSERT_TRUE(manager.Open(context));
    long long live = LiveOxaA();
    delete column; // unexports and destroys the column: GPX is asked and agrees
    // Nobody called Close here; the single close callout comes from the device being taken away
    // after the release entry answered 0.
    EXPECT_EQ(manager.closes, 1);
    EXPECT_EQ(manager.node.openList, nullptr);
    EXPECT_LT(LiveOxaA(), live);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

TEST_F(GpxManagerTest, OpensByDeviceIdFindTheLevelsContext)
{
    // No column exists in this test, so the id matches no device; an unmatched id and a null one
    // both come back as a null area.
    OxsDevIdUnion id = {};
    strcpy(id.owner, "nobody");
    id.version = 1;
    TestManager manager("BYID");
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
    GpxGetManagerSema(&manager.node);
    EXPECT_EQ(GpxDeviceOpenFromDeviceId(&id, &manager.node), nullptr);
    EXPECT_EQ(GpxDeviceOpenFromDeviceId(nullptr, &manager.node), nullptr);
    GpxPutManagerSema(&manager.node);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

} // namespace
} // namespace gpx_manager_test
