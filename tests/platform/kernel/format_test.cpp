/*
 * Checks the kernel-style formatter, from its NT-specific conversions to width limits, and the
 * bounded RtlStringPrintf variants built for fixed buffers. Most cases are pairs of a formatted
 * string and the expected text, compared in one loop.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"

namespace format_test
{

namespace
{

TEST(Format, KernelExtrasAndWidths)
{
    WCHAR name_buffer[] = u"Disk\u00e90";
    UNICODE_STRING name{(USHORT)(5 * sizeof(WCHAR)), (USHORT)sizeof(name_buffer), name_buffer};
    char ansi_buffer[] = "ansi-text";
    ANSI_STRING ansi{4, (USHORT)sizeof(ansi_buffer), ansi_buffer};
    LONG negative = -5;
    ULONG big = 0xFFFFFFFFu;
    ULONGLONG wide = 0x1234567890ABCDEFULL;

    struct Case {
        std::string got;
        const char *want;
    };
    // The %hd and %hhu cases show arguments cut to their size: 70000 - 65536 = 4464 and 300 - 256
    // = 44. The accented letter is expected as two UTF-8 bytes.
    const Case cases[] = {
        {QvkFormat("[%wZ]", &name), "[Disk\xc3\xa9]"},
        {QvkFormat("[%Z]", &ansi), "[ansi]"},
        {QvkFormat("[%ws|%S|%ls]", u"w1", u"w2", u"w3"), "[w1|w2|w3]"},
        {QvkFormat("[%.2ws]", u"abcdef"), "[ab]"},
        {QvkFormat("[%wc%C]", (int)u'x', (int)u'y'), "[xy]"},
        {QvkFormat("[%I64x|%I64d|%I64u]", wide, (LONGLONG)-3, (ULONGLONG)7), "[1234567890abcdef|-3|7]"},
        {QvkFormat("[%ld|%lu|%lx]", negative, big, big), "[-5|4294967295|ffffffff]"},
        {QvkFormat("[%08X|%-4d|%4s]", 0xBEEFu, 7, "ab"), "[0000BEEF|7   |  ab]"},
        {QvkFormat("[%p]", (void *)0x1234), "[0000000000001234]"},
        {QvkFormat("[%s|%ws|%wZ]", (char *)nullptr, (WCHAR *)nullptr, (UNICODE_STRING *)nullptr),
         "[(null)|(null)|(null)]"},
        {QvkFormat("[%Ix|%zu]", (ULONG_PTR)0xABC, (SIZE_T)12), "[abc|12]"},
        {QvkFormat("[%hd|%hhu]", 70000, 300), "[4464|44]"},
        {QvkFormat("[%*d|%.*s]", 3, 1, 2, "xyz"), "[  1|xy]"},
        {QvkFormat("100%% [%c]", 'k'), "100% [k]"},
        {QvkFormat("unknown %q stays"), "unknown %q stays"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Format, WideFieldsAreWrittenWhole)
{
    EXPECT_EQ(QvkFormat("%300d", 5), std::string(299, ' ') + "5");
    EXPECT_EQ(QvkFormat("%-300s|", "x"), "x" + std::string(299, ' ') + "|");
    // A huge width is capped, giving 4096 characters in total and not a gigabyte of padding.
    EXPECT_EQ(QvkFormat("%*d", 1 << 30, 1).size(), 4096u);
}

TEST(Format, PercentNWritesNothing)
{
    // The conversion disappears from the output and the pointer behind it is never written
    // through, so the value must survive.
    int target = 42;
    EXPECT_EQ(QvkFormat("a%nb", &target), "ab");
    EXPECT_EQ(target, 42);
}

TEST(Format, BoundedFormattingCutsAndTerminates)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // Eight bytes hold seven characters and the terminator, so ten digits are cut but still
    // terminated. The seven digits of the next call fit exactly.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof(buffer), "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof(buffer), "%d", 1234567), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "1234567");
    // The Cch variant takes its limit in characters, terminator included, so 4 leaves room for
    // "wid".
    EXPECT_EQ(RtlStringCchPrintfA(buffer, 4, "%ws", u"wide"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "wid");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace format_test
