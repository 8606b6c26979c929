// A thread's error information: set, taken once, and each thread's own.
#include "qvcom/errorinfo.h"

#include <gtest/gtest.h>

#include <thread>

namespace errorinfo_test
{

std::u16string taken()
{
    IErrorInfo *info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK)
        return u"<none>";
    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    info->Release();
    std::u16string out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

TEST(ErrorInfo, TheLastTextIsTakenOnceByItsOwnThread)
{
    const char16_t withNul[] = u"no\0path";
    // Seven characters including the null; the test still owns this string after set_error_text
    // and frees it at the end.
    BSTR text = SysAllocStringLen(withNul, 7);
    qvcom::set_error_text(text);
    std::u16string other;
    std::thread([&] { other = taken(); }).join();
    EXPECT_EQ(other, u"<none>");
    EXPECT_EQ(taken(), std::u16string(withNul, 7));
    EXPECT_EQ(taken(), u"<none>");

    qvcom::set_error_text(text);
    qvcom::set_error_text(nullptr); // a call that succeeded clears it
    IErrorInfo *info = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    SysFreeString(text);
}

} // namespace errorinfo_test
