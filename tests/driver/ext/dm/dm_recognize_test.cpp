// Recognition of DM's devices in process (the base's core under its fake
// platform, OxavGpx at level 9, DM attached): commands and KMD records for
// devices not there yet wait as pending records and are set up when their
// devices (both, for a redirection) are recognised; a kept record is taken
// once per boot.
#include "dm_core_fixture.h"

#include "kmd_records.h"

#include <string>

namespace dm_recognize_test
{
namespace
{

using namespace dmcore;
using dmids::Hex;
using dmids::Identity;

class DmRecognizeTest : public ::testing::Test
{
protected:
    void SetUp() override { QvkDebugLogClear(); }
    void TearDown() override
    {
        EXPECT_EQ(Held(), 0);
        EXPECT_EQ(dmDriver.waiting, nullptr);
        EXPECT_EQ(dmDriver.partner, nullptr);
        // A new boot, as far as the records DM has taken are concerned.
        GpxGetManagerSema(&DmManagerNode);
        DmDropAllPending();
        GpxPutManagerSema(&DmManagerNode);
    }
};

TEST_F(DmRecognizeTest, APendingLimitIsSetWhenItsDeviceComes)
{
    OxsDevIdUnion x = Identity(0x31);
    DmLimitAccessBlock limit = {x, DM_ACCESS_NO_WRITES, 0, 7};
    ASSERT_EQ(Command(DM_IOCMD_LIMIT_ACCESS, limit), 0u);
    EXPECT_NE(dmDriver.waiting, nullptr);
    {
        IdColumn column(0x501, x);
        EXPECT_EQ(dmDriver.waiting, nullptr);
        EXPECT_EQ(Held(), 1); // the limit keeps the device DM's
        DmLimitAccessBlock status = {x, 0, 0, 0};
        ASSERT_EQ(Command(DM_IOCMD_LIMIT_ACCESS_STATUS, status), 0u);
        EXPECT_EQ(status.mask, DM_ACCESS_NO_WRITES);
        EXPECT_EQ(status.key, 7u);
        // Another migration's key changes nothing.
        DmFunnelIoBlock funnel = {x, 1, 0, 8};
        EXPECT_EQ(Command(DM_IOCMD_FUNNEL_IO, funnel), OXS_STATUS_BUSY);
        EXPECT_TRUE(LogHas("FunnelIoGuts: fi_key 0x8 dmd_key 0x7.")) << QvkDebugLogText();
        DmLimitAccessBlock off = {x, 0, 0, 7};
        ASSERT_EQ(Command(DM_IOCMD_LIMIT_ACCESS, off), 0u);
        EXPECT_EQ(Held(), 0);
    }
}

TEST_F(DmRecognizeTest, AKeptRedirectionRecordWaitsForItsPartnerAndIsTakenOnce)
{
    OxsDevIdUnion source = Identity(0x41), target = Identity(0x42);
    std::string sourceHex = Hex(source), targetHex = Hex(target);
    KmdField fields[] = {{"src", sourceHex.c_str()}, {"tgt", targetHex.c_str()}, {"key", "9"}};
    KmdFieldList list = {3, fields};
    KmdRecord *record = ZxKmdAddRecord("dm_rd", &list);
    {
        IdColumn first(0x601, source);
        EXPECT_TRUE(LogHas("DmProcessKmdRecord dm_rd")) << QvkDebugLogText();
        EXPECT_TRUE(LogHas("DmRecognize: unable to manage device (deferred).")) << QvkDebugLogText();
        EXPECT_NE(dmDriver.partner, nullptr);
        DmRedirectIoBlock status = {};
        status.source = source;
        ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO_STATUS, status), 0u);
        EXPECT_EQ(status.on, 1u); // marked until its target comes
        EXPECT_EQ(status.key, 9u);
        {
            IdColumn second(0x602, target);
            EXPECT_EQ(dmDriver.partner, nullptr);
            status = {};
            status.source = source;
            ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO_STATUS, status), 0u);
            EXPECT_EQ(status.on, 1u);
            EXPECT_EQ(memcmp(&status.target, &target, sizeof target), 0);
            // The record stays in the set and is not taken again.
            QvkDebugLogClear();
            IdColumn third(0x603, Identity(0x43));
            EXPECT_FALSE(LogHas("DmProcessKmdRecord dm_rd")) << QvkDebugLogText();
            EXPECT_EQ(dmDriver.waiting, nullptr);
            EXPECT_EQ(ZxKmdLookupRecord("dm_rd", nullptr), record);

            DmRedirectIoBlock off = {source, target, 0, 0, 9, 0, 0};
            ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO, off), 0u);
            EXPECT_EQ(Held(), 0);
        }
    }
    ZxKmdDeleteRecord("dm_rd", record);
}

TEST_F(DmRecognizeTest, AbsentDevicesAnswerFromTheirPendingRecordsOnly)
{
    OxsDevIdUnion x = Identity(0x51), y = Identity(0x52);
    DmRedirectIoBlock on = {x, y, 1, 0, 5, 0, 0};
    EXPECT_EQ(Command(DM_IOCMD_REDIRECT_IO, on), OXS_STATUS_NOT_FOUND);
    DmRedirectIoBlock off = {x, y, 0, 0, 5, 0, 0};
    EXPECT_EQ(Command(DM_IOCMD_REDIRECT_IO, off), 0u);
    EXPECT_TRUE(LogHas("IocmdInKmd success 0.")) << QvkDebugLogText();
    DmSuspendIoBlock suspend = {x, 1, 0, 5, 0};
    EXPECT_EQ(Command(DM_IOCMD_SUSPEND_IO, suspend), OXS_STATUS_NOT_FOUND);
    suspend.suspend = 0;
    EXPECT_EQ(Command(DM_IOCMD_SUSPEND_IO, suspend), 0u);
    DmFunnelIoBlock funnel = {x, 1, 0, 5};
    ASSERT_EQ(Command(DM_IOCMD_FUNNEL_IO, funnel), 0u);
    DmFunnelIoBlock status = {x, 0, 0, 0};
    ASSERT_EQ(Command(DM_IOCMD_FUNNEL_IO_STATUS, status), 0u);
    EXPECT_EQ(status.on, 1u);
    EXPECT_EQ(status.key, 5u);
    funnel.on = 0;
    ASSERT_EQ(Command(DM_IOCMD_FUNNEL_IO, funnel), 0u);
    EXPECT_TRUE(LogHas("IocmdInKmd success.")) << QvkDebugLogText();
    EXPECT_EQ(Command(DM_IOCMD_FUNNEL_IO_STATUS, status), OXS_STATUS_NOT_FOUND);
}

} // namespace
} // namespace dm_recognize_test
