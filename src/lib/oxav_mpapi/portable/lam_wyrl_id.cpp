// The Malvine and DORVA logical-unit identity from a kept VPD 0xC0.
#include "lam_wyrl_id.h"

#include <cstring>

#include "mpx_helpers.h"

int32_t WyrlKULam_getDeviceIdFromVpdC0(const uint8_t *record, char *text)
{
    if (record == nullptr || text == nullptr)
        return 1;
    memset(text, 0, WYRL_DEVICE_ID_TEXT_BYTES);
    const uint8_t *page = record + WYRL_VPDC0_AT;
    // The page length counts the bytes after its 4-byte header; the
    // identity ends at page byte 25.
    const uint32_t identityEnd = WYRL_VPDC0_IDENTITY_AT - WYRL_VPDC0_AT + WYRL_VPDC0_IDENTITY_BYTES;
    if (page[1] != 0xC0 || page[3] + 4u < identityEnd)
        return 1;
    ZarvoBytesToHex(record + WYRL_VPDC0_IDENTITY_AT, text, WYRL_VPDC0_IDENTITY_BYTES);
    return 0;
}
