// Storage systems and federations: one record per frame serial, a second
// frame of a volume merges its federation into the volume's, and the last
// path of a frame takes the frame out again.
#include "objects_fixture.h"

#include "mpx_objects_internal.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_stsys_test
{
namespace
{

using namespace objfix;

TEST_F(ObjectsTest, SecondFrameOfAVolumeMergesTheFederations)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(1, 1, Inq("FRAME2", 2), 1);
    ASSERT_NE(a->stsys, b->stsys);
    MpxFederation *federation = a->vol->federation;
    EXPECT_EQ(b->stsys->federation, federation);
    EXPECT_EQ(a->stsys->federation, federation);
    EXPECT_EQ(federation->frameCount, 2u);
    EXPECT_EQ(federation->reinitialise, 1u);
    EXPECT_EQ(b->stsys->frameIndex, 1);
    EXPECT_EQ(mpxGlobals.stsysCount, 2u);
    int federations = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links),
                              [&](MpxFederation *) { federations++; });
    EXPECT_EQ(federations, 1);

    // A third path on FRAME1 shares its storage system.
    MpxDevice *c = Add(2, 0, Inq("FRAME1", 1), 1);
    EXPECT_EQ(c->stsys, a->stsys);
    EXPECT_EQ(a->stsys->refCount, 2);
    Delete(b);
    EXPECT_EQ(federation->frameCount, 1u);
    EXPECT_EQ(mpxGlobals.stsysCount, 1u);
}

TEST_F(ObjectsTest, LeavingPreferredFrameClearsItAndTheOtherFramesStandby)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(1, 1, Inq("FRAME2", 2), 1);
    MpxFederation *federation = a->vol->federation;
    federation->preferredFrame = b->stsys;
    a->standby = 1;
    a->standbyReason = 1;
    Delete(b);
    EXPECT_TRUE(LogHas("Removing preferred frame"));
    EXPECT_EQ(federation->preferredFrame, nullptr);
    EXPECT_EQ(a->standby, 0u);
}

} // namespace
} // namespace mpx_stsys_test
