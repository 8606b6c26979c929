// MODE SENSE and MODE SELECT (6) and (10): the generic pages (read-write
// error recovery 0x01, caching 0x08, control 0x0A) and the family's.
//
// Caching (WCE) and control (D_SENSE) are changeable and saveable; saved
// values are kept in state.db and are the values a LUN starts with.
#include "personality.h"
#include "state_db.h"
#include "target.h"

#include <algorithm>

namespace simsan
{
namespace
{

// The values of the top two bits of CDB byte 2. kDefault has no branch in generic_page: it gets
// the initial values there.
enum PageControl : uint8_t { kCurrent = 0, kChangeable = 1, kDefault = 2, kSaved = 3 };

// Appends one page to out, or returns false and leaves out alone if the page is not generic. For
// kChangeable the page is a mask, not a set of values: a bit set there is one that MODE SELECT may
// change.
bool generic_page(Exchange &x, uint8_t page, uint8_t pc, std::vector<uint8_t> &out)
{
    switch (page) {
    case 0x01: {
        uint8_t p[12] = {0x01, 0x0A};
        // The changeable mask stays all zero because MODE SELECT accepts this page without acting
        // on it.
        if (pc != kChangeable) {
            p[2] = 0xC0; // AWRE, ARRE
            p[3] = 8;    // read retry count
            p[8] = 8;    // write retry count
        }
        append(out, p, sizeof p);
        return true;
    }
    case 0x08: {
        // The second byte counts what follows it: 0x12 is 18, which makes 20 in all.
        uint8_t p[20] = {0x80 | 0x08, 0x12}; // PS: saveable
        bool wce = true;
        if (pc == kChangeable) {
            wce = true; // the WCE bit is changeable
        } else if (pc == kCurrent) {
            std::lock_guard lock(x.lu->mutex);
            wce = x.lu->writeCache;
        } else if (pc == kSaved) {
            // If nothing was ever saved, the cache counts as on, the same as the default.
            wce = x.db->load_setting(x.lu->key, "wce").value_or(1) != 0;
        }
        p[2] = wce ? 0x04 : 0x00;
        append(out, p, sizeof p);
        return true;
    }
    case 0x0A: {
        uint8_t p[12] = {0x80 | 0x0A, 0x0A};
        // Fixed-format sense is the default, and also the answer for kSaved when nothing is
        // stored.
        bool dsense = false;
        if (pc == kChangeable)
            dsense = true;
        else if (pc == kCurrent)
            dsense = x.lu->descriptorSense.load();
        else if (pc == kSaved)
            dsense = x.db->load_setting(x.lu->key, "dsense").value_or(0) != 0;
        p[2] = dsense ? 0x04 : 0x00;
        if (pc != kChangeable)
            p[3] = 0x10; // unrestricted queue algorithm
        append(out, p, sizeof p);
        return true;
    }
    default:
        return false;
    }
}

// The family is asked first, so it can replace a generic page. True may also mean that it failed
// the command, so callers have to look at x.status too.
bool one_page(Exchange &x, uint8_t page, uint8_t pc, std::vector<uint8_t> &out)
{
    const Personality *family = x.array->personality;
    if (family->modeSense && family->modeSense(x, page, pc, out))
        return true;
    return generic_page(x, page, pc, out);
}

} // namespace

// The pages are gathered first, because the header in front of them holds the total length.
void handle_mode_sense(Exchange &x)
{
    bool six = x.cdb[0] == op::kModeSense6;
    bool dbd = x.cdb[1] & 0x08;
    uint8_t page = x.cdb[2] & 0x3F;
    uint8_t pc = x.cdb[2] >> 6;
    uint8_t subpage = x.cdb[3];
    uint32_t allocation = six ? x.cdb[4] : get16(&x.cdb[7]);
    // Sub-page 0xFF is accepted only together with page 0x3F, and gives the same pages as sub-page
    // 0.
    if (subpage != 0 && !(page == 0x3F && subpage == 0xFF)) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    std::vector<uint8_t> pages;
    if (page == 0x3F) {
        std::vector<uint8_t> codes = {0x01, 0x08, 0x0A};
        for (uint8_t c : x.array->personality->modePages)
            if (std::find(codes.begin(), codes.end(), c) == codes.end())
                codes.push_back(c);
        std::sort(codes.begin(), codes.end());
        // The result is ignored, so a listed page that nobody supplies is left out instead of
        // failing the whole request.
        for (uint8_t c : codes)
            one_page(x, c, pc, pages);
    } else if (!one_page(x, page, pc, pages)) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    // A family hook can fail the command and still return true; its sense must not be followed by
    // a reply.
    if (x.status != kStatusGood)
        return;
    // Block descriptor: the number of blocks (capped) and the block length.
    std::vector<uint8_t> block;
    if (!dbd) {
        block.assign(8, 0);
        std::lock_guard lock(x.lu->mutex);
        uint64_t blocks = x.lu->gatekeeper ? 1 : x.lu->blocks();
        // The field has 24 bits, so a LUN with more blocks than it can hold shows 0xFFFFFF and the
        // host must get the real size from READ CAPACITY.
        put24(&block[1], blocks > 0xFFFFFF ? 0xFFFFFF : static_cast<uint32_t>(blocks));
        put24(&block[5], x.lu->gatekeeper ? 512 : x.lu->config.blockSize);
    }
    uint8_t deviceSpecific = 0x10; // DPOFUA
    if (x.lu->gatekeeper)
        deviceSpecific |= 0x80; // write protected
    std::vector<uint8_t> d;
    // The two headers differ in size and in where the fields sit. The descriptor length is 8, or 0
    // when the host disabled the descriptor with DBD.
    if (six) {
        d.assign(4, 0);
        d[2] = deviceSpecific;
        d[3] = static_cast<uint8_t>(block.size());
    } else {
        d.assign(8, 0);
        d[3] = deviceSpecific;
        put16(&d[6], static_cast<uint32_t>(block.size()));
    }
    append(d, block);
    append(d, pages);
    // The length leaves out its own field. The three generic pages with a descriptor make 4 + 8 +
    // 12 + 20 + 12 = 56 bytes, so this byte is 55; the 10-byte form has 60 and reports 58. The cap
    // is there because the short form has a single byte for it.
    if (six)
        d[0] = static_cast<uint8_t>(std::min<size_t>(d.size() - 1, 255));
    else
        put16(&d[0], static_cast<uint32_t>(d.size() - 2));
    x.reply(std::move(d), allocation);
}

// Walks the parameter list: header, block descriptors, then pages one after another. Every length
// is checked against what remains before the bytes are used.
void handle_mode_select(Exchange &x)
{
    bool six = x.cdb[0] == op::kModeSelect6;
    bool save = x.cdb[1] & 0x01;
    uint32_t length = six ? x.cdb[4] : get16(&x.cdb[7]);
    if (x.dataOut.size() < length) {
        x.fail(sense::kParameterListLength);
        return;
    }
    x.dataOutTaken = length;
    const uint8_t *p = x.dataOut.data();
    size_t header = six ? 4 : 8;
    // An empty list is a success that changes nothing.
    if (length == 0)
        return;
    if (length < header) {
        x.fail(sense::kParameterListLength);
        return;
    }
    // Block descriptors are skipped, not applied. With the 6-byte header and one 8-byte descriptor
    // the pages begin at 12.
    size_t blockLength = six ? p[3] : get16(p + 6);
    size_t at = header + blockLength;
    if (at > length) {
        x.fail(sense::kParameterListLength);
        return;
    }
    const Personality *family = x.array->personality;
    while (at < length) {
        // The page code and its length byte must both be present before they are read.
        if (length - at < 2) {
            x.fail(sense::kParameterListLength);
            return;
        }
        const uint8_t *page = p + at;
        // Total size including the header, so a caching page with length byte 0x12 takes 20 bytes.
        size_t pageLength = 2 + page[1];
        if ((page[0] & 0x40) && length - at >= 4)
            pageLength = 4 + get16(page + 2); // sub-page format
        // Checked before the family hook runs, so the hook gets a page that lies wholly inside the
        // list. The subtraction cannot wrap because at is below length.
        if (pageLength > length - at) {
            x.fail(sense::kParameterListLength);
            return;
        }
        uint8_t code = page[0] & 0x3F;
        // As with MODE SENSE, the family has first claim, and it may report a failure while
        // returning true.
        if (family->modeSelect && family->modeSelect(x, page, pageLength)) {
            if (x.status != kStatusGood)
                return;
        } else if (code == 0x08 && pageLength >= 3) {
            bool wce = page[2] & 0x04;
            // Held across the save as well, so that two hosts changing the setting at once leave
            // the same value in memory and in the database.
            std::lock_guard lock(x.lu->mutex);
            x.lu->writeCache = wce;
            // Without the save bit only the running value changes, and MODE SENSE for saved values
            // goes on returning the old one.
            if (save)
                x.db->save_setting(x.lu->key, "wce", wce);
        } else if (code == 0x0A && pageLength >= 3) {
            bool dsense = page[2] & 0x04;
            std::lock_guard lock(x.lu->mutex);
            // generic_page loads this flag without taking the lock, so it has to remain atomic.
            x.lu->descriptorSense = dsense;
            if (save)
                x.db->save_setting(x.lu->key, "dsense", dsense);
        } else if (code == 0x01) {
            // Error recovery parameters are accepted and have no effect here.
        } else {
            x.fail(sense::kInvalidFieldInParameters);
            return;
        }
        // A page takes at least 2 bytes, so the loop always moves forward.
        at += pageLength;
    }
}

} // namespace simsan
