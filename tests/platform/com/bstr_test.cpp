// Length-prefixed strings: embedded NULs, lengths, null and empty strings.
#include "qvcom/oleauto.h"

#include <gtest/gtest.h>

#include <string>

namespace bstr_test
{

struct BstrCase {
    const char *name;
    std::u16string text;
};

class BstrLength : public testing::TestWithParam<BstrCase>
{
};

TEST_P(BstrLength, KeepsEveryUnitIncludingNulsAndTerminates)
{
    const std::u16string &text = GetParam().text;
    BSTR s = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), text.size());
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), text);
    EXPECT_EQ(s[text.size()], u'\0');
    SysFreeString(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, BstrLength,
                         testing::Values(BstrCase{"Empty", u""}, BstrCase{"Plain", u"qvadminsvr"},
                                         BstrCase{"EmbeddedNul", std::u16string(u"a\0b\0c", 5)},
                                         BstrCase{"OnlyNuls", std::u16string(3, u'\0')},
                                         BstrCase{"Long", std::u16string(300, u'x')}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Bstr, SysAllocStringStopsAtTheFirstNul)
{
    const char16_t text[] = u"ab\0cd";
    BSTR s = SysAllocString(text);
    EXPECT_EQ(SysStringLen(s), 2u);
    SysFreeString(s);
}

TEST(Bstr, NullIsTheEmptyStringAndNullTextGivesZeroedUnits)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    BSTR s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(std::u16string(s, 4), std::u16string(4, u'\0'));
    SysFreeString(s);
}

TEST(Bstr, RefusesALengthBeyondItsPrefix)
{
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX), nullptr);
}

} // namespace bstr_test
