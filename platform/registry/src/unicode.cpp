/*
 * Converts text between UTF-8 and UTF-16, upcases it, and moves it in and out of raw value bytes.
 * Each conversion runs the same loop: next_utf8 or next_utf16 takes one code point off the input,
 * then put_utf16 or put_utf8 appends it to the output. The plain converters and the length
 * functions count malformed input as U+FFFD and carry on, while the strict converters stop and
 * return false. The sz and multi_sz functions build on these and on data_as_utf16 and
 * utf16_as_data, which copy units in the host's byte order. No state is kept between calls.
 */
#include "qv/regstring.h"

#include <cstring>

namespace qv::reg
{
namespace
{

constexpr char32_t replacement = 0xFFFD;

bool is_high(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Does no validation of its own: a surrogate or a value past U+10FFFF would be written out as it
// stands, so callers pass only what a decoder accepted or the replacement. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void put_utf8(std::string &out, char32_t cp)
{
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

void put_utf16(std::u16string &out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Taking off 0x10000 leaves 20 bits, ten for each surrogate. U+1F600 becomes 0xF600, whose
        // top bits 0x3D give D83D and whose low bits 0x200 give DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one code point at text[i]; advances i. Returns false for a
// malformed sequence (overlong forms, surrogates and values past U+10FFFF
// included), consuming one byte.
bool next_utf8(std::string_view text, size_t &i, char32_t &cp)
{
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    size_t need;
    // Smallest value that needs this sequence length. C0 80 decodes to 0, below 0x80, and so is
    // refused as overlong.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // The remaining count includes the lead byte, so it has to exceed `need`. The check also keeps
    // text[i + k] below in bounds.
    if (text.size() - i <= need) { // too few bytes left
        ++i;
        return false;
    }
    for (size_t k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skips the lead byte alone, so decoding resumes at the byte that broke the sequence:
            // E2 41 42 yields one failure, then A and B.
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead-byte masks let F5 to F7 through, and F4 can also exceed the limit, so the range is
    // checked on the finished value.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += need + 1;
    return true;
}

// Decodes one code point of UTF-16 at text[i]; false for an unpaired surrogate.
bool next_utf16(std::u16string_view text, size_t &i, char32_t &cp)
{
    // Precondition: i < text.size(). The unit is consumed before it is judged, so i advances on
    // failure too and the callers' loops end.
    char16_t c = text[i++];
    if (is_high(c)) {
        if (i < text.size() && is_low(text[i])) {
            cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i] - 0xDC00);
            ++i;
            return true;
        }
        // The unit after the lone high surrogate stays unread and is decoded by the next call.
        return false;
    }
    if (is_low(c))
        return false;
    cp = c;
    return true;
}

} // namespace

std::string to_utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!next_utf16(text, i, cp))
            cp = replacement;
        put_utf8(out, cp);
    }
    return out;
}

std::u16string to_utf16(std::string_view text)
{
    std::u16string out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes, and a
    // malformed byte yields one.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!next_utf8(text, i, cp))
            cp = replacement;
        put_utf16(out, cp);
    }
    return out;
}

// Builds into a local and moves it to `out` only at the end, so a failure leaves the caller's
// string as it was.
bool to_utf8_strict(std::u16string_view text, std::string &out)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!next_utf16(text, i, cp))
            return false;
        put_utf8(result, cp);
    }
    out = std::move(result);
    return true;
}

bool to_utf16_strict(std::string_view text, std::u16string &out)
{
    std::u16string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!next_utf8(text, i, cp))
            return false;
        put_utf16(result, cp);
    }
    out = std::move(result);
    return true;
}

// Must decode and replace exactly as to_utf16 does, since the result is the length of that
// function's output. No terminator is counted.
size_t utf16_length(std::string_view utf8)
{
    size_t n = 0;
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        if (!next_utf8(utf8, i, cp))
            cp = replacement;
        n += cp >= 0x10000 ? 2 : 1;
    }
    return n;
}

size_t utf8_length(std::u16string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!next_utf16(text, i, cp))
            cp = replacement;
        // An unpaired surrogate counts 3 here, the size of U+FFFD in UTF-8, matching to_utf8.
        n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return n;
}

// Maps one unit to one unit, so text never changes length. The tests run in order and a unit that
// no range claims is returned as it is, surrogates included.
char16_t upcase(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Latin-1: à..þ except ÷, and ÿ.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    // Subtracting 0x20 would land on 0xDF, a different letter; the capital lies outside Latin-1.
    if (c == 0xFF)
        return 0x178;
    if (c == 0xB5)
        return 0x39C;
    // Latin Extended-A: alternating upper/lower pairs.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // In these runs the capital is the odd value, the reverse of the ranges above: 0x13A goes to
    // 0x139. 0x138, 0x149 and 0x178 fall between the runs and stay unchanged.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : static_cast<char16_t>(c - 1);
    // Greek.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)
        return static_cast<char16_t>(c - 0x20);
    // Final sigma shares its capital with 0x3C3, so both forms compare equal once upcased.
    if (c == 0x3C2)
        return 0x3A3;
    if (c == 0x3AC)
        return 0x386;
    if (c >= 0x3AD && c <= 0x3AF)
        return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC)
        return 0x38C;
    if (c == 0x3CD || c == 0x3CE)
        return static_cast<char16_t>(c - 0x3F);
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // Odd capitals again: 0x4C2 goes to 0x4C1.
    if (c >= 0x4C1 && c <= 0x4CE)
        return (c & 1) ? c : static_cast<char16_t>(c - 1);
    // Armenian.
    if (c >= 0x561 && c <= 0x586)
        return static_cast<char16_t>(c - 0x30);
    // Latin Extended Additional.
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF))
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // Small Roman numerals, circled letters, full-width Latin.
    if (c >= 0x2170 && c <= 0x217F)
        return static_cast<char16_t>(c - 0x10);
    if (c >= 0x24D0 && c <= 0x24E9)
        return static_cast<char16_t>(c - 26);
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

std::u16string upcase(std::u16string_view text)
{
    std::u16string out(text);
    for (auto &c : out)
        c = upcase(c);
    return out;
}

// Folds a name so that spellings differing only in the case upcase knows give the same string. The
// ASCII path must give the same result as the long one; it only saves the two conversions.
std::string fold_name(std::string_view utf8)
{
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(utf8);
        for (auto &c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 0x20);
        return out;
    }
    return to_utf8(upcase(to_utf16(utf8)));
}

std::u16string data_as_utf16(std::span<const uint8_t> data)
{
    // Halving rounds down, so an odd last byte is dropped: 5 bytes give 2 units.
    std::u16string out(data.size() / 2, u'\0');
    if (!out.empty())
        std::memcpy(out.data(), data.data(), out.size() * 2);
    return out;
}

// Adds no terminator; sz_data and multi_sz_data append theirs first.
std::vector<uint8_t> utf16_as_data(std::u16string_view text)
{
    std::vector<uint8_t> out(text.size() * 2);
    if (!out.empty())
        std::memcpy(out.data(), text.data(), out.size());
    return out;
}

std::vector<uint8_t> sz_data(std::string_view utf8)
{
    std::u16string text = to_utf16(utf8);
    text.push_back(u'\0');
    return utf16_as_data(text);
}

// Ends each string with a NUL and the list with one more: {"A", "B"} becomes 5 units, 10 bytes. An
// empty list is a single NUL, 2 bytes.
std::vector<uint8_t> multi_sz_data(const std::vector<std::string> &utf8_strings)
{
    std::u16string text;
    for (const auto &s : utf8_strings) {
        text += to_utf16(s);
        text.push_back(u'\0');
    }
    text.push_back(u'\0');
    return utf16_as_data(text);
}

std::string sz_from_data(std::span<const uint8_t> data)
{
    std::u16string text = data_as_utf16(data);
    // Whatever follows the first NUL is ignored; data without a NUL is taken whole.
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos)
        text.resize(end);
    return to_utf8(text);
}

std::vector<std::string> multi_sz_from_data(std::span<const uint8_t> data)
{
    std::u16string text = data_as_utf16(data);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\0', pos);
        // A last string lacking its NUL is still returned; pos then passes the end and the loop
        // stops.
        if (end == std::u16string::npos)
            end = text.size();
        if (end == pos)
            break; // the empty string ends the list
        out.push_back(to_utf8(std::u16string_view(text).substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

} // namespace qv::reg
