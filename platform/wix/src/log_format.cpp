/*
 * Builds log text from a printf format and its arguments, and converts between UTF-8 and UTF-16.
 * format_log walks the format once, rebuilds each conversion without its length letters, and hands
 * it to snprintf with the one argument it takes from the list. UTF-16 arguments go through to_utf8
 * first, because snprintf works on narrow strings here.
 */
#include "log_format.h"

#include "qv/regstring.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvwix
{

// Null becomes an empty string, so %S with a null argument prints nothing, while a null %s prints
// "(null)".
std::string to_utf8(const char16_t *text)
{
    return text ? qv::reg::to_utf8(std::u16string_view(text)) : std::string();
}

std::u16string to_utf16(const std::string &text)
{
    return qv::reg::to_utf16(text);
}

std::string format_log(const char *format, va_list args)
{
    std::string out;
    va_list ap;
    // Arguments are taken from a copy, so the caller's list stays where it was and the caller
    // still ends it with its own va_end.
    va_copy(ap, args);
    for (const char *p = format; p && *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // One conversion: its flags, width, precision and length, rebuilt
        // for snprintf with any '*' replaced by its argument.
        std::string conversion = "%";
        ++p;
        while (*p && std::strchr("-+ #0", *p))
            conversion += *p++;
        // A '*' takes its int before the value itself, as printf orders them. With the argument 8,
        // "%*d" becomes "%8d".
        if (*p == '*') {
            conversion += std::to_string(va_arg(ap, int));
            ++p;
        }
        while (*p >= '0' && *p <= '9')
            conversion += *p++;
        if (*p == '.') {
            conversion += *p++;
            if (*p == '*') {
                conversion += std::to_string(va_arg(ap, int));
                ++p;
            }
            while (*p >= '0' && *p <= '9')
                conversion += *p++;
        }
        // Length letters are kept apart from the conversion, because they decide which type va_arg
        // takes. A wrong type here would also misread the arguments that follow.
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p))
            length += *p++;
        char conv = *p;
        // The format ended inside a conversion: the unfinished piece is dropped and no argument is
        // taken.
        if (!conv)
            break;
        char buf[512];
        buf[0] = 0;
        switch (conv) {
        case '%':
            out += '%';
            continue;
        case 'S':
        case 's':
            if (conv == 'S' || length == "l") {
                std::string s = to_utf8(va_arg(ap, const char16_t *));
                std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), s.c_str());
                // A plain %S or %s appends the string itself, so its length is not bound by buf.
                // With flags, width or precision the result comes from buf and is cut at 511
                // bytes.
                out += conversion == "%" ? s : buf;
            } else {
                const char *s = va_arg(ap, const char *);
                std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), s ? s : "(null)");
                out += conversion == "%" ? (s ? s : "(null)") : buf;
            }
            continue;
        case 'c':
            std::snprintf(buf, sizeof buf, (conversion + "c").c_str(), va_arg(ap, int));
            break;
        case 'd':
        case 'i':
            if (length == "ll" || length == "j" || length == "q")
                std::snprintf(buf, sizeof buf, (conversion + "lld").c_str(), va_arg(ap, long long));
            else if (length == "l" || length == "z" || length == "t")
                std::snprintf(buf, sizeof buf, (conversion + "ld").c_str(), va_arg(ap, long));
            else
                std::snprintf(buf, sizeof buf, (conversion + "d").c_str(), va_arg(ap, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (length == "ll" || length == "j" || length == "q")
                std::snprintf(buf, sizeof buf, (conversion + "ll" + conv).c_str(), va_arg(ap, unsigned long long));
            else if (length == "l" || length == "z" || length == "t")
                std::snprintf(buf, sizeof buf, (conversion + "l" + conv).c_str(), va_arg(ap, unsigned long));
            else
                std::snprintf(buf, sizeof buf, (conversion + conv).c_str(), va_arg(ap, unsigned));
            break;
        case 'p':
            std::snprintf(buf, sizeof buf, (conversion + "p").c_str(), va_arg(ap, void *));
            break;
        case 'f':
        case 'e':
        case 'g':
        case 'E':
        case 'G':
            std::snprintf(buf, sizeof buf, (conversion + conv).c_str(), va_arg(ap, double));
            break;
        default:
            // An unknown conversion is copied out as written and takes no argument, so "%5y" stays
            // "%5y".
            out += conversion + length + conv;
            continue;
        }
        out += buf;
    }
    va_end(ap);
    return out;
}

} // namespace qvwix
