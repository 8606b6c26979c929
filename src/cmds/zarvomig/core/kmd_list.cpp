// The "did" list of the "dev_conf" records.
#include "kmd_list.h"

#include "oxav_mpapi/mpapi_status.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Builds a caller-owned array of the device identities held in the in-memory store. The listing
// checks its arguments, brings the store up to date through the reload helper, looks up the one
// property it needs, counts its records and then copies one pair per record. The caller's pointers
// are set only once all copies have succeeded, so a failure after the argument check leaves them
// null and zero.
char *copy_text(const char *text)
{
    size_t length = strlen(text);
    char *out = static_cast<char *>(malloc(length + 1));
    if (out)
        memcpy(out, text, length + 1);
    return out;
}

const char *did_of(const KmdRecord *record)
{
    for (uint32_t i = 0; i < record->count; ++i)
        if (strcmp(record->pairs[i].name, "did") == 0)
            return record->pairs[i].value;
    return nullptr;
}

// Reloads the current set when its number moved; the lock is taken for the
// reload only when this context does not hold it already.
int reload(KmdContext *context, uint32_t *error)
{
    // A lock the context already holds stays held afterwards, because only a lock taken here is
    // released here.
    const bool held = (context->flags & KMD_HOLDS_LOCK) != 0;
    if (!held) {
        int locked = Kmd_Lock(context->lockName, error, 1);
        if (locked != 0)
            return locked;
    }
    int result = Kmd_Refresh(context, error);
    // Pending changes of this context are what it lists.
    if (result != 0 && *error == MPAPI_ERR_NOT_SUPPORTED)
        result = 0;
    if (!held) {
        // The release reports into its own word, so the refresh's error still reaches the caller.
        uint32_t ignored = 0;
        Kmd_Lock(context->lockName, &ignored, 0);
    }
    return result;
}

} // namespace

int Kmd_ListDids(KmdContext *context, KmdPair **dids, uint32_t *count, uint32_t *error)
{
    static thread_local uint32_t unused;
    if (!error)
        error = &unused;
    if (Kmd_IsInvalid(context) || !dids || !count) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    *dids = nullptr;
    *count = 0;
    int result = reload(context, error);
    if (result != 0)
        return result;
    OxavListNode *node = OxavListFind(context->store, const_cast<char *>("dev_conf"));
    auto *property = node ? static_cast<KmdProperty *>(node->item) : nullptr;
    uint32_t records = 0;
    for (OxavListNode *n = property ? property->records->first : nullptr; n; n = n->next)
        ++records;
    // A missing property and a property without records both end here, as a success with nothing
    // to free.
    if (records == 0) {
        *error = MPAPI_ERR_CANNOT_OPEN;
        return 0;
    }
    // Zeroed memory matters: if a copy fails, its half of the pair is null and not garbage when
    // Kmd_FreePairs runs.
    auto *out = static_cast<KmdPair *>(calloc(records, sizeof(KmdPair)));
    if (!out) {
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    uint32_t n = 0;
    for (OxavListNode *r = property->records->first; r; r = r->next, ++n) {
        const char *did = did_of(static_cast<KmdRecord *>(r->item));
        if (!did) {
            // With n = 2, entries 0 and 1 are complete and entry 2 is untouched. The copy failure
            // below passes n + 1, because its own entry may be half filled.
            Kmd_FreePairs(out, n);
            *error = MPAPI_ERR_CANNOT_OPEN;
            return 1;
        }
        out[n].name = copy_text("did");
        out[n].value = copy_text(did);
        if (!out[n].name || !out[n].value) {
            Kmd_FreePairs(out, n + 1);
            *error = MPAPI_ERR_NO_MEMORY;
            return 1;
        }
    }
    *dids = out;
    *count = n;
    *error = 0;
    return 0;
}
