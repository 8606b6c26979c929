// Portable SCSI and text helpers (no kernel header: user-mode programs
// link them too).
#include "mpx_helpers.h"

#include <cstdio>
#include <cstring>

#include "kald_id.h"

// Decodes data from caller-supplied buffers into values or text, keeping no state between calls,
// so they may come in any order. The designator copy relies on the designator search for its input
// bounds and adds only the output check. Disk-id text uses the shared hexadecimal conversion for
// its binary kinds, and the VCM database test is passed on to the Kalderion volume code.
int32_t OxavGetSenseKeyAscAscq(const uint8_t *sense, uint8_t *key, uint8_t *asc, uint8_t *ascq,
                               uint32_t length)
{
    *key = *asc = *ascq = 0;
    if (sense == nullptr || length == 0)
        return 0;
    // Bit 7 is not part of the response code; in fixed format it is the VALID bit.
    uint8_t code = sense[0] & 0x7F;
    // Fourteen bytes are needed because the last value read is at byte 13.
    if ((code == 0x70 || code == 0x71) && length >= 14) {
        *key = sense[2] & 0x0F;
        *asc = sense[12];
        *ascq = sense[13];
        return 1;
    }
    if ((code == 0x72 || code == 0x73) && length >= 4) {
        *key = sense[1] & 0x0F;
        *asc = sense[2];
        *ascq = sense[3];
        return 1;
    }
    return 0;
}

// The text needs room for 2 x count characters; callers here zero it first, which supplies the
// terminator.
void ZarvoBytesToHex(const uint8_t *bytes, char *text, uint32_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
}

#define DESIGNATOR_PAGE_HEADER 4u
#define DESIGNATOR_HEADER 4u

const uint8_t *ZarvoFindDesignator(const uint8_t *page, uint32_t pageLength, uint32_t index)
{
    if (page == nullptr)
        return nullptr;
    // Every designator up to and including the one returned must lie within
    // the valid bytes: a length byte running past them would make the next
    // header, or the copy of this one, read outside the page.
    uint64_t offset = DESIGNATOR_PAGE_HEADER;
    for (uint32_t i = 0;; i++) {
        if (offset + DESIGNATOR_HEADER > pageLength)
            return nullptr;
        // The length byte counts only the data after the header. Zero is valid and still moves the
        // walk on by 4 bytes, so the loop always ends.
        uint64_t end = offset + DESIGNATOR_HEADER + page[offset + 3];
        if (end > pageLength)
            return nullptr;
        if (i == index)
            return page + offset;
        offset = end;
    }
}

uint32_t ZarvoCopyDesignator(const uint8_t *page, uint32_t pageLength, uint32_t index, uint8_t *out,
                             uint32_t outSize, uint32_t outOffset)
{
    const uint8_t *designator = ZarvoFindDesignator(page, pageLength, index);
    if (designator == nullptr || out == nullptr)
        return 0;
    uint32_t size = DESIGNATOR_HEADER + designator[3];
    // The sum is made in 64 bits: in 32 bits an offset of 0xFFFFFFF0 plus 20 would wrap to 4 and
    // pass.
    if ((uint64_t)outOffset + size > outSize)
        return 0;
    memcpy(out + outOffset, designator, size);
    return size;
}

static int IsLeapYear(uint32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t ZarvoFormatGmtTime(uint64_t nanoseconds, char *text)
{
    static const char *const months[12] = {"Jan",  "Feb", "Mar",  "April", "May", "June",
                                           "July", "Aug", "Sept", "Oct",   "Nov", "Dec"};
    uint64_t seconds = nanoseconds / 1000000000ull;
    uint64_t days = seconds / 86400;
    uint32_t rest = (uint32_t)(seconds % 86400);
    uint32_t year = 1970;
    while (days >= 365) {
        if (IsLeapYear(year)) {
            // Day 365, counted from 0, is 31 December in a leap year, so the year must not advance
            // yet.
            if (days < 366)
                break;
            days -= 366;
        } else {
            days -= 365;
        }
        year++;
    }
    uint32_t month = 0;
    // No month is shorter than 28 days, so fewer days left means the month is found. The limit of
    // 11 keeps the index inside the table. Day 59 of 1970 loses 31 and then 28, leaving 0 in month
    // 2: 1 March.
    while (days >= 28 && month < 11) {
        uint32_t length;
        if (month == 1)
            length = IsLeapYear(year) ? 29 : 28;
        else if (month == 3 || month == 5 || month == 8 || month == 10)
            length = 30;
        else
            length = 31;
        if (days < length)
            break;
        days -= length;
        month++;
    }
    // Days are counted from 0 up to here, hence the 1 added. Fractions of a second are dropped,
    // not rounded.
    return snprintf(text, ZARVO_GMT_TIME_TEXT_BYTES, "%d %5s %02d %02d:%02d:%02d GMT", (int)year,
                    months[month], (int)days + 1, (int)(rest / 3600), (int)(rest / 60 % 60),
                    (int)(rest % 60));
}

int32_t ZarvoDiskIdToAscii(const OxsDiskIdUnion *diskId, char *text)
{
    memset(text, 0, ZARVO_DISK_ID_TEXT_BYTES);
    // di_value starts at byte 8 of the structure, so these point at bytes 8 and 12.
    const uint8_t *at8 = diskId->di_value;
    const uint8_t *at12 = diskId->di_value + 4;
    switch (diskId->di_typeTag) {
    case OXS_DISK_ID_KALD: {
        // Example: 0x30000012345672B3 gives "Kald 000001234567 vol 32b3". The copy reads the value
        // in the host's byte order.
        uint64_t value;
        memcpy(&value, at8, sizeof value);
        // "Kald %012I64x vol %04x": the 48-bit frame serial and the volume
        // number, whose top nibble comes from bits 48-51.
        snprintf(text, ZARVO_DISK_ID_TEXT_BYTES, "Kald %012llx vol %04x",
                 (unsigned long long)((value >> 12) & 0xFFFFFFFFFFFFull),
                 (unsigned)(((value >> 48) & 0xF000) | (value & 0xFFF)));
        return 1;
    }
    case 5:
    case 9:
        ZarvoBytesToHex(at8, text, 16);
        return 1;
    case 6:
        // Twenty-eight bytes from byte 12 end exactly at byte 40, the end of the structure. The
        // zeroed text supplies the terminator.
        memcpy(text, at12, 28);
        return 1;
    case 7:
        memcpy(text, at8, 32);
        return 1;
    case 8:
        ZarvoBytesToHex(at12, text, 28);
        return 1;
    default:
        // The text stays empty in this case, since it was cleared at the start.
        OxavLogEvent(1, "oxav", 1, nullptr, "ZarvoDiskIdToAscii: di_typeTag %d unknown",
                     (int)diskId->di_typeTag);
        return 0;
    }
}

int32_t OxsIsVcmDbDevice(const unsigned char *inquiry)
{
    return ZarvoIsKaldVcmDbDevice(inquiry);
}
