// WOW64 as the process chose it.
#include "qvwin/wow64apiset.h"

#include "qvwin/qvsim.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

namespace wow64_test
{

namespace
{

TEST(Wow64, TheCallingProcessAnswersItsChoiceAndOthersAreRefused)
{
    for (BOOL chosen : {TRUE, FALSE}) {
        QvSetWow64Process(chosen);
        // Starts as the opposite of the expected answer, so the check holds only if the call wrote
        // the value.
        BOOL wow64 = !chosen;
        ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_EQ(wow64, chosen);
    }
    BOOL wow64 = FALSE;
    // A null process is refused as a handle and a null result pointer as a parameter, each with
    // its own error.
    EXPECT_FALSE(IsWow64Process(nullptr, &wow64));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace

} // namespace wow64_test
