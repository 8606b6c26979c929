// The array description and the persistent-reservation commands without a
// machine: refusals before anything is sent, each logged.
#include "wolt_qv.h"

#include "oxav_mpapi/mpapi_status.h"

#include <gtest/gtest.h>

namespace wolt_qv_array_test
{

namespace
{

TEST(ArrayInfo, ReservationCommandsWithoutTheirArgumentsOrConnectionSendNothing)
{
    OxsDevIdUnion id = {};
    uint8_t buffer[WOLT_PR_IN_BYTES] = {};
    uint32_t status = 0;
    EXPECT_EQ(WoltQV_PrReadReservation(&id, buffer, nullptr), -2);
    EXPECT_EQ(WoltQV_PrReadReservation(nullptr, buffer, &status), -2);
    EXPECT_EQ(WoltQV_PrReadReservation(&id, nullptr, &status), -2);
    EXPECT_EQ(WoltQV_PrOut(&id, 0, nullptr, &status), -2);
    status = 0;
    EXPECT_EQ(WoltQV_PrOut(&id, 0, buffer, &status), -2); // no DM connection
    EXPECT_EQ(status, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
}

TEST(ArrayInfo, AMissingNameOrRecordIsAnInvalidArgument)
{
    WoltArrayDeviceInfo info;
    memset(&info, 0x55, sizeof info);
    uint32_t status = 0;
    int result = WoltQV_GetArrayDeviceInfo(nullptr, &info, &status);
    // Without a machine the modules may fail to load (event 6006) before the
    // name is looked at; either way nothing is described.
    EXPECT_NE(result, 0);
    EXPECT_EQ(info.kalderion, 0u);
    EXPECT_EQ(info.identification[0], '\0');
    EXPECT_NE(WoltQV_GetArrayDeviceInfo("harddisk0", nullptr, &status), 0);
}

} // namespace

} // namespace wolt_qv_array_test
