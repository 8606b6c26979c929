// The kernel formatter: printf conversions with the widths the drivers were
// written for (%ld is 32 bits, as LONG is) and the kernel's extras: %wZ, %Z,
// %ws / %S / %ls, %wc / %C / %lc, %I64x, %I32x, %Ix, and %p as 16 hex digits.
// %n writes nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "nt/qvk.h"
#include "nt/strsafe.h"

namespace
{

// Output sink that counts everything and stores what fits.
struct Out {
    // May be null when size is 0, as in QvkFormat's measuring pass; nothing is then written.
    char *buffer;
    size_t size; // capacity including the terminator
    // Length of the whole output so far, which may run past size.
    size_t length = 0;

    void put(const char *s, size_t n)
    {
        // One byte stays reserved for the terminator. With size 8 and length 5, room is 2, so
        // "abc" stores "ab" while length becomes 8 and later pieces are only counted.
        if (length < size) {
            size_t room = size - 1 - length;
            std::memcpy(buffer + length, s, n < room ? n : room);
        }
        length += n;
    }
    void put(char c) { put(&c, 1); }
    void terminate()
    {
        // Truncated output is terminated in the last byte of the buffer.
        if (size > 0)
            buffer[length < size ? length : size - 1] = '\0';
    }
};

void append_utf8(std::string &s, char32_t c)
{
    // Each range adds one continuation byte carrying six bits. U+20AC takes the three-byte form:
    // E2 82 AC.
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | (c >> 18));
        s += (char)(0x80 | ((c >> 12) & 0x3F));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; count < 0 means up to the terminator. Unpaired surrogates
// become U+FFFD.
std::string wide_to_utf8(const char16_t *w, long count)
{
    std::string s;
    for (long i = 0; count < 0 ? w[i] != 0 : i < count; ++i) {
        char32_t c = w[i];
        // With a count, the next unit is read only if it lies inside the string. Without one, the
        // worst case reads the terminator, which is no low surrogate.
        if (c >= 0xD800 && c <= 0xDBFF && (count < 0 || i + 1 < count) && w[i + 1] >= 0xDC00 &&
            w[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // extra increment skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(s, c);
    }
    return s;
}

// Pads Text to the width, left-justified with '-'.
void put_padded(Out &out, const std::string &text, bool left, int width)
{
    // The width counts UTF-8 bytes, not characters: a two-byte letter at width 5 gets three
    // spaces. A width of -1 means none was given.
    size_t pad = width > 0 && (size_t)width > text.size() ? (size_t)width - text.size() : 0;
    if (!left)
        for (size_t i = 0; i < pad; ++i)
            out.put(' ');
    out.put(text.data(), text.size());
    if (left)
        for (size_t i = 0; i < pad; ++i)
            out.put(' ');
}

// Formats one standard conversion with the host's snprintf, however wide.
template <class T> void put_standard(Out &out, const char *pattern, T value)
{
    char piece[256];
    // snprintf returns the full length even when it truncates, so a long result is formatted a
    // second time into a string of exactly that size plus the terminator.
    int n = snprintf(piece, sizeof(piece), pattern, value);
    if (n <= 0)
        return;
    if ((size_t)n < sizeof(piece)) {
        out.put(piece, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    snprintf(big.data(), big.size(), pattern, value);
    out.put(big.data(), (size_t)n);
}

// Widths and precisions beyond this are taken as this: no log line needs more,
// and a wild value must not make the formatter allocate gigabytes.
constexpr int kMaxWidth = 4096;

// Long64 and Pointer fetch a 64-bit argument for integer conversions; the others fetch an int.
// Floating conversions ignore the size and read a double.
enum class Size { Int, Char, Short, Long32, Long64, Pointer };

} // namespace

SIZE_T QvkFormatV(PCHAR Buffer, SIZE_T Size_, PCSTR Format, va_list Args)
{
    Out out{Buffer, Size_};
    va_list args;
    // Arguments are consumed from a copy, so the caller's list keeps its position.
    va_copy(args, Args);
    const char *p = Format;
    while (*p != '\0') {
        if (*p != '%') {
            const char *start = p;
            while (*p != '\0' && *p != '%')
                ++p;
            out.put(start, (size_t)(p - start));
            continue;
        }
        // Remembered so that an unknown or cut-off directive can be echoed exactly as written.
        const char *directive = p++;
        // The directive rebuilt for snprintf: flags, width, precision.
        char pattern[48];
        size_t pattern_length = 0;
        pattern[pattern_length++] = '%';
        bool left = false;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            left = left || *p == '-';
            // Repeated flags beyond the first seven are dropped, which keeps pattern within
            // bounds: 8 bytes here, one more '-', four width digits, five for the precision, three
            // for "ll" and the letter, and the terminator. The left flag is still noted for a
            // dropped '-'.
            if (pattern_length < 8)
                pattern[pattern_length++] = *p;
            ++p;
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            // A negative '*' width means left-justify in its absolute value, so -6 acts like
            // "%-6d".
            if (width < 0) {
                left = true;
                pattern[pattern_length++] = '-';
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9')
                width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            // A '.' without digits means precision 0. A negative '*' precision stays negative and
            // later counts as not given.
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p++ - '0');
            }
        }
        Size size = Size::Int;
        bool wide = false;
        // Longer prefixes are tested before shorter ones: a bare 'I' tested first would swallow
        // the start of I64 and I32, as 'h' and 'l' would with "hh" and "ll".
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::Long64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::Long32;
            p += 3;
        } else if (p[0] == 'I') {
            size = Size::Pointer;
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            size = Size::Char;
            p += 2;
        } else if (p[0] == 'h') {
            size = Size::Short;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Size::Long64;
            p += 2;
        } else if (p[0] == 'l') {
            size = Size::Long32;
            wide = true; // %ls, %lc
            ++p;
        } else if (p[0] == 'w') {
            wide = true;
            ++p;
        } else if (p[0] == 'z' || p[0] == 't' || p[0] == 'j') {
            size = Size::Pointer;
            ++p;
        } else if (p[0] == 'L') {
            size = Size::Long64;
            ++p;
        }
        char conv = *p;
        // The format ended inside a directive. Its text is echoed and the loop stops here, before
        // p could step past the terminator.
        if (conv == '\0') {
            out.put(directive, (size_t)(p - directive));
            break;
        }
        ++p;
        // Clamped after parsing, so literal and '*' values meet the same limit before they reach
        // the pattern or the padding.
        if (width > kMaxWidth)
            width = kMaxWidth;
        if (precision > kMaxWidth)
            precision = kMaxWidth;
        if (width >= 0)
            pattern_length +=
                (size_t)snprintf(pattern + pattern_length, sizeof(pattern) - pattern_length, "%d", width);
        if (precision >= 0)
            pattern_length += (size_t)snprintf(pattern + pattern_length, sizeof(pattern) - pattern_length,
                                               ".%d", precision);
        char piece[512];
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool is_signed = conv == 'd' || conv == 'i';
            unsigned long long u = 0;
            long long s = 0;
            switch (size) {
            case Size::Long64:
            case Size::Pointer:
                s = va_arg(args, long long);
                u = (unsigned long long)s;
                break;
            default:
                // Arguments narrower than int arrive promoted to int, so they are fetched as int
                // and narrowed afterwards: %hhx of 0x1FF prints ff. The cast to unsigned drops the
                // sign extension, so %x of -1 prints eight f's, not sixteen.
                s = va_arg(args, int);
                u = (unsigned)s;
                if (size == Size::Short) {
                    s = (short)s;
                    u = (unsigned short)u;
                } else if (size == Size::Char) {
                    s = (signed char)s;
                    u = (unsigned char)u;
                }
                break;
            }
            // Both values are already widened to 64 bits, so the pattern takes "ll" whatever size
            // was asked for: "%-8ld" becomes "%-8lld".
            snprintf(pattern + pattern_length, sizeof(pattern) - pattern_length, "ll%c", conv);
            if (is_signed)
                put_standard(out, pattern, s);
            else
                put_standard(out, pattern, u);
            break;
        }
        case 'p': {
            void *v = va_arg(args, void *);
            // Zero-filled uppercase digits with no 0x: 0x1000 prints as 0000000000001000. The
            // width and '-' still apply through put_padded; other flags and the precision do not.
            snprintf(piece, sizeof(piece), "%016llX", (unsigned long long)(uintptr_t)v);
            put_padded(out, piece, left, width);
            break;
        }
        case 'c':
        case 'C': {
            int c = va_arg(args, int);
            std::string text;
            if (wide || conv == 'C') {
                // The argument is a single UTF-16 unit, so half of a surrogate pair prints as
                // U+FFFD.
                char16_t w = (char16_t)c;
                text = wide_to_utf8(&w, 1);
            } else {
                text.assign(1, (char)c);
            }
            put_padded(out, text, left, width);
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            if (wide || conv == 'S') {
                const char16_t *w = va_arg(args, const char16_t *);
                if (w == nullptr) {
                    text = "(null)";
                } else {
                    long count = 0;
                    // The precision is checked before the unit is read, so a string without a
                    // terminator is fine if the precision covers no more than its length. It
                    // counts UTF-16 units here.
                    while ((precision < 0 || count < precision) && w[count] != 0)
                        ++count;
                    text = wide_to_utf8(w, count);
                }
            } else {
                const char *s = va_arg(args, const char *);
                if (s == nullptr)
                    s = "(null)";
                // strnlen likewise reads no further than the precision allows.
                size_t n = precision < 0 ? std::strlen(s) : strnlen(s, (size_t)precision);
                text.assign(s, n);
            }
            put_padded(out, text, left, width);
            break;
        }
        case 'Z': {
            std::string text;
            // Both 'w' and 'l' select UNICODE_STRING. Its Length is in bytes, hence the halving
            // below, and no terminator is needed.
            if (wide) {
                const UNICODE_STRING *us = va_arg(args, const UNICODE_STRING *);
                if (us == nullptr || us->Buffer == nullptr)
                    text = "(null)";
                else
                    text = wide_to_utf8(us->Buffer, us->Length / 2);
            } else {
                const ANSI_STRING *as = va_arg(args, const ANSI_STRING *);
                if (as == nullptr || as->Buffer == nullptr)
                    text = "(null)";
                else
                    text.assign(as->Buffer, as->Length);
            }
            // Applied after conversion, so for %wZ the precision counts UTF-8 bytes, whereas for
            // %S it counts UTF-16 units.
            if (precision >= 0 && text.size() > (size_t)precision)
                text.resize((size_t)precision);
            put_padded(out, text, left, width);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double d = va_arg(args, double);
            snprintf(pattern + pattern_length, sizeof(pattern) - pattern_length, "%c", conv);
            put_standard(out, pattern, d);
            break;
        }
        // The pointer is still consumed, so that later conversions read their own arguments.
        case 'n':
            (void)va_arg(args, void *);
            break;
        case '%':
            out.put('%');
            break;
        // Echoes the whole directive, flags and size letters included, without fetching a value
        // for it.
        default:
            out.put(directive, (size_t)(p - directive));
            break;
        }
    }
    va_end(args);
    out.terminate();
    // The full length without the terminator, even when the buffer was too small; callers detect
    // truncation by comparing it with their size.
    return out.length;
}

std::string QvkFormat(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    va_list again;
    va_copy(again, args);
    // The first pass, with no buffer, only measures. The second formats into a string of n + 1
    // bytes using its own argument list, and the final resize drops the terminator.
    SIZE_T n = QvkFormatV(nullptr, 0, Format, args);
    va_end(args);
    std::string text(n + 1, '\0');
    QvkFormatV(text.data(), text.size(), Format, again);
    va_end(again);
    text.resize(n);
    return text;
}

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat,
                             va_list argList)
{
    // A rejected call still leaves an empty string behind when there is a buffer with at least one
    // byte.
    if (cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH || pszDest == nullptr) {
        if (pszDest != nullptr && cbDest != 0)
            pszDest[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T n = QvkFormatV(pszDest, cbDest, pszFormat, argList);
    // The terminator needs a byte too, so n equal to cbDest is already truncation: with 4 bytes
    // "abc" fits, while "abcd" stores "abc" and returns STATUS_BUFFER_OVERFLOW.
    return n < cbDest ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat,
                              va_list argList)
{
    // A char is one byte, so the character count serves as the byte count.
    return RtlStringCbVPrintfA(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}
