// The library's binding to the user-mode array modules: the text of a
// device identity, and a bound table in place of the library's own.
#include "oxav_mpapi/mpapi_query.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lam_binding_test
{

namespace
{

TEST(LamBinding, IdentityTextsByKind)
{
    OxsDevIdUnion id{};
    char text[81];
    id.kind = 2;
    for (int i = 0; i < 8; ++i)
        id.value[i] = static_cast<uint8_t>(0x10 + i);
    EXPECT_EQ(MpapiDevIdText(&id, text), 1);
    EXPECT_STREQ(text, "1011121314151617");
    id.kind = 5;
    EXPECT_EQ(MpapiDevIdText(&id, text), 1);
    EXPECT_EQ(strlen(text), 32u);
    id.kind = 3;
    EXPECT_EQ(MpapiDevIdText(&id, text), 0);
    EXPECT_STREQ(text, "");
    char hex[7];
    const uint8_t bytes[3] = {0x0A, 0xBC, 0xFF};
    MpapiUpperHex(bytes, 3, hex);
    EXPECT_STREQ(hex, "0ABCFF");
}

TEST(LamBinding, ABoundTableStandsInUntilNullRestoresTheModules)
{
    const MpapiLamOps *own = MpapiLamBinding();
    ASSERT_NE(own->load, nullptr);
    ASSERT_NE(own->saveStateFiles, nullptr);
    MpapiLamOps fixture{};
    MpapiLamBind(&fixture);
    EXPECT_EQ(MpapiLamBinding(), &fixture);
    MpapiLamBind(nullptr);
    EXPECT_EQ(MpapiLamBinding(), own);
}

} // namespace
} // namespace lam_binding_test
