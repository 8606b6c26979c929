// Length-prefixed strings: embedded NULs, lengths, null and empty strings.
#include "qvcom/oleauto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bstr_test
{

// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores. The text is a std::u16string so that it can hold NULs.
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
    // This holds for the empty text too: it gives a real string of length 0, not null.
    ASSERT_NE(s, nullptr);
    // SysStringLen counts UTF-16 units, not bytes, and leaves out the terminator: the
    // "EmbeddedNul" case gives 5.
    EXPECT_EQ(SysStringLen(s), text.size());
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), text);
    EXPECT_EQ(s[text.size()], u'\0');
    SysFreeString(s);
}

// Texts with NULs are built with an explicit length; from the bare literal, "EmbeddedNul" would be
// just "a". Lengths 1024 and 1025 are neighbours, so an off-by-one at that size would show.
INSTANTIATE_TEST_SUITE_P(Cases, BstrLength,
                         testing::Values(BstrCase{"Empty", u""}, BstrCase{"Plain", u"qvadminsvr"},
                                         BstrCase{"EmbeddedNul", std::u16string(u"a\0b\0c", 5)},
                                         BstrCase{"OnlyNuls", std::u16string(3, u'\0')},
                                         BstrCase{"Long", std::u16string(300, u'x')},
                                         BstrCase{"LargestKept", std::u16string(1024, u'k')},
                                         BstrCase{"BeyondKept", std::u16string(1025, u'b')}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Bstr, SysAllocStringStopsAtTheFirstNul)
{
    // SysAllocString gets only a pointer and has to find the end itself, so it takes "ab" and
    // leaves out the rest.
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
    // With no text to copy, the units must be set to zero; otherwise the caller would read
    // whatever the block held before.
    BSTR s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(std::u16string(s, 4), std::u16string(4, u'\0'));
    SysFreeString(s);
}

TEST(Bstr, RefusesALengthBeyondItsPrefix)
{
    // The prefix holds the length in bytes in 32 bits, while this many units would need
    // 8,589,934,590 bytes. The text is null, so nothing is read.
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX), nullptr);
}

// Freed strings' blocks are kept for later strings of their size, also
// when one thread frees what another allocated.
TEST(Bstr, StringsMadeFromFreedOnesOfAnotherThreadAreWhole)
{
    // Unit i is 'a' + (i + seed) % 26, so length 3 with seed 25 gives "zab". Varying the seed
    // makes leftovers of an earlier string show up as wrong letters.
    auto text_of = [](uint32_t length, uint32_t seed) {
        std::u16string t(length, u'\0');
        for (uint32_t i = 0; i < length; ++i)
            t[i] = static_cast<char16_t>(u'a' + (i + seed) % 26);
        return t;
    };
    std::vector<BSTR> made;
    // Lengths run from 0 to 1099 and repeat, so there are several strings of each length, on both
    // sides of 1024.
    for (uint32_t i = 0; i < 3000; ++i) {
        std::u16string t = text_of(i % 1100, i);
        made.push_back(SysAllocStringLen(t.data(), static_cast<uint32_t>(t.size())));
    }
    // The thread has ended before anything is allocated again, so blocks it freed must stay usable
    // after it is gone.
    std::thread([&] {
        for (BSTR s : made)
            SysFreeString(s);
    }).join();
    for (uint32_t round = 0; round < 2; ++round) {
        made.clear();
        for (uint32_t i = 0; i < 3000; ++i) {
            // 7 and 1100 share no factor, so the lengths come in another order than the blocks
            // were freed in: i = 200 gives 1400 % 1100 = 300 in round 0.
            uint32_t length = (i * 7 + round) % 1100;
            std::u16string t = text_of(length, i + round);
            // Round 0 copies text over used blocks. Round 1 passes null, so blocks that held
            // letters must come back zeroed.
            BSTR s = SysAllocStringLen(round == 0 ? t.data() : nullptr, length);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(SysStringLen(s), length);
            ASSERT_EQ(s[length], u'\0');
            ASSERT_EQ(std::u16string(s, length), round == 0 ? t : std::u16string(length, u'\0')) << i;
            made.push_back(s);
        }
        for (BSTR s : made)
            SysFreeString(s);
    }
}

} // namespace bstr_test
