// The packed form of product and component codes.
#include "products.h"

#include <gtest/gtest.h>

namespace
{

TEST(PackedGuid, PacksCodesAndRefusesOtherText)
{
    const std::pair<const char *, const char *> cases[] = {
        {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", "87654321CBA90FED21436587A9CBED0F"},
        {"{12345678-9abc-def0-1234-56789abcdef0}", "87654321CBA90FED21436587A9CBED0F"},
        {"{00000000-0000-0000-0000-000000000001}", "00000000000000000000000000000010"},
        {"12345678-9ABC-DEF0-1234-56789ABCDEF0", ""},
        {"{12345678-9ABC-DEF0-1234-56789ABCDEFG}", ""},
        {"{123456789-ABC-DEF0-1234-56789ABCDEF0}", ""},
        {"", ""},
    };
    for (const auto &[code, packed] : cases)
        EXPECT_EQ(qvmsi::packed_guid(code), packed) << code;
}

} // namespace
