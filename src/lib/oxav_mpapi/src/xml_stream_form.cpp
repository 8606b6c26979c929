// The three forms of a document text and the base64 coder.
#include "oxav_mpapi/qvxml.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The position of a character is its 6-bit value; value_of is the inverse and must change along
// with it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for characters outside the alphabet, "=" included; the decoder skips such characters,
// so line breaks inside a text do no harm to the result.
int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Upper bound with the terminator: 4 bytes give 18 / 3 + 3 = 9, exactly 8 characters and the NUL,
// while 3 bytes give 7 where 5 are needed.
size_t base64_size(size_t n)
{
    return (4 * n + 2) / 3 + 3;
}

} // namespace

// Sizes a buffer before encoding; 0 means a null or empty text or an unknown form. A text of 100
// characters gives 101 plain, 137 + 6 = 143 in base64 and 154 + 81 = 235 packed.
size_t QvXmlStreamEncodedSize(const char *text, int form)
{
    if (!text || !*text)
        return 0;
    size_t n = strlen(text);
    switch (form) {
    case QVXML_FORM_PLAIN:
        return n + 1;
    case QVXML_FORM_BASE64:
        return base64_size(n) + 6;
    case QVXML_FORM_PACKED:
        return 9 * base64_size(n) / 8 + 81;
    default:
        return 0;
    }
}

// Finds the form by the marker at the start; a text without a known marker is plain. A text of at
// most one character returns 0 and leaves *form untouched.
size_t QvXmlStreamDecodedSize(const char *text, int *form)
{
    if (!text || !form)
        return 0;
    size_t n = strlen(text);
    if (n <= 1)
        return 0;
    if (strncmp(text, QVXML_BASE64_MARKER, QVXML_MARKER_LENGTH) == 0) {
        *form = QVXML_FORM_BASE64;
        return 3 * (n - QVXML_MARKER_LENGTH + 1) / 4 + 5;
    }
    if (strncmp(text, QVXML_PACKED_MARKER, QVXML_MARKER_LENGTH) == 0) {
        *form = QVXML_FORM_PACKED;
        // The size is the hexadecimal number written after the marker, not one measured from the
        // text: "1f" gives 31, and no digits give 0.
        return static_cast<size_t>(strtoull(text + QVXML_MARKER_LENGTH, nullptr, 16));
    }
    *form = QVXML_FORM_PLAIN;
    return n + 1;
}

size_t OxavUtilUcharToBase64(const uint8_t *bytes, size_t count, char *text, size_t size)
{
    if (!bytes || !text || count == 0)
        return 0;
    // Asks for the whole upper bound, so 3 bytes need room for 7 although 5 are written. A buffer
    // that is too small is left as an empty string.
    if (size < base64_size(count)) {
        if (size)
            text[0] = '\0';
        return 0;
    }
    size_t out = 0;
    for (size_t i = 0; i < count; i += 3) {
        // Three bytes form a 24-bit group that is cut into four 6-bit values; missing bytes count
        // as zero. The single byte 0x41 gives 0x410000, so 16, 16 and two pads: "QQ==".
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < count)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < count)
            group |= bytes[i + 2];
        text[out++] = kAlphabet[(group >> 18) & 63];
        text[out++] = kAlphabet[(group >> 12) & 63];
        text[out++] = i + 1 < count ? kAlphabet[(group >> 6) & 63] : '=';
        text[out++] = i + 2 < count ? kAlphabet[group & 63] : '=';
    }
    text[out] = '\0';
    return out;
}

size_t OxavUtilBase64ToUchar(const char *text, size_t length, uint8_t *bytes, size_t size)
{
    if (!text || !bytes)
        return 0;
    size_t needed = (3 * length + 3) / 4;
    if (size < needed) {
        // Padding lowers what the text can decode to.
        const char *pad = static_cast<const char *>(memchr(text, '=', length));
        if (pad) {
            // "QQ==" first asks for (12 + 3) / 4 = 3 bytes; its two pads lower that to 1, so a
            // one-byte buffer is accepted.
            needed -= 1;
            size_t at = static_cast<size_t>(pad - text);
            if (at + 1 < length && pad[1] == '=')
                needed -= 1;
        }
        if (size < needed)
            return 0;
    }
    size_t out = 0, have = 0;
    uint32_t group = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '=')
            break;
        int v = value_of(text[i]);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++have == 4) {
            // Checked again per group, because the estimate above was made from the length alone;
            // a text that overruns returns 0 although earlier bytes are already stored.
            if (out + 3 > size)
                return 0;
            bytes[out++] = static_cast<uint8_t>(group >> 16);
            bytes[out++] = static_cast<uint8_t>(group >> 8);
            bytes[out++] = static_cast<uint8_t>(group);
            have = 0;
            group = 0;
        }
    }
    // "=" ends a group of two characters with one byte, of three with two.
    const bool padded = memchr(text, '=', length) != nullptr;
    // Two characters carry 12 bits, of which the low 4 are filler: "QQ==" gives 1040 >> 4 = 65.
    // Three carry 18 with 2 filler bits. Without a "=" the leftover characters are dropped, so
    // "QQ" decodes to nothing.
    if (padded && have == 2) {
        if (out + 1 > size)
            return 0;
        bytes[out++] = static_cast<uint8_t>(group >> 4);
    } else if (padded && have == 3) {
        if (out + 2 > size)
            return 0;
        bytes[out++] = static_cast<uint8_t>(group >> 10);
        bytes[out++] = static_cast<uint8_t>(group >> 2);
    }
    return out;
}
