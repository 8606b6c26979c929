// The Malvine and DORVA identity from a kept VPD 0xC0.
#include "lam_wyrl_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lam_wyrl_id_test
{
namespace
{

TEST(WyrlDeviceId, TheIdentityIsItsHexadecimalDigitsWhenThePageCarriesIt)
{
    std::vector<uint8_t> r(255, 0);
    r[129] = 0xC0;
    r[131] = 22; // the page reaches byte 25: the identity's last
    for (int i = 0; i < 16; i++)
        r[138 + i] = static_cast<uint8_t>(0x0F + i);
    char text[WYRL_DEVICE_ID_TEXT_BYTES];
    ASSERT_EQ(WyrlKULam_getDeviceIdFromVpdC0(r.data(), text), 0);
    EXPECT_STREQ(text, "0F101112131415161718191A1B1C1D1E");
    r[131] = 21;
    EXPECT_EQ(WyrlKULam_getDeviceIdFromVpdC0(r.data(), text), 1);
    EXPECT_STREQ(text, "");
    r[131] = 62;
    r[129] = 0x83;
    EXPECT_EQ(WyrlKULam_getDeviceIdFromVpdC0(r.data(), text), 1);
    EXPECT_EQ(WyrlKULam_getDeviceIdFromVpdC0(nullptr, text), 1);
}

} // namespace
} // namespace lam_wyrl_id_test
