// Requester frames: the innermost frame of the calling thread names its
// requester; other threads and a thread without a frame see none.
#include <gtest/gtest.h>

#include <thread>

#include "core_fixture.h"
#include "requester.h"

namespace requester_test
{

using namespace corefix;

namespace
{

TEST(RequesterTest, TheInnermostFrameOfTheCallingThreadNamesTheRequester)
{
    StartCore();
    int outer = 0, inner = 0;
    EXPECT_EQ(OxsCurrentRequester(), nullptr);
    OxsRequesterFrame a, b;
    OxsRequesterEnter(&a, &outer);
    OxsRequesterEnter(&b, &inner);
    EXPECT_EQ(OxsCurrentRequester(), &inner);
    void *seen = &outer;
    std::thread([&] { seen = OxsCurrentRequester(); }).join();
    EXPECT_EQ(seen, nullptr);
    OxsRequesterLeave(&b);
    EXPECT_EQ(OxsCurrentRequester(), &outer);
    OxsRequesterLeave(&a);
    EXPECT_EQ(OxsCurrentRequester(), nullptr);
}

} // namespace
} // namespace requester_test
