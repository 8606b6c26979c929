// Expanding environment strings.
#include "qvwin/processenv.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// The expected strings rest on the machine's built-in values for the Windows names and on one
// variable set here, while text between percent signs that names nothing is copied through with
// its signs.
TEST(ExpandEnvironmentStrings, NamesExpandWithoutCaseAndUnknownOnesStay)
{
    // With the host variable gone, the %programfiles% row has to be answered by the machine's own
    // default path.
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
        // The returned count includes the terminating null, so "100%" gives 5.
        EXPECT_EQ(n, std::string(c.out).size() + 1) << c.in;
    }
    // "C:\Windows" needs 10 characters and a null, so the call reports 11. The 4-byte buffer is
    // too small and has to keep its old text rather than receive a cut-off piece.
    char small[4] = "xyz";
    EXPECT_EQ(ExpandEnvironmentStringsA("%windir%", small, sizeof small), 11u);
    EXPECT_STREQ(small, "xyz");
    EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, small, sizeof small), 0u);
    unsetenv("QV_ENV_TEST");
}

} // namespace

namespace
{

TEST(EnvironmentVariables, SetGetAndRemoveWithoutCaseAndTheMachinesOwn)
{
    ASSERT_TRUE(SetEnvironmentVariableA("QvInstallTestMode", "1"));
    char value[8] = {};
    EXPECT_EQ(GetEnvironmentVariableA("QVINSTALLTESTMODE", value, sizeof value), 1u);
    EXPECT_STREQ(value, "1");
    // Setting under another spelling replaces the variable instead of adding a second one.
    ASSERT_TRUE(SetEnvironmentVariableA("QVINSTALLTESTMODE", "22"));
    EXPECT_EQ(GetEnvironmentVariableA("QvInstallTestMode", value, sizeof value), 2u);
    EXPECT_STREQ(getenv("QVINSTALLTESTMODE"), "22");
    EXPECT_EQ(getenv("QvInstallTestMode"), nullptr); // one variable, the new spelling
    // "22" needs 3 bytes with its null. A too small buffer gets that size, while a successful read
    // returns the length without the null, 2.
    char small[2];
    EXPECT_EQ(GetEnvironmentVariableA("QvInstallTestMode", small, sizeof small), 3u);
    // A null value removes the variable, which is different from setting it to an empty text.
    ASSERT_TRUE(SetEnvironmentVariableA("QvInstallTestMode", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("QvInstallTestMode", value, sizeof value), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    // The value must still be found without the host variable.
    unsetenv("windir");
    char windir[32];
    EXPECT_EQ(GetEnvironmentVariableA("WINDIR", windir, sizeof windir), 10u);
    EXPECT_STREQ(windir, "C:\\Windows");
    EXPECT_FALSE(SetEnvironmentVariableA("a=b", "1"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetEnvironmentVariableA("", "1"));
}

} // namespace
