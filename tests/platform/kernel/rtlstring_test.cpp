/*
 * Checks the counted string routines: initialising, copying, appending, comparing, converting
 * between wide and narrow text, and turning numbers into text and back. Lengths in these
 * structures are bytes and leave out the terminator, so many checks concern where text is cut and
 * whether a terminator still fits. The routines differ here: some cut the text and report it, some
 * refuse and change nothing, and some succeed with an exactly full buffer. Allocating conversions
 * are balanced against the pool's count of live blocks.
 */
#include "nt/kernel.h"
#include "nt/qvk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rtlstring_test
{

namespace
{

// Length is in bytes and the buffer need not be terminated, so the text is built from the count
// and not by searching for a zero.
std::u16string text(const UNICODE_STRING &s)
{
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

std::string text(const ANSI_STRING &s)
{
    return std::string(s.Buffer, s.Length);
}

TEST(RtlString, InitMeasuresTheSource)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"Parameters");
    // Ten characters of two bytes make 20, and the terminator adds 2 to MaximumLength only.
    EXPECT_EQ(u.Length, 20);
    EXPECT_EQ(u.MaximumLength, 22);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "dev_conf");
    EXPECT_EQ(a.Length, 8);
    EXPECT_EQ(a.MaximumLength, 9);

    // 40000 characters are 80000 bytes, more than the 16-bit length fields can hold, so the length
    // is capped and still leaves two bytes for a terminator.
    std::u16string huge(40000, u'x');
    RtlInitUnicodeString(&u, huge.c_str());
    EXPECT_EQ(u.Length, UNICODE_STRING_MAX_BYTES - 2);
    EXPECT_EQ(u.MaximumLength, UNICODE_STRING_MAX_BYTES);

    UNICODE_STRING constant = RTL_CONSTANT_STRING(u"\\Parameters");
    EXPECT_EQ(constant.Length, 22);
    EXPECT_EQ(constant.MaximumLength, 24);
    EXPECT_EQ(text(constant), u"\\Parameters");

    WCHAR buffer[8];
    RtlInitEmptyUnicodeString(&u, buffer, sizeof buffer);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 16);
    EXPECT_EQ(u.Buffer, buffer);
}

TEST(RtlString, CopyAndAppendRespectTheDestination)
{
    WCHAR buffer[8];
    UNICODE_STRING dest;
    RtlInitEmptyUnicodeString(&dest, buffer, sizeof buffer);
    UNICODE_STRING src = RTL_CONSTANT_STRING(u"abcdefghij");
    RtlCopyUnicodeString(&dest, &src);
    EXPECT_EQ(text(dest), u"abcdefgh"); // cut to the buffer, no room for a terminator
    // A null source is valid for a copy and empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);

    UNICODE_STRING part = RTL_CONSTANT_STRING(u"ab");
    RtlCopyUnicodeString(&dest, &part);
    EXPECT_EQ(buffer[2], 0); // terminated when there is room
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &part), STATUS_SUCCESS);
    EXPECT_EQ(text(dest), u"abcdab");
    // Six characters plus three exceed the eight that fit. An append is all or nothing, unlike the
    // copy above, which cuts; the text must be unchanged afterwards.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"xyz"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text(dest), u"abcdab");
    // Six plus two fill the buffer exactly. That still succeeds, so a string built this way may
    // have no terminator.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"xy"), STATUS_SUCCESS);
    EXPECT_EQ(text(dest), u"abcdabxy");
}

// Only the sign of the comparison is fixed, not its size. With case respected, "abc" sorts after
// "ABC" because 'a' is 0x61 and 'A' is 0x41; a string that is a prefix of the other sorts first.
TEST(RtlString, CompareAndEqual)
{
    struct Case {
        const char16_t *a, *b;
        bool ci;
        int sign;
    } cases[] = {
        {u"abc", u"abc", false, 0}, {u"abc", u"ABC", false, 1},
        {u"abc", u"ABC", true, 0},  {u"ab", u"abc", true, -1},
        {u"abd", u"abc", false, 1}, {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true, 0},
        {u"", u"", false, 0},       {u"Mpio", u"mpio", true, 0},
    };
    for (const auto &c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.ci);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Equality must agree with a comparison result of zero in every row.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ci) != 0, c.sign == 0);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'q'), u'Q');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u0436'), u'\u0416');
}

TEST(RtlString, ConversionsAllocateFromPoolAndFreeBack)
{
    // The mark limits the later counts to blocks allocated after this point, so allocations made
    // by earlier tests do not matter.
    ULONGLONG mark = QvkPoolMark();
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"KULock1a2b \u00E9");
    ANSI_STRING narrow;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE), STATUS_SUCCESS);
    // Narrow text is UTF-8 here: the one wide character U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(text(narrow), "KULock1a2b \xC3\xA9");
    EXPECT_EQ(narrow.Buffer[narrow.Length], 0);
    UNICODE_STRING back;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &narrow, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(text(back), text(wide));
    EXPECT_EQ(back.Buffer[back.Length / 2], 0);
    // One block for each of the two converted strings; the frees below must bring the count back
    // to zero.
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 2u);
    RtlFreeAnsiString(&narrow);
    RtlFreeUnicodeString(&back);
    EXPECT_EQ(narrow.Buffer, nullptr);
    EXPECT_EQ(back.Buffer, nullptr);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);

    QvkPoolFailNext(1);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE), STATUS_NO_MEMORY);
    // Clears the injected failure so that it cannot reach a later test.
    QvkPoolFailReset();
}

TEST(RtlString, ConversionsIntoAGivenBufferCutAtWholeCharacters)
{
    char small[5];
    ANSI_STRING narrow = {0, sizeof small, small};
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"abc\u00E9z");
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(text(narrow), "abc"); // "é" is two bytes and would leave no room for the terminator
    EXPECT_EQ(small[3], 0);

    // Three characters of room are two plus the terminator, so "xyz" is cut to "xy" with an
    // overflow status, while "xy" itself fits.
    WCHAR buffer[3];
    UNICODE_STRING dest;
    RtlInitEmptyUnicodeString(&dest, buffer, sizeof buffer);
    ANSI_STRING src;
    RtlInitAnsiString(&src, "xyz");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dest, &src, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(text(dest), u"xy");
    RtlInitAnsiString(&src, "xy");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dest, &src, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(text(dest), u"xy");

    // Malformed text is replaced, not refused.
    RtlInitAnsiString(&src, "\xC3");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&dest, &src, FALSE), STATUS_SUCCESS);
    // A UTF-8 lead byte with nothing behind it becomes a single replacement character.
    EXPECT_EQ(text(dest), u"\uFFFD");
}

// Leading blanks are skipped and parsing stops at the first character that is no digit of the
// base. Base 0 takes the base from a 0x, 0o or 0b prefix and otherwise uses ten. A minus sign
// wraps, so -1 gives 0xFFFFFFFF, and on overflow only the low 32 bits remain: hexadecimal
// 100000000 gives 0.
TEST(RtlString, StringToInteger)
{
    struct Case {
        const char16_t *s;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"1234", 10, STATUS_SUCCESS, 1234},      {u"  42abc", 10, STATUS_SUCCESS, 42},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},  {u"+7", 0, STATUS_SUCCESS, 7},
        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},       {u"0o17", 0, STATUS_SUCCESS, 017},
        {u"0b101", 0, STATUS_SUCCESS, 5},         {u"7fff", 16, STATUS_SUCCESS, 0x7FFF},
        {u"FFFFFFFF", 16, STATUS_SUCCESS, ~0u},   {u"100000000", 16, STATUS_SUCCESS, 0},
        {u"12", 3, STATUS_INVALID_PARAMETER, 99}, {u"xyz", 10, STATUS_INVALID_PARAMETER, 99},
        {u"", 10, STATUS_INVALID_PARAMETER, 99},  {u"9", 8, STATUS_INVALID_PARAMETER, 99},
    };
    for (const auto &c : cases) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.s);
        // The 99 shows up again in the failing rows: a refused call must leave the output
        // untouched.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(RtlString, IntegerToString)
{
    struct Case {
        ULONG value, base;
        const char16_t *text;
    } cases[] = {
        {0, 10, u"0"},  {1234, 0, u"1234"}, {0x7FFF, 16, u"7FFF"},
        {5, 2, u"101"}, {8, 8, u"10"},      {0xFFFFFFFF, 10, u"4294967295"},
    };
    for (const auto &c : cases) {
        // The longest possible result is 32 binary digits, so 40 characters are enough for any
        // row.
        WCHAR buffer[40];
        UNICODE_STRING s;
        RtlInitEmptyUnicodeString(&s, buffer, sizeof buffer);
        ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(text(s), c.text);
        EXPECT_EQ(buffer[s.Length / 2], 0);
    }
    WCHAR two[2];
    UNICODE_STRING s;
    RtlInitEmptyUnicodeString(&s, two, sizeof two);
    // 123 needs three characters and there are two. 12 fills both and succeeds, though no
    // terminator fits.
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &s), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(12, 10, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"12");
    EXPECT_EQ(RtlIntegerToUnicodeString(12, 7, &s), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace rtlstring_test
