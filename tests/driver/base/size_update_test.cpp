// Size updates: the size-update pirp goes down the column and its outcome is
// the caller's answer; upwards, an exported device goes to the platform's
// size-changed hook and a claimed one to its claimer's entry.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "size_update.h"

namespace size_update_test
{

using namespace corefix;

namespace
{

std::vector<ZarvoDev *> platformSeen;
std::vector<ZarvoDev *> claimerSeen;
int32_t kindSeen = -1;

void PlatformSizeChanged(ZarvoDev *dev)
{
    platformSeen.push_back(dev);
}
void ClaimerSizeChanged(ZarvoDev *dev)
{
    claimerSeen.push_back(dev);
}
// Level 2's dispatch: notes the pirp's kind and fails a size update.
void FailingDispatch(ZarvoDev *dev, Pirp *pirp)
{
    kindSeen = pirp->kind;
    (void)dev;
    pirp->failed = 1;
    ZarvoIodone(pirp);
}

class SizeUpdateTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        StartCore();
        PrepareDescriptors();
        descriptors[2].sizeChanged = ClaimerSizeChanged;
        ASSERT_EQ(ZarvoRegisterExtension(&descriptors[2]), 0);
        ZarvoInitExtensions();
        zarvoPlatformHooks.sizeChanged = PlatformSizeChanged;
    }
    void SetUp() override
    {
        platformSeen.clear();
        claimerSeen.clear();
        kindSeen = -1;
        mark = QvkPoolMark();
    }
    void TearDown() override { EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark); }
    ULONGLONG mark = 0;
};

TEST_F(SizeUpdateTest, AnExportedBottomIsTheDeviceThePlatformHearsAbout)
{
    Column column(0x81, 0);
    EXPECT_EQ(ZxUpdateSize(column.bottom), 0u);
    ZxUpdateSizeUp(column.bottom);
    EXPECT_EQ(platformSeen, std::vector<ZarvoDev *>{column.bottom});
    EXPECT_TRUE(claimerSeen.empty());
}

TEST_F(SizeUpdateTest, AClaimedDeviceGoesToItsClaimerAndItsAnswerIsTheResult)
{
    Column column(0x82, 1u << 2);
    ZarvoDev *top = column.id->top;
    ASSERT_NE(top, column.bottom);
    ZxUpdateSizeUp(column.bottom);
    EXPECT_EQ(claimerSeen, std::vector<ZarvoDev *>{column.bottom});
    EXPECT_TRUE(platformSeen.empty());

    top->dispatch = FailingDispatch;
    EXPECT_EQ(ZxUpdateSize(top), 1u);
    EXPECT_EQ(kindSeen, ZARVO_PIRP_KIND_SIZE_UPDATE);
    top->dispatch = TestDispatch;
    EXPECT_EQ(ZxUpdateSize(top), 0u);
}

} // namespace
} // namespace size_update_test
