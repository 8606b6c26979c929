// Holding back a user device's bottom I/O: the suspension waits for the
// requests in flight, holds new ones, and the resume sends them on in
// arrival order; suspensions nest.
#include <gtest/gtest.h>

#include "devid_fixture.h"
#include "request_fixture.h"

namespace devid_bottom_test
{

using namespace devidfix;

namespace
{

class DevIdBottomTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StartCore(); }
    void SetUp() override
    {
        fake.mode = BottomMode::Hold;
        fake.bottomCalls = 0;
        fake.completions = 0;
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        fake.mode = BottomMode::Inline;
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

int Sleepers(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    int n = ds->sleepers;
    ZarvoPlatformUnlock(&ds->lock);
    return n;
}

std::vector<IRP *> HeldAtPlatform()
{
    std::lock_guard<std::mutex> guard(fake.heldLock);
    std::vector<IRP *> out;
    for (auto &entry : fake.held)
        out.push_back(entry.second);
    return out;
}

TEST_F(DevIdBottomTest, SuspensionWaitsForInFlightRequestsAndHoldsNewOnesUntilTheResume)
{
    Column column(0x601, 0);
    testreq::Request first(IRP_MJ_READ), second(IRP_MJ_WRITE), third(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, first.irp());
    ASSERT_EQ(fake.bottomCalls, 1);

    std::atomic<bool> suspended{false};
    std::thread suspender([&] {
        OxsSuspendIoAtBottom(column.ds);
        suspended = true;
    });
    ASSERT_TRUE(Eventually([&] { return Sleepers(column.ds) == 1; }));
    EXPECT_FALSE(suspended);
    EXPECT_EQ(ReleaseHeld(), 1);
    suspender.join();
    EXPECT_EQ(fake.completions, 1);

    ZarvoTopDispatch(column.ds, second.irp());
    ZarvoTopDispatch(column.ds, third.irp());
    EXPECT_EQ(fake.bottomCalls, 1); // held in the base, not sent
    EXPECT_EQ(column.ds->heldCount, 2);

    OxsSuspendIoAtBottom(column.ds); // nested
    OxsResumeIoAtBottom(column.ds);
    EXPECT_EQ(fake.bottomCalls, 1);
    OxsResumeIoAtBottom(column.ds);
    EXPECT_EQ(fake.bottomCalls, 3);
    EXPECT_EQ(HeldAtPlatform(), (std::vector<IRP *>{second.irp(), third.irp()}));
    EXPECT_EQ(column.ds->heldCount, 0);
    EXPECT_EQ(column.ds->holdBottom, 0);
    EXPECT_EQ(ReleaseHeld(), 2);
    EXPECT_EQ(fake.completions, 3);
    EXPECT_EQ(column.ds->refCount, 2); // the suspensions' references are given back
}

TEST_F(DevIdBottomTest, ARequestLessPirpIsHeldAndSentOnToo)
{
    Column column(0x602, 0);
    OxsSuspendIoAtBottom(column.ds);
    Pirp *pirp = ZarvoCreatePirp(column.id, 1);
    pirp->kind = 5;
    pirp->failed = 1;
    ZarvoSendBottom(column.ds, pirp, nullptr);
    EXPECT_EQ(column.ds->heldCount, 1);
    EXPECT_EQ(pirp->failed, 1);
    // The resume sends it to the bottom, which finishes a request-less pirp
    // as succeeded.
    OxsResumeIoAtBottom(column.ds);
    EXPECT_EQ(pirp->failed, 0);
    EXPECT_EQ(column.ds->heldCount, 0);
    EXPECT_EQ(column.ds->heldPirps, nullptr);
    EXPECT_EQ(corefix::StateCount(column.ds, &ZarvoDevStateSlot::bottomInFlight), 0);
    ZarvoDestroyPirp(pirp);
}

} // namespace
} // namespace devid_bottom_test
