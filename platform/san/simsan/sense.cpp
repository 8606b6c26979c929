/*
 * Builds the sense bytes an initiator gets with CHECK CONDITION, in descriptor or fixed format,
 * and reads key, ASC and ASCQ back out of either.
 */
#include "scsi.h"

namespace simsan
{

std::vector<uint8_t> build_sense(bool descriptor, SenseCode code, std::optional<uint64_t> information)
{
    if (descriptor) {
        std::vector<uint8_t> s(8, 0);
        s[0] = 0x72;
        s[1] = code.key & 0x0F;
        s[2] = code.asc;
        s[3] = code.ascq;
        if (information) {
            // Information descriptor: type 0, additional length 10, VALID.
            uint8_t d[12] = {0x00, 0x0A, 0x80, 0};
            put64(d + 4, *information);
            s.insert(s.end(), d, d + sizeof d);
        }
        // Additional length counts what follows the 8-byte header: 0 bare, 12 with the information
        // descriptor.
        s[7] = static_cast<uint8_t>(s.size() - 8);
        return s;
    }
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = code.key & 0x0F;
    // The 4-byte information field holds an LBA only when it fits; VALID
    // says it does.
    if (information && *information <= 0xFFFFFFFFull) {
        s[0] |= 0x80;
        put32(&s[3], static_cast<uint32_t>(*information));
    }
    // Counts the bytes after this one: 18 - 8 = 10.
    s[7] = 10;
    s[12] = code.asc;
    s[13] = code.ascq;
    return s;
}

bool decode_sense(const uint8_t *sense, size_t length, SenseCode &code)
{
    if (length < 1)
        return false;
    // Bit 7 is VALID in fixed format, so 0xF0 from build_sense() must compare as 0x70.
    uint8_t response = sense[0] & 0x7F;
    // ASCQ sits at offset 13, hence at least 14 bytes; shorter sense is rejected and leaves `code`
    // untouched.
    if ((response == 0x70 || response == 0x71) && length >= 14) {
        code = {static_cast<uint8_t>(sense[2] & 0x0F), sense[12], sense[13]};
        return true;
    }
    if ((response == 0x72 || response == 0x73) && length >= 4) {
        code = {static_cast<uint8_t>(sense[1] & 0x0F), sense[2], sense[3]};
        return true;
    }
    return false;
}

} // namespace simsan
