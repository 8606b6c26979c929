// LOG SENSE and LOG SELECT: the supported-pages page and the family's pages.
#include "personality.h"
#include "target.h"

#include <algorithm>

namespace simsan
{

// The page control bits at the top of byte 2 are masked off and have no influence on the answer.
// Page 0x00 is built here; every other page must come from the family's hook.
void handle_log_sense(Exchange &x)
{
    bool ppc = x.cdb[1] & 0x02;
    uint8_t page = x.cdb[2] & 0x3F;
    uint8_t subpage = x.cdb[3];
    uint32_t allocation = get16(&x.cdb[7]);
    if (ppc || subpage != 0) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    const Personality *family = x.array->personality;
    if (page == 0x00) {
        // A copy of the family's list, to which the page adds itself. Sorting has to come before
        // unique, which removes only adjacent duplicates: {0x2F, 0x00} becomes 00 2F.
        std::vector<uint8_t> codes = family->logPages;
        codes.push_back(0x00);
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        std::vector<uint8_t> d(4, 0);
        append(d, codes);
        put16(&d[2], static_cast<uint32_t>(codes.size()));
        x.reply(std::move(d), allocation);
        return;
    }
    std::vector<uint8_t> d;
    // True means the family handled the page. If it failed the command, its sense must stand, so
    // no reply is made.
    if (family->logSense && family->logSense(x, page, d)) {
        if (x.status == kStatusGood)
            x.reply(std::move(d), allocation);
        return;
    }
    x.fail(sense::kInvalidFieldInCdb);
}

void handle_log_select(Exchange &x)
{
    bool pcr = x.cdb[1] & 0x02;
    uint32_t length = get16(&x.cdb[7]);
    if (x.dataOut.size() < length) {
        x.fail(sense::kParameterListLength);
        return;
    }
    // Counted before the list is checked, so a list rejected below is still reported as received.
    x.dataOutTaken = length;
    if (length == 0)
        return; // PCR with no list resets the counters, which this target does not keep
    if (pcr) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    const uint8_t *list = x.dataOut.data();
    // The page length excludes its 4-byte header, so a 12-byte list allows at most 8. Testing for
    // 4 bytes first keeps get16 within the list.
    if (length < 4 || 4u + get16(list + 2) > length) {
        x.fail(sense::kParameterListLength);
        return;
    }
    uint8_t page = list[0] & 0x3F;
    const Personality *family = x.array->personality;
    if (family->logSelect && family->logSelect(x, page, list, length))
        return;
    x.fail(sense::kInvalidFieldInParameters);
}

} // namespace simsan
