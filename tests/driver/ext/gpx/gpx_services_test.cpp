// The Gpx services for managers: the hexadecimal reader, the instance
// semaphore, the lookup of a level's devices, suspension of a held device.
#include "gpx_fixture.h"

#include "win_irp.h"
#include "win_scsi_build.h"

namespace gpx_services_test
{
namespace
{

using namespace gpxfix;

// Calls the services a manager uses outside its callouts: reading hexadecimal text, finding a
// device on its level, suspending it, and splitting a pirp. The device tests build a column of
// their own and reach its GPX context through the lookup or ContextOf, on the one driver the
// environment installed.
const auto *env = ::testing::AddGlobalTestEnvironment(new GpxEnv);

TEST(GpxServicesTest, HexadecimalTextIsReadWithoutValidation)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    // Mixed case is read digit by digit: "1aF" is 1 * 256 + 10 * 16 + 15 = 431. Empty text gives
    // 0, and eight digits fill the 32 bits.
    const Case cases[] = {{"1aF", 0x1AF}, {"", 0}, {"2A8", 0x2A8}, {"ffffffff", 0xFFFFFFFFu}};
    for (const Case &c : cases)
        EXPECT_EQ(GpxHtoI(c.text), c.value) << c.text;
}

// Match function for GpxDeviceLookup: a nonzero answer picks the context. A null bottom equals no
// context's device, which gives the test its failed lookup.
int32_t IsBottom(GpxDeviceContext *context, void *bottom, void *)
{
    return context->extensionDevice == bottom;
}

TEST(GpxServicesTest, LookupFindsAContextAndSuspensionHoldsItsIo)
{
    Column column(0x501, 0);
    TestManager manager("SVC");
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
    GpxGetManagerSema(&manager.node);
    GpxDeviceContext *context = GpxDeviceLookup(&manager.node, IsBottom, column.bottom, nullptr);
    EXPECT_EQ(context, ContextOf(column));
    EXPECT_EQ(GpxDeviceLookup(&manager.node, IsBottom, nullptr, nullptr), nullptr);
    GpxPutManagerSema(&manager.node);
    ASSERT_NE(context, nullptr);

    GpxDeviceSuspend(context);
    EXPECT_EQ(context->exportedDevice->suspendCount, 1);
    GpxDeviceResume(context);
    EXPECT_EQ(context->exportedDevice->suspendCount, 0);
    // This variant returns a handle for the suspension, and the resume takes that handle instead
    // of the context.
    OxsSuspendHandle *handle = GpxDeviceSuspendX(context, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(GpxDeviceSuspendXStatus(handle, 0, 0), OXS_STATUS_SUCCESS);
    EXPECT_EQ(GpxDeviceResumeX(handle), OXS_STATUS_SUCCESS);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

TEST(GpxServicesTest, ASplitChildCarriesAZeroedAreaBelowTheExtension)
{
    Column column(0x502, 0);
    GpxDeviceContext *context = ContextOf(column);
    ASSERT_NE(context, nullptr);
    column.id->blockSize = 512;
    std::vector<uint8_t> buffer(8192, 0);
    IRP *irp = ZarvoWinCreateRwIrp(0, buffer.data(), (uint32_t)buffer.size(), 1, 4, 1);
    ASSERT_NE(irp, nullptr);
    Pirp *parent = ZarvoCreatePirp(column.id, 1);
    // Request and pirp are tied in both directions before the split, which works from the parent's
    // request.
    parent->request = irp;
    ZarvoPlatformSetRequestPirp(irp, parent);

    // Passed by address, so it is set again before the second split instead of relying on what the
    // first call left in it.
    uint64_t length = 4096;
    Pirp *child = GpxCreateSplitPirp(parent, context, 4096, 4096, &length, 1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, parent);
    GpxPirpArea *area = GpxGetPirpArea(child);
    ASSERT_EQ(static_cast<void *>(area), ZarvoPirpPrivateBase(child));
    EXPECT_EQ(area->context, context);
    EXPECT_EQ(area->completion, nullptr);
    // The device below finds its own area after OxavGpx's level size.
    EXPECT_EQ(static_cast<char *>(child->top->ownPrivate) - reinterpret_cast<char *>(area),
              (ptrdiff_t)zarvoLevelSizes[9]);
    EXPECT_EQ(GpxDestroySplitPirp(child), parent);
    EXPECT_EQ(parent->children, nullptr);

    // A range outside the parent's transfer is not split.
    length = 4096;
    EXPECT_EQ(GpxCreateSplitPirp(parent, context, 0, 8192 + 512, &length, 1), nullptr);
    // The pirp goes before the IRP it points to.
    ZarvoDestroyPirp(parent);
    ZarvoWinDestroyIrp(irp);
}

} // namespace
} // namespace gpx_services_test
