// The supported-device lists: reading and parsing the product's list, keeping
// MPIO's as read, and matching a device's identifiers against them.
#include "supported_list.h"

#include "win_driver.h"

ZarvoWinSupportedEntry *zarvoWinSupportedList;
WCHAR *zarvoWinMpioSupportedList;

// The number of characters of a bounded multi-string's string at `text`.
static size_t StringLength(const WCHAR *text, size_t room)
{
    size_t n = 0;
    while (n < room && text[n] != 0)
        n++;
    return n;
}

uint32_t ZarvoWinParseSupportedFlags(const WCHAR *text, size_t length)
{
    auto nibble = [](WCHAR c) -> uint32_t {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'A' && c <= u'Z')
            return 10 + (c - u'A');
        if (c >= u'a' && c <= u'z')
            return 10 + (c - u'a');
        return 0;
    };
    uint32_t flags = 0;
    size_t end = length;
    for (uint32_t byte = 0; byte < 4 && end > 0; byte++) {
        uint32_t low = nibble(text[end - 1]);
        uint32_t high = end >= 2 ? nibble(text[end - 2]) : 0;
        uint32_t value = (low + (high << 4)) & 0xFFu;
        flags |= value << (8 * byte);
        end = end >= 2 ? end - 2 : 0;
    }
    return flags;
}

// Copies length characters of a field into dest (room for length + 1), upper
// case: entries are compared with upper-cased identifiers.
static void CopyField(WCHAR *dest, const WCHAR *source, size_t length)
{
    for (size_t i = 0; i < length; i++)
        dest[i] = RtlUpcaseUnicodeChar(source[i]);
    dest[length] = 0;
}

// One "vendor\product\exclusion\flags" string into entry.
static NTSTATUS ParseEntry(const WCHAR *text, size_t length, ZarvoWinSupportedEntry *entry)
{
    struct Field {
        size_t maximum;
        NTSTATUS error;
        WCHAR *dest;
    };
    const Field fields[3] = {
        {ZARVO_WIN_SUPPORTED_VENDOR_LEN, STATUS_INVALID_PARAMETER_1, entry->vendor},
        {ZARVO_WIN_SUPPORTED_PRODUCT_LEN, STATUS_INVALID_PARAMETER_2, entry->product},
        {ZARVO_WIN_SUPPORTED_EXCLUSION_LEN, STATUS_INVALID_PARAMETER_3, entry->exclusion},
    };
    size_t position = 0;
    for (const Field &field : fields) {
        size_t end = position;
        while (end < length && text[end] != u'\\')
            end++;
        if (end == length || end - position > field.maximum)
            return field.error;
        CopyField(field.dest, text + position, end - position);
        position = end + 1;
    }
    size_t flagChars = length - position;
    if (flagChars > ZARVO_WIN_SUPPORTED_FLAGS_LEN)
        return STATUS_INVALID_PARAMETER_4;
    entry->flags = ZarvoWinParseSupportedFlags(text + position, flagChars);
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinParseSupportedDeviceList(const WCHAR *multi, ZarvoWinSupportedEntry **out)
{
    *out = nullptr;
    size_t count = 0;
    for (const WCHAR *s = multi; s && *s; s += StringLength(s, SIZE_MAX) + 1)
        count++;
    if (count == 0)
        return STATUS_SUCCESS;
    auto *entries = static_cast<ZarvoWinSupportedEntry *>(
        ZarvoWinAllocateWait((count + 1) * sizeof(ZarvoWinSupportedEntry), 0));
    RtlZeroMemory(entries, (count + 1) * sizeof(ZarvoWinSupportedEntry));
    const WCHAR *s = multi;
    for (size_t i = 0; i < count; i++) {
        size_t length = StringLength(s, SIZE_MAX);
        NTSTATUS status = ParseEntry(s, length, &entries[i]);
        if (!NT_SUCCESS(status)) {
            ZarvoWinFree(entries);
            return status;
        }
        s += length + 1;
    }
    *out = entries;
    return STATUS_SUCCESS;
}

// A direct, non-expanding REG_MULTI_SZ query with an empty default; *value
// is a terminated copy in driver pool (null for an empty list).
static NTSTATUS QueryMultiString(ULONG relativeTo, PCWSTR path, PCWSTR name, WCHAR **value)
{
    static const WCHAR emptyMulti[2] = {0, 0};
    *value = nullptr;
    UNICODE_STRING text = {0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &text;
    table[0].DefaultType = REG_MULTI_SZ;
    table[0].DefaultData = const_cast<WCHAR *>(emptyMulti);
    table[0].DefaultLength = sizeof emptyMulti;
    NTSTATUS status = RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&text);
        return status;
    }
    // Bounded by what the registry returned; two terminators are added so
    // that a value stored without them still ends.
    size_t chars = text.Buffer ? text.MaximumLength / sizeof(WCHAR) : 0;
    if (chars > 0 && text.Buffer[0] != 0) {
        auto *copy = static_cast<WCHAR *>(ZarvoWinAllocateWait((chars + 2) * sizeof(WCHAR), 0));
        for (size_t i = 0; i < chars; i++)
            copy[i] = text.Buffer[i];
        copy[chars] = 0;
        copy[chars + 1] = 0;
        *value = copy;
    }
    RtlFreeUnicodeString(&text);
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinUpdateSupportedDeviceList(void)
{
    WCHAR *product = nullptr;
    NTSTATUS result =
        QueryMultiString(RTL_REGISTRY_CONTROL, u"OxaQuorvanel", u"SupportedDeviceList", &product);
    if (result == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(result) && product == nullptr)) {
        // No key or an empty value: the product manages no disk.
        if (zarvoWinSupportedList)
            ZarvoWinFree(zarvoWinSupportedList);
        zarvoWinSupportedList = nullptr;
        result = STATUS_SUCCESS;
    } else if (!NT_SUCCESS(result)) {
        return result;
    } else {
        ZarvoWinSupportedEntry *entries;
        NTSTATUS status = ZarvoWinParseSupportedDeviceList(product, &entries);
        ZarvoWinFree(product);
        if (!NT_SUCCESS(status))
            return status;
        if (zarvoWinSupportedList)
            ZarvoWinFree(zarvoWinSupportedList);
        zarvoWinSupportedList = entries;
    }

    if (zarvoWinMpioSupportedList)
        ZarvoWinFree(zarvoWinMpioSupportedList);
    zarvoWinMpioSupportedList = nullptr;
    QueryMultiString(RTL_REGISTRY_CONTROL, u"MPDEV", u"MPIOSupportedDeviceList", &zarvoWinMpioSupportedList);
    return result;
}

void ZarvoWinFreeSupportedLists(void)
{
    if (zarvoWinSupportedList)
        ZarvoWinFree(zarvoWinSupportedList);
    zarvoWinSupportedList = nullptr;
    if (zarvoWinMpioSupportedList)
        ZarvoWinFree(zarvoWinMpioSupportedList);
    zarvoWinMpioSupportedList = nullptr;
}

// Position of the first occurrence of needle in haystack at or after `from`,
// or -1.
static long Find(const WCHAR *haystack, size_t haystackLength, const WCHAR *needle, size_t needleLength,
                 size_t from)
{
    if (needleLength == 0)
        return (long)from;
    for (size_t i = from; i + needleLength <= haystackLength; i++) {
        size_t k = 0;
        while (k < needleLength && haystack[i + k] == needle[k])
            k++;
        if (k == needleLength)
            return (long)i;
    }
    return -1;
}

static size_t Length(const WCHAR *text)
{
    return StringLength(text, SIZE_MAX);
}

int32_t ZarvoWinLookupSupportedDevice(WCHAR *identifier, const ZarvoWinSupportedEntry *list, uint32_t *flags)
{
    size_t length = Length(identifier);
    for (size_t i = 0; i < length; i++) {
        identifier[i] = RtlUpcaseUnicodeChar(identifier[i]);
        if (identifier[i] == u'_')
            identifier[i] = u' ';
    }
    for (const ZarvoWinSupportedEntry *e = list; e && e->vendor[0] != 0 && e->product[0] != 0; e++) {
        long vendorAt = Find(identifier, length, e->vendor, Length(e->vendor), 0);
        if (vendorAt < 0)
            continue;
        if (Find(identifier, length, e->product, Length(e->product), (size_t)vendorAt) < 0)
            continue;
        if (e->exclusion[0] != 0 &&
            Find(identifier, length, e->exclusion, Length(e->exclusion), (size_t)vendorAt) >= 0)
            continue;
        if (flags)
            *flags = e->flags;
        return 1;
    }
    return 0;
}

#define ZARVO_WIN_MPIO_ENTRY_CHARS 24

int32_t ZarvoWinMpioListCovers(const WCHAR *identifiers, const WCHAR *mpioList)
{
    if (!identifiers || !mpioList)
        return 0;
    for (const WCHAR *entry = mpioList; *entry; entry += Length(entry) + 1) {
        WCHAR pattern[ZARVO_WIN_MPIO_ENTRY_CHARS];
        size_t n = 0;
        for (; n < ZARVO_WIN_MPIO_ENTRY_CHARS && entry[n] != 0; n++)
            pattern[n] = entry[n] == u' ' ? u'_' : entry[n];
        for (const WCHAR *id = identifiers; *id; id += Length(id) + 1) {
            if (Find(id, Length(id), pattern, n, 0) >= 0)
                return 1;
        }
    }
    return 0;
}
