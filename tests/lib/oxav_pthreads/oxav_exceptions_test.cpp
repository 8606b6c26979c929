// The agent's exceptions keep their report whole when copied, and the
// system text of an error number stands in for the message of an errno
// exception.
#include "oxav_pthreads/oxav_exceptions.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

namespace oxav_exceptions_test
{

namespace
{

// The constructor is given neither an error code nor a system error, so code() 0 and
// system_error() -1 are the values of a report without them, and the copy must hold those too.
TEST(OxavErrorException, ACopyKeepsEveryField)
{
    OxavErrorException original("bad port", "qvmgmthostagent", "HostAgent ctor", 42);
    OxavErrorException copy(original);
    EXPECT_STREQ(copy.what(), "bad port");
    EXPECT_EQ(copy.code(), 0);
    EXPECT_EQ(copy.system_error(), -1);
    EXPECT_EQ(copy.report().message, "bad port");
    EXPECT_EQ(copy.report().file, "qvmgmthostagent");
    EXPECT_EQ(copy.report().function, "HostAgent ctor");
    EXPECT_EQ(copy.report().line, 42);
}

TEST(OxavErrnoException, CarriesTheErrorNumberAndItsPlace)
{
    // The caller passes both the number and its text, so what() must return that text while
    // error() keeps the number.
    OxavErrnoException e(EINVAL, OxavErrnoText(EINVAL), "liboxav_pthreads_mutex", "mutex ctor", 7);
    OxavErrnoException copy(e);
    EXPECT_EQ(copy.error(), EINVAL);
    EXPECT_STREQ(copy.what(), strerror(EINVAL));
    EXPECT_EQ(copy.report().file, "liboxav_pthreads_mutex");
    EXPECT_EQ(copy.report().function, "mutex ctor");
    EXPECT_EQ(copy.report().line, 7);
}

TEST(OxavErrnoText, HasATextForEveryNumber)
{
    // The expected texts are held as std::string copies because a later strerror call may
    // overwrite the buffer an earlier one returned.
    struct Case {
        int error;
        std::string text;
    } cases[] = {
        {ENOMEM, strerror(ENOMEM)},
        {EAGAIN, strerror(EAGAIN)},
        {987654, "Unknown/unexpected error code."},
    };
    // 987654 is no system error number, so it takes the fixed fallback text, which must meet the
    // 255-character limit as well.
    for (const Case &c : cases) {
        EXPECT_EQ(OxavErrnoText(c.error), c.text) << c.error;
        EXPECT_LE(OxavErrnoText(c.error).size(), 255u);
    }
}

} // namespace

} // namespace oxav_exceptions_test
