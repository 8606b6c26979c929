// Small helpers of the I/O manager: UTF-8 / UTF-16 conversion, case folding
// of names, GUID text.
#include <cstdio>

#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// Folds one UTF-16 unit to exactly one unit, so folding never changes a string's length. 0xE9
// becomes 0xC9. The two exceptions have no capital 0x20 below them: 0xF7 would turn into the
// multiplication sign 0xD7 and 0xFF into the sharp s 0xDF.
char16_t fold(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - u'a' + u'A');
    // Latin-1 lower-case letters (except the division sign and y-diaeresis).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

} // namespace

std::u16string upcase(std::u16string_view s)
{
    std::u16string out(s);
    for (auto &c : out)
        c = fold(c);
    return out;
}

// Comparing the sizes first is sound because fold() maps unit to unit; it also keeps b[i] in range
// below. Two empty strings are equal.
bool equal_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// The lead byte selects a sequence of one to four bytes, and each branch checks that the whole
// sequence fits before reading it. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. A byte that starts
// no sequence, or one cut off by the end of the text, becomes U+FFFD and advances by one byte, so
// the loop always ends.
std::u16string to_u16(std::string_view utf8)
{
    std::u16string out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            cp = ((c & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) |
                 (utf8[i + 3] & 0x3F);
            n = 4;
        } else {
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        // Code points past the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, whose
        // upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is joined, and the extra i++ consumes the second
        // unit: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its
        // partner becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Also returns false for text too long for a UNICODE_STRING. On either failure out stays an empty
// string with a NULL buffer.
bool make_pool_string(std::u16string_view text, PUNICODE_STRING out)
{
    out->Length = out->MaximumLength = 0;
    out->Buffer = NULL;
    // Both lengths are 16-bit byte counts and the terminator is included here, so the longest text
    // is 32766 units (65534 bytes); one more gives 65536 and is refused.
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFF)
        return false;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kNameTag));
    if (buffer == NULL)
        return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    // Length leaves out the terminator and MaximumLength includes it: "abc" gives 6 and 8.
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

std::string guid_text(const GUID &g)
{
    // The text is always 38 characters plus the NUL, which fits.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// Accepts only the braced 38-character form, with hex digits in either case. The fields of out are
// filled as they are read, so after a false return it may be partly written and must not be used.
bool parse_guid(std::u16string_view text, GUID &out)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}')
        return false;
    // Reads count digits from pos, most significant first: "1A" gives 1 << 4 | 10 = 26. The length
    // check above keeps every position used below inside the text.
    auto hex = [&](size_t pos, size_t count, uint64_t &value) {
        value = 0;
        for (size_t i = 0; i < count; i++) {
            char16_t c = text[pos + i];
            int d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                return false;
            value = value << 4 | static_cast<uint64_t>(d);
        }
        return true;
    };
    if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-')
        return false;
    uint64_t v;
    if (!hex(1, 8, v))
        return false;
    out.Data1 = static_cast<ULONG>(v);
    if (!hex(10, 4, v))
        return false;
    out.Data2 = static_cast<USHORT>(v);
    if (!hex(15, 4, v))
        return false;
    out.Data3 = static_cast<USHORT>(v);
    for (int i = 0; i < 2; i++) {
        if (!hex(20 + 2 * i, 2, v))
            return false;
        out.Data4[i] = static_cast<UCHAR>(v);
    }
    // The last group starts at 25, after the dash at 24; its six pairs end at position 36 and fill
    // Data4[2] to Data4[7].
    for (int i = 0; i < 6; i++) {
        if (!hex(25 + 2 * i, 2, v))
            return false;
        out.Data4[2 + i] = static_cast<UCHAR>(v);
    }
    return true;
}

} // namespace qv::io
