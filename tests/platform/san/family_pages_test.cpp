// The pieces the other families' pages are built from.
#include "family_pages.h"

#include <gtest/gtest.h>

// Decimal digits come out as upper-case hexadecimal, zero-padded to the width: 6699 is 1A2B, and
// an empty serial gives zeros.
TEST(FamilyPages, SerialDigitsAsHexadecimal)
{
    EXPECT_EQ(simsan::serial_hex("6699", 4), "1A2B");
    EXPECT_EQ(simsan::serial_hex("31", 5), "0001F");
    EXPECT_EQ(simsan::serial_hex("", 4), "0000");
}

TEST(FamilyPages, DesignatorsCarryTheirLength)
{
    auto d = simsan::designator_of(0x02, 0x21, "name");
    EXPECT_EQ(d, (std::vector<uint8_t>{0x02, 0x21, 0, 4, 'n', 'a', 'm', 'e'}));
    // The port number fills the last two of four value bytes.
    auto rel = simsan::relative_port_designator(0x0102);
    EXPECT_EQ(rel, (std::vector<uint8_t>{0x01, 0x94, 0, 4, 0, 0, 1, 2}));
}
