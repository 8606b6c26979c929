// Identity text and list helpers.
#include "oxav_ident.h"

#include <stddef.h>

void OxsDeviceIdToHex(const uint8_t *identity, char *text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    if (!identity || !text)
        return;
    // Byte i fills characters 2i and 2i + 1: 0xA5 at index 1 puts 'A' at 2 and '5' at 3.
    for (size_t i = 0; i < 64; ++i) {
        text[2 * i] = kDigits[identity[i] >> 4];
        text[2 * i + 1] = kDigits[identity[i] & 0xF];
    }
    text[128] = '\0';
}

namespace
{

uint8_t nibble(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    // The mask keeps the result within 0 to 15 for other characters too: 'G' gives 16 & 0xF = 0.
    return static_cast<uint8_t>((c - 'A' + 10) & 0xF);
}

} // namespace

void Wolt_HexToBytes4(const char *text, uint8_t *bytes)
{
    if (!text || !bytes)
        return;
    // Eight characters are read without looking for a terminator, so the text must be at least
    // that long. "1F" becomes 0x1F.
    for (size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
}

int OxavListRemoveMatch(OxavList *list, void *item)
{
    if (!list || !item || !list->compare)
        return OXAV_LIST_NULL_ARG;
    OxavListNode *node = OxavListFind(list, item);
    return node ? OxavListRemove(list, node) : OXAV_LIST_NOT_FOUND;
}

int OxavListClear(OxavList *list)
{
    if (!list)
        return OXAV_LIST_NULL_ARG;
    while (list->first)
        OxavListRemove(list, list->first);
    list->count = 0;
    return OXAV_LIST_OK;
}
