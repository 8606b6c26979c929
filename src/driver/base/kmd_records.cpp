// KMD records in memory.
#include "kmd_records.h"

#include <cstring>

#include "zarvo_sync.h"

namespace
{

// Keeps named properties, each with a circular list of field records, in memory for the driver to
// add to, query and delete. The table hangs off kmdProperties and is guarded by zarvoLock, while
// record contents are filled in before the record is linked and are not changed here afterwards.
// Adding allocates with the lock released and then links under it; deleting unlinks under the lock
// and frees after releasing it. A property enters the table together with its first record and
// leaves with its last.
struct KmdProperty {
    ZarvoLe links; // kmdProperties
    char *name;
    ZarvoLe *records;
};

ZarvoLe *kmdProperties;

// Null text becomes an allocated empty string, so stored names and values can go straight to
// strcmp and be freed alike.
char *CopyText(const char *text)
{
    if (text == nullptr)
        text = "";
    size_t bytes = strlen(text) + 1;
    auto *copy = static_cast<char *>(ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(copy, text, bytes);
    return copy;
}

KmdProperty *PropertyOf(ZarvoLe *links)
{
    return CONTAINING_RECORD(links, KmdProperty, links);
}

KmdRecord *RecordOf(ZarvoLe *links)
{
    return CONTAINING_RECORD(links, KmdRecord, links);
}

// zarvoLock held.
KmdProperty *FindProperty(const char *name)
{
    ZarvoLe *head = kmdProperties;
    if (head == nullptr || name == nullptr)
        return nullptr;
    ZarvoLe *le = head;
    // The walk tests before advancing and stops on returning to the head, so a list of one node is
    // visited exactly once; the empty list was ruled out above.
    do {
        KmdProperty *property = PropertyOf(le);
        if (strcmp(property->name, name) == 0)
            return property;
        le = le->next;
    } while (le != head);
    return nullptr;
}

// The record must already be off its list, because nothing is unlinked here. The const_casts are
// sound since the strings are CopyText's own allocations.
void FreeRecord(KmdRecord *record)
{
    for (uint32_t i = 0; i < record->count; i++) {
        ZarvoPlatformFree(const_cast<char *>(record->pairs[i].name));
        ZarvoPlatformFree(const_cast<char *>(record->pairs[i].value));
    }
    if (record->pairs != nullptr)
        ZarvoPlatformFree(record->pairs);
    ZarvoPlatformFree(record);
}

void FreeProperty(KmdProperty *property)
{
    ZarvoPlatformFree(property->name);
    ZarvoPlatformFree(property);
}

bool RecordMatches(const KmdRecord *record, const KmdField *selector)
{
    for (uint32_t i = 0; i < record->count; i++) {
        // The first field of that name decides: with a=1 and a=2 stored, a selector a=2 does not
        // match. A null selector value compares as the empty string; the selector name must not be
        // null.
        if (strcmp(record->pairs[i].name, selector->name) == 0)
            return strcmp(record->pairs[i].value, selector->value ? selector->value : "") == 0;
    }
    return false;
}

} // namespace

KmdRecord *ZxKmdAddRecord(const char *property, const KmdFieldList *fields)
{
    uint32_t count = fields ? fields->count : 0;
    auto *record = static_cast<KmdRecord *>(
        ZarvoPlatformMalloc(sizeof(KmdRecord), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    if (count > 0) {
        record->pairs = static_cast<KmdField *>(ZarvoPlatformMalloc(
            sizeof(KmdField) * count, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        for (uint32_t i = 0; i < count; i++) {
            record->pairs[i].name = CopyText(fields->fields[i].name);
            record->pairs[i].value = CopyText(fields->fields[i].value);
        }
    }
    record->count = count;

    // A property node made ready outside the lock, used when the property is
    // still absent under it.
    KmdProperty *spare = nullptr;
    // Takes at most two passes. The first finds the property or, when it is absent, allocates a
    // spare outside the lock; the second searches again, since another thread may have added the
    // property meanwhile, and links the spare only if it is still absent.
    for (;;) {
        ZarvoPlatformLock(&zarvoLock);
        KmdProperty *found = FindProperty(property);
        if (found == nullptr && spare != nullptr) {
            ZarvoEnqueue(&kmdProperties, &spare->links);
            found = spare;
            spare = nullptr;
        }
        if (found != nullptr) {
            ZarvoEnqueue(&found->records, &record->links);
            ZarvoPlatformUnlock(&zarvoLock);
            break;
        }
        ZarvoPlatformUnlock(&zarvoLock);
        spare = static_cast<KmdProperty *>(
            ZarvoPlatformMalloc(sizeof(KmdProperty), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        spare->name = CopyText(property);
    }
    // Another thread won the race, so the spare was never linked and belongs to this call alone.
    if (spare != nullptr)
        FreeProperty(spare);
    return record;
}

void ZxKmdDeleteRecord(const char *property, KmdRecord *record)
{
    if (record == nullptr)
        return;
    ZarvoPlatformLock(&zarvoLock);
    KmdProperty *found = FindProperty(property);
    bool unlinked = false;
    bool emptied = false;
    if (found != nullptr && found->records != nullptr) {
        ZarvoLe *le = found->records;
        do {
            // Compares addresses only, so the record's contents are not read unless it is really
            // on this list.
            if (le == &record->links) {
                ZarvoDequeueLe(&found->records, le);
                unlinked = true;
                break;
            }
            le = le->next;
        } while (le != found->records);
        if (unlinked && found->records == nullptr) {
            ZarvoDequeueLe(&kmdProperties, &found->links);
            emptied = true;
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
    // Once unlinked under the lock, neither node can be reached through the table, so both are
    // freed without holding it.
    if (unlinked)
        FreeRecord(record);
    if (emptied)
        FreeProperty(found);
}

KmdRecord *ZxKmdLookupRecord(const char *property, const KmdField *selector)
{
    KmdRecord *result = nullptr;
    ZarvoPlatformLock(&zarvoLock);
    KmdProperty *found = FindProperty(property);
    if (found != nullptr && found->records != nullptr) {
        ZarvoLe *le = found->records;
        do {
            KmdRecord *record = RecordOf(le);
            if (selector == nullptr || RecordMatches(record, selector)) {
                result = record;
                break;
            }
            le = le->next;
        } while (le != found->records);
    }
    ZarvoPlatformUnlock(&zarvoLock);
    return result;
}

void ZxKmdFreeAll(void)
{
    ZarvoPlatformLock(&zarvoLock);
    // Taking the whole list in one step leaves an empty table for other callers and lets the
    // freeing run unlocked.
    ZarvoLe *properties = kmdProperties;
    kmdProperties = nullptr;
    ZarvoPlatformUnlock(&zarvoLock);
    for (ZarvoLe *le; (le = ZarvoDequeue(&properties)) != nullptr;) {
        KmdProperty *property = PropertyOf(le);
        for (ZarvoLe *r; (r = ZarvoDequeue(&property->records)) != nullptr;)
            FreeRecord(RecordOf(r));
        FreeProperty(property);
    }
}
