// Device identities of DM's tests and their text in KMD records.
#pragma once

#include "oxav_mpapi/device_id.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace dmids
{

// A disk identity of the base's ("oxav", version 1) told apart by `tag`.
inline OxsDevIdUnion Identity(uint8_t tag)
{
    OxsDevIdUnion id = {};
    strcpy(id.owner, "oxav");
    id.version = 1;
    id.value[0] = tag;
    return id;
}

// The identity as KMD records write it: 128 hexadecimal digits.
inline std::string Hex(const OxsDevIdUnion &id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < sizeof id; i++) {
        uint8_t b = reinterpret_cast<const uint8_t *>(&id)[i];
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

} // namespace dmids
