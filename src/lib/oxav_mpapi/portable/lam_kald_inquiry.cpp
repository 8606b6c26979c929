// The Kalderion module's reading of its INQUIRY record that needs no
// device: family tests, the walk of the constituents page and the array
// serial text. The multipath driver and the user-mode array identification
// compile this one source.
#include "lam_kald_inquiry.h"

#include <cstring>

#include "mpx_helpers.h"

// Works on a record that already holds INQUIRY data: tests on vendor, product and revision
// characters decide the family, and the family decides where the port and the serial are taken
// from. The page walk copies serial, device number, port and microcode into fixed places of the
// record, and the serial text is later built from there or from the INQUIRY bytes. The walk asks
// for the family itself, so the INQUIRY part must be filled first. All state is in the caller's
// record.
#define KALD_8B_HEADER 36u

// A digit character's value: "0"-"9", then "A"-"Z" (or lower case) from 10;
// KALD_NOT_A_DIGIT for any other byte.
#define KALD_NOT_A_DIGIT 0xFFu
// Letters beyond F also get a value (G is 16), so a caller that wants strict hexadecimal must
// check for values above 15 itself.
static uint32_t DigitValue(uint8_t c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'Z' ? c - 'A' + 10u
           : c >= 'a' && c <= 'z' ? c - 'a' + 10u
                                  : KALD_NOT_A_DIGIT;
}

// A byte that is neither digit nor letter counts as 0, so "5 " reads as 0x50.
uint32_t KaldHexPair(const uint8_t *at)
{
    uint32_t v = 0;
    for (int i = 0; i < 2; i++) {
        uint32_t d = DigitValue(at[i]);
        v = v * 16 + (d == KALD_NOT_A_DIGIT ? 0u : d);
    }
    return v;
}

static int32_t VendorIsOxa(const uint8_t *record)
{
    return memcmp(record + 8, "OXA     ", 8) == 0;
}

int32_t KaldIsKothlunz(const uint8_t *record)
{
    return VendorIsOxa(record) && memcmp(record + 16, "KOTHLUNZ", 8) == 0;
}

int32_t KaldIsClaimable(const uint8_t *record)
{
    return VendorIsOxa(record) && (memcmp(record + 16, "KALDERION", 9) == 0 || KaldIsKothlunz(record));
}

// The product test in the second half matters: on a KALDERION record, bytes 34 and 35 above 0 do
// not make it newer.
int32_t KaldIsNewer(const uint8_t *record)
{
    return KaldHexPair(record + 32) >= 0x59 || (KaldIsKothlunz(record) && KaldHexPair(record + 34) > 0);
}

// A KOTHLUNZ device of the newer families.
int32_t KaldIsNewerKothlunz(const uint8_t *record)
{
    return KaldIsKothlunz(record) && KaldIsNewer(record);
}

// Two character pairs make one 16-bit number: "5977" gives 0x5977, which compares directly with
// KALD_MICROCODE_SPLIT.
uint32_t KaldMicrocodeNumber(const uint8_t *record)
{
    return KaldHexPair(record + KALD_MICROCODE_AT) << 8 | KaldHexPair(record + KALD_MICROCODE_AT + 2);
}

uint32_t KaldDeviceNumberValue(const uint8_t *number)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t d = DigitValue(number[i]);
        // Catches the NUL padding, which reads as KALD_NOT_A_DIGIT, as well as the letters G to Z.
        // "012A" followed by NULs gives 0x12A.
        if (d > 15)
            break;
        v = v << 4 | d;
    }
    return v;
}

int32_t KaldPageValid(const uint8_t *record)
{
    uint32_t v;
    // Copied rather than read through a cast pointer, since the record need not be aligned for a
    // 32-bit load.
    memcpy(&v, record + KALD_PAGE_VALID_AT, sizeof v);
    return v != 0;
}

static uint32_t Be16(const uint8_t *at)
{
    return (uint32_t)at[0] << 8 | at[1];
}

// A designator of a list of `length` bytes: association, binary code set,
// type and, unless 0, its data length.
static const uint8_t *FindDesignator(const uint8_t *list, uint32_t length, uint8_t association, uint8_t type,
                                     uint8_t dataLength)
{
    // Both the 4-byte header and the data it announces must fit before a designator is looked at;
    // one that runs past the list ends the search.
    for (uint32_t at = 0; at + 4 <= length && at + 4 + list[at + 3] <= length; at += 4 + list[at + 3]) {
        const uint8_t *d = list + at;
        if ((d[0] & 0x0F) == 1 && ((d[1] >> 4) & 3) == association && (d[1] & 0x0F) == type &&
            (dataLength == 0 || d[3] == dataLength))
            return d;
    }
    return nullptr;
}

// Walks a constituents page of `received` bytes into the record: 0 when
// every element was found and fits, 1 otherwise.
int32_t KaldWalkConstituents(const uint8_t *page, uint32_t received, const uint8_t *vpd83,
                             uint32_t vpd83Bytes, uint8_t *record)
{
    // The page length does not count its own 4-byte header. The smaller of the announced and the
    // received size bounds the walk.
    uint32_t end = Be16(page + 2) + 4;
    if (end > received)
        end = received;
    const uint8_t *contents = nullptr;
    uint32_t contentsLength = 0;
    for (uint32_t at = 4; at + KALD_8B_HEADER <= end;) {
        const uint8_t *d = page + at;
        // The length in bytes 34 and 35 covers only what follows the 36-byte header, so the next
        // element starts at 36 plus that length.
        uint32_t length = Be16(d + 34);
        if (at + KALD_8B_HEADER + length > end)
            break;
        if (d[0] == 0 && d[2] == 0 && d[1] == 3) {
            contents = d + KALD_8B_HEADER;
            contentsLength = length;
            break;
        }
        at += KALD_8B_HEADER + length;
    }
    if (contents == nullptr)
        return 1;
    bool devnum = false, port = false, serial = false, microcode = false;
    // A newer KOTHLUNZ device gets its port from the logical-unit designator (association 0) of
    // its own page 0x83; the loop below then skips the port search.
    if (KaldIsNewerKothlunz(record)) {
        const uint8_t *d = vpd83 != nullptr ? FindDesignator(vpd83 + 4, vpd83Bytes - 4, 0, 0, 0) : nullptr;
        if (d != nullptr && d[3] >= 6) {
            memcpy(record + KALD_PORT_AT, d + 4, 6);
            port = true;
        }
    }
    // Each entry has a 4-byte header with its length in bytes 2 and 3; byte 5 is the page code of
    // the embedded page. Entries of other kinds are skipped. Fields are copied as they are found,
    // so a return of 1 can leave the record partly updated.
    for (uint32_t at = 0; at + 4 <= contentsLength;) {
        const uint8_t *sub = contents + at;
        uint32_t subLength = 4 + Be16(sub + 2);
        if (at + subLength > contentsLength)
            return 1;
        if (sub[5] == 0x83 && sub[0] == 1 && (sub[4] & 0x1F) == 0 && subLength >= 8) {
            uint32_t listLength = Be16(sub + 6);
            if (8 + listLength > subLength)
                return 1;
            const uint8_t *d = FindDesignator(sub + 8, listLength, 0, 0, 8);
            if (d != nullptr) {
                memcpy(record + KALD_DEVNUM_AT, d + 4, 8);
                devnum = true;
            }
            if (!KaldIsNewerKothlunz(record)) {
                // Association 1 marks a target port; association 0 above marks the volume itself.
                d = FindDesignator(sub + 8, listLength, 1, 0, 0);
                if (d != nullptr && d[3] >= 6) {
                    memcpy(record + KALD_PORT_AT, d + 4, 6);
                    port = true;
                }
            }
        } else if ((sub[5] == 0xE3 || sub[5] == 0xE4) && subLength >= 12) {
            uint32_t length = Be16(sub + 10);
            uint32_t max = sub[5] == 0xE3 ? KALD_SERIAL_BYTES : 4u;
            // The first test protects the neighbouring fields of the record, the second keeps the
            // copy inside the entry. A shorter text leaves the rest of its field as it was.
            if (length > max || 12 + length > subLength)
                return 1;
            memcpy(record + (sub[5] == 0xE3 ? KALD_SERIAL_AT : KALD_MICROCODE_AT), sub + 12, length);
            (sub[5] == 0xE3 ? serial : microcode) = true;
        }
        at += subLength;
    }
    return devnum && port && serial && microcode ? 0 : 1;
}

// Newer families use the stored serial without looking at the page-valid word; older ones need
// that word and bit 3 of byte 136. Sixteen characters are copied into the zeroed 21-byte text, so
// it stays terminated.
int32_t KalderionKULam_getArraySerial(const uint8_t *record, char *text)
{
    memset(text, 0, KALD_SERIAL_TEXT);
    bool older = !KaldIsNewer(record);
    if (!older || (KaldPageValid(record) && (record[136] & 0x08))) {
        memcpy(text, record + KALD_SERIAL_AT, KALD_SERIAL_BYTES);
        return 0;
    }
    if (record[4] < 143 || (record[0] & 0x1F) != 0 || !KaldIsClaimable(record))
        return 1;
    // Bits 59 down to 12 of the volume id, highest byte first, which become 12 hexadecimal
    // characters.
    uint8_t bytes[6] = {record[76],  record[124], record[125],
                        record[126], record[127], (uint8_t)KaldHexPair(record + 36)};
    ZarvoBytesToHex(bytes, text, sizeof bytes);
    return 0;
}
