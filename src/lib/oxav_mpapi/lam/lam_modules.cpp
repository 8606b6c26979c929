// The module list: loading the modules the module list file names (the
// generic module always last), choosing the module of a device, the
// wrappers that call the claiming module, and the tables of display names,
// driver extensions and allowed policies.
#include "lam_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{

// Builds the linked list of modules, finds the first one that claims an inquiry record and
// forwards calls to it. LamLoadModules turns the keys of the list file into entries, and because
// the lookup runs from front to back, the order of loading decides which module wins when several
// would accept a record. The wrappers look up the claiming module afresh from the record on each
// call. Module state lives in the operation tables, not in the list entries. The name, extension
// and policy lookups at the end use constant tables and need no loaded list.
struct Family {
    const char *key;
    LamModuleOps *ops;
};

// The order in which a file key is compared (over each family key's own
// length); "generic" is never read from the file.
const Family kLoadOrder[] = {
    {"kald", &LamKaldOps},       {"vortagen", &LamVortagenOps}, {"hitachi", &LamHitachiOps},
    {"hpxp", &LamHpxpOps},       {"ess", &LamEssOps},           {"hphsx", &LamHphsxOps},
    {"malvine", &LamMalvineOps}, {"dorva", &LamDorvaOps},       {"zep", &LamZepOps},
    {"quend", &LamQuendOps},     {"netapp", &LamNetappOps},     {"fenquil", &LamFenquilOps},
    {"bv", &LamBvOps},
};

// A file key matches when it begins with a family key, so "malvine2" finds "malvine" but "malv"
// finds nothing. No family key is a prefix of another, so at most one can match. LamLoadModules
// skips a key that yields null.
const Family *FamilyOfKey(const char *key)
{
    for (const Family &f : kLoadOrder)
        if (strncmp(key, f.key, strlen(f.key)) == 0)
            return &f;
    return nullptr;
}

// Drops one module: Fini, the state word cleared, a heap record freed.
void DropModule(LamModuleOps *ops)
{
    uint32_t status;
    if (ops->Fini)
        ops->Fini(&ops->state, &status);
    ops->state = nullptr;
    // Only heap records are freed; a static table stays and can be initialised again.
    if (ops->staticFlag != LAM_STATIC_MODULE)
        free(ops);
}

void UnloadEntries(LamModuleEntry *entry)
{
    while (entry) {
        // The link must be read before the entry holding it is freed.
        LamModuleEntry *next = entry->next;
        DropModule(entry->ops);
        free(entry);
        entry = next;
    }
}

} // namespace

// Initialises the module before allocating its entry, so a failed Init leaves the list as it was
// and passes its own result on. If the allocation fails, DropModule undoes the Init.
int LamAddModule(LamModuleEntry **first, LamModuleOps *ops, const char *key, uint32_t *status)
{
    LAM_STATUS(status);
    if (!first || !ops || !key) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (ops->staticFlag != LAM_STATIC_MODULE) {
        *status = MPAPI_ERR_LAM_TABLE;
        return -2;
    }
    int r = ops->Init(&ops->state, status);
    if (r != 0)
        return r;
    LamModuleEntry *entry = (LamModuleEntry *)calloc(1, sizeof *entry);
    if (!entry) {
        DropModule(ops);
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    // The key is copied, cut to the field if need be, so the entry does not depend on the caller's
    // string.
    snprintf(entry->key, sizeof entry->key, "%s", key);
    entry->ops = ops;
    // Walking the links themselves means an empty list needs no special case: tail then still
    // points at the head pointer. Appending at the end keeps the order in which modules are asked.
    LamModuleEntry **tail = first;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
    *status = 0;
    return 0;
}

int LamUnloadModules(LamModuleList *list, uint32_t *status)
{
    LAM_STATUS(status);
    if (!list) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    UnloadEntries(list->first);
    list->first = nullptr;
    // Clearing the marker makes LamLoadModules treat this list as not loaded. The list record
    // itself is not freed here.
    list->marker = 0;
    *status = 0;
    return 0;
}

int LamLoadModules(LamModuleList **handle, uint32_t *status)
{
    LAM_STATUS(status);
    if (!handle) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The old value of the handle is read, so the caller must set it to null or to an existing
    // list before the call.
    if (*handle && (*handle)->marker == LAM_LIST_MARKER) {
        *status = MPAPI_ERR_LAMS_LOADED;
        return -2;
    }
    LamModuleList *list = (LamModuleList *)calloc(1, sizeof *list);
    if (!list) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -1;
    }
    list->marker = LAM_LIST_MARKER;
    *handle = list;
    char **keys = nullptr;
    uint32_t count = 0;
    int result = 0;
    // Only a memory shortage ends the load. After any other result the loop uses the keys and
    // count it was given; with a count of 0 the generic module alone is loaded.
    if (LamReadModuleList(&keys, &count) == MPAPI_ERR_NO_MEMORY) {
        *status = MPAPI_ERR_NO_MEMORY;
        result = -2;
    }
    for (uint32_t i = 0; result == 0 && i < count; i++) {
        const Family *family = FamilyOfKey(keys[i]);
        if (family)
            result = LamAddModule(&list->first, family->ops, family->key, status);
    }
    // Added after the file's families so that they are asked first.
    if (result == 0)
        result = LamAddModule(&list->first, &LamGenericOps, "generic", status);
    LamFreeModuleKeys(keys, count);
    if (result != 0) {
        // The status keeps the failure's code.
        UnloadEntries(list->first);
        // Entries already added are undone too, so a failed load leaves no partial list and the
        // handle is null again.
        free(list);
        *handle = nullptr;
        return result;
    }
    *status = 0;
    return 0;
}

void LamCopyQuendMark(uint8_t *r)
{
    // The mark lies at 161 plus byte 160: beyond 249 it would run past the
    // record, and such a record carries no mark.
    uint32_t at = 161u + r[160];
    // The bounds test stands before the second compare, which would otherwise read past the
    // record. With 10 in byte 160 the mark is looked for at 171 and copied to 76-80, a fixed place
    // that can be read without knowing byte 160.
    if (memcmp(r + 8, "QRT", 3) == 0 && at + 5 <= LAM_INQUIRY_BYTES && memcmp(r + at, "Quend", 5) == 0)
        memcpy(r + 76, r + at, 5);
}

// The record must be writable, since the mark may be copied within it. The first entry that
// accepts wins; an empty list ends as not claimed.
LamModuleEntry *LamModuleForInquiry(LamModuleEntry *first, uint8_t *inquiry, uint32_t *status)
{
    LAM_STATUS(status);
    if (!inquiry) {
        *status = MPAPI_ERR_INVALID_ARG;
        return nullptr;
    }
    for (LamModuleEntry *e = first; e; e = e->next) {
        // Repeating this for each entry is harmless: it writes bytes 76-80 and reads only 8-10,
        // 160 and the bytes from 161 on.
        LamCopyQuendMark(inquiry);
        // A refusing module writes its code here, so it cannot disturb the caller's status.
        uint32_t claimStatus;
        if (e->ops->IsMyDevice && e->ops->IsMyDevice(e->ops->state, inquiry, &claimStatus)) {
            *status = 0;
            return e;
        }
    }
    *status = MPAPI_ERR_NOT_CLAIMED;
    return nullptr;
}

// The claiming module of a record for the wrappers: the entry, or null with
// the status and *result set.
static LamModuleEntry *Claimer(LamModuleList *list, uint8_t *inquiry, uint32_t *status, int *result)
{
    *result = -2;
    if (!list || !inquiry) {
        *status = MPAPI_ERR_INVALID_ARG;
        return nullptr;
    }
    LamModuleEntry *e = LamModuleForInquiry(list->first, inquiry, status);
    if (!e)
        *status = MPAPI_ERR_NOT_CLAIMED;
    return e;
}

// The name buffer must hold LAM_NAME_BYTES. It is written only on success.
int OxavLamGetLamName(LamModuleList *list, uint8_t *inquiry, char *name, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    if (!name) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    LamModuleEntry *e = Claimer(list, inquiry, status, &result);
    if (!e)
        return result;
    LamModuleInfo info;
    memset(&info, 0, sizeof info);
    result = e->ops->GetLamName(e->ops->state, &info, status);
    if (result == 0) {
        // The length is capped one below the buffer size, which leaves room for the terminator
        // even if the module filled its field completely.
        size_t n = strnlen(info.moduleName, LAM_NAME_BYTES - 1);
        memcpy(name, info.moduleName, n);
        name[n] = 0;
    }
    return result;
}

int OxavLamGetDeviceInfoStringsFromInquiry(LamModuleList *list, uint8_t *inquiry, LamDeviceInfo *info,
                                           LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    LamModuleEntry *e = Claimer(list, inquiry, status, &result);
    if (!e)
        return result;
    return e->ops->GetDeviceInfoStrings(e->ops->state, inquiry, info, strings, status);
}

int OxavLamGetArraySpecificLineFromInquiry(LamModuleList *list, uint8_t *inquiry, int detailed, char *text,
                                           uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    LamModuleEntry *e = Claimer(list, inquiry, status, &result);
    if (!e)
        return result;
    return e->ops->GetArraySpecificLine(e->ops->state, inquiry, detailed, text, status);
}

int OxavLamGetArraySpecificAttributesFromInquiry(LamModuleList *list, uint8_t *inquiry, char *text,
                                                 uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    LamModuleEntry *e = Claimer(list, inquiry, status, &result);
    if (!e)
        return result;
    // This is the one operation the wrappers test for null before calling, so a table may leave it
    // out.
    if (!e->ops->GetArraySpecificAttributes) {
        *status = MPAPI_ERR_NOT_SUPPORTED;
        return -2;
    }
    return e->ops->GetArraySpecificAttributes(e->ops->state, inquiry, text, status);
}

// Returns 0 for a known key and 1 otherwise. An unknown key such as "abc" is still copied out as
// the name, so the text is usable in both cases; only a null argument leaves the buffer untouched.
int LamArrayDisplayName(const char *key, char *name)
{
    static const struct {
        const char *key, *display;
    } kNames[] = {
        {"vortagen", "Vortagen"}, {"hitachi", "Hitachi"}, {"hpxp", "HP xp"},      {"ess", "Ess"},
        {"hphsx", "HP HSx"},      {"malvine", "Malvine"}, {"dorva", "DORVA"},     {"zep", "ZEP"},
        {"quend", "Quend"},       {"netapp", "NetApp"},   {"fenquil", "Fenquil"}, {"bv", "BV"},
        {"generic", "Generic"},
    };
    if (!key || !name)
        return 1;
    for (const auto &n : kNames)
        if (strncmp(key, n.key, strlen(n.key)) == 0) {
            // The buffer must hold 25 bytes: up to 24 characters and the terminator.
            snprintf(name, 25, "%s", n.display);
            return 0;
        }
    snprintf(name, 25, "%s", key);
    return 1;
}

// Keys must match exactly here, so "dorva1" gives -1 although LamArrayDisplayName would accept it
// by its prefix.
int LamNameToExtensionIndex(const char *key)
{
    static const struct {
        const char *key;
        int index;
    } kIndex[] = {
        {"kald", 0}, {"vortagen", 1}, {"zep", 1},     {"quend", 1},  {"hitachi", 2},
        {"hpxp", 2}, {"generic", 2},  {"ess", 2},     {"netapp", 2}, {"fenquil", 2},
        {"bv", 2},   {"hphsx", 3},    {"malvine", 3}, {"dorva", 3},  {"all", 4},
    };
    if (!key)
        return -1;
    for (const auto &k : kIndex)
        if (strcmp(key, k.key) == 0)
            return k.index;
    return -1;
}

// The indexes of LamNameToExtensionIndex are positions in this array, so both tables must change
// together. For example "zep" has index 1 and gives "Mpc".
const char *LamExtensionName(const char *key)
{
    static const char *const kNames[] = {"Mp", "Mpc", "Mpaa", "Mpap", "Mpx"};
    int index = LamNameToExtensionIndex(key);
    return index < 0 ? nullptr : kNames[index];
}

// Works by refusal: a policy not listed in the row is allowed, even a misspelt one. With index 1
// "ad" gives 0 and an unlisted name gives 1. Index 4, which stands for "all", has no row and is
// refused outright.
int LamPolicyAllowed(int extensionIndex, const char *policy)
{
    static const char *const kRefused[4][4] = {
        {"ad", "co", nullptr},
        {"so", "nr", "ad", nullptr},
        {"so", "co", "bf", nullptr},
        {"so", "co", nullptr},
    };
    if (!policy || extensionIndex < 0 || extensionIndex > 3)
        return 0;
    // Each row must end in a null pointer, the only thing that stops this loop.
    for (const char *const *r = kRefused[extensionIndex]; *r; r++)
        if (strcmp(policy, *r) == 0)
            return 0;
    return 1;
}
