// The "did" list refuses a context that is not one, and missing outputs.
#include "kmd_list.h"

#include "oxav_mpapi/mpapi_status.h"

#include <gtest/gtest.h>

namespace kmd_list_test
{

namespace
{

TEST(KmdListDids, RefusesWhatIsNotAContext)
{
    KmdContext bogus = {};
    KmdPair *pairs = reinterpret_cast<KmdPair *>(1);
    uint32_t count = 7, error = 0;
    EXPECT_EQ(Kmd_ListDids(&bogus, &pairs, &count, &error), 1);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    EXPECT_EQ(Kmd_ListDids(nullptr, &pairs, &count, &error), 1);
    bogus.size = sizeof bogus;
    bogus.mark = KMD_CONTEXT_MARK;
    error = 0;
    EXPECT_EQ(Kmd_ListDids(&bogus, nullptr, &count, &error), 1);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
}

} // namespace

} // namespace kmd_list_test
