// An array family's personality: what the family answers differently from
// the generic target. The target calls each hook where named; a null hook
// means the family answers as the generic target does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace simsan
{

struct Exchange;

struct Personality {
    const char *family;

    // Standard INQUIRY data (255 bytes): the generic bytes 0-35 are filled
    // before the call; the family sets its vendor-specific bytes.
    void (*inquiry)(const Exchange &x, uint8_t *data);

    // VPD pages the family adds to 0x00, 0x80 and 0x83, and the family's
    // answer for a page: true when it answered (x holds data or an error).
    std::vector<uint8_t> vpdPages;
    bool (*vpd)(Exchange &x, uint8_t page);

    // Mode pages beyond the generic 0x01, 0x08 and 0x0A. modeSense appends
    // the page (header included) for page control `pc` (0 current, 1
    // changeable, 2 default, 3 saved); modeSelect takes one page from a
    // parameter list and returns true when the page is the family's (x holds
    // an error when it refused it).
    std::vector<uint8_t> modePages;
    bool (*modeSense)(Exchange &x, uint8_t page, uint8_t pc, std::vector<uint8_t> &out);
    bool (*modeSelect)(Exchange &x, const uint8_t *page, size_t length);

    // Log pages beyond the supported-pages page 0x00. logSense appends the
    // whole page; logSelect takes the parameter list of one page.
    std::vector<uint8_t> logPages;
    bool (*logSense)(Exchange &x, uint8_t page, std::vector<uint8_t> &out);
    bool (*logSelect)(Exchange &x, uint8_t page, const uint8_t *list, size_t length);

    // Every command, before the generic handler: true when the family
    // answered it (vendor commands, vendor forms of standard commands).
    // Runs after unit attention, ownership and reservation checks.
    bool (*command)(Exchange &x);

    // Commands the family lets through a reservation held by another
    // initiator (its vendor inquiries); may be null.
    bool (*reservationExempt)(const Exchange &x);
};

const Personality *personality_for(std::string_view family);

extern const Personality kGenericPersonality;
extern const Personality kKalderionPersonality;
extern const Personality kQrtPersonality;
// The other makers' families.
extern const Personality kWyrlPersonality; // "malvine" and "dorva"
extern const Personality kFenquilPersonality;
extern const Personality kBrastovinePersonality;
extern const Personality kNetappPersonality;
extern const Personality kIbmPersonality;
extern const Personality kHitachiPersonality;
extern const Personality kHpxpPersonality;
extern const Personality kHphsvPersonality;

} // namespace simsan
