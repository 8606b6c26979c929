// The library's binding to the user-mode array modules (lam.h): one module
// list loaded per call, the modules asked through their wrappers on a copy
// of the caller's inquiry data (claiming may mark the record), and the text
// form of a device identity.
#include "oxav_mpapi/mpapi_query.h"

#include "oxav_mpapi/lam.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// A loaded list belongs to the caller, who hands it to unload when done; the list pointer is
// stored whatever the result.
int load(void **list, uint32_t *status)
{
    LamModuleList *l = nullptr;
    int r = LamLoadModules(&l, status);
    *list = l;
    return r;
}

// The modules are unloaded first, since that call still reads the list; the memory of the list
// itself is freed afterwards. The unload status is dropped.
void unload(void *list)
{
    uint32_t status = 0;
    LamUnloadModules(static_cast<LamModuleList *>(list), &status);
    free(list);
}

// The modules may write into the record they are given.
struct Inquiry {
    // Reads a full LAM_INQUIRY_BYTES, so the caller's buffer must be at least that long.
    explicit Inquiry(const uint8_t *from) { memcpy(bytes, from, sizeof bytes); }
    uint8_t bytes[LAM_INQUIRY_BYTES];
};

int lam_name(void *list, const uint8_t *inquiry, char *key, uint32_t *status)
{
    Inquiry copy(inquiry);
    return OxavLamGetLamName(static_cast<LamModuleList *>(list), copy.bytes, key, status);
}

int strings(void *list, const uint8_t *inquiry, MpapiLamStrings *out, uint32_t *status)
{
    // The result is copied as raw bytes between the two types, which needs them to be equal in
    // size.
    static_assert(sizeof(MpapiLamStrings) == sizeof(LamDeviceInfoStrings), "device information texts");
    Inquiry copy(inquiry);
    LamDeviceInfoStrings texts;
    int r = OxavLamGetDeviceInfoStringsFromInquiry(static_cast<LamModuleList *>(list), copy.bytes, nullptr,
                                                   &texts, status);
    // `out` is written on success alone; after a failure it keeps its former content.
    if (r == 0)
        memcpy(out, &texts, sizeof texts);
    return r;
}

int line(void *list, const uint8_t *inquiry, int detailed, char *text, uint32_t *status)
{
    Inquiry copy(inquiry);
    return OxavLamGetArraySpecificLineFromInquiry(static_cast<LamModuleList *>(list), copy.bytes, detailed,
                                                  text, status);
}

int attributes(void *list, const uint8_t *inquiry, char *text, uint32_t *status)
{
    Inquiry copy(inquiry);
    return OxavLamGetArraySpecificAttributesFromInquiry(static_cast<LamModuleList *>(list), copy.bytes, text,
                                                        status);
}

void display(const char *key, char *text)
{
    LamArrayDisplayName(key, text);
}

// Looks up the claiming module itself and calls its operation. Gives -2 for a missing list, for
// data without a module, and for a module lacking this operation.
int lun_nice_name(void *list, const char *device, const uint8_t *inquiry, char *text, uint32_t *status)
{
    Inquiry copy(inquiry);
    auto *l = static_cast<LamModuleList *>(list);
    LamModuleEntry *e = l ? LamModuleForInquiry(l->first, copy.bytes, status) : nullptr;
    if (!e || !e->ops || !e->ops->GetLunNiceName)
        return -2;
    return e->ops->GetLunNiceName(e->ops->state, device, text, status);
}

int save_state_files(uint32_t *status)
{
    *status = LamSaveLamsFile();
    // The save result serves as the status, and any non-zero value becomes the result -2.
    return *status == 0 ? 0 : -2;
}

// The initialisers are positional: their order must follow the members of MpapiLamOps.
const MpapiLamOps kModules = {load,
                              unload,
                              lam_name,
                              strings,
                              line,
                              attributes,
                              display,
                              lun_nice_name,
                              OxavScsiStdInquiry,
                              OxavGetDevIdUnion,
                              save_state_files};
// Not null at any time: it starts at the built-in table, and MpapiLamBind turns null back into it,
// so users of MpapiLamBinding need no check.
const MpapiLamOps *g_bound = &kModules;

} // namespace

const MpapiLamOps *MpapiLamBinding(void)
{
    return g_bound;
}

void MpapiLamBind(const MpapiLamOps *ops)
{
    // The pointer is kept, not a copy of the table, so `ops` must live as long as it stays bound.
    g_bound = ops ? ops : &kModules;
}

// `text` needs 2 * count + 1 bytes. The high half of each byte comes first, so 0x3A becomes "3A";
// a count of zero gives an empty text.
void MpapiUpperHex(const uint8_t *bytes, size_t count, char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    text[2 * count] = '\0';
}

// A null `text` gives 0 without a conversion.
int MpapiDevIdText(const OxsDevIdUnion *id, char *text)
{
    return text ? OxsDevIdUnionToString(id, text) : 0;
}
