// The library's binding to the user-mode array modules and the text form of
// a device identity. Until the modules are part of this build the library's
// own binding has no operations: every query that needs a module fails
// with the library's internal error, as a failed module load does.
#include "oxav_mpapi/mpapi_query.h"

#include <stdio.h>
#include <string.h>

namespace
{

const MpapiLamOps kNoModules = {};
const MpapiLamOps *g_bound = &kNoModules;

} // namespace

const MpapiLamOps *MpapiLamBinding(void)
{
    return g_bound;
}

void MpapiLamBind(const MpapiLamOps *ops)
{
    g_bound = ops ? ops : &kNoModules;
}

void MpapiUpperHex(const uint8_t *bytes, size_t count, char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    text[2 * count] = '\0';
}

int MpapiDevIdText(const OxsDevIdUnion *id, char *text)
{
    if (!text)
        return 0;
    memset(text, 0, 81);
    if (!id)
        return 0;
    switch (id->kind) {
    case 2:
        MpapiUpperHex(id->value, 8, text);
        return 1;
    case 5:
    case 9:
        MpapiUpperHex(id->value, 16, text);
        return 1;
    case 6:
        memcpy(text, id->value + 4, 28);
        return 1;
    case 7:
        memcpy(text, id->value, 32);
        return 1;
    case 8:
        MpapiUpperHex(id->value + 4, 28, text);
        return 1;
    default:
        return 0;
    }
}
