// CustomActionData built and read back with the kit.
#include "qvwin/wcautil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Case {
    std::vector<std::u16string> fields;
    std::u16string data;
};

TEST(CaData, FieldsJoinAfterASeparatorAndReadBackInOrder)
{
    // The separator is the character 0x80. The literals are split after it because a hex escape
    // takes in every hex digit that follows, and b and c are hex digits.
    const Case cases[] = {
        {{u"a"}, u"a"},
        {{u"a", u"b"},
         u"a\x80"
         u"b"},
        {{u"", u"b"}, u"b"}, // an empty first field leaves no trace
        {{u"a", u"", u"c"},
         u"a\x80\x80"
         u"c"},
    };
    for (const Case &c : cases) {
        LPWSTR data = nullptr;
        for (const std::u16string &f : c.fields)
            ASSERT_EQ(WcaWriteStringToCaData(f.c_str(), &data), S_OK);
        EXPECT_EQ(std::u16string(data), c.data);
        LPWSTR at = data, field = nullptr;
        std::vector<std::u16string> read;
        HRESULT hr;
        while ((hr = WcaReadStringFromCaData(&at, &field)) == S_OK)
            read.emplace_back(field);
        EXPECT_EQ(hr, E_NOMOREITEMS);
        // An empty field written while the data is still empty adds no separator, so "" and "b"
        // read back as "b" alone. An empty field after text is kept, as in a, "", c.
        std::vector<std::u16string> expected;
        for (const std::u16string &f : c.fields)
            if (!(expected.empty() && f.empty()))
                expected.push_back(f);
        EXPECT_EQ(read, expected);
        ReleaseStr(field);
        ReleaseStr(data);
    }
}

TEST(CaData, IntegersAreDecimalAndTextIsNoInteger)
{
    LPWSTR data = nullptr;
    ASSERT_EQ(WcaWriteIntegerToCaData(-42, &data), S_OK);
    ASSERT_EQ(WcaWriteStringToCaData(u"x", &data), S_OK);
    EXPECT_EQ(std::u16string(data), u"-42\x80x");
    LPWSTR at = data;
    int v = 0;
    EXPECT_EQ(WcaReadIntegerFromCaData(&at, &v), S_OK);
    EXPECT_EQ(v, -42);
    // The failed read still moves past x, so the next one meets the end of the data and not x
    // again.
    EXPECT_EQ(WcaReadIntegerFromCaData(&at, &v), E_INVALIDARG);
    EXPECT_EQ(WcaReadIntegerFromCaData(&at, &v), E_NOMOREITEMS);
    ReleaseStr(data);
}

} // namespace
