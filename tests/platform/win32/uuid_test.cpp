// UUIDs of the RPC run time: random, version 4.
#include "qvwin/rpcdce.h"

#include <gtest/gtest.h>

#include <set>

namespace uuid_test
{

namespace
{

TEST(Uuid, EachIsNewAndOfVersion4)
{
    std::set<uint32_t> firsts;
    for (int i = 0; i < 64; ++i) {
        UUID uuid = {};
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        EXPECT_EQ(uuid.Data3 >> 12, 4);
        EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80);
        firsts.insert(uuid.Data1);
    }
    EXPECT_GT(firsts.size(), 60u);
}

} // namespace

} // namespace uuid_test
