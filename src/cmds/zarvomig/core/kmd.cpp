// The KMD store: context, lock, load, change and commit.
#include "kmd.h"

#include "oxav_core.h"
#include "oxav_ident.h"
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The process context and the devices-DB connection the lock commands use;
// one thread at a time, as the engine runs.
KmdContext *g_context;
// devdb_ready opens this on first use, so Kmd_Lock works before a context exists; here only the
// last Kmd_Close closes it.
OxavDevDb *g_devDb;

// Upper bound in bytes for the field list fields_of builds for one record, closing zero included.
constexpr uint32_t kMultiMax = 65535;

uint32_t *error_or_local(uint32_t *error)
{
    static thread_local uint32_t unused;
    return error ? error : &unused;
}

// Copies exactly `length` bytes and adds the terminator, so the source may be a piece of a longer
// string, as in add_split. The caller frees the result; null means no memory.
char *copy_text(const char *text, size_t length)
{
    char *out = static_cast<char *>(malloc(length + 1));
    if (out) {
        memcpy(out, text, length);
        out[length] = '\0';
    }
    return out;
}

// On false the list has not taken the item and the caller must still free it; on true the item
// belongs to the list.
bool push(OxavList *list, void *item)
{
    auto *node = static_cast<OxavListNode *>(calloc(1, sizeof(OxavListNode)));
    if (!node)
        return false;
    node->item = item;
    OxavListPushBack(list, node);
    return true;
}

OxavList *new_store()
{
    return OxavListNew(Kmd_PrintProperty, Kmd_FreeProperty, Kmd_CompareProperty);
}

KmdProperty *new_property(const char *name)
{
    auto *p = static_cast<KmdProperty *>(calloc(1, sizeof(KmdProperty)));
    if (!p)
        return nullptr;
    p->name = copy_text(name, strlen(name));
    p->records = OxavListNew(Kmd_PrintRecord, Kmd_FreeRecord, Kmd_RecordHasPair);
    if (!p->name || !p->records) {
        Kmd_FreeProperty(p);
        return nullptr;
    }
    return p;
}

KmdProperty *find_property(OxavList *store, const char *name)
{
    OxavListNode *node = OxavListFind(store, const_cast<char *>(name));
    return node ? static_cast<KmdProperty *>(node->item) : nullptr;
}

// Recounts from the list instead of adjusting a number, so p->count stays right whether a change
// added, replaced or removed a record. It must run after each change of p->records.
void count_records(KmdProperty *p)
{
    p->count = 0;
    for (OxavListNode *n = p->records->first; n; n = n->next)
        ++p->count;
}

bool devdb_ready(uint32_t *error)
{
    return g_devDb || OxavDevDb_Open(&g_devDb, error) == 0;
}

// A value of another type or size counts as a failure even if the registry call succeeded. *value
// may have been overwritten by then, so callers set their own default after a failure.
LSTATUS read_dword(HKEY key, const char *name, DWORD *value)
{
    DWORD type = 0, size = sizeof *value;
    LSTATUS err = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    if (err == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof *value))
        err = ERROR_INVALID_DATA;
    return err;
}

LSTATUS write_dword(HKEY key, const char *name, DWORD value)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
}

// Splits "name=value" at its first '=' into a new pair of `record`.
bool add_split(KmdRecord *record, const char *text)
{
    // Only the first '=' splits: "a=b=c" becomes the name "a" with the value "b=c". Text without
    // '=' is skipped and still counts as success, so false means that memory ran out.
    const char *eq = strchr(text, '=');
    if (!eq)
        return true;
    char *name = copy_text(text, static_cast<size_t>(eq - text));
    bool ok = name && Kmd_AddPair(record, name, eq + 1) == 0;
    free(name);
    return ok;
}

// The records of one property key; false when a record key cannot be read.
bool load_property(HKEY propertyKey, KmdProperty *property)
{
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        LSTATUS err = RegEnumKeyExA(propertyKey, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (err == ERROR_NO_MORE_ITEMS)
            return true;
        if (err != ERROR_SUCCESS)
            return false;
        HKEY recordKey;
        if (RegOpenKeyExA(propertyKey, name, 0, KEY_READ, &recordKey) != ERROR_SUCCESS)
            return false;
        DWORD type = 0, size = 0;
        // The first query asks only for the type and size. The buffer is then zeroed and two bytes
        // larger than the data, so the walk over the strings meets a terminator even if the stored
        // value lacks one.
        bool ok = RegQueryValueExA(recordKey, "Fields", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                  type == REG_MULTI_SZ;
        char *fields = ok ? static_cast<char *>(calloc(1, size + 2)) : nullptr;
        ok = fields && RegQueryValueExA(recordKey, "Fields", nullptr, &type, reinterpret_cast<BYTE *>(fields),
                                        &size) == ERROR_SUCCESS;
        DWORD keyType = 0;
        if (read_dword(recordKey, "KeyType", &keyType) != ERROR_SUCCESS)
            keyType = 0;
        RegCloseKey(recordKey);
        auto *record = ok ? static_cast<KmdRecord *>(calloc(1, sizeof(KmdRecord))) : nullptr;
        // A keyed record has its key pair in the name of its registry key, not in "Fields". The
        // name is split like a field, so "did=12" becomes the first pair, and is also kept whole
        // as keyText for the next commit.
        if (record && keyType != 0) {
            record->flags |= KMD_KEYED;
            record->keyText = copy_text(name, strlen(name));
            ok = record->keyText && add_split(record, name);
        }
        for (const char *s = fields; ok && record && s < fields + size && *s; s += strlen(s) + 1)
            ok = add_split(record, s);
        free(fields);
        // Until push succeeds the record belongs to this function, so each failure ends in the
        // same free. Records pushed earlier stay with the property.
        if (!ok || !record || !push(property->records, record)) {
            Kmd_FreeRecord(record);
            return false;
        }
    }
}

// Builds the REG_MULTI_SZ of a record's pairs, leaving out a keyed record's
// key pair.
char *fields_of(const KmdRecord *record, DWORD *bytes)
{
    char *multi = static_cast<char *>(calloc(1, kMultiMax + 1));
    if (!multi)
        return nullptr;
    size_t at = 0;
    for (uint32_t i = 0; i < record->count; ++i) {
        const KmdPair &p = record->pairs[i];
        // Comparing the name alone is not enough: with keyText "did=12" a pair named "di" matches
        // as a prefix, and the test for '=' right after the name keeps it in the list.
        // load_property gets the left-out pair back from the key name.
        if (record->keyText && strncmp(record->keyText, p.name, strlen(p.name)) == 0 &&
            record->keyText[strlen(p.name)] == '=')
            continue;
        // The pairs "a=1" and "b=22" take 4 and 5 bytes with their terminators, and the closing
        // zero makes *bytes 10. The 2 in the check below reserves room for the pair's own
        // terminator and for that closing zero.
        int n = snprintf(multi + at, kMultiMax - at, "%s=%s", p.name, p.value);
        if (n < 0 || at + static_cast<size_t>(n) + 2 > kMultiMax)
            break;
        at += static_cast<size_t>(n) + 1;
    }
    multi[at++] = '\0';
    *bytes = static_cast<DWORD>(at);
    return multi;
}

// Writes the whole store below `set`: a key per property, a key per record under it, and the pairs
// in "Fields". A property without records gets no key, so it is gone after the next load.
bool write_set(HKEY set, OxavList *store)
{
    for (OxavListNode *pn = store->first; pn; pn = pn->next) {
        auto *property = static_cast<KmdProperty *>(pn->item);
        if (!property->records->first)
            continue;
        HKEY propertyKey;
        if (RegCreateKeyExA(set, property->name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &propertyKey,
                            nullptr) != ERROR_SUCCESS)
            return false;
        bool ok = true;
        int position = 0;
        for (OxavListNode *rn = property->records->first; ok && rn; rn = rn->next, ++position) {
            auto *record = static_cast<KmdRecord *>(rn->item);
            char name[300];
            // Keyed records are named by their key text, the others by their position in the list,
            // such as Rec00002 for the third record. Keyed records advance the position too, so
            // the numbers may have gaps.
            if (record->keyText)
                snprintf(name, sizeof name, "%s", record->keyText);
            else
                snprintf(name, sizeof name, "%s%05d", "Rec", position);
            HKEY recordKey;
            ok = RegCreateKeyExA(propertyKey, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &recordKey,
                                 nullptr) == ERROR_SUCCESS;
            if (!ok)
                break;
            DWORD bytes = 0;
            char *multi = fields_of(record, &bytes);
            ok = multi && RegSetValueExA(recordKey, "Fields", 0, REG_MULTI_SZ,
                                         reinterpret_cast<BYTE *>(multi), bytes) == ERROR_SUCCESS;
            free(multi);
            if (ok && record->keyText)
                ok = write_dword(recordKey, "KeyType", 1) == ERROR_SUCCESS;
            RegCloseKey(recordKey);
            record->flags &= ~KMD_CHANGED;
        }
        RegCloseKey(propertyKey);
        if (!ok)
            return false;
        property->flags &= ~KMD_CHANGED;
    }
    return true;
}

// Only 1 selects KMD_1; other values, including the -1 of a context that has loaded nothing, give
// KMD_0.
const char *set_name(int32_t set)
{
    return set == 1 ? "KMD_1" : "KMD_0";
}

// Takes the lock for a change or a reload unless this context holds it:
// true in *took when this call took it.
int take_lock(KmdContext *context, bool *took, uint32_t *error)
{
    *took = false;
    // The flag is not a counter: nested takes do not stack, and a single release gives the lock
    // up. Callers therefore need *took to know whether the release is theirs.
    if (context->flags & KMD_HOLDS_LOCK)
        return 0;
    int result = Kmd_Lock(context->lockName, error, 1);
    if (result != 0)
        return result;
    context->flags |= KMD_HOLDS_LOCK;
    *took = true;
    return 0;
}

// Takes the lock for a change and reloads when this call took it; the lock
// stays held until the changes are committed. A change without the lock
// would race the base driver and the other processes, and the next commit
// would rewrite their records: a refused lock fails the change (-3 with the
// status) before anything changes.
int begin_change(KmdContext *context, bool *took, uint32_t *error)
{
    int locked = take_lock(context, took, error);
    // A context that already held the lock may carry uncommitted changes, and Kmd_Refresh refuses
    // to reload over those. A lock taken just now means that another process may have committed
    // since the last load.
    if (locked == 0 && *took) {
        uint32_t ignored = 0;
        Kmd_Refresh(context, &ignored);
    }
    return locked;
}

// Does nothing to the lock unless this context holds it, so it may be called at any time. The flag
// is cleared whatever the release reports.
void release_lock(KmdContext *context)
{
    uint32_t ignored = 0;
    if (context->flags & KMD_HOLDS_LOCK)
        Kmd_Lock(context->lockName, &ignored, 0);
    context->flags &= ~KMD_HOLDS_LOCK;
}

} // namespace

// Returns non-zero for a context that must not be used. Kmd_Open sets the mark and the size, and
// Kmd_Close clears the mark.
int Kmd_IsInvalid(const KmdContext *context)
{
    return !context || context->mark != KMD_CONTEXT_MARK || context->size != sizeof(KmdContext);
}

// Takes the named lock, or releases it when `take` is 0, through a command to the base module. It
// does not touch KMD_HOLDS_LOCK; take_lock and release_lock keep that flag in step.
int Kmd_Lock(const char *lockName, uint32_t *error, int take)
{
    error = error_or_local(error);
    if (!lockName) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (!devdb_ready(error))
        return -2;
    KuLockName name;
    memset(&name, 0, sizeof name);
    snprintf(name.name, sizeof name.name, "%s", lockName);
    int result = platf_OxavCoreIocmd(&g_devDb->connection, OXAV_BASE_MODULE,
                                     take ? OXS_IOCMD_KULOCK_ACQUIRE : OXS_IOCMD_KULOCK_RELEASE, &name,
                                     sizeof name, error);
    // A plain 1 from the command is turned into -2, and other results, 0 for success among them,
    // pass through unchanged.
    return result == 1 ? -2 : result;
}

int Kmd_Open(KmdContext **out, uint32_t *error)
{
    error = error_or_local(error);
    if (!out) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    // The process shares one context: later opens only raise the reference count, and each needs
    // its own Kmd_Close.
    if (g_context) {
        ++g_context->references;
        *out = g_context;
        *error = 0;
        return 0;
    }
    auto *c = static_cast<KmdContext *>(calloc(1, sizeof(KmdContext)));
    if (!c) {
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    c->size = sizeof *c;
    c->mark = KMD_CONTEXT_MARK;
    snprintf(c->keyPath, sizeof c->keyPath, "%s", KMD_CONTROL_KEY);
    int result = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c->keyPath, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS,
                      &c->key) != ERROR_SUCCESS) {
        c->key = nullptr;
        *error = MPAPI_ERR_FILE_OPEN; // 0x0EBAD008: registry key missing
        result = 1;
    }
    DWORD type = 0, size = KMD_LOCK_NAME_CHARS;
    if (result == 0 && (RegQueryValueExA(c->key, "KmdLock", nullptr, &type,
                                         reinterpret_cast<BYTE *>(c->lockName), &size) != ERROR_SUCCESS ||
                        type != REG_SZ)) {
        *error = MPAPI_ERR_INTERNAL;
        result = 1;
    }
    if (result == 0 && !(c->store = new_store())) {
        *error = MPAPI_ERR_NO_MEMORY;
        result = 1;
    }
    if (result == 0 && !devdb_ready(error))
        result = -2;
    if (result != 0) {
        if (c->key)
            RegCloseKey(c->key);
        OxavListDestroy(&c->store);
        free(c);
        return result;
    }
    // Nothing is loaded yet. Sequence 0 differs from any stored non-zero number, so the first
    // Kmd_Refresh loads the set; with -1, a first commit writes KMD_0.
    c->loadedSet = -1;
    c->loadedSeq = 0;
    c->references = 1;
    DWORD value = 0;
    // Kmd_Refresh takes a missing KmdSeqNo for 0, which means an empty store. When a selector
    // exists without a number, 1 is written so that the existing set gets loaded.
    if (read_dword(c->key, "KmdCurrentControl", &value) == ERROR_SUCCESS &&
        read_dword(c->key, "KmdSeqNo", &value) != ERROR_SUCCESS)
        write_dword(c->key, "KmdSeqNo", 1);
    g_context = c;
    *out = c;
    *error = 0;
    return 0;
}

// Appends the properties found below `set` to `store`. A property whose records cannot all be read
// sets MPAPI_ERR_FILE_OPEN and the loop goes on, while a failed enumeration or lack of memory ends
// it at once. What was loaded up to then stays in `store` for the caller.
int Kmd_LoadSet(HKEY set, OxavList *store, uint32_t *error)
{
    error = error_or_local(error);
    int result = 0;
    for (DWORD i = 0;; ++i) {
        // Names read with a buffer grown by 16 up to 256.
        char name[256];
        LSTATUS err = ERROR_MORE_DATA;
        // err starts as ERROR_MORE_DATA only to enter the loop. A name of 20 characters fails with
        // size 16 and fits with 32.
        for (DWORD size = 16; err == ERROR_MORE_DATA && size <= 256; size += 16) {
            DWORD length = size;
            err = RegEnumKeyExA(set, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        }
        if (err == ERROR_NO_MORE_ITEMS)
            break;
        if (err != ERROR_SUCCESS) {
            *error = MPAPI_ERR_INTERNAL;
            return 1;
        }
        KmdProperty *property = new_property(name);
        if (!property || !push(store, property)) {
            Kmd_FreeProperty(property);
            *error = MPAPI_ERR_NO_MEMORY;
            return 1;
        }
        HKEY propertyKey;
        bool loaded = RegOpenKeyExA(set, name, 0, KEY_READ, &propertyKey) == ERROR_SUCCESS;
        if (loaded) {
            loaded = load_property(propertyKey, property);
            RegCloseKey(propertyKey);
        }
        count_records(property);
        if (!loaded) {
            // The other properties still load.
            *error = MPAPI_ERR_FILE_OPEN;
            result = 1;
        }
    }
    return result;
}

// Brings the store up to date when the sequence number in the registry differs from the loaded
// one. It does not take the lock itself; Kmd_GetRecord and begin_change take it before calling. A
// return of 0 can still come with MPAPI_ERR_FILE_OPEN in *error when a property could not be read
// in full.
int Kmd_Refresh(KmdContext *context, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    if (context->flags & KMD_CHANGED) {
        *error = MPAPI_ERR_NOT_SUPPORTED; // 0x0EBAD00C: pending changes
        return 1;
    }
    DWORD seq = 0;
    if (read_dword(context->key, "KmdSeqNo", &seq) != ERROR_SUCCESS)
        seq = 0;
    if (seq == context->loadedSeq)
        return 0;
    if (seq == 0) {
        OxavListClear(context->store);
        context->loadedSeq = 0;
        return 0;
    }
    DWORD current = 0;
    if (read_dword(context->key, "KmdCurrentControl", &current) != ERROR_SUCCESS)
        current = 0;
    const int32_t set = current != 0 ? 1 : 0;
    HKEY setKey;
    if (RegOpenKeyExA(context->key, set_name(set), 0, KEY_READ, &setKey) != ERROR_SUCCESS) {
        *error = MPAPI_ERR_INTERNAL;
        return 1;
    }
    // The new set is read into a separate list and swapped in at the end, so a failed load leaves
    // the old store in use.
    OxavList *store = new_store();
    int result = store ? Kmd_LoadSet(setKey, store, error) : 1;
    RegCloseKey(setKey);
    if (!store) {
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    // A property whose record cannot be read is left out; the others load,
    // so one damaged record does not hide every other setting.
    if (result != 0 && *error != MPAPI_ERR_FILE_OPEN) {
        OxavListDestroy(&store);
        return result;
    }
    OxavListDestroy(&context->store);
    context->store = store;
    context->loadedSet = set;
    context->loadedSeq = seq;
    return 0;
}

// Writes the store to the set that is not loaded and then switches over. With KMD_0 loaded at
// number 7, it writes KMD_1, sets the number to 8 and the selector to 1, and deletes KMD_0. Until
// the selector moves, the old set is still there to be read.
int Kmd_Commit(KmdContext *context, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    if (!(context->flags & KMD_CHANGED))
        return 0;
    const int32_t target = context->loadedSet == 0 ? 1 : 0;
    // RegCreateKeyExA opens a key that already exists, so remains of an earlier, unfinished commit
    // would mix with the new records. The result is ignored because the set need not exist.
    RegDeleteTreeA(context->key, set_name(target));
    HKEY setKey;
    if (RegCreateKeyExA(context->key, set_name(target), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &setKey,
                        nullptr) != ERROR_SUCCESS) {
        *error = MPAPI_ERR_INTERNAL;
        return 1;
    }
    bool ok = write_set(setKey, context->store);
    RegCloseKey(setKey);
    // After the largest number comes 1 and not 0, because Kmd_Refresh reads 0 as an empty store.
    const DWORD seq = context->loadedSeq == 0xFFFFFFFFu ? 1u : context->loadedSeq + 1;
    // The number and the selector move only once the new set is whole.
    ok = ok && RegFlushKey(context->key) == ERROR_SUCCESS &&
         write_dword(context->key, "KmdSeqNo", seq) == ERROR_SUCCESS &&
         write_dword(context->key, "KmdCurrentControl", static_cast<DWORD>(target)) == ERROR_SUCCESS &&
         RegFlushKey(context->key) == ERROR_SUCCESS;
    if (!ok) {
        *error = MPAPI_ERR_INTERNAL;
        return 1;
    }
    context->flags &= ~KMD_CHANGED;
    RegDeleteTreeA(context->key, set_name(1 - target));
    context->loadedSet = target;
    context->loadedSeq = seq;
    return 0;
}

// Ends a series of changes: commits what is pending, then gives up the lock that the first change
// took. With nothing pending it only releases a lock still held.
int Kmd_Flush(KmdContext *context, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    if ((context->flags & KMD_CHANGED) && Kmd_Commit(context, error) != 0)
        return 1; // the lock stays held with the changes
    release_lock(context);
    *error = 0;
    return 0;
}

int Kmd_Close(KmdContext *context, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    // Other holders remain, so nothing is committed or released here; pending changes wait for a
    // Kmd_Flush or the last close.
    if (context->references > 1) {
        --context->references;
        *error = 0;
        return 0;
    }
    // The flush must precede the cleanup, as both the commit and the lock release use the context
    // and the connection. If it fails, the context stays open with its changes and the caller may
    // try again.
    if (Kmd_Flush(context, error) != 0)
        return 1;
    OxavListDestroy(&context->store);
    RegCloseKey(context->key);
    context->mark = 0;
    free(context);
    g_context = nullptr;
    OxavDevDb_Close(g_devDb);
    g_devDb = nullptr;
    return 0;
}

// Finds the record of `property` that contains the pair `key` and returns copies of its other
// pairs, which the caller frees with Kmd_FreePairs. A record that is not found returns 0 with null
// pairs and MPAPI_ERR_CANNOT_OPEN, so the return value alone does not tell whether there is data.
int Kmd_GetRecord(KmdContext *context, const char *property, const KmdPair *key, KmdPair **pairs,
                  uint32_t *count, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context) || !property || !key || !key->name || !key->value || !pairs || !count) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    *pairs = nullptr;
    *count = 0;
    // A reader takes the lock only for the reload; a refused lock reads
    // what was loaded so far.
    bool took = false;
    if (take_lock(context, &took, error) == 0) {
        uint32_t ignored = 0;
        Kmd_Refresh(context, &ignored);
        // A lock held from before belongs to a pending change and must survive this read. In that
        // case the refresh is refused and the reader sees the uncommitted store.
        if (took)
            release_lock(context);
    }
    KmdProperty *p = find_property(context->store, property);
    OxavListNode *node = p ? OxavListFind(p->records, const_cast<KmdPair *>(key)) : nullptr;
    if (!node) {
        *error = MPAPI_ERR_CANNOT_OPEN; // 0x0EBAD002: not found
        return 0;
    }
    auto *record = static_cast<KmdRecord *>(node->item);
    // A record with a single pair holds nothing besides the key, so there is nothing to return;
    // unlike a missing record this gives 1.
    if (record->count <= 1) {
        *error = MPAPI_ERR_CANNOT_OPEN;
        return 1;
    }
    auto *out = static_cast<KmdPair *>(calloc(record->count, sizeof(KmdPair)));
    uint32_t n = 0;
    bool ok = out != nullptr;
    for (uint32_t i = 0; ok && i < record->count; ++i) {
        const KmdPair &pair = record->pairs[i];
        if (strcmp(pair.name, key->name) == 0 && strcmp(pair.value, key->value) == 0)
            continue;
        out[n].name = copy_text(pair.name, strlen(pair.name));
        out[n].value = copy_text(pair.value, strlen(pair.value));
        ok = out[n].name && out[n].value;
        // Counted before the loop checks `ok`, so a pair with only one copy made is freed too;
        // calloc left its other pointer null.
        ++n;
    }
    if (!ok) {
        Kmd_FreePairs(out, n);
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    *pairs = out;
    *count = n;
    *error = 0;
    return 0;
}

// Replaces the record that contains `key`, or adds one, with the key as its first pair. The change
// stays in memory and the lock stays held until Kmd_Flush, or the last Kmd_Close, writes it out.
int Kmd_SetRecord(KmdContext *context, const char *property, const KmdPair *key, int keyed,
                  const KmdPair *pairs, uint32_t count, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context) || !property || !key || !key->name || !key->value || (count && !pairs)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    bool took = false;
    int locked = begin_change(context, &took, error);
    if (locked != 0)
        return locked;
    KmdProperty *p = find_property(context->store, property);
    if (!p && (p = new_property(property)) != nullptr && !push(context->store, p)) {
        Kmd_FreeProperty(p);
        p = nullptr;
    }
    // The new record is completed before the old one is removed, so running out of memory while
    // building it leaves the old record in place.
    auto *record = p ? static_cast<KmdRecord *>(calloc(1, sizeof(KmdRecord))) : nullptr;
    bool ok = record && Kmd_AddPair(record, key->name, key->value) == 0;
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = pairs[i].name && pairs[i].value && Kmd_AddPair(record, pairs[i].name, pairs[i].value) == 0;
    if (ok && keyed) {
        char text[256];
        snprintf(text, sizeof text, "%s=%s", key->name, key->value);
        record->keyText = copy_text(text, strlen(text));
        record->flags |= KMD_KEYED;
        ok = record->keyText != nullptr;
    }
    if (!ok) {
        Kmd_FreeRecord(record);
        // The lock is given back only if this call took it and nothing is pending; otherwise
        // earlier changes would lose their protection.
        if (took && !(context->flags & KMD_CHANGED))
            release_lock(context);
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    OxavListRemoveMatch(p->records, const_cast<KmdPair *>(key));
    if (!push(p->records, record)) {
        Kmd_FreeRecord(record);
        *error = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    record->flags |= KMD_CHANGED;
    p->flags |= KMD_CHANGED;
    count_records(p);
    context->flags |= KMD_CHANGED;
    *error = 0;
    return 0;
}

// Removes the record that contains `key`. A missing property or record returns 1 with
// MPAPI_ERR_CANNOT_OPEN, and a lock taken just for this call is released again.
int Kmd_DeleteRecord(KmdContext *context, const char *property, const KmdPair *key, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context) || !property || !key || !key->name || !key->value) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    bool took = false;
    int locked = begin_change(context, &took, error);
    if (locked != 0)
        return locked;
    KmdProperty *p = find_property(context->store, property);
    if (!p || OxavListRemoveMatch(p->records, const_cast<KmdPair *>(key)) != OXAV_LIST_OK) {
        if (took && !(context->flags & KMD_CHANGED))
            release_lock(context);
        *error = MPAPI_ERR_CANNOT_OPEN;
        return 1;
    }
    count_records(p);
    p->flags |= KMD_CHANGED;
    context->flags |= KMD_CHANGED;
    *error = 0;
    return 0;
}

namespace
{

// "did": the 40 bytes after the first 24 of the identity as 80 digits.
void did_of(const OxsDevIdUnion *identity, char *text)
{
    char full[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(identity), full);
    memcpy(text, full + 48, 80);
    text[80] = '\0';
}

// "uid_attop" of a record's copies, or false.
bool uid_at_top(const KmdPair *pairs, uint32_t count, unsigned long *value)
{
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(pairs[i].name, "uid_attop") == 0)
            return sscanf(pairs[i].value, "%lx", value) == 1;
    return false;
}

void set_uid(KmdPair *pairs, uint32_t count, unsigned long value)
{
    char text[32];
    snprintf(text, sizeof text, "%lx", value);
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(pairs[i].name, "uid_attop") == 0) {
            // If the copy fails, the value stays null, and Kmd_SetRecord then rejects the pair
            // instead of storing it.
            free(pairs[i].value);
            pairs[i].value = copy_text(text, strlen(text));
        }
}

} // namespace

// Exchanges the "uid_attop" values of two devices' "dev_conf" records. With users 5 and 9, stored
// values 5 and 9 become 9 and 5; finding 9 and 5 already returns 0 with MPAPI_ERR_LAMS_LOADED, and
// 9 and 9 is a half-done swap and an error. With checkOnly set, the same tests run but nothing is
// written.
int Kmd_SetDevConf(int32_t userDev1, const OxsDevIdUnion *identity1, int32_t userDev2,
                   const OxsDevIdUnion *identity2, int checkOnly, uint32_t *error)
{
    error = error_or_local(error);
    if (!identity1 || !identity2) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    KmdContext *context = nullptr;
    int result = Kmd_Open(&context, error);
    if (result != 0)
        return result;
    char did1[81], did2[81];
    did_of(identity1, did1);
    did_of(identity2, did2);
    KmdPair key1 = {const_cast<char *>("did"), did1}, key2 = {const_cast<char *>("did"), did2};
    KmdPair *pairs1 = nullptr, *pairs2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    unsigned long top1 = 0, top2 = 0;
    Kmd_GetRecord(context, "dev_conf", &key1, &pairs1, &n1, error);
    Kmd_GetRecord(context, "dev_conf", &key2, &pairs2, &n2, error);
    // The results of both reads are not checked because a failed or empty read leaves a count of
    // 0, which uid_at_top answers with false.
    if (!uid_at_top(pairs1, n1, &top1) || !uid_at_top(pairs2, n2, &top2)) {
        *error = MPAPI_ERR_INTERNAL;
        result = 1;
    } else if (top1 == static_cast<uint32_t>(userDev2) && top2 == static_cast<uint32_t>(userDev1)) {
        *error = MPAPI_ERR_LAMS_LOADED; // 0x0EBAD012: already swapped
        result = 0;
    } else if (top1 == static_cast<uint32_t>(userDev2) || top2 == static_cast<uint32_t>(userDev1)) {
        *error = MPAPI_ERR_INTERNAL;
        result = 1;
    } else if (!checkOnly) {
        set_uid(pairs1, n1, top2);
        set_uid(pairs2, n2, top1);
        // Both records change in the store before the one flush below, so they reach the registry
        // in the same commit. If the second change fails, the first record gets its old value
        // back.
        result = Kmd_SetRecord(context, "dev_conf", &key1, 1, pairs1, n1, error);
        if (result == 0) {
            result = Kmd_SetRecord(context, "dev_conf", &key2, 1, pairs2, n2, error);
            if (result != 0) {
                uint32_t ignored = 0;
                set_uid(pairs1, n1, top1);
                Kmd_SetRecord(context, "dev_conf", &key1, 1, pairs1, n1, &ignored);
            }
        }
        if (result == 0)
            result = Kmd_Flush(context, error);
    } else {
        *error = 0;
    }
    Kmd_FreePairs(pairs1, n1);
    Kmd_FreePairs(pairs2, n2);
    // The close reports into a separate variable so that the status set above, such as the one for
    // an existing swap, still reaches the caller.
    uint32_t ignored = 0;
    Kmd_Close(context, &ignored);
    return result;
}

// The second argument is a bare name, not a property: find_property passes the string straight to
// the list search.
int Kmd_CompareProperty(void *property, void *name)
{
    return strcmp(static_cast<KmdProperty *>(property)->name, static_cast<const char *>(name));
}

void Kmd_FreeProperty(void *item)
{
    auto *p = static_cast<KmdProperty *>(item);
    if (!p)
        return;
    OxavListDestroy(&p->records);
    free(p->name);
    free(p);
}

void Kmd_PrintProperty(void *item)
{
    auto *p = static_cast<KmdProperty *>(item);
    printf("\n-------------------\n");
    printf("Property: %s\n", p->name);
    printf("-------------------\n");
    for (OxavListNode *n = p->records->first; n; n = n->next)
        Kmd_PrintRecord(n->item);
}

// Returns 0 when the record has the pair and 1 when not, the reverse of what the name suggests,
// because the lists use it as a compare function like strcmp. Name and value must both match
// exactly.
int Kmd_RecordHasPair(void *item, void *pairItem)
{
    auto *record = static_cast<KmdRecord *>(item);
    auto *pair = static_cast<KmdPair *>(pairItem);
    for (uint32_t i = 0; i < record->count; ++i)
        if (strcmp(record->pairs[i].name, pair->name) == 0 &&
            strcmp(record->pairs[i].value, pair->value) == 0)
            return 0;
    return 1;
}

void Kmd_FreeRecord(void *item)
{
    auto *record = static_cast<KmdRecord *>(item);
    if (!record)
        return;
    Kmd_FreePairs(record->pairs, record->count);
    free(record->keyText);
    free(record);
}

void Kmd_PrintRecord(void *item)
{
    auto *record = static_cast<KmdRecord *>(item);
    printf("Rec-> %s\n", record->keyText ? record->keyText : "");
    if (record->count == 0)
        printf("    Empty\n");
    for (uint32_t i = 0; i < record->count; ++i)
        printf("    %s=%s\n", record->pairs[i].name, record->pairs[i].value);
}

// Appends copies of both strings, so the caller keeps its own. Returns 0 on success and 1 for a
// null argument or lack of memory.
int Kmd_AddPair(KmdRecord *record, const char *name, const char *value)
{
    if (!record || !name || !value)
        return 1;
    auto *grown = static_cast<KmdPair *>(realloc(record->pairs, (record->count + 1) * sizeof(KmdPair)));
    if (!grown)
        return 1;
    record->pairs = grown;
    KmdPair &p = record->pairs[record->count];
    p.name = copy_text(name, strlen(name));
    p.value = copy_text(value, strlen(value));
    if (!p.name || !p.value) {
        free(p.name);
        free(p.value);
        return 1;
    }
    // The count rises only once both copies exist; after a failure the grown array merely has a
    // spare slot that Kmd_FreePairs does not visit.
    ++record->count;
    return 0;
}

void Kmd_FreePairs(KmdPair *pairs, uint32_t count)
{
    if (!pairs)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        free(pairs[i].name);
        free(pairs[i].value);
    }
    free(pairs);
}
