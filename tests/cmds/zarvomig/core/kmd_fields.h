// The fields of one KMD record of the bound machine, for the tests of the
// programs that write the records.
#pragma once

#include "kmd.h"

#include <string>

namespace kmdfix
{

// The record of `property` keyed by name = value as name=value lines; empty
// without one.
inline std::string Fields(const char *property, const char *name, const char *value)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return "no context";
    KmdPair key = {const_cast<char *>(name), const_cast<char *>(value)};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    std::string out;
    if (Kmd_GetRecord(kmd, property, &key, &pairs, &count, &error) == 0)
        for (uint32_t i = 0; i < count; ++i)
            out += std::string(pairs[i].name) + "=" + pairs[i].value + "\n";
    Kmd_FreePairs(pairs, count);
    Kmd_Close(kmd, &error);
    return out;
}

} // namespace kmdfix
