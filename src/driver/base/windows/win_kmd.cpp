// KMD records in the registry and the persistent user device numbers.
#include "win_kmd.h"

#include <cstdio>
#include <cstring>

#include "kmd_lock.h"
#include "platform_registry.h"
#include "win_driver.h"
#include "win_eventlog.h"
#include "win_zarvodev.h"
#include "zarvo_log.h"
#include "zx_services.h"

namespace
{

// Keeps records of name=value pairs in the registry and uses them to remember device numbers
// across driver starts. A record is a subkey named by its first pair, with the other pairs in one
// multi-string value; it lies under a property key in one of two sets, which KmdCurrentControl
// selects. Field lists built here own their strings and are released with ZarvoWinKmdFreeFields.
// The record functions take no lock themselves: the dev_conf reader and writer hold the KMD lock
// around them, and ZarvoWinKmdStart creates that lock before it publishes the two as hooks.
const WCHAR kCurrentControl[] = u"KmdCurrentControl";
// Counts successful record writes, so a changed value shows that some record was written.
const WCHAR kSeqNo[] = u"KmdSeqNo";
// Non-zero when the record key's own name is a pair of the record; ZarvoWinKmdReadSet then puts
// that pair first.
const WCHAR kKeyType[] = u"KeyType";
const WCHAR kFields[] = u"Fields";
const char kDevConf[] = "dev_conf";

// Longest key or field text handled (registry key names are shorter).
constexpr size_t kMaxText = 4096;

// Returns a new string that the caller frees; null gives an empty one, and text beyond kMaxText
// characters is cut off.
WCHAR *Widen(const char *text)
{
    size_t chars = strnlen(text ? text : "", kMaxText);
    auto *wide = static_cast<WCHAR *>(
        ZarvoPlatformMalloc((chars + 1) * sizeof(WCHAR), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    // Going through uint8_t keeps bytes from 0x80 up positive: 0xE9 becomes 0x00E9, where a signed
    // char would give 0xFFE9.
    for (size_t i = 0; i < chars; i++)
        wide[i] = (WCHAR)(uint8_t)text[i];
    wide[chars] = 0;
    return wide;
}

// The reverse of Widen for characters below 0x100; higher ones become a question mark and cannot
// be recovered. The text needs no terminator, since the length is passed in.
char *Narrow(const WCHAR *text, size_t chars)
{
    auto *narrow = static_cast<char *>(ZarvoPlatformMalloc(chars + 1, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    for (size_t i = 0; i < chars; i++)
        narrow[i] = text[i] < 0x100 ? (char)text[i] : '?';
    narrow[chars] = 0;
    return narrow;
}

char *Copy(const char *text)
{
    size_t chars = strnlen(text ? text : "", kMaxText);
    auto *copy = static_cast<char *>(ZarvoPlatformMalloc(chars + 1, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(copy, text ? text : "", chars);
    copy[chars] = 0;
    return copy;
}

// "name=value" as a new wide string.
WCHAR *WideKeyName(const KmdField *pair)
{
    size_t nameChars = strnlen(pair->name ? pair->name : "", kMaxText);
    size_t valueChars = strnlen(pair->value ? pair->value : "", kMaxText);
    // The 2 extra bytes are the equals sign and the NUL: "uid" and "1a" need 3 + 2 + 2 = 7.
    auto *text =
        static_cast<char *>(ZarvoPlatformMalloc(nameChars + valueChars + 2, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(text, pair->name ? pair->name : "", nameChars);
    text[nameChars] = '=';
    memcpy(text + nameChars + 1, pair->value ? pair->value : "", valueChars);
    text[nameChars + valueChars + 1] = 0;
    WCHAR *wide = Widen(text);
    ZarvoPlatformFree(text);
    return wide;
}

// Compares without regard to ASCII case, as registry key names are not case-sensitive. Letters
// outside A to Z must match exactly.
bool SameName(const WCHAR *a, const WCHAR *b)
{
    for (;; a++, b++) {
        WCHAR x = (*a >= 'A' && *a <= 'Z') ? (WCHAR)(*a + 32) : *a;
        WCHAR y = (*b >= 'A' && *b <= 'Z') ? (WCHAR)(*b + 32) : *b;
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// Splits a string at its first "=" into a new pair (no "=": empty value).
void SplitField(const WCHAR *text, size_t chars, KmdField *out)
{
    // Only the first equals sign splits: "uid=1a" gives "uid" and "1a", while "a=b=c" gives "a"
    // and "b=c". Both parts are new strings owned by the pair.
    size_t equals = 0;
    while (equals < chars && text[equals] != '=')
        equals++;
    out->name = Narrow(text, equals);
    out->value = equals < chars ? Narrow(text + equals + 1, chars - equals - 1) : Narrow(text, 0);
}

// The strings of a REG_MULTI_SZ value, bounded by its length: calls back
// with each (pointer and length) and returns how many there are.
template <typename Fn> uint32_t ForEachString(const KEY_VALUE_PARTIAL_INFORMATION *value, Fn fn)
{
    const auto *chars = reinterpret_cast<const WCHAR *>(value->Data);
    // Counts whole characters, so an odd last byte of the value is ignored.
    size_t total = value->DataLength / sizeof(WCHAR);
    uint32_t count = 0;
    for (size_t at = 0; at < total;) {
        size_t length = 0;
        // The bound matters because registry data need not end in a NUL; a last string without one
        // is still delivered, with its length.
        while (at + length < total && chars[at + length] != 0)
            length++;
        // An empty string marks the end of the list, so anything stored behind it is not seen.
        if (length == 0)
            break;
        fn(chars + at, length);
        count++;
        at += length + 1;
    }
    return count;
}

// KmdCurrentControl (0 when absent or not a 4-byte REG_DWORD) and its set.
NTSTATUS OpenCurrentSet(int32_t create, HANDLE *set)
{
    *set = nullptr;
    if (zarvoWinControlKey == nullptr)
        return STATUS_DEVICE_NOT_READY;
    uint32_t current = 0;
    // An unreadable selector counts as 0. Any value other than 0 selects KMD_1, so 2 leads to the
    // same set as 1.
    if (!NT_SUCCESS(OxavPlatformQueryDword(zarvoWinControlKey, kCurrentControl, &current)))
        current = 0;
    return OxavPlatformOpenSubkey(zarvoWinControlKey, current == 0 ? u"KMD_0" : u"KMD_1", create, set);
}

void CloseKey(HANDLE key)
{
    // Accepting null lets callers close all their handles on one exit path, however far they got.
    if (key != nullptr)
        ZwClose(key);
}

void WriteRemovalFailure(const char *property, uint32_t unique)
{
    ZarvoWinWriteEventLog(zarvoWinDriverObject, ZARVO_WIN_MSG_KMD_REMOVE_FAILED, unique, (NTSTATUS)0xC00000BB,
                          0, 1, property);
}

// Loads the records of one property key into memory.
void LoadRecords(const char *property, HANDLE propertyKey)
{
    WCHAR name[256];
    for (ULONG index = 0;; index++) {
        HANDLE record = nullptr;
        NTSTATUS status = OxavPlatformEnumerateSubkey(propertyKey, index, name, 256, &record);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        if (!NT_SUCCESS(status))
            continue;
        KEY_VALUE_PARTIAL_INFORMATION *fields = nullptr;
        if (NT_SUCCESS(OxavPlatformQueryValue(record, kFields, &fields))) {
            // The first pass only counts, to size the array; the second fills it. Both run over
            // the same buffer and so find the same number of strings.
            uint32_t count = ForEachString(fields, [](const WCHAR *, size_t) {});
            auto *pairs = static_cast<KmdField *>(
                ZarvoPlatformMalloc(sizeof(KmdField) * (count ? count : 1), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
            uint32_t at = 0;
            ForEachString(fields,
                          [&](const WCHAR *text, size_t chars) { SplitField(text, chars, &pairs[at++]); });
            KmdFieldList list = {count, pairs};
            ZxKmdAddRecord(property, &list);
            // The pairs are freed as soon as the record has been added, so they must not be used
            // after that.
            ZarvoWinKmdFreeFields(&list);
            ZarvoPlatformFree(fields);
        }
        CloseKey(record);
    }
}

// Deletes every record key of one property key.
void RemoveRecords(const char *property, HANDLE propertyKey)
{
    WCHAR name[256];
    // The index moves on only past a record that could not be deleted. With A, B and C where B
    // fails: A goes at index 0, B fails there, C is now at index 1 and goes, and the next call at
    // index 1 ends the loop.
    for (ULONG index = 0;;) {
        HANDLE record = nullptr;
        NTSTATUS status = OxavPlatformEnumerateSubkey(propertyKey, index, name, 256, &record);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        if (!NT_SUCCESS(status)) {
            index++;
            continue;
        }
        status = OxavPlatformDeleteValue(record, kFields);
        // A record without a Fields value is no failure; its key is still deleted.
        if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
            WriteRemovalFailure(property, ZARVO_WIN_KMD_DELETE_FIELDS_FAILED);
            index++;
        } else if (!NT_SUCCESS(ZwFlushKey(record)) || !NT_SUCCESS(ZwDeleteKey(record))) {
            WriteRemovalFailure(property, ZARVO_WIN_KMD_DELETE_KEY_FAILED);
            index++;
        }
        // After a deletion the next record key has moved into this index.
        CloseKey(record);
    }
    ZwFlushKey(propertyKey);
}

} // namespace

// Frees the strings, then the array, and clears the list, so a second call on the same list does
// nothing. It is meant for lists whose names and values were all allocated one by one, not for
// ones holding literals or stack buffers.
void ZarvoWinKmdFreeFields(KmdFieldList *fields)
{
    if (fields == nullptr || fields->fields == nullptr)
        return;
    for (uint32_t i = 0; i < fields->count; i++) {
        ZarvoPlatformFree(const_cast<char *>(fields->fields[i].name));
        ZarvoPlatformFree(const_cast<char *>(fields->fields[i].value));
    }
    ZarvoPlatformFree(const_cast<KmdField *>(fields->fields));
    fields->fields = nullptr;
    fields->count = 0;
}

// Runs one action on a property's records. ZARVO_WIN_KMD_LOAD copies them from the registry into
// memory, ZARVO_WIN_KMD_REMOVE_REGISTRY deletes the registry keys only, and ZARVO_WIN_KMD_REMOVE
// deletes those and the records in memory.
void OxsWinProcessDriverPropertyEx(const char *property, uint32_t mode)
{
    ZarvoLogMessage(ZX_LOG_DEBUG, "OxsWinProcessDriverConfProperty: prop_lookup %s.\n",
                    property ? property : "");
    if (property == nullptr)
        return;
    HANDLE set = nullptr;
    if (!NT_SUCCESS(OpenCurrentSet(0, &set)))
        return;
    WCHAR *wanted = Widen(property);
    WCHAR name[256];
    for (ULONG index = 0;; index++) {
        NTSTATUS status = OxavPlatformEnumerateSubkey(set, index, name, 256, nullptr);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        if (!NT_SUCCESS(status) || !SameName(name, wanted))
            continue;
        HANDLE propertyKey = nullptr;
        if (!NT_SUCCESS(OxavPlatformOpenSubkey(set, name, 0, &propertyKey)))
            continue;
        if (mode == ZARVO_WIN_KMD_LOAD)
            LoadRecords(property, propertyKey);
        else if (mode == ZARVO_WIN_KMD_REMOVE || mode == ZARVO_WIN_KMD_REMOVE_REGISTRY)
            RemoveRecords(property, propertyKey);
        CloseKey(propertyKey);
    }
    ZarvoPlatformFree(wanted);
    CloseKey(set);
    if (mode == ZARVO_WIN_KMD_REMOVE) {
        // Each lookup starts afresh with null, because the record found by the previous one has
        // just been deleted and cannot serve as a position.
        for (KmdRecord *record; (record = ZxKmdLookupRecord(property, nullptr)) != nullptr;)
            ZxKmdDeleteRecord(property, record);
    }
}

// Fills out with the key pair and the "Fields" pairs of an open record key.
static void ReadFields(HANDLE record, const KmdField *key, const WCHAR *keyName, KmdFieldList *out)
{
    KEY_VALUE_PARTIAL_INFORMATION *fields = nullptr;
    // A missing value is not an error: the list then holds the key pair alone, or nothing when no
    // key was given either.
    if (!NT_SUCCESS(OxavPlatformQueryValue(record, kFields, &fields)))
        fields = nullptr;
    uint32_t count = fields ? ForEachString(fields, [](const WCHAR *, size_t) {}) : 0;
    uint32_t first = (key != nullptr || keyName != nullptr) ? 1 : 0;
    // The extra slot keeps the size above zero when there is neither a key nor a field.
    auto *pairs = static_cast<KmdField *>(ZarvoPlatformMalloc(
        sizeof(KmdField) * (count + first + 1), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    uint32_t at = 0;
    if (key != nullptr) {
        pairs[at].name = Copy(key->name);
        pairs[at].value = Copy(key->value);
        at++;
    } else if (keyName != nullptr) {
        size_t chars = 0;
        while (keyName[chars] != 0)
            chars++;
        // A key name such as "did=00FF" is split like any field, into "did" and "00FF".
        SplitField(keyName, chars, &pairs[at++]);
    }
    if (fields != nullptr) {
        ForEachString(fields,
                      [&](const WCHAR *text, size_t chars) { SplitField(text, chars, &pairs[at++]); });
        ZarvoPlatformFree(fields);
    }
    out->fields = pairs;
    out->count = at;
}

// Looks a record up by its key pair and returns all its pairs, the key first. The list is emptied
// before the registry is touched, so the caller may free it after a failure there as well. On
// success the caller owns it.
NTSTATUS ZarvoWinKmdReadRecord(const char *property, const KmdField *key, KmdFieldList *out)
{
    if (property == nullptr || key == nullptr || out == nullptr)
        return STATUS_INVALID_PARAMETER;
    out->fields = nullptr;
    out->count = 0;
    HANDLE set = nullptr;
    NTSTATUS status = OpenCurrentSet(0, &set);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR *propertyName = Widen(property);
    HANDLE propertyKey = nullptr;
    status = OxavPlatformOpenSubkey(set, propertyName, 0, &propertyKey);
    ZarvoPlatformFree(propertyName);
    HANDLE record = nullptr;
    if (NT_SUCCESS(status)) {
        // The subkey's name is the whole "name=value" text, so the value has to match the one
        // written, apart from case.
        WCHAR *recordName = WideKeyName(key);
        status = OxavPlatformOpenSubkey(propertyKey, recordName, 0, &record);
        ZarvoPlatformFree(recordName);
    }
    if (NT_SUCCESS(status))
        ReadFields(record, key, nullptr, out);
    CloseKey(record);
    CloseKey(propertyKey);
    CloseKey(set);
    return status;
}

// Writes a whole record: pairs[0] names the subkey and the others replace its Fields value. Pairs
// stored earlier but not passed in are lost, so a caller changing one field has to read the record
// first and pass everything back.
NTSTATUS ZarvoWinKmdWriteRecord(const char *property, const KmdField *pairs, uint32_t count)
{
    if (property == nullptr || pairs == nullptr || count == 0)
        return STATUS_INVALID_PARAMETER;
    if (zarvoWinControlKey == nullptr)
        return STATUS_DEVICE_NOT_READY;
    uint32_t current = 0;
    NTSTATUS status = OxavPlatformQueryDword(zarvoWinControlKey, kCurrentControl, &current);
    // The first write creates the selector, because ZarvoWinKmdReadSet gives up when it is absent.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        current = 0;
        status =
            OxavPlatformSetValue(zarvoWinControlKey, kCurrentControl, REG_DWORD, &current, sizeof current);
        if (!NT_SUCCESS(status))
            return status;
    }
    HANDLE set = nullptr, propertyKey = nullptr, record = nullptr;
    status = OpenCurrentSet(1, &set);
    if (NT_SUCCESS(status)) {
        WCHAR *propertyName = Widen(property);
        status = OxavPlatformOpenSubkey(set, propertyName, 1, &propertyKey);
        ZarvoPlatformFree(propertyName);
    }
    if (NT_SUCCESS(status)) {
        WCHAR *recordName = WideKeyName(&pairs[0]);
        status = OxavPlatformOpenSubkey(propertyKey, recordName, 1, &record);
        ZarvoPlatformFree(recordName);
    }
    if (NT_SUCCESS(status)) {
        // "name=value" strings of the other pairs, ended by an extra NUL.
        size_t chars = 1;
        WCHAR **strings = static_cast<WCHAR **>(
            ZarvoPlatformMalloc(sizeof(WCHAR *) * count, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        // Starts at 1 since pair 0 is already in the key name. Each string holds at least its
        // equals sign, so none is empty and ends the list early.
        for (uint32_t i = 1; i < count; i++) {
            strings[i] = WideKeyName(&pairs[i]);
            size_t length = 0;
            while (strings[i][length] != 0)
                length++;
            // For "uid=1a" and "uid_attop=2" this adds 7 and 12 to the initial 1, giving 20
            // characters or 40 bytes.
            chars += length + 1;
        }
        auto *multi =
            static_cast<WCHAR *>(ZarvoPlatformMalloc(chars * sizeof(WCHAR), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
        size_t at = 0;
        for (uint32_t i = 1; i < count; i++) {
            for (size_t c = 0; strings[i][c] != 0; c++)
                multi[at++] = strings[i][c];
            multi[at++] = 0;
            ZarvoPlatformFree(strings[i]);
        }
        // With only a key pair this is the single character written, which reads back as no
        // strings.
        multi[at++] = 0;
        ZarvoPlatformFree(strings);

        uint32_t keyType = 1;
        status = OxavPlatformSetValue(record, kKeyType, REG_DWORD, &keyType, sizeof keyType);
        if (NT_SUCCESS(status))
            status = OxavPlatformSetValue(record, kFields, REG_MULTI_SZ, multi, (ULONG)(at * sizeof(WCHAR)));
        ZarvoPlatformFree(multi);
        if (NT_SUCCESS(status)) {
            uint32_t sequence = 0;
            if (!NT_SUCCESS(OxavPlatformQueryDword(zarvoWinControlKey, kSeqNo, &sequence)))
                sequence = 0;
            // Steps from the largest value to 1 and not to 0, which is what a missing counter
            // reads as. It is reached only after both values of the record were stored.
            sequence = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
            status = OxavPlatformSetValue(zarvoWinControlKey, kSeqNo, REG_DWORD, &sequence, sizeof sequence);
        }
    }
    CloseKey(record);
    CloseKey(propertyKey);
    CloseKey(set);
    return status;
}

// Calls back for each readable record of one property, or of all properties when property is null.
// Keys that cannot be read are passed over, so STATUS_SUCCESS does not mean that any record was
// delivered. It takes no lock.
NTSTATUS ZarvoWinKmdReadSet(const char *property, ZarvoWinKmdRecordFn callback, void *context)
{
    if (callback == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (zarvoWinControlKey == nullptr)
        return STATUS_DEVICE_NOT_READY;
    uint32_t current = 0;
    NTSTATUS status = OxavPlatformQueryDword(zarvoWinControlKey, kCurrentControl, &current);
    // Unlike OpenCurrentSet, which falls back to set 0, this returns the error when the selector
    // cannot be read.
    if (!NT_SUCCESS(status))
        return status;
    HANDLE set = nullptr;
    status = OpenCurrentSet(0, &set);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR *wanted = property ? Widen(property) : nullptr;
    WCHAR propertyName[256];
    WCHAR recordName[256];
    for (ULONG p = 0;; p++) {
        HANDLE propertyKey = nullptr;
        NTSTATUS enumStatus = OxavPlatformEnumerateSubkey(set, p, propertyName, 256, nullptr);
        if (enumStatus == STATUS_NO_MORE_ENTRIES)
            break;
        if (!NT_SUCCESS(enumStatus) || (wanted && !SameName(propertyName, wanted)))
            continue;
        if (!NT_SUCCESS(OxavPlatformOpenSubkey(set, propertyName, 0, &propertyKey)))
            continue;
        size_t nameChars = 0;
        while (propertyName[nameChars] != 0)
            nameChars++;
        char *narrowProperty = Narrow(propertyName, nameChars);
        for (ULONG r = 0;; r++) {
            HANDLE record = nullptr;
            NTSTATUS recordStatus = OxavPlatformEnumerateSubkey(propertyKey, r, recordName, 256, &record);
            if (recordStatus == STATUS_NO_MORE_ENTRIES)
                break;
            if (!NT_SUCCESS(recordStatus))
                continue;
            uint32_t keyType = 0;
            if (!NT_SUCCESS(OxavPlatformQueryDword(record, kKeyType, &keyType)))
                keyType = 0;
            KEY_VALUE_PARTIAL_INFORMATION *probe = nullptr;
            // The data is read here just to learn whether the value exists; ReadFields queries it
            // again.
            bool hasFields = NT_SUCCESS(OxavPlatformQueryValue(record, kFields, &probe));
            if (probe != nullptr)
                ZarvoPlatformFree(probe);
            // A key with neither a Fields value nor a non-zero KeyType is not taken for a record.
            if (hasFields || keyType != 0) {
                KmdFieldList list = {};
                ReadFields(record, nullptr, keyType != 0 ? recordName : nullptr, &list);
                callback(narrowProperty, &list, context);
                // List and strings live only until the callback returns, so a callback that needs
                // them longer has to copy them.
                ZarvoWinKmdFreeFields(&list);
            }
            CloseKey(record);
        }
        ZarvoPlatformFree(narrowProperty);
        CloseKey(propertyKey);
    }
    if (wanted)
        ZarvoPlatformFree(wanted);
    CloseKey(set);
    return STATUS_SUCCESS;
}

// ---- dev_conf ----------------------------------------------------------------------------

void ZarvoWinDevConfDid(const OxsDevIdUnion *identity, char out[ZARVO_WIN_DID_DIGITS + 1])
{
    static const char digits[] = "0123456789ABCDEF";
    const auto *bytes = reinterpret_cast<const uint8_t *>(identity);
    for (int i = 0; i < ZARVO_WIN_DID_DIGITS / 2; i++) {
        out[2 * i] = digits[bytes[24 + i] >> 4];
        out[2 * i + 1] = digits[bytes[24 + i] & 0xF];
    }
    out[ZARVO_WIN_DID_DIGITS] = 0;
}

// The KMD lock around a dev_conf access made for the calling thread; a
// failure (the caller's process holds the lock, or ends while waiting) is
// logged and returned, and the record is not touched.
static NTSTATUS TakeKmdLock(const char *who)
{
    NTSTATUS status = ZxGetKuLockForCaller(zxKmdLock);
    // Compared with STATUS_SUCCESS exactly because interrupted or timed-out waits return codes
    // such as STATUS_USER_APC, which NT_SUCCESS accepts although the lock was not obtained.
    if (status == STATUS_SUCCESS)
        return status;
    ZarvoLogMessage(ZX_LOG_WARNING, "%s: the KMD lock is not available (0x%x); dev_conf is not used.", who,
                    (unsigned)status);
    // An interrupted wait holds nothing either.
    return NT_SUCCESS(status) ? STATUS_DEVICE_BUSY : status;
}

// Both dev_conf functions go through this test, so an identity that cannot be written is not
// looked up either.
static bool HasDevConf(const OxsDevIdUnion *identity)
{
    return identity != nullptr && identity->version == 1 && identity->kind != 1;
}

static const char *FieldNameOfType(uint32_t type)
{
    return type == ZARVO_WIN_ID_TYPE_ANY   ? "uid"
           : type == ZARVO_WIN_ID_TYPE_TOP ? "uid_attop"
                                           : "uid_atbottom";
}

// Finds the number stored for a device. A field named "uid" answers every type, and the one ending
// in "_attop" or "_atbottom" only its own; the first match in stored order wins. The number is
// left untouched when nothing is found.
NTSTATUS ZarvoWinDevConfRead(const OxsDevIdUnion *identity, uint32_t type, uint32_t *number)
{
    if (!HasDevConf(identity))
        return STATUS_NOT_SUPPORTED;
    if (number == nullptr)
        return STATUS_INVALID_PARAMETER;
    char did[ZARVO_WIN_DID_DIGITS + 1];
    ZarvoWinDevConfDid(identity, did);
    KmdField key = {"did", did};
    KmdFieldList record = {};
    NTSTATUS status = TakeKmdLock("ZarvoWinDevConfRead");
    if (!NT_SUCCESS(status))
        return status;
    status = ZarvoWinKmdReadRecord(kDevConf, &key, &record);
    // Released before the status is examined, so a failed read does not keep the lock. The rest
    // works on the private copy.
    ZxPutKuLock(zxKmdLock);
    if (!NT_SUCCESS(status))
        return status;
    status = STATUS_NOT_FOUND;
    // Entry 0 is the did pair that names the record, so the search begins behind it.
    for (uint32_t i = 1; i < record.count; i++) {
        const char *name = record.fields[i].name;
        if (strcmp(name, "uid") == 0 || (type == ZARVO_WIN_ID_TYPE_TOP && strcmp(name, "uid_attop") == 0) ||
            (type == ZARVO_WIN_ID_TYPE_BOTTOM && strcmp(name, "uid_atbottom") == 0)) {
            *number = (uint32_t)ZxHtoU64(record.fields[i].value);
            status = STATUS_SUCCESS;
            break;
        }
    }
    ZarvoWinKmdFreeFields(&record);
    return status;
}

// Sets one field of a device's record and keeps the others, by reading the record, changing it in
// memory and writing it back whole. The KMD lock is held from the read to the write, so that
// another holder's change cannot slip in between and be lost.
NTSTATUS ZarvoWinDevConfWrite(const OxsDevIdUnion *identity, uint32_t type, uint32_t number)
{
    if (number == 0xFFFFFFFFu)
        return STATUS_INVALID_PARAMETER;
    if (!HasDevConf(identity))
        return STATUS_NOT_SUPPORTED;
    const char *field = FieldNameOfType(type);
    char did[ZARVO_WIN_DID_DIGITS + 1];
    ZarvoWinDevConfDid(identity, did);
    char value[16];
    // Stored in hex without a prefix, so 255 becomes "ff". A 32-bit number takes at most 8 digits
    // and fits the buffer.
    snprintf(value, sizeof value, "%x", number);
    KmdField key = {"did", did};

    NTSTATUS status = TakeKmdLock("ZarvoWinDevConfWrite");
    if (!NT_SUCCESS(status))
        return status;
    KmdFieldList existing = {};
    if (!NT_SUCCESS(ZarvoWinKmdReadRecord(kDevConf, &key, &existing)))
        ZarvoWinKmdFreeFields(&existing);
    // The record as it will be written: the existing pairs (or the did pair
    // alone) with the field replaced or appended.
    uint32_t count = existing.count ? existing.count : 1;
    // One slot more than the present count, in case the field is new.
    auto *pairs = static_cast<KmdField *>(
        ZarvoPlatformMalloc(sizeof(KmdField) * (count + 1), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    if (existing.count)
        memcpy(pairs, existing.fields, sizeof(KmdField) * existing.count);
    else
        pairs[0] = key;
    uint32_t at = 1;
    // With did and uid stored, a new "uid_attop" stops at index 2, the spare slot, and the count
    // becomes 3. An existing "uid" stops at 1 and is replaced.
    while (at < count && strcmp(pairs[at].name, field) != 0)
        at++;
    pairs[at].name = field;
    pairs[at].value = value;
    if (at == count)
        count++;
    status = ZarvoWinKmdWriteRecord(kDevConf, pairs, count);
    ZxPutKuLock(zxKmdLock);
    // Frees the array alone, as it mixes borrowed strings with a literal and a stack buffer. The
    // borrowed ones go with existing below.
    ZarvoPlatformFree(pairs);
    ZarvoWinKmdFreeFields(&existing);
    return status;
}

// The start callback: reserves the numbers of one dev_conf record.
static void ReserveRecord(const char *property, const KmdFieldList *fields, void *context)
{
    (void)context;
    // One block holds both arrays. For 3 fields it has 8 slots, with names from slot 0 and values
    // from slot 4, so a single free releases both.
    auto **names = static_cast<const char **>(
        ZarvoPlatformMalloc(sizeof(char *) * (fields->count + 1) * 2, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    const char **values = names + fields->count + 1;
    for (uint32_t i = 0; i < fields->count; i++) {
        names[i] = fields->fields[i].name;
        values[i] = fields->fields[i].value;
    }
    ZarvoWinReserveUserDevs(property, fields->count, names, values);
    ZarvoPlatformFree(names);
}

// The lock comes first because the hooks take it as soon as they are called. Numbers in stored
// records are then reserved; when no record set can be read, none are and the start goes on.
void ZarvoWinKmdStart(void)
{
    ZxKULockPreInit();
    // An existing lock is kept, so a repeated start does not replace one that is in use.
    if (zxKmdLock == nullptr)
        zxKmdLock = ZxKULockCreate(zarvoWinKuLockName, 1);
    zarvoWinDevConf.read = ZarvoWinDevConfRead;
    zarvoWinDevConf.write = ZarvoWinDevConfWrite;
    ZarvoWinKmdReadSet(kDevConf, ReserveRecord, nullptr);
}

void ZarvoWinKmdStop(void)
{
    // The hooks are withdrawn before the lock support is shut down, so that no new call through
    // them reaches for the lock afterwards.
    zarvoWinDevConf.read = nullptr;
    zarvoWinDevConf.write = nullptr;
    ZxKULockFini();
}
