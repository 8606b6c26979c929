// The kit's printf, with its UTF-16 %S.
#include "log_format.h"

#include <gtest/gtest.h>

namespace
{

// Turns the variadic arguments into the va_list that format_log takes, so that each case reads
// like a printf call.
std::string format(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::string s = qvwix::format_log(f, ap);
    va_end(ap);
    return s;
}

TEST(LogFormat, FormatsTheTableOfCases)
{
    // Each pair is the text got and the text wanted. A %S argument is UTF-16 and comes out as
    // UTF-8, so U+00E9 becomes the bytes C3 A9; a null one gives no text.
    const std::pair<std::string, std::string> cases[] = {
        {format("plain"), "plain"},
        {format("%S table", u"WdxDriver"), "WdxDriver table"},
        {format("%ls and %s", u"wide", "narrow"), "wide and narrow"},
        {format("%d %u 0x%x %08X", -5, 7u, 255u, 0x1234u), "-5 7 0xff 00001234"},
        {format("%ld %lld %zu", 12L, 34LL, static_cast<size_t>(56)), "12 34 56"},
        {format("[%5s|%-3d|%.2s]", "ab", 1, "xyz"), "[   ab|1  |xy]"},
        {format("%*d", 4, 7), "   7"},
        {format("100%%"), "100%"},
        {format("%S", static_cast<const char16_t *>(nullptr)), ""},
        {format("%S", u"caf\u00e9"), "caf\xc3\xa9"},
    };
    for (const auto &[got, want] : cases)
        EXPECT_EQ(got, want);
}

} // namespace
