// The Gpx services for managers: the hexadecimal reader, the instance
// semaphore, the lookup of a level's devices, suspension of a held device.
#include "gpx_fixture.h"

namespace gpx_services_test
{
namespace
{

using namespace gpxfix;

const auto *env = ::testing::AddGlobalTestEnvironment(new GpxEnv);

TEST(GpxServicesTest, HexadecimalTextIsReadWithoutValidation)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    const Case cases[] = {{"1aF", 0x1AF}, {"", 0}, {"2A8", 0x2A8}, {"ffffffff", 0xFFFFFFFFu}};
    for (const Case &c : cases)
        EXPECT_EQ(GpxHtoI(c.text), c.value) << c.text;
}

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
    OxsSuspendHandle *handle = GpxDeviceSuspendX(context, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(GpxDeviceSuspendXStatus(handle, 0, 0), OXS_STATUS_SUCCESS);
    EXPECT_EQ(GpxDeviceResumeX(handle), OXS_STATUS_SUCCESS);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

} // namespace
} // namespace gpx_services_test
