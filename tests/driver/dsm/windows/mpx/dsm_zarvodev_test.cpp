// Device records: one record per identity with counted references, the
// "mpio" path identity, its device number and text, and lookups.
#include "mpx_fixture.h"

// Opens, looks up and releases device records and watches their reference counts and the global
// record count. An identity built by DsmMakePathIdentity is the key for DsmZarvoDevOpen and also
// the source of the device number, but a lookup by number works only once that number has been
// stored in the record. Each open and each set of targets holds a reference that must be given
// back.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_zarvodev_test
{
namespace
{

using namespace mpxfix;

TEST_F(MpxTest, OneIdentityOpenedTwiceIsOneRecordFreedByTwoReleases)
{
    OxsDevIdUnion id;
    DsmMakePathIdentity("mpio", 3, 0, 5, &id, 0);
    // Compared as a difference, so records that exist already don't matter.
    uint32_t before = DsmZarvoDevCount();
    DsmZarvoDev *a = DsmZarvoDevOpen(&id);
    DsmZarvoDev *b = DsmZarvoDevOpen(&id);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_EQ(a->size, DSM_ZARVO_DEV_SIZE);
    EXPECT_EQ(std::memcmp(&a->tag, "Dsm ", 4), 0);
    EXPECT_EQ(a->deviceNumber, DSM_NO_DEVICE_NUMBER);
    EXPECT_EQ(a->stackSize, 2);
    EXPECT_EQ(a->mpioState, 1u); // a path identity
    EXPECT_EQ(a->self, a);
    EXPECT_EQ(DsmZarvoDevCount(), before + 1);
    DsmZarvoDevRelease(a);
    EXPECT_EQ(DsmZarvoDevCount(), before + 1);
    DsmZarvoDevRelease(b);
    EXPECT_EQ(DsmZarvoDevCount(), before);
    EXPECT_EQ(DsmZarvoDevOpen(nullptr), nullptr);
}

TEST_F(MpxTest, PathIdentityGivesItsDeviceNumberAndText)
{
    struct Case {
        uint32_t port, bus;
        uint64_t target, lun;
        uint32_t number;
        const char *text;
    };
    // The number packs the mark and bus, port, target and LUN into one byte each. In the last row
    // bus 0x85 keeps 5 and gains the mark, 0x1FF is cut to FF and 0x10A to 0A, while the text
    // keeps the full values, with 8502 as bus and port together.
    const Case cases[] = {
        {3, 0, 0, 5, 0x80030005u, "mpio&0001&0001&3_0_5_0"},
        {3, 1, 0, 5, 0x81030005u, "mpio&0001&0001&103_0_5_0"},
        {2, 0x85, 0x1FF, 0x10A, 0x8502FF0Au, "mpio&0001&0001&8502_1FF_10A_0"},
    };
    for (const Case &c : cases) {
        OxsDevIdUnion id;
        DsmMakePathIdentity("mpio", c.port | (c.bus << 8), c.target, c.lun, &id, 0);
        // Bit 31 stays the path mark: only seven bits of the bus are kept.
        EXPECT_EQ(DsmPathDeviceNumber(&id), c.number | 0x80000000u);
        char text[96];
        DsmIdentityText(&id, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(MpxTest, RecordsAreFoundByNumberAndTargetsHoldAReference)
{
    OxsDevIdUnion id;
    DsmMakePathIdentity("mpio", 4, 1, 2, &id, 0);
    DsmZarvoDev *record = DsmZarvoDevOpen(&id);
    EXPECT_EQ(DsmZarvoDevFindByNumber(DsmPathDeviceNumber(&id)), nullptr);
    record->deviceNumber = DsmPathDeviceNumber(&id);
    EXPECT_EQ(DsmZarvoDevFindByNumber(record->deviceNumber), record);
    // The "no number" value must not match a record that has none.
    EXPECT_EQ(DsmZarvoDevFindByNumber(DSM_NO_DEVICE_NUMBER), nullptr);
    EXPECT_EQ(DsmZarvoDevNumber(record), record->deviceNumber);
    EXPECT_EQ(DsmZarvoDevNumber(nullptr), DSM_NO_DEVICE_NUMBER);

    DEVICE_OBJECT *path = NewPathDevice();
    DsmZarvoDevSetTargets(record, path, nullptr);
    EXPECT_EQ(record->refCount, 2);
    EXPECT_EQ(record->target.pathDevice, path);
    // Clearing gives the extra reference back and drops the device pointer, before the device
    // itself is deleted below.
    DsmZarvoDevClearTargets(record);
    EXPECT_EQ(record->refCount, 1);
    EXPECT_EQ(record->target.pathDevice, nullptr);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(path);
}

} // namespace
} // namespace dsm_zarvodev_test
