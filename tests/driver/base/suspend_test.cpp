// Suspension at top, simple suspension of a base device, disable and enable.
#include <gtest/gtest.h>

#include <chrono>

#include "core_fixture.h"
#include "request_fixture.h"

using namespace corefix;

namespace
{

class CoreEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        StartCore();
        PrepareDescriptors();
        for (ExtensionDescriptor &d : descriptors)
            ASSERT_EQ(ZarvoRegisterExtension(&d), 0);
        ZarvoInitExtensions();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

class SuspendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.mode = BottomMode::Inline;
        fake.trace.enabled = true;
        fake.trace.Take();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        fake.trace.enabled = false;
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Polls cond until it holds or five seconds have passed.
template <typename Cond> bool Eventually(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

int IdSleepers(OxsDeviceIdState *id)
{
    ZarvoPlatformLock(&id->lock);
    int n = id->sleepers;
    ZarvoPlatformUnlock(&id->lock);
    return n;
}

int StateSleepers(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    int n = ds->sleepers;
    ZarvoPlatformUnlock(&ds->lock);
    return n;
}

TEST_F(SuspendTest, SuspendAtTopWaitsForTheRequestsAlreadyTakenIn)
{
    Column column(0x501, 1u << 1);
    fake.mode = BottomMode::Hold;
    testreq::Request inFlight(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, inFlight.irp());
    std::atomic<bool> suspended{false};
    std::thread suspender([&] {
        OxsSuspendIoAtTop(column.ds);
        suspended = true;
    });
    ASSERT_TRUE(Eventually([&] { return StateSleepers(column.ds) == 1; }));
    EXPECT_FALSE(suspended);
    EXPECT_EQ(column.ds->suspendedAtTop, 1); // new requests already queue
    EXPECT_EQ(ReleaseHeld(), 1);
    suspender.join();
    EXPECT_TRUE(suspended);
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(column.ds->suspendNesting, 0);
    EXPECT_EQ(column.ds->refCount, 2); // the suspension's reference is given back
}

TEST_F(SuspendTest, AResumeWithoutASuspensionChangesNothing)
{
    Column column(0x502, 0);
    ZarvoDevStateReference(column.ds); // the resume drops one reference
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(column.ds->suspendNesting, 0);
    EXPECT_EQ(column.ds->suspendedAtTop, 0);
}

TEST_F(SuspendTest, ASimpleSuspensionWaitsForThePirpsInsideTheDevice)
{
    Column column(0x503, 1u << 2);
    ZarvoDev *dev = column.id->top;
    fake.mode = BottomMode::Hold;
    testreq::Request write(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, write.irp());
    ASSERT_EQ(dev->asyncInProgress, 1);
    std::atomic<bool> drained{false};
    std::thread suspender([&] {
        OxsSimpleSuspendDevice(dev);
        drained = true;
    });
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_FALSE(drained);
    EXPECT_EQ(dev->queueing, 1);
    EXPECT_EQ(ReleaseHeld(), 1);
    suspender.join();
    EXPECT_EQ(dev->asyncInProgress, 0);
    OxsSimpleResumeDevice(dev);
    EXPECT_EQ(dev->queueing, 0);
    EXPECT_EQ(dev->suspendCount, 0);
}

TEST_F(SuspendTest, TwoDisablesAndOneEnableLeaveTheDeviceDisabled)
{
    Column column(0x504, 1u << 8);
    ZarvoDev *dev = column.id->top;
    ZxDisableDevice(dev);
    ZxDisableDevice(dev);
    ZxEnableDevice(dev);
    EXPECT_EQ(dev->disableCount, 1);
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"top"}));
    ZxEnableDevice(dev);
    testreq::Request again(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, again.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D8", "bottom", "C8", "top"}));
}

TEST_F(SuspendTest, TheFirstDisableWaitsForThePirpsInside)
{
    Column column(0x505, 1u << 3);
    ZarvoDev *dev = column.id->top;
    fake.mode = BottomMode::Hold;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    std::atomic<bool> disabled{false};
    std::thread disabler([&] {
        ZxDisableDevice(dev);
        disabled = true;
    });
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_FALSE(disabled);
    EXPECT_EQ(ReleaseHeld(), 1);
    disabler.join();
    EXPECT_EQ(dev->disableCount, 1);
    EXPECT_EQ(dev->queueing, 0); // suspended and resumed again
    ZxEnableDevice(dev);
}

} // namespace
