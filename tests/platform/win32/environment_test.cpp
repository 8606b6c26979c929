// Expanding environment strings.
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

TEST(ExpandEnvironmentStrings, NamesExpandWithoutCaseAndUnknownOnesStay)
{
    unsetenv("ProgramFiles");
    setenv("QV_ENV_TEST", "value", 1);
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"%programfiles%\\oxa\\ZarvoCommon\\", "C:\\Program Files\\oxa\\ZarvoCommon\\"},
        {"%SYSTEMROOT%\\x", "C:\\Windows\\x"},
        {"a%qv_env_test%b", "avalueb"},
        {"%nosuch%\\%windir%", "%nosuch%\\C:\\Windows"},
        {"100%", "100%"},
        {"%%", "%%"},
    };
    for (const Case &c : cases) {
        char out[128];
        DWORD n = ExpandEnvironmentStringsA(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, std::string(c.out).size() + 1) << c.in;
    }
    char small[4] = "xyz";
    EXPECT_EQ(ExpandEnvironmentStringsA("%windir%", small, sizeof small), 11u);
    EXPECT_STREQ(small, "xyz");
    EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, small, sizeof small), 0u);
    unsetenv("QV_ENV_TEST");
}

} // namespace
