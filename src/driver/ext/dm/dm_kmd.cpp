// DM's KMD records and pending commands.
//
// The migration engine stores the settings a migration needs after a restart
// as KMD records ("dm_rd", "dm_ac", "dm_wc", "dm_funnel_io",
// "dm_control_io_to_clones"); each becomes the block of the command that
// switches the setting on, kept as a pending record until its device (both
// devices for redirection and cloning) is recognised. The records stay in the
// KMD set: the engine deletes a record when it turns the setting off, and a
// record that is still there must be applied again at the next boot. So that
// a record is applied once per boot, the blocks already taken from records
// are remembered (dmKmdSeen) until unload.
//
// Everything here runs under OxavGpx's instance semaphore of level 9
// (commands and recognitions), which guards both pending lists.
#include <cstring>
#include <initializer_list>

#include "dm.h"
#include "kmd_records.h"
#include "zarvo_log.h"
#include "zx_services.h"

namespace
{

// The records that turn into pending commands. "dm_control_io_to_clones" is left out because it
// names no device and is applied directly by ApplyControl.
const char *const kProperties[] = {"dm_funnel_io", "dm_rd", "dm_ac", "dm_wc"};

// A block already taken from a KMD record in this boot.
struct SeenBlock {
    // Must stay first, since Seen and DmDropAllPending turn a link pointer straight into the
    // entry.
    ZarvoLe links;
    uint32_t command;
    uint32_t length;
    uint8_t block[DM_PENDING_BLOCK_MAX];
};
// Ring of remembered blocks, null while empty; DmDropAllPending empties it.
ZarvoLe *dmKmdSeen;
int32_t dmControlSeen; // the control record was applied

// Returns null for a missing field but an empty string for a field without a value, so callers can
// tell the two apart. If a name occurs twice, the first one counts.
const char *FieldValue(const KmdRecord *record, const char *name)
{
    for (uint32_t i = 0; i < record->count; i++)
        if (record->pairs[i].name != nullptr && strcmp(record->pairs[i].name, name) == 0)
            return record->pairs[i].value != nullptr ? record->pairs[i].value : "";
    return nullptr;
}

bool IsHex(const char *text)
{
    // A missing or empty text is not a number, and the loop below would otherwise accept the empty
    // one.
    if (text == nullptr || *text == '\0')
        return false;
    for (const char *c = text; *c; c++)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')))
            return false;
    return true;
}

// A hexadecimal number field; `missing` when absent.
uint64_t Number(const KmdRecord *record, const char *name, uint64_t missing)
{
    const char *value = FieldValue(record, name);
    return value == nullptr ? missing : ZxHtoU64(value);
}

uint32_t FlagField(const KmdRecord *record, const char *name)
{
    // A missing flag reads as 0 and any nonzero number becomes 1, so a field of "2" is stored as
    // 1.
    return Number(record, name, 0) != 0 ? 1 : 0;
}

bool Id(const KmdRecord *record, const char *name, OxsDevIdUnion *id)
{
    return DmKmdParseId(FieldValue(record, name), id) != 0;
}

// Compares the complete block, so two equal records in the set are applied once, while a record
// for the same device with another key counts as new.
bool Seen(uint32_t command, const void *block, uint32_t length)
{
    ZarvoLe *head = dmKmdSeen;
    if (head == nullptr)
        return false;
    ZarvoLe *at = head;
    do {
        auto *seen = reinterpret_cast<SeenBlock *>(at);
        if (seen->command == command && seen->length == length && memcmp(seen->block, block, length) == 0)
            return true;
        at = at->next;
    } while (at != head);
    return false;
}

// The length must fit in DM_PENDING_BLOCK_MAX. The entry stays after the pending record itself is
// gone, which is what stops a setting from coming back in the same boot.
void Remember(uint32_t command, const void *block, uint32_t length)
{
    auto *seen = static_cast<SeenBlock *>(
        ZarvoPlatformMalloc(sizeof(SeenBlock), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    seen->command = command;
    seen->length = length;
    memcpy(seen->block, block, length);
    ZarvoEnqueue(&dmKmdSeen, &seen->links);
}

const OxsDevIdUnion *FirstId(const uint8_t *block)
{
    // Relies on every block that can become pending starting with a device id.
    return reinterpret_cast<const OxsDevIdUnion *>(block);
}

bool TwoDevices(DmGutsFn guts)
{
    // The guts routine doubles as the kind of the command. These two kinds carry a second id
    // directly after the first, so they depend on two devices.
    return guts == DmRedirectIoGuts || guts == DmCloneWritesGuts;
}

// The pending record of a list with that routine whose first id is `id`.
DmPendingRecord *FindIn(ZarvoLe *head, DmGutsFn guts, const OxsDevIdUnion *id)
{
    if (head == nullptr)
        return nullptr;
    ZarvoLe *at = head;
    do {
        auto *record = reinterpret_cast<DmPendingRecord *>(at);
        // The id alone is not enough: one device can have, for example, both an access limit and a
        // funnel pending, and the routine tells them apart.
        if (record->guts == guts && DmIdEqual(record->first, id))
            return record;
        at = at->next;
    } while (at != head);
    return nullptr;
}

// Also reports which list holds the record, because removing it needs the right list head. `*list`
// is set only when a record is found.
DmPendingRecord *FindPending(DmGutsFn guts, const OxsDevIdUnion *id, ZarvoLe ***list)
{
    DmPendingRecord *record = FindIn(dmDriver.waiting, guts, id);
    if (record != nullptr) {
        *list = &dmDriver.waiting;
        return record;
    }
    // The partner list is searched only for redirection and cloning, the kinds that involve a
    // second device.
    if (TwoDevices(guts) && (record = FindIn(dmDriver.partner, guts, id)) != nullptr) {
        *list = &dmDriver.partner;
        return record;
    }
    return nullptr;
}

uint64_t KeyOf(uint32_t command, const void *block)
{
    uint64_t key = 0;
    switch (command) {
    case DM_IOCMD_REDIRECT_IO:
    case DM_IOCMD_CLONE_WRITES:
        // Two ids of 64 bytes end at 128 and the 32-bit switch sits there; the 8-byte key follows
        // at its aligned offset, 136.
        memcpy(&key, static_cast<const uint8_t *>(block) + 136, sizeof key);
        break;
    default:
        // With a single id the switch or mask is at 64, which puts the key at 72.
        memcpy(&key, static_cast<const uint8_t *>(block) + 72, sizeof key);
        break;
    }
    return key;
}

void ApplyControl(const KmdRecord *record)
{
    uint32_t reads = 0, writes = 0;
    // A malformed record leaves dmControlSeen at 0. Once a good one was applied, later passes skip
    // it, so they do not overwrite what DM_IOCMD_CONTROL_IO_TO_CLONES has set since.
    if (!DmKmdParseControl(record, &reads, &writes) || dmControlSeen)
        return;
    dmControlSeen = 1;
    dmDriver.readsToClonesEnabled = reads;
    dmDriver.writesToClonesEnabled = writes;
}

} // namespace

int32_t DmKmdParseId(const char *text, OxsDevIdUnion *id)
{
    // The text must have exactly two digits for each byte of the id, 128 for 64 bytes. On failure
    // the caller's id is not written.
    if (!IsHex(text) || strlen(text) != 2 * sizeof(OxsDevIdUnion))
        return 0;
    ZxHexStringToBinChar(text, reinterpret_cast<unsigned char *>(id), sizeof(OxsDevIdUnion));
    return 1;
}

int32_t DmKmdParseControl(const KmdRecord *record, uint32_t *reads, uint32_t *writes)
{
    const char *r = FieldValue(record, "bEnableReads");
    const char *w = FieldValue(record, "bEnableWrites");
    // Only the exact texts "0" and "1" pass; "01", an empty value or a missing field rejects the
    // record, and the outputs stay untouched.
    auto flag = [](const char *v) { return v != nullptr && (strcmp(v, "0") == 0 || strcmp(v, "1") == 0); };
    if (!flag(r) || !flag(w))
        return 0;
    *reads = r[0] == '1';
    *writes = w[0] == '1';
    return 1;
}

int32_t DmKmdRecordToBlock(const char *property, const KmdRecord *record, uint32_t *command, void *block,
                           uint32_t *length)
{
    // Converts one record to the block of the command that switches its setting on. It returns 1
    // and fills the outputs only when the whole record is acceptable; on 0 the caller must not use
    // them.
    if (property == nullptr || record == nullptr)
        return 0;
    uint32_t fields = record->count;
    if (strcmp(property, "dm_rd") == 0) {
        DmRedirectIoBlock b = {};
        // src, tgt and key are required and the size-error flag is optional, hence 3 or 4 fields.
        if (fields < 3 || fields > 4 || !Id(record, "src", &b.source) || !Id(record, "tgt", &b.target))
            return 0;
        b.on = 1;
        b.key = Number(record, "key", 0);
        b.ignoreSizeUpdateErr = FlagField(record, "bIgnoreUpdateSizeError");
        // A missing key reads as 0 and is refused, because a zero key marks a device as unclaimed.
        // A device cannot be redirected to itself either.
        if (b.key == 0 || DmIdEqual(&b.source, &b.target))
            return 0;
        *command = DM_IOCMD_REDIRECT_IO;
        *length = sizeof b;
        memcpy(block, &b, sizeof b);
        return 1;
    }
    if (strcmp(property, "dm_ac") == 0) {
        DmLimitAccessBlock b = {};
        uint64_t mask = Number(record, "bm", 0);
        // A missing mask reads as 0 and fails the range test, as it should: mask 0 would mean
        // switching the limit off. The test is made on 64 bits, before the value is narrowed.
        if (fields != 3 || !Id(record, "src", &b.device) || mask < 1 || mask > 3)
            return 0;
        b.mask = (uint32_t)mask;
        b.key = Number(record, "key", 0);
        if (b.key == 0)
            return 0;
        *command = DM_IOCMD_LIMIT_ACCESS;
        *length = sizeof b;
        memcpy(block, &b, sizeof b);
        return 1;
    }
    if (strcmp(property, "dm_wc") == 0) {
        DmCloneWritesBlock b = {};
        // Three required fields plus five optional ones (three flags, faultDevBehavior and
        // firstWriteError) give the range of 3 to 8.
        if (fields < 3 || fields > 8 || !Id(record, "src", &b.source) || !Id(record, "tgt", &b.target))
            return 0;
        b.on = 1;
        b.key = Number(record, "key", 0);
        b.hostManagedCopy = FlagField(record, "bHostManagedCopy");
        b.doNotFailIoOnXErr = FlagField(record, "bDoNotFailIoOnDevXWriteError");
        b.failIoOnYErr = FlagField(record, "bFailIoOnDevYWriteError");
        uint64_t fault = Number(record, "faultDevBehavior", 0);
        // An unknown behaviour falls back to 0 and does not reject the record: 3 is kept, 4
        // becomes 0.
        b.faultDevBehavior = fault >= 1 && fault <= 3 ? (uint32_t)fault : 0;
        uint64_t first = Number(record, "firstWriteError", 0);
        // Values above 2 are held at 2, so 7 becomes 2. Comparing before narrowing matters:
        // 0x100000001 would otherwise turn into 1.
        b.firstWriteError = first > 2 ? 2 : (uint32_t)first;
        if (b.key == 0 || DmIdEqual(&b.source, &b.target))
            return 0;
        *command = DM_IOCMD_CLONE_WRITES;
        *length = sizeof b;
        memcpy(block, &b, sizeof b);
        return 1;
    }
    if (strcmp(property, "dm_funnel_io") == 0) {
        DmFunnelIoBlock b = {};
        // Here the device is named by "tgt", not by "src" as in the access record; a third field
        // is tolerated without being read.
        if (fields < 2 || fields > 3 || !Id(record, "tgt", &b.device))
            return 0;
        b.on = 1;
        b.key = Number(record, "key", 0);
        if (b.key == 0)
            return 0;
        *command = DM_IOCMD_FUNNEL_IO;
        *length = sizeof b;
        memcpy(block, &b, sizeof b);
        return 1;
    }
    // An unrecognised property, the control record's included, yields no block.
    return 0;
}

// Maps a switching command to the routine that carries it out. The same pointer serves as the
// search key for pending records, and other commands give null.
DmGutsFn DmGutsOf(uint32_t command)
{
    switch (command) {
    case DM_IOCMD_REDIRECT_IO:
        return DmRedirectIoGuts;
    case DM_IOCMD_LIMIT_ACCESS:
        return DmLimitAccessGuts;
    case DM_IOCMD_CLONE_WRITES:
        return DmCloneWritesGuts;
    case DM_IOCMD_FUNNEL_IO:
        return FunnelIoGuts;
    default:
        return nullptr;
    }
}

DmPendingRecord *DmAddPending(uint32_t command, const void *block, uint32_t length)
{
    // No search for duplicates is made here. OneDevice asks IocmdInKmd first and
    // DmProcessKmdRecords asks Seen, and a new caller needs a similar test. The length must not
    // exceed the record's block.
    auto *record = static_cast<DmPendingRecord *>(
        ZarvoPlatformMalloc(sizeof(DmPendingRecord), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    memcpy(record->block, block, length);
    record->length = length;
    record->key = KeyOf(command, block);
    record->guts = DmGutsOf(command);
    // Both id pointers refer to the record's own copy of the block, so a record must not be moved
    // or copied to another address.
    record->first = FirstId(record->block);
    record->second = TwoDevices(record->guts) ? FirstId(record->block + sizeof(OxsDevIdUnion)) : nullptr;
    // New records start on the waiting list, whichever devices they name.
    ZarvoEnqueue(&dmDriver.waiting, &record->links);
    return record;
}

void DmFreePending(DmPendingRecord *record)
{
    // A record can hold an open on a device, which is given back here. The caller must have taken
    // the record off its list before.
    if (record->held != nullptr)
        GpxDeviceClose(record->held);
    ZarvoPlatformFree(record);
}

void DmDropAllPending(void)
{
    // Both lists are emptied from the front, each record being dequeued before it is freed.
    for (ZarvoLe **list : {&dmDriver.waiting, &dmDriver.partner})
        for (ZarvoLe *at; (at = ZarvoDequeue(list)) != nullptr;)
            DmFreePending(reinterpret_cast<DmPendingRecord *>(at));
    // Forgetting the seen blocks and the control flag belongs to the same reset: a later
    // DmProcessKmdRecords would take every record afresh.
    for (ZarvoLe *at; (at = ZarvoDequeue(&dmKmdSeen)) != nullptr;)
        ZarvoPlatformFree(at);
    dmControlSeen = 0;
}

// May be called repeatedly. Each pass walks the whole set, and the remembered blocks keep it from
// queueing again what an earlier pass took.
void DmProcessKmdRecords(void)
{
    KmdRecord *control = ZxKmdLookupRecord("dm_control_io_to_clones", nullptr);
    if (control != nullptr)
        ApplyControl(control);
    for (const char *property : kProperties) {
        KmdRecord *first = ZxKmdLookupRecord(property, nullptr);
        if (first == nullptr)
            continue;
        // The in-memory set only grows while the system runs (the base's
        // command 180 appends; nothing deletes dm_* records but DM's own
        // start), so a record stays valid; the ring's links are read under
        // the set's lock.
        KmdRecord *record = first;
        do {
            uint8_t block[DM_PENDING_BLOCK_MAX];
            uint32_t command = 0, length = 0;
            // The order of the tests matters: command, length and block have values for Seen only
            // after the conversion succeeded. A record that cannot be converted is skipped and the
            // walk goes on.
            if (DmKmdRecordToBlock(property, record, &command, block, &length) &&
                !Seen(command, block, length)) {
                OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_KMD, nullptr, "DmProcessKmdRecord %s\n",
                             property);
                // Remembered as well as queued, so a setting that is applied or switched off later
                // does not return on the next pass.
                Remember(command, block, length);
                DmAddPending(command, block, length);
            }
            ZarvoPlatformLock(&zarvoLock);
            // The records form a ring, and the walk ends on coming back to the first one.
            record = reinterpret_cast<KmdRecord *>(record->links.next);
            ZarvoPlatformUnlock(&zarvoLock);
        } while (record != first);
    }
}

OxsStatus IocmdInKmd(uint32_t command, const void *block, uint32_t length, int32_t on)
{
    OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_KMD, nullptr, "IocmdInKmd.");
    DmGutsFn guts = DmGutsOf(command);
    ZarvoLe **list = nullptr;
    // Only the kind of command and the first id select the record; the target of a redirection or
    // cloning is compared later, with the whole block.
    DmPendingRecord *record = FindPending(guts, FirstId(static_cast<const uint8_t *>(block)), &list);
    if (record == nullptr) {
        // Switching off a setting that is not pending already has the wanted result, so it counts
        // as success.
        if (on)
            return OXS_STATUS_NOT_FOUND;
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_KMD, nullptr, "IocmdInKmd success 0.");
        return 0;
    }
    uint64_t key = KeyOf(command, block);
    // The key guards the record in both directions: with key 5 pending, a request with key 6 can
    // neither confirm nor remove it.
    if (record->key != key) {
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_KMD, nullptr,
                     "IocmdInKmd: DEV_IS_BUSY kin_key 0x%lx key 0x%lx.", (unsigned long)record->key,
                     (unsigned long)key);
        return OXS_STATUS_BUSY;
    }
    // Switching off needs only the matching key, and the other fields may differ. Switching on
    // succeeds just when the block is identical to the pending one, since an existing record is
    // not altered.
    if (!on) {
        ZarvoDequeueLe(list, &record->links);
        DmFreePending(record);
    } else if (record->length != length || memcmp(record->block, block, length) != 0) {
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_KMD, nullptr,
                     "IocmdInKmd: DEV_IS_BUSY *pData != *kin_pData.");
        return OXS_STATUS_BUSY;
    }
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_KMD, nullptr, "IocmdInKmd success.");
    return 0;
}

OxsStatus DmPendingStatus(uint32_t command, void *block, uint32_t length)
{
    // A status command is answered from the record its switching counterpart left, so the command
    // is translated first. Commands without a pending form, such as the suspend status, give
    // OXS_STATUS_NOT_FOUND.
    uint32_t setter = 0;
    switch (command) {
    case DM_IOCMD_REDIRECT_IO_STATUS:
        setter = DM_IOCMD_REDIRECT_IO;
        break;
    case DM_IOCMD_LIMIT_ACCESS_STATUS:
        setter = DM_IOCMD_LIMIT_ACCESS;
        break;
    case DM_IOCMD_CLONE_WRITES_STATUS:
        setter = DM_IOCMD_CLONE_WRITES;
        break;
    case DM_IOCMD_FUNNEL_IO_STATUS:
        setter = DM_IOCMD_FUNNEL_IO;
        break;
    default:
        return OXS_STATUS_NOT_FOUND;
    }
    DmGutsFn guts = DmGutsOf(setter);
    const OxsDevIdUnion *id = FirstId(static_cast<const uint8_t *>(block));
    DmPendingRecord *record = FindIn(dmDriver.waiting, guts, id);
    if (record == nullptr && TwoDevices(guts))
        record = FindIn(dmDriver.partner, guts, id);
    // The status block has the same layout as the switching block. Requiring equal lengths keeps
    // the copy below within the caller's block.
    if (record == nullptr || record->length != length)
        return OXS_STATUS_NOT_FOUND;
    // The pending block replaces the caller's entirely, so the answer shows the setting as
    // requested, although no device carries it yet.
    memcpy(block, record->block, length);
    return 0;
}
