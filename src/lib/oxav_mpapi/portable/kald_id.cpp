// Kalderion volume identifiers in standard INQUIRY data.
#include "kald_id.h"

#include <cstring>

namespace
{

// INQUIRY bytes of the vendor-specific area.
constexpr uint32_t kAdditionalLength = 4;
constexpr uint32_t kVendor = 8;
constexpr uint32_t kProduct = 16;
constexpr uint32_t kFamily = 32;       // two hexadecimal characters
constexpr uint32_t kLevel = 34;        // two decimal (KOTH: hexadecimal) characters
constexpr uint32_t kDevNumber = 36;    // hexadecimal characters 36 to 40
constexpr uint32_t kTopFlag = 43;      // bit 3 of its hexadecimal value: nonzero top digit
constexpr uint32_t kSerial52 = 76;     // bits 52 to 59
constexpr uint32_t kNewLevel = 89;     // level of the new microcode families
constexpr uint32_t kOldVcmDb = 109;    // bit 3
constexpr uint32_t kSerialExtra = 122; // 122, 123
constexpr uint32_t kSerial = 124;      // 124 to 127: bits 44..51, 36..43, 28..35, 20..27
// ZarvoPutKaldVolId writes this byte, but ZarvoGetKaldVolId takes the same bits from the
// characters at 36 and 37.
constexpr uint32_t kBits12To19 = 128;
constexpr uint32_t kNewVcmDb = 130; // bit 1
constexpr uint32_t kTopDigit = 132;
constexpr uint32_t kNewDevNumber = 133; // 133 to 135
constexpr uint32_t kNewValid = 137;     // '0'

// The additional length counts the bytes after byte 4, so 0x7B (123) means the data reaches byte
// 127, the last of the serial bytes.
constexpr uint8_t kMinVolIdLength = 0x7B;
constexpr uint8_t kMinRecordLength = 0x8F;
constexpr uint32_t kNewFamilyAbove = 0x58;

// A byte that is no hexadecimal digit counts as 0 and raises no error, so callers cannot tell a
// blank field from a zero one.
uint32_t HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Only the low four bits are used, so callers can pass a shifted volume id without masking it
// first.
uint8_t HexChar(uint64_t value)
{
    return static_cast<uint8_t>("0123456789ABCDEF"[value & 0xF]);
}

uint32_t Hex2(const uint8_t *inquiry, uint32_t at)
{
    return HexValue(inquiry[at]) * 16 + HexValue(inquiry[at + 1]);
}

bool IsVendor(const uint8_t *inquiry)
{
    return std::memcmp(inquiry + kVendor, "OXA     ", 8) == 0;
}

bool IsKalderion(const uint8_t *inquiry)
{
    return std::memcmp(inquiry + kProduct, "KALDERION", 9) == 0;
}

bool IsKoth(const uint8_t *inquiry)
{
    return std::memcmp(inquiry + kProduct, "KOTHLUNZ", 8) == 0;
}

// A disk volume of the maker with at least `minLength` additional bytes.
bool IsMakerDisk(const uint8_t *inquiry, uint8_t minLength)
{
    // The low five bits of byte 0 are the peripheral device type, 0 for a disk; the qualifier in
    // the upper three bits is ignored.
    return inquiry[kAdditionalLength] >= minLength && (inquiry[0] & 0x1F) == 0 && IsVendor(inquiry);
}

// Fills bits 20 to 59 and leaves 0 to 19 and 60 to 63 clear, so the caller can OR in the device
// number and the top digit.
uint64_t ReadSerialBits(const uint8_t *inquiry)
{
    return (static_cast<uint64_t>(inquiry[kSerial + 3]) << 20) |
           (static_cast<uint64_t>(inquiry[kSerial + 2]) << 28) |
           (static_cast<uint64_t>(inquiry[kSerial + 1]) << 36) |
           (static_cast<uint64_t>(inquiry[kSerial]) << 44) |
           (static_cast<uint64_t>(inquiry[kSerial52]) << 52);
}

// Stores bits 12 to 59 of the volume id, lowest byte first. Bits 12 to 19 come from the two
// characters at 36 and 37, the rest from raw bytes. The caller clears the record beforehand.
void FillSerialBytes(const uint8_t *inquiry, uint8_t *record)
{
    record[0] = static_cast<uint8_t>(Hex2(inquiry, kDevNumber));
    record[1] = inquiry[kSerial + 3];
    record[2] = inquiry[kSerial + 2];
    record[3] = inquiry[kSerial + 1];
    record[4] = inquiry[kSerial];
    record[5] = inquiry[kSerial52];
}

} // namespace

// The four ranges step over 0-9, A-F and a-f in ASCII: digits 0 to 14 give '!' to '/', 15 to 21
// ':' to '@', 22 to 47 'G' to '`', and 48 to 71 'g' to '~'.
char ZarvoKaldBase72Char(uint32_t digit)
{
    if (digit <= 14)
        return static_cast<char>(digit + 33);
    if (digit <= 21)
        return static_cast<char>(digit + 43);
    if (digit <= 47)
        return static_cast<char>(digit + 49);
    if (digit <= 71)
        return static_cast<char>(digit + 55);
    return '?';
}

// Inverse of ZarvoKaldBase72Char: each range subtracts the offset added there, so '%' (37) gives 4
// and 'G' (71) gives 22.
int32_t ZarvoKaldBase72Digit(uint8_t c)
{
    if (c >= 33 && c <= 47)
        return c - 33;
    if (c >= 58 && c <= 64)
        return c - 43;
    if (c >= 71 && c <= 96)
        return c - 49;
    if (c >= 103 && c <= 126)
        return c - 55;
    return -1;
}

// Newer families hold the level as a plain number in byte 89, older ones as two decimal
// characters: family "58" with "71" at byte 34 gives 71, while family "59" ignores those
// characters. The read and write services both choose their layout by this result, so a change
// here moves the device number for both.
int32_t ZarvoGetKaldMicrocodeLevel(const uint8_t *inquiry, uint32_t *level)
{
    if (Hex2(inquiry, kFamily) > kNewFamilyAbove)
        *level = inquiry[kNewLevel];
    else if (IsVendor(inquiry) && IsKoth(inquiry) && Hex2(inquiry, kLevel) > 0)
        *level = inquiry[kNewLevel];
    else
        *level = static_cast<uint32_t>((inquiry[kLevel] - '0') * 10 + (inquiry[kLevel + 1] - '0'));
    return 1;
}

// Joins three separate bit ranges: the serial bytes (20 to 59), a five-digit device number (0 to
// 19) and the top digit (60 to 63). *volId is written only on success.
int32_t ZarvoGetKaldVolId(const uint8_t *inquiry, uint64_t *volId)
{
    if (!IsMakerDisk(inquiry, kMinVolIdLength) || !(IsKalderion(inquiry) || IsKoth(inquiry)))
        return 0;
    uint32_t level = 0;
    ZarvoGetKaldMicrocodeLevel(inquiry, &level);
    uint64_t id = ReadSerialBits(inquiry);
    uint64_t number = 0;
    if (level < ZARVO_KALD_NEW_MICROCODE_LEVEL) {
        for (uint32_t i = 0; i < 5; i++)
            number = number * 16 + HexValue(inquiry[kDevNumber + i]);
        // Comparing characters is enough here: '8', '9' and the letters all sort above '7' in
        // ASCII, which matches bit 3 of the hexadecimal value. Without the flag the top digit
        // stays 0, whatever byte 132 holds.
        if (inquiry[kTopFlag] > '7')
            id |= static_cast<uint64_t>(HexValue(inquiry[kTopDigit])) << 60;
    } else {
        if (inquiry[kNewValid] != '0')
            return 0;
        // The number is split in this layout: "1A" at 36 and "2B3" at 133 give 0x1A2B3. Bytes 38
        // to 40 are not read, as they may hold base-72 characters.
        number = HexValue(inquiry[kDevNumber]) * 16 + HexValue(inquiry[kDevNumber + 1]);
        for (uint32_t i = 0; i < 3; i++)
            number = number * 16 + HexValue(inquiry[kNewDevNumber + i]);
        id |= static_cast<uint64_t>(HexValue(inquiry[kTopDigit])) << 60;
    }
    *volId = id | number;
    return 1;
}

// Changes the data in place without checking vendor or product. The bytes that decide the level
// are not among those written, so ZarvoGetKaldVolId later picks the same layout.
void ZarvoPutKaldVolId(uint64_t volId, uint8_t *inquiry)
{
    uint32_t level = 0;
    ZarvoGetKaldMicrocodeLevel(inquiry, &level);
    const bool top = volId >= 0x1000000000000000ull;

    inquiry[kBits12To19] = static_cast<uint8_t>(volId >> 12);
    inquiry[kSerial + 3] = static_cast<uint8_t>(volId >> 20);
    inquiry[kSerial + 2] = static_cast<uint8_t>(volId >> 28);
    inquiry[kSerial + 1] = static_cast<uint8_t>(volId >> 36);
    inquiry[kSerial] = static_cast<uint8_t>(volId >> 44);
    inquiry[kSerial52] = static_cast<uint8_t>(volId >> 52);
    inquiry[kTopDigit] = HexChar(volId >> 60);
    inquiry[kDevNumber] = HexChar(volId >> 16);
    inquiry[kDevNumber + 1] = HexChar(volId >> 12);

    const uint8_t low[3] = {HexChar(volId >> 8), HexChar(volId >> 4), HexChar(volId)};
    if (level < ZARVO_KALD_NEW_MICROCODE_LEVEL) {
        for (uint32_t i = 0; i < 3; i++) {
            inquiry[kDevNumber + 2 + i] = low[i];
            // These bytes carry the low digits again only when the top digit is nonzero; otherwise
            // they are set to '0'.
            inquiry[kNewDevNumber + i] = top ? low[i] : '0';
        }
    } else {
        // ZarvoGetKaldVolId refuses new-microcode data without this character.
        inquiry[kNewValid] = '0';
        for (uint32_t i = 0; i < 3; i++)
            inquiry[kNewDevNumber + i] = low[i];
        // The four-digit device number of the new microcode: the top digit
        // over the low three. Bytes 38 to 40 have room for three characters,
        // so numbers from 0x2000 on are shown in base 72.
        uint32_t u =
            (static_cast<uint32_t>((volId >> 60) & 0xF) << 12) + static_cast<uint32_t>(volId & 0xFFF);
        // Below 0x2000 the top digit is 0 or 1 and does not show in bytes 38 to 40; byte 132 still
        // holds it.
        if (u < 0x2000) {
            for (uint32_t i = 0; i < 3; i++)
                inquiry[kDevNumber + 2 + i] = low[i];
        } else {
            // Example: u = 0x2123 gives v = 291, so the digits are 0, 4 and 3, written "!%$". The
            // largest v is 0xDFFF, which three base-72 digits hold easily.
            uint32_t v = u - 0x2000;
            inquiry[kDevNumber + 2] = static_cast<uint8_t>(ZarvoKaldBase72Char((v / 5184) % 72));
            inquiry[kDevNumber + 3] = static_cast<uint8_t>(ZarvoKaldBase72Char((v / 72) % 72));
            inquiry[kDevNumber + 4] = static_cast<uint8_t>(ZarvoKaldBase72Char(v % 72));
        }
    }

    // Flips only bit 3 and keeps the other three bits of the digit: '3' becomes 'B' when the top
    // digit is nonzero. The older layout reads byte 132 only when this bit is set.
    uint32_t x = HexValue(inquiry[kTopFlag]);
    if ((x >= 8) != top)
        x ^= 0x8;
    inquiry[kTopFlag] = HexChar(x);
}

uint32_t ZarvoRetrieveKaldDeviceIdInfo(const uint8_t *inquiry, const void *, uint32_t, uint8_t *record)
{
    if (!IsMakerDisk(inquiry, kMinRecordLength) || !IsKalderion(inquiry))
        return 0xFFFFFFFFu;
    uint64_t volId = 0;
    // A failure here, such as byte 137 not being '0', does not fail the call: the fields taken
    // from the volume id become 0 and the others are still filled.
    if (!ZarvoGetKaldVolId(inquiry, &volId))
        volId = 0;
    std::memset(record, 0, ZARVO_KALD_INFO_BYTES);
    FillSerialBytes(inquiry, record);
    record[24] = static_cast<uint8_t>(volId);
    // Bytes 24 and 25 form the four-digit device number, low byte first: top digit 3 with low
    // digits 2B3 is stored as B3 32.
    record[25] = static_cast<uint8_t>(((volId >> 56) & 0xF0) | ((volId >> 8) & 0x0F));
    record[40] = inquiry[kSerialExtra + 1];
    record[41] = static_cast<uint8_t>(inquiry[kSerialExtra] >> 4);
    record[42] = static_cast<uint8_t>(inquiry[kSerialExtra] & 0x0F);
    // Shifting byte by byte stores the id lowest byte first on any host.
    for (uint32_t i = 0; i < 8; i++)
        record[56 + i] = static_cast<uint8_t>(volId >> (8 * i));
    return 0;
}

// Unlike ZarvoRetrieveKaldDeviceIdInfo this accepts KOTH data too, and it does not decode the
// volume id, so byte 137 has no effect.
uint32_t ZarvoRetrieveKaldSSSN(const uint8_t *inquiry, uint8_t *record)
{
    if (!IsMakerDisk(inquiry, kMinRecordLength) || !(IsKalderion(inquiry) || IsKoth(inquiry)))
        return 0xFFFFFFFFu;
    std::memset(record, 0, ZARVO_KALD_SSSN_BYTES);
    FillSerialBytes(inquiry, record);
    return 0;
}

// Returns the masked bit itself, 2 or 8, so test for nonzero and not for 1. Ordinary data is not
// checked for vendor or product, so the answer means something only for volumes already
// recognised.
int32_t ZarvoIsKaldVcmDbDevice(const uint8_t *inquiry)
{
    if (Hex2(inquiry, kFamily) < 0x59) {
        if (IsVendor(inquiry) && IsKoth(inquiry) && Hex2(inquiry, kLevel) > 0)
            return inquiry[kNewVcmDb] & 2;
        uint32_t level = 0;
        ZarvoGetKaldMicrocodeLevel(inquiry, &level);
        // An older family with level 71 or above falls through to the byte 130 test below.
        if (level <= 70)
            return inquiry[kOldVcmDb] & 8;
    }
    return inquiry[kNewVcmDb] & 2;
}
