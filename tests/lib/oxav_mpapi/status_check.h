// The status record every successful call of the library leaves.
#pragma once

#include "oxav_mpapi/mpapi_status.h"

#include <gtest/gtest.h>

inline void expect_clean(const qvmp_StatusMsg_t &s)
{
    EXPECT_EQ(s.version.major, 6);
    EXPECT_EQ(s.version.minor, 4);
    EXPECT_EQ(s.version.patch, 0);
    EXPECT_EQ(s.version.build, 220);
    EXPECT_EQ(s.errStatus, 0);
    EXPECT_EQ(s.errNo, 0u);
    EXPECT_STREQ(s.operatingSystem, "WINDOWS");
}
