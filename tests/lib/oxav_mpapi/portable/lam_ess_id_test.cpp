// The IBM models and their LUN designators.
#include "lam_ess_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lam_ess_id_test
{
namespace
{

// Only the product field at byte 16 matters here, so the rest is spaces; the copy brings no
// terminator along.
std::vector<uint8_t> Inquiry(const char *product)
{
    std::vector<uint8_t> r(255, ' ');
    memcpy(&r[16], product, strlen(product));
    return r;
}

TEST(EssLunDesignator, EachModelHasItsCodeSetTypeAndLength)
{
    // The designator holds only its four header bytes: code set, type, a reserved byte and the
    // length. The check looks at the low halves of the first two, so 0x72 and 0x11 pass as 2 and 1
    // for a 2105, while a wrong length or code set fails.
    struct Case {
        const char *product;
        EssModel model;
        uint8_t designator[4];
        int lun;
    } cases[] = {
        {"2105F20", ESS_MODEL_2105, {2, 1, 0, 32}, 1}, {"2105800", ESS_MODEL_2105, {0x72, 0x11, 0, 32}, 1},
        {"2105F20", ESS_MODEL_2105, {1, 3, 0, 16}, 0}, {"2107900", ESS_MODEL_2107, {1, 3, 0, 16}, 1},
        {"2107900", ESS_MODEL_2107, {1, 3, 0, 8}, 0},  {"2810XIV ", ESS_MODEL_2810, {1, 2, 0, 8}, 1},
        {"2810XIV ", ESS_MODEL_2810, {2, 2, 0, 8}, 0}, {"2105F30", ESS_MODEL_NONE, {2, 1, 0, 32}, 0},
        {"2107800", ESS_MODEL_NONE, {1, 3, 0, 16}, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Inquiry(c.product);
        EXPECT_EQ(EssKULam_model(r.data()), c.model) << c.product;
        EXPECT_EQ(EssKULam_isLunIdDescriptor(r.data(), c.designator), c.lun) << c.product;
    }
    EXPECT_EQ(EssKULam_isLunIdDescriptor(Inquiry("2107900").data(), nullptr), 0);
    EXPECT_EQ(EssKULam_model(nullptr), ESS_MODEL_NONE);
}

} // namespace
} // namespace lam_ess_id_test
