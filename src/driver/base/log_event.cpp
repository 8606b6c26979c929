// The notified log record and the insertion-string formatter.
#include "log_event.h"

#include <cstring>

#include "event_queue.h"
#include "zarvo_log.h"

// Turns a log call into a record for the event queue, and separately turns printf-style arguments
// into a row of terminated strings. The record path copies the module, text and argument block
// into one zeroed allocation and gives it to ZxNotifyEvent, taking it back only on failure. The
// formatter parses each conversion into a Conversion, lets put_number or put_padded lay it out,
// and sends the characters through a Sink that keeps counting after the output is full. The two
// paths share no state.
static_assert(LOG_EVENT_TEXT_BYTES == ZX_LOG_TEXT_LEN, "the record carries a whole log text");
// The notifier copies LOG_EVENT_ARGUMENT_BYTES from the caller's block, so a smaller block would
// be read past its end.
static_assert(LOG_EVENT_ARGUMENT_BYTES == ZX_LOG_ARGUMENT_BLOCK_LEN,
              "the record carries a whole argument block");

void ZxNotifyLogRecord(uint64_t eventId, const char *callerModule, const char *text,
                       const void *argumentBlock)
{
    // Posted from any level up to DISPATCH_LEVEL: no waiting for memory.
    auto *record = static_cast<LogEventRecord *>(
        ZarvoPlatformMalloc(sizeof(LogEventRecord), ZARVO_MALLOC_ZERO, ZARVO_TAG_N));
    if (record == nullptr)
        return;
    // The zeroed allocation is relied on below: the text is copied without its terminator and one
    // byte short of the field at most, so a zero always follows it. A null text or argument block
    // simply leaves its field zero.
    record->eventId = eventId;
    const char *module = callerModule != nullptr ? callerModule : "oxav";
    for (size_t i = 0; i < ZX_LOG_MODULE_NAME_LEN && module[i] != '\0'; ++i)
        record->module[i] = module[i];
    // Only the text itself: the bytes after its terminator are the caller's
    // stack and have no business in user mode.
    if (text != nullptr)
        memcpy(record->text, text, strnlen(text, LOG_EVENT_TEXT_BYTES - 1));
    if (argumentBlock != nullptr)
        memcpy(record->arguments, argumentBlock, LOG_EVENT_ARGUMENT_BYTES);
    // A zero return means the queue has taken the record, which must not be touched again.
    // Otherwise it is still owned here and is freed, after the message that reads from it.
    if (ZxNotifyEvent(zxLogRecordEventId, record, sizeof *record, ZX_EVENT_TAKE_ARGS | ZX_EVENT_NO_WAIT,
                      nullptr) == 0)
        return;
    ZarvoLogMessage(ZX_LOG_DEBUG, "OxavLogEvent - ZxNotifyEvent failed. Module %s, Event %08lx%08lx %s",
                    record->module, unsigned(eventId >> 32), unsigned(eventId), record->text);
    ZarvoPlatformFree(record);
}

namespace
{

// Widths and precisions beyond this are taken as this: the output is a
// line buffer, and a wild "*" must not make the formatter spin.
#define MAX_FIELD 4096

// Stores what fits and counts everything.
struct Sink {
    void *out;
    bool wide;
    uint32_t size;
    // Runs past size when output is dropped, which is how the formatter detects a truncated
    // string.
    uint32_t pos;

    void put(char c)
    {
        if (pos < size) {
            // The uint8_t cast prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
            if (wide)
                static_cast<uint16_t *>(out)[pos] = uint8_t(c);
            else
                static_cast<char *>(out)[pos] = c;
        }
        pos++;
    }
    void repeat(char c, int count)
    {
        for (int i = 0; i < count; ++i)
            put(c);
    }
    void text(const char *s, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
            put(s[i]);
    }
};

struct Conversion {
    bool left;
    bool plus;
    bool blank;
    bool alternate;
    bool zero;
    int width;
    int precision; // -1: none
};

// The fill character applies to left padding only; a left-aligned field is always completed with
// blanks. Width 5 and "ab" give three pad characters.
void put_padded(Sink &sink, const Conversion &conv, const char *s, size_t length, char fill)
{
    int pad = conv.width > int(length) ? conv.width - int(length) : 0;
    if (!conv.left)
        sink.repeat(fill, pad);
    sink.text(s, length);
    if (conv.left)
        sink.repeat(' ', pad);
}

// Lays out sign, prefix, zeros and digits. The digits are collected lowest first and written out
// backwards; 24 places cover the longest case, 22 octal digits for 64 bits.
void put_number(Sink &sink, const Conversion &conv, uint64_t magnitude, bool negative, bool isSigned,
                unsigned base, bool upper)
{
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    int count = 0;
    do {
        digits[count++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);

    char sign = 0;
    if (isSigned)
        sign = negative ? '-' : conv.plus ? '+' : conv.blank ? ' ' : 0;
    int precision = conv.precision;
    const char *prefix = "";
    // The alternate octal form gets its leading zero by raising the precision: 8 has digits "10",
    // so precision becomes 3 and the result is "010".
    if (conv.alternate && base == 8 && precision < count + 1)
        precision = count + 1;
    if (conv.alternate && base == 16)
        prefix = upper ? "0X" : "0x";
    int zeros = precision > count ? precision - count : 0;
    int body = (sign != 0 ? 1 : 0) + int(strlen(prefix)) + zeros + count;
    int pad = conv.width > body ? conv.width - body : 0;

    if (!conv.left && !conv.zero)
        sink.repeat(' ', pad);
    if (sign != 0)
        sink.put(sign);
    sink.text(prefix, strlen(prefix));
    // Zero fill goes between prefix and digits, blank fill before the sign. "%#08x" with 255 has a
    // body of 4 and a pad of 4, giving "0x0000ff".
    if (!conv.left && conv.zero)
        sink.repeat('0', pad);
    sink.repeat('0', zeros);
    while (count > 0)
        sink.put(digits[--count]);
    if (conv.left)
        sink.repeat(' ', pad);
}

// Applied after each parsed digit, so the running value stays small: "99999" reaches 4096 at the
// fourth digit, and 40969 is cut back to 4096 at the fifth.
int clamp_field(long value)
{
    return value > MAX_FIELD ? MAX_FIELD : int(value);
}

} // namespace

// Literal text is skipped: "Port %d of %s" with 3 and "lun" stores "3" and "lun", each terminated,
// uses 6 characters and returns 2.
uint32_t ZxFormatInsertionStrings(void *output, int32_t wide, uint32_t size, const char *format, va_list args)
{
    if (format == nullptr || (output == nullptr && size != 0))
        return 0;
    Sink sink{output, wide != 0, size, 0};
    uint32_t written = 0;
    va_list ap;
    // Arguments are taken from a copy, which leaves the caller's list where it was.
    va_copy(ap, args);
    const char *p = format;
    while (*p != '\0') {
        if (*p++ != '%')
            continue;
        Conversion conv{false, false, false, false, false, 0, -1};
        // A leading 0 is consumed here as a flag, so "%08d" leaves only 8 for the width.
        for (;; ++p) {
            if (*p == '-')
                conv.left = true;
            else if (*p == '+')
                conv.plus = true;
            else if (*p == ' ')
                conv.blank = true;
            else if (*p == '#')
                conv.alternate = true;
            else if (*p == '0')
                conv.zero = true;
            else
                break;
        }
        if (*p == '*') {
            long width = va_arg(ap, int);
            // A negative "*" width means left alignment with the absolute width, as in C.
            if (width < 0) {
                conv.left = true;
                width = -width;
            }
            conv.width = clamp_field(width);
            ++p;
        } else {
            long width = 0;
            while (*p >= '0' && *p <= '9')
                width = clamp_field(width * 10 + (*p++ - '0'));
            conv.width = int(width);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(ap, int);
                conv.precision = precision < 0 ? -1 : clamp_field(precision);
                ++p;
            } else {
                // A point without digits means precision 0, so "%.s" stores an empty string.
                long precision = 0;
                while (*p >= '0' && *p <= '9')
                    precision = clamp_field(precision * 10 + (*p++ - '0'));
                conv.precision = int(precision);
            }
        }
        // Selects how much va_arg fetches. I32, l and h stay at 32 bits, since long is 32 bits on
        // Windows and short arguments are promoted to int.
        bool wide64 = false;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            wide64 = true;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            wide64 = true;
            p += 2;
        } else if (p[0] == 'l' || p[0] == 'h') {
            ++p;
        }
        char conversion = *p;
        // The format ended inside a conversion; stopping here keeps p from stepping past the
        // terminator.
        if (conversion == '\0')
            break;
        ++p;

        switch (conversion) {
        case 'd':
        case 'i': {
            int64_t value = wide64 ? int64_t(va_arg(ap, long long)) : int64_t(va_arg(ap, int));
            // Negating in unsigned arithmetic also handles the most negative 64-bit value, whose
            // magnitude does not fit int64_t.
            uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
            put_number(sink, conv, magnitude, value < 0, true, 10, false);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t value =
                wide64 ? uint64_t(va_arg(ap, unsigned long long)) : uint64_t(va_arg(ap, unsigned));
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            put_number(sink, conv, value, false, false, base, conversion == 'X');
            break;
        }
        case 'p':
        case 'P': {
            uint64_t value = uint64_t(uintptr_t(va_arg(ap, void *)));
            const char *set = conversion == 'P' ? "0123456789ABCDEF" : "0123456789abcdef";
            char digits[18] = {'0', conversion == 'P' ? 'X' : 'x'};
            for (int i = 0; i < 16; ++i)
                digits[2 + i] = set[(value >> (60 - 4 * i)) & 0xF];
            put_padded(sink, conv, digits, sizeof digits, ' ');
            break;
        }
        case 'c': {
            char c = char(va_arg(ap, int));
            put_padded(sink, conv, &c, 1, ' ');
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr)
                s = "(null)";
            // With a precision, strnlen reads no further than that many bytes, so the string need
            // not be terminated.
            size_t length = conv.precision >= 0 ? strnlen(s, size_t(conv.precision)) : strlen(s);
            put_padded(sink, conv, s, length, conv.zero && !conv.left ? '0' : ' ');
            break;
        }
        // Consumes the pointer without writing through it, which keeps the following arguments in
        // step. The continue resumes the format loop and skips the terminator and the count.
        case 'n':
            (void)va_arg(ap, void *);
            continue;
        default:
            // "%%" and unknown conversions: nothing written, nothing consumed.
            continue;
        }
        // With size 8, "42" ends at pos 3 and counts; "hello" then ends at pos 9, loses its
        // terminator and does not count.
        sink.put('\0');
        if (sink.pos <= size)
            written++;
    }
    va_end(ap);
    return written;
}
