// The strict string to integer conversion and the hex dump.
#include "oxav_mpapi/oxav_util.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

// Converts decimal text to a 32-bit integer, and dumps memory as lines of 16-bit words. The
// character check refuses blanks, '+' and trailing text, which strtoll alone would let through.
// The value is written only on success.
int OxavUtilStrToInt(const char *text, int32_t *value)
{
    if (!text || !value || !*text)
        return OXAV_STRTOINT_INVALID;
    for (const char *p = text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)) && !(*p == '-' && p == text))
            return OXAV_STRTOINT_INVALID;
    // strtoll does not clear errno on success, so an old ERANGE would look like an overflow.
    errno = 0;
    long long n = strtoll(text, nullptr, 10);
    if (errno == ERANGE || n > INT32_MAX || n < INT32_MIN)
        return OXAV_STRTOINT_RANGE;
    *value = static_cast<int32_t>(n);
    return OXAV_STRTOINT_OK;
}

int OxavUtilHexDump(const void *data, uint64_t length, FILE *out, int characters,
                    const OxavHexDumpOptions *options)
{
    if (options && options->size != sizeof(OxavHexDumpOptions))
        return 0x0EBAD001;
    if (!data || !out || length == 0)
        return 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    const char *prefix = options && options->prefix ? options->prefix : "";
    const bool offsets = !options || options->showOffsets == 1;
    for (uint64_t line = 0; line < length; line += 16) {
        uint64_t end = line + 16 < length ? line + 16 : length;
        fputs(prefix, out);
        if (offsets)
            fprintf(out, "%07llx ", static_cast<unsigned long long>(line));
        for (uint64_t i = line; i < end; i += 2) {
            // The lower address is the low byte: 41 42 prints as 4241, and a lone last byte 41 as
            // 0041.
            unsigned short word = bytes[i];
            if (i + 1 < end)
                word = static_cast<unsigned short>(word | (bytes[i + 1] << 8));
            fprintf(out, "%04hx ", word);
        }
        fputc('\n', out);
        if (characters) {
            fputs(prefix, out);
            if (offsets)
                fputs("        ", out);
            // Characters keep memory order, and two "%2c" and a blank fill the five columns of a
            // word. A missing last byte shows as a dot.
            auto shown = [](uint8_t b) { return isprint(b) ? static_cast<int>(b) : '.'; };
            for (uint64_t i = line; i < end; i += 2)
                fprintf(out, "%2c%2c ", shown(bytes[i]), i + 1 < end ? shown(bytes[i + 1]) : '.');
            fputc('\n', out);
        }
        fflush(out);
    }
    return 0;
}
