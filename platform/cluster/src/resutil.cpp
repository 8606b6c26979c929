// The resource utility routines: property tables against the cluster
// registry, parameter blocks and property lists.
//
// A parameter block holds, at each item's Offset, a DWORD or an LPWSTR that
// the block owns (LocalAlloc'd). Routines that fail leave the caller's block
// as it was: they build the new values aside and commit only on success.
#include "qvwin/resapi.h"

#include "qv/cluster/proplist.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using qv::cluster::ListProperty;
using qv::cluster::PropertyListBuilder;

// These two formats, along with DWORD, are the ones that parameter blocks carry here. Texts need
// their own handling because the block holds a pointer to an allocation and not the value itself.
bool is_text(DWORD format)
{
    return format == CLUSPROP_FORMAT_SZ || format == CLUSPROP_FORMAT_EXPAND_SZ;
}

// Ignores case for ASCII letters only, so "DiskSignature" equals "DISKSIGNATURE", but accented
// letters must match exactly. The first argument must be a non-null terminated string.
bool same_name(const char16_t *a, std::u16string_view b)
{
    std::u16string_view x(a);
    if (x.size() != b.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i) {
        char16_t p = x[i] >= u'a' && x[i] <= u'z' ? x[i] - 32 : x[i];
        char16_t q = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
        if (p != q)
            return false;
    }
    return true;
}

// A table ends at the first item whose Name is null. The first match wins, and a null table finds
// nothing.
const RESUTIL_PROPERTY_ITEM *find_item(const RESUTIL_PROPERTY_ITEM *table, std::u16string_view name)
{
    for (; table && table->Name; ++table)
        if (same_name(table->Name, name))
            return table;
    return nullptr;
}

// Returns a reference into the block, so assigning to it changes the block. The caller must have
// checked that the item's format is DWORD.
DWORD &dword_at(LPBYTE block, const RESUTIL_PROPERTY_ITEM &item)
{
    return *reinterpret_cast<DWORD *>(block + item.Offset);
}

// Gives the pointer slot itself, not the text, so callers can free, replace or clear what the
// block owns.
LPWSTR &text_at(LPBYTE block, const RESUTIL_PROPERTY_ITEM &item)
{
    return *reinterpret_cast<LPWSTR *>(block + item.Offset);
}

// The result is released with LocalFree. An empty text still gets an allocation holding just the
// terminator, so null means only that memory ran out.
LPWSTR dup_text(std::u16string_view text)
{
    auto *p = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * 2));
    if (!p)
        return nullptr;
    if (!text.empty())
        std::memcpy(p, text.data(), text.size() * 2);
    p[text.size()] = 0;
    return p;
}

// The values in out point into list, so they are good only while the caller's buffer is.
bool parse(const void *list, DWORD size, std::vector<ListProperty> &out)
{
    if (!list)
        return false;
    return qv::cluster::parse_property_list(
        std::span<const uint8_t>(static_cast<const uint8_t *>(list), size), out);
}

// The type takes the high 16 bits and the format the low 16, which is why other routines recover
// the format with syntax & 0xFFFF.
DWORD syntax_for(DWORD format)
{
    return CLUSPROP_SYNTAX(CLUSPROP_TYPE_LIST_VALUE, format);
}

DWORD reg_type_for(DWORD format)
{
    switch (format) {
    case CLUSPROP_FORMAT_DWORD:
        return REG_DWORD;
    case CLUSPROP_FORMAT_SZ:
        return REG_SZ;
    case CLUSPROP_FORMAT_EXPAND_SZ:
        return REG_EXPAND_SZ;
    case CLUSPROP_FORMAT_MULTI_SZ:
        return REG_MULTI_SZ;
    case CLUSPROP_FORMAT_BINARY:
        return REG_BINARY;
    default:
        // REG_NONE marks a format with no registry counterpart; ResUtilSetPrivatePropertyList
        // rejects a list on that sign.
        return REG_NONE;
    }
}

DWORD format_for(DWORD regType)
{
    switch (regType) {
    case REG_DWORD:
        return CLUSPROP_FORMAT_DWORD;
    case REG_SZ:
        return CLUSPROP_FORMAT_SZ;
    case REG_EXPAND_SZ:
        return CLUSPROP_FORMAT_EXPAND_SZ;
    case REG_MULTI_SZ:
        return CLUSPROP_FORMAT_MULTI_SZ;
    default:
        // Other registry types are listed as plain bytes, so each value can be put in a list. The
        // mapping is not fully reversible: such a value written back from the list becomes
        // REG_BINARY.
        return CLUSPROP_FORMAT_BINARY;
    }
}

// The key that holds an item's value: the key itself or its KeyName subkey
// (opened here and closed by the holder).
struct ItemKey {
    HKEY key = nullptr;
    // False when the key is the caller's own, which must stay open after this object goes.
    bool owned = false;
    ~ItemKey()
    {
        if (owned)
            ClusterRegCloseKey(key);
    }
};

// Reading opens the subkey and fails if it is absent, while writing creates it on demand. Without
// a KeyName the base key is lent out and not closed.
DWORD open_item_key(HKEY base, const RESUTIL_PROPERTY_ITEM &item, bool create, ItemKey &out)
{
    if (!item.KeyName) {
        out.key = base;
        return ERROR_SUCCESS;
    }
    LONG rc = create ? ClusterRegCreateKey(base, item.KeyName, 0, KEY_ALL_ACCESS, nullptr, &out.key, nullptr)
                     : ClusterRegOpenKey(base, item.KeyName, KEY_READ, &out.key);
    // Set only on success, so the destructor doesn't close a handle that was never opened.
    out.owned = rc == ERROR_SUCCESS;
    return static_cast<DWORD>(rc);
}

// Reads one value; ERROR_FILE_NOT_FOUND when it is absent.
DWORD read_value(HKEY key, LPCWSTR name, DWORD &type, std::vector<uint8_t> &data)
{
    // The first query asks for the size alone and the second fetches the data. The final resize
    // follows the size reported with the data, which may be smaller than the first answer.
    DWORD size = 0;
    LONG rc = ClusterRegQueryValue(key, name, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    data.assign(size, 0);
    rc = ClusterRegQueryValue(key, name, &type, data.data(), &size);
    data.resize(size);
    return static_cast<DWORD>(rc);
}

// An item's value from the key, or its default. `present` tells which.
struct ItemValue {
    DWORD dword = 0;
    std::u16string text;
    // Holds the bytes of a present value whatever its format. It stays empty for an absent one, as
    // defaults go to dword or text.
    std::vector<uint8_t> raw;
    bool present = false;
};

// A missing subkey and a missing value are treated alike: both give the default and ERROR_SUCCESS.
// Callers that care about the difference between stored and default look at present.
DWORD read_item(HKEY base, const RESUTIL_PROPERTY_ITEM &item, ItemValue &out)
{
    out = ItemValue{};
    ItemKey key;
    DWORD rc = open_item_key(base, item, false, key);
    DWORD type = REG_NONE;
    if (rc == ERROR_SUCCESS)
        rc = read_value(key.key, item.Name, type, out.raw);
    if (rc == ERROR_SUCCESS) {
        out.present = true;
        if (item.Format == CLUSPROP_FORMAT_DWORD) {
            // A stored value of the wrong type or size is an error and is not replaced by the
            // default.
            if (type != REG_DWORD || out.raw.size() != 4)
                return ERROR_INVALID_DATA;
            std::memcpy(&out.dword, out.raw.data(), 4);
        } else if (is_text(item.Format)) {
            // Either string type is accepted for either text format, unlike in check_value, where
            // the list's syntax must match exactly.
            if (type != REG_SZ && type != REG_EXPAND_SZ)
                return ERROR_INVALID_DATA;
            out.text = qv::cluster::text_of(out.raw);
        }
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND)
        return rc;
    if (item.Format == CLUSPROP_FORMAT_DWORD)
        out.dword = item.Default;
    else if (is_text(item.Format) && item.lpDefault)
        out.text = static_cast<LPCWSTR>(item.lpDefault);
    return ERROR_SUCCESS;
}

// Checks a list's value against its item; ERROR_INVALID_PARAMETER when the
// item refuses it.
DWORD check_value(const RESUTIL_PROPERTY_ITEM &item, const ListProperty &p)
{
    if (item.Flags & RESUTIL_PROPITEM_READ_ONLY)
        return ERROR_INVALID_PARAMETER;
    // The whole syntax word is compared, so an expandable string is refused for an item declared
    // as a plain one.
    if (p.syntax != syntax_for(item.Format))
        return ERROR_INVALID_PARAMETER;
    if (item.Format == CLUSPROP_FORMAT_DWORD) {
        if (p.value.size() != 4)
            return ERROR_INVALID_DATA;
        DWORD v;
        std::memcpy(&v, p.value.data(), 4);
        // The same bits are compared as signed or unsigned by the item's flag. With limits
        // 0xFFFFFFFB and 5, the value 0xFFFFFFFE passes as signed (-2 lies between -5 and 5) but
        // would fail as unsigned.
        bool inRange = (item.Flags & RESUTIL_PROPITEM_SIGNED)
                           ? static_cast<LONG>(v) >= static_cast<LONG>(item.Minimum) &&
                                 static_cast<LONG>(v) <= static_cast<LONG>(item.Maximum)
                           : v >= item.Minimum && v <= item.Maximum;
        if (!inRange)
            return ERROR_INVALID_PARAMETER;
    } else if (is_text(item.Format)) {
        // A text needs at least its terminator, hence two bytes, and whole 16-bit characters.
        if (p.value.size() < 2 || p.value.size() % 2)
            return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// The block's texts of a table, swapped in one go so that a failure halfway
// leaves the caller's block untouched.
struct PendingTexts {
    // Each text belongs to this object until commit gives it to a block; whatever is left is freed
    // by the destructor, which covers the early returns of the callers. The item pointers refer to
    // the caller's table.
    std::vector<std::pair<const RESUTIL_PROPERTY_ITEM *, LPWSTR>> texts;
    ~PendingTexts()
    {
        for (auto &t : texts)
            LocalFree(t.second);
    }
    bool add(const RESUTIL_PROPERTY_ITEM *item, std::u16string_view text)
    {
        LPWSTR p = dup_text(text);
        if (!p)
            return false;
        texts.emplace_back(item, p);
        return true;
    }
    // Nothing here can fail, so it is the last step of an update. The old text in each slot is
    // freed first, so a slot must hold null or a LocalAlloc'd text. If an item was added twice,
    // the second text replaces and frees the first.
    void commit(LPBYTE block)
    {
        for (auto &t : texts) {
            LPWSTR &slot = text_at(block, *t.first);
            LocalFree(slot);
            slot = t.second;
            // Ownership has passed to the block; left in place, the pointer would be freed again
            // by the destructor.
            t.second = nullptr;
        }
    }
};

} // namespace

// Returns the item names as a multi-string, each with its terminator and one more null at the end.
// Names "A" and "Bc" make 2 + 3 + 1 characters, or 12 bytes. An empty table gives the final null
// alone.
extern "C" DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM *pPropertyTable, LPWSTR pszOutProperties,
                                       DWORD cbOutPropertiesSize, LPDWORD pcbBytesReturned,
                                       LPDWORD pcbRequired)
{
    if (!pPropertyTable)
        return ERROR_INVALID_PARAMETER;
    std::u16string names;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        names += item->Name;
        names += u'\0';
    }
    names += u'\0';
    return qv::cluster::copy_out(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(names.data()), names.size() * 2),
        pszOutProperties, cbOutPropertiesSize, pcbBytesReturned, pcbRequired);
}

// Lists the table's items first, with defaults standing in for absent values, and then the key's
// remaining values. One item that can't be read fails the whole call, so a caller never gets a
// partial list.
extern "C" DWORD ResUtilGetAllProperties(HKEY hkeyClusterKey, const RESUTIL_PROPERTY_ITEM *pPropertyTable,
                                         PVOID pOutPropertyList, DWORD cbOutPropertyListSize,
                                         LPDWORD pcbBytesReturned, LPDWORD pcbRequired)
{
    if (!pPropertyTable || !hkeyClusterKey)
        return ERROR_INVALID_PARAMETER;
    PropertyListBuilder list;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        ItemValue v;
        DWORD rc = read_item(hkeyClusterKey, *item, v);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (item->Format == CLUSPROP_FORMAT_DWORD)
            list.add_dword(item->Name, v.dword);
        else if (is_text(item->Format))
            list.add_text(item->Name, syntax_for(item->Format), v.text);
        else
            list.add_bytes(item->Name, syntax_for(item->Format), v.raw);
    }
    // The key's own values that no item names follow, in the key's order.
    for (DWORD index = 0;; ++index) {
        // Declared inside the loop because the call overwrites nameLength with the length found;
        // it must be back at the full 256 characters for the next value.
        WCHAR name[256];
        DWORD nameLength = 256, type = REG_NONE, size = 0;
        LONG rc = ClusterRegEnumValue(hkeyClusterKey, index, name, &nameLength, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            return static_cast<DWORD>(rc);
        // Already listed from the table. The match is by name alone, so a value here is also
        // passed over when the item of that name lives in a subkey.
        if (find_item(pPropertyTable, name))
            continue;
        std::vector<uint8_t> data;
        rc = static_cast<LONG>(read_value(hkeyClusterKey, name, type, data));
        if (rc != ERROR_SUCCESS)
            return static_cast<DWORD>(rc);
        list.add_bytes(name, syntax_for(format_for(type)), data);
    }
    return qv::cluster::copy_out(list.finish(), pOutPropertyList, cbOutPropertyListSize, pcbBytesReturned,
                                 pcbRequired);
}

extern "C" DWORD ResUtilGetPropertiesToParameterBlock(HKEY hkeyClusterKey,
                                                      const RESUTIL_PROPERTY_ITEM *pPropertyTable,
                                                      LPBYTE pOutParams, BOOL bCheckForRequiredProperties,
                                                      LPWSTR *pszNameOfPropInError)
{
    // Cleared before any check, so the caller can look at it after every kind of failure.
    if (pszNameOfPropInError)
        *pszNameOfPropInError = nullptr;
    if (!pPropertyTable || !pOutParams || !hkeyClusterKey)
        return ERROR_INVALID_PARAMETER;
    // New values collect here and in dwords while the registry is read. An error at a later item
    // then returns with the block unchanged.
    PendingTexts texts;
    std::vector<std::pair<const RESUTIL_PROPERTY_ITEM *, DWORD>> dwords;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        ItemValue v;
        DWORD rc = read_item(hkeyClusterKey, *item, v);
        // A default does not satisfy a required item: when checking is asked for, the value must
        // be stored in the registry.
        if (rc == ERROR_SUCCESS && !v.present && bCheckForRequiredProperties &&
            (item->Flags & RESUTIL_PROPITEM_REQUIRED))
            rc = ERROR_FILE_NOT_FOUND;
        if (rc != ERROR_SUCCESS) {
            // The name is a copy that the caller releases with LocalFree.
            if (pszNameOfPropInError)
                *pszNameOfPropInError = dup_text(item->Name);
            return rc;
        }
        // An absent DWORD takes its default, but an absent text without one leaves the block's
        // present text alone and does not clear it.
        if (item->Format == CLUSPROP_FORMAT_DWORD)
            dwords.emplace_back(item, v.dword);
        else if (is_text(item->Format) && (v.present || item->lpDefault) && !texts.add(item, v.text))
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    // No step from here on can fail, so the block changes as a whole.
    for (auto &[item, value] : dwords)
        dword_at(pOutParams, *item) = value;
    texts.commit(pOutParams);
    return ERROR_SUCCESS;
}

// Checks a list against the table and, if a block is given, stores the values in it. The block is
// written only after the entire list has passed, and items the list does not name keep their
// values there.
extern "C" DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM *pPropertyTable, PVOID,
                                            BOOL bAllowUnknownProperties, const PVOID pInPropertyList,
                                            DWORD cbInPropertyListSize, LPBYTE pOutParams)
{
    if (!pPropertyTable)
        return ERROR_INVALID_PARAMETER;
    std::vector<ListProperty> props;
    if (!parse(pInPropertyList, cbInPropertyListSize, props))
        return ERROR_INVALID_DATA;
    PendingTexts texts;
    std::vector<std::pair<const RESUTIL_PROPERTY_ITEM *, DWORD>> dwords;
    for (const ListProperty &p : props) {
        const RESUTIL_PROPERTY_ITEM *item = find_item(pPropertyTable, p.name);
        if (!item) {
            // When unknown names are allowed they are skipped without a check of their value and
            // don't reach the block.
            if (!bAllowUnknownProperties)
                return ERROR_INVALID_PARAMETER;
            continue;
        }
        DWORD rc = check_value(*item, p);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (!pOutParams)
            continue;
        if (item->Format == CLUSPROP_FORMAT_DWORD) {
            DWORD v;
            std::memcpy(&v, p.value.data(), 4);
            dwords.emplace_back(item, v);
        } else if (is_text(item->Format) && !texts.add(item, qv::cluster::text_of(p.value))) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (pOutParams) {
        // Applied in list order, so if a property occurs twice the later value stands.
        for (auto &[item, value] : dwords)
            dword_at(pOutParams, *item) = value;
        texts.commit(pOutParams);
    }
    return ERROR_SUCCESS;
}

// Writes the values of pInParams to the registry; for items in the table the list only selects
// which ones and its own values are not used. Ranges and formats are not checked here, as that is
// done by ResUtilVerifyPropertyTable. pOutParams is brought up to date only after all registry
// writes have succeeded.
extern "C" DWORD ResUtilSetPropertyParameterBlock(HKEY hkeyClusterKey,
                                                  const RESUTIL_PROPERTY_ITEM *pPropertyTable, PVOID,
                                                  const LPBYTE pInParams, const PVOID pInPropertyList,
                                                  DWORD cbInPropertyListSize, LPBYTE pOutParams)
{
    if (!pPropertyTable || !pInParams || !hkeyClusterKey)
        return ERROR_INVALID_PARAMETER;
    std::vector<ListProperty> props;
    // A null list is valid and leaves props empty, which selects every writable item below and
    // makes the loop over unknown properties do nothing.
    if (pInPropertyList && !parse(pInPropertyList, cbInPropertyListSize, props))
        return ERROR_INVALID_DATA;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        // Without a list every item is written; with one, the items it names.
        bool named = !pInPropertyList;
        for (const ListProperty &p : props)
            named = named || same_name(item->Name, p.name);
        if (!named || (item->Flags & RESUTIL_PROPITEM_READ_ONLY))
            continue;
        // Lives for one pass of the loop, so a subkey opened for this item is closed before the
        // next.
        ItemKey key;
        DWORD rc = open_item_key(hkeyClusterKey, *item, true, key);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (item->Format == CLUSPROP_FORMAT_DWORD) {
            DWORD v = dword_at(pInParams, *item);
            rc = ClusterRegSetValue(key.key, item->Name, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
        } else if (is_text(item->Format)) {
            LPCWSTR text = text_at(pInParams, *item);
            // A null text means there is nothing to store; the value already in the registry
            // stays.
            if (!text)
                continue;
            std::u16string_view t(text);
            // The size is in bytes and includes the terminator: a text of two characters is
            // written as 6 bytes.
            rc = ClusterRegSetValue(key.key, item->Name, reg_type_for(item->Format),
                                    reinterpret_cast<const BYTE *>(text),
                                    static_cast<DWORD>((t.size() + 1) * 2));
        }
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    for (const ListProperty &p : props) {
        // Properties outside the table have no slot in the block, so their value comes straight
        // from the list and goes to the base key.
        if (find_item(pPropertyTable, p.name))
            continue;
        DWORD rc = ClusterRegSetValue(hkeyClusterKey, p.name.c_str(), reg_type_for(p.syntax & 0xFFFF),
                                      p.value.data(), static_cast<DWORD>(p.value.size()));
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    // Passing the same block twice needs no copy, since it already holds the values. Otherwise all
    // items are copied, not just those the list named.
    if (pOutParams && pOutParams != pInParams) {
        PendingTexts texts;
        // Duplicating is the part that can run out of memory, so it is done for all texts before
        // pOutParams is changed.
        for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item)
            if (is_text(item->Format) && text_at(pInParams, *item) &&
                !texts.add(item, text_at(pInParams, *item)))
                return ERROR_NOT_ENOUGH_MEMORY;
        for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item)
            if (item->Format == CLUSPROP_FORMAT_DWORD)
                dword_at(pOutParams, *item) = dword_at(pInParams, *item);
        texts.commit(pOutParams);
    }
    return ERROR_SUCCESS;
}

// Makes an independent copy whose texts can be freed separately from the source. The texts already
// in pOutParams are dropped without being freed, so it should be a fresh block or a plain byte
// copy of the source, not one that owns texts.
extern "C" DWORD ResUtilDupParameterBlock(LPBYTE pOutParams, const LPBYTE pInParams,
                                          const RESUTIL_PROPERTY_ITEM *pPropertyTable)
{
    if (!pOutParams || !pInParams || !pPropertyTable)
        return ERROR_INVALID_PARAMETER;
    PendingTexts texts;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item)
        if (is_text(item->Format) && text_at(pInParams, *item) && !texts.add(item, text_at(pInParams, *item)))
            return ERROR_NOT_ENOUGH_MEMORY;
    // The slots must be cleared before commit, which frees what it finds there. In a byte copy of
    // the source that would be the source's own text.
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        if (item->Format == CLUSPROP_FORMAT_DWORD)
            dword_at(pOutParams, *item) = dword_at(pInParams, *item);
        else if (is_text(item->Format))
            text_at(pOutParams, *item) = nullptr; // the copy owns only what it duplicated
    }
    texts.commit(pOutParams);
    return ERROR_SUCCESS;
}

// Frees the texts of a block but not the block itself. pInParams may be null; if given, texts it
// shares with pOutParams are spared.
extern "C" void ResUtilFreeParameterBlock(LPBYTE pOutParams, const LPBYTE pInParams,
                                          const RESUTIL_PROPERTY_ITEM *pPropertyTable)
{
    if (!pOutParams || !pPropertyTable)
        return;
    for (const RESUTIL_PROPERTY_ITEM *item = pPropertyTable; item->Name; ++item) {
        if (!is_text(item->Format))
            continue;
        LPWSTR &slot = text_at(pOutParams, *item);
        // Sharing is judged by pointer, not by content: an equal text in its own allocation is
        // freed.
        if (slot && (!pInParams || slot != text_at(pInParams, *item)))
            LocalFree(slot);
        // Cleared in both cases, so a second call finds nothing to free.
        slot = nullptr;
    }
}

extern "C" DWORD ResUtilSetPrivatePropertyList(HKEY hkeyClusterKey, const PVOID pInPropertyList,
                                               DWORD cbInPropertyListSize)
{
    if (!hkeyClusterKey)
        return ERROR_INVALID_PARAMETER;
    std::vector<ListProperty> props;
    if (!parse(pInPropertyList, cbInPropertyListSize, props))
        return ERROR_INVALID_DATA;
    // The whole list is checked before the first write, so a bad property near the end does not
    // leave the earlier ones stored. A failing registry write in the second loop does leave the
    // ones before it in place.
    for (const ListProperty &p : props) {
        DWORD type = reg_type_for(p.syntax & 0xFFFF);
        // The high half of the syntax must say list value, the low half must map to a registry
        // type, and a DWORD must be exactly 4 bytes.
        if ((p.syntax >> 16) != CLUSPROP_TYPE_LIST_VALUE || type == REG_NONE ||
            (type == REG_DWORD && p.value.size() != 4))
            return ERROR_INVALID_DATA;
    }
    for (const ListProperty &p : props) {
        DWORD rc = ClusterRegSetValue(hkeyClusterKey, p.name.c_str(), reg_type_for(p.syntax & 0xFFFF),
                                      p.value.data(), static_cast<DWORD>(p.value.size()));
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

namespace
{

// Returns the first property of that name. The value points into the caller's list and not into
// props, so it remains usable after props is gone.
DWORD find_property(const PVOID list, DWORD size, LPCWSTR name, DWORD format, std::span<const uint8_t> &value)
{
    std::vector<ListProperty> props;
    if (!name)
        return ERROR_INVALID_PARAMETER;
    if (!parse(list, size, props))
        return ERROR_INVALID_DATA;
    for (const ListProperty &p : props) {
        if (!same_name(name, p.name))
            continue;
        // A match on the name with another format ends the search as invalid data, which callers
        // can tell from ERROR_FILE_NOT_FOUND.
        if ((p.syntax & 0xFFFF) != format)
            return ERROR_INVALID_DATA;
        value = p.value;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

} // namespace

extern "C" DWORD ResUtilFindDwordProperty(const PVOID pPropertyList, DWORD cbPropertyListSize,
                                          LPCWSTR pszPropertyName, LPDWORD pdwPropertyValue)
{
    std::span<const uint8_t> value;
    DWORD rc =
        find_property(pPropertyList, cbPropertyListSize, pszPropertyName, CLUSPROP_FORMAT_DWORD, value);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (value.size() != 4)
        return ERROR_INVALID_DATA;
    // The output pointer is optional; without it the call only tells whether a well-formed DWORD
    // of that name is present.
    if (pdwPropertyValue)
        std::memcpy(pdwPropertyValue, value.data(), 4);
    return ERROR_SUCCESS;
}

// Accepts plain strings only: an expandable string of that name gives ERROR_INVALID_DATA. The text
// handed back is a copy that the caller releases with LocalFree.
extern "C" DWORD ResUtilFindSzProperty(const PVOID pPropertyList, DWORD cbPropertyListSize,
                                       LPCWSTR pszPropertyName, LPWSTR *pszPropertyValue)
{
    std::span<const uint8_t> value;
    DWORD rc = find_property(pPropertyList, cbPropertyListSize, pszPropertyName, CLUSPROP_FORMAT_SZ, value);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (pszPropertyValue) {
        *pszPropertyValue = dup_text(qv::cluster::text_of(value));
        if (!*pszPropertyValue)
            return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

// Asks for the type name twice, first for its size and then for the text. A failure at either step
// reads as not equal.
extern "C" BOOL ResUtilResourceTypesEqual(LPCWSTR lpszResourceTypeName, HRESOURCE hResource)
{
    if (!lpszResourceTypeName || !hResource)
        return FALSE;
    // The type comes from the resource itself, as any control would: its
    // library may answer, else the service does.
    DWORD bytes = 0;
    DWORD rc = ClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                      nullptr, 0, &bytes);
    // Fewer than 2 bytes can't hold even a terminator, so there is no name to compare.
    if ((rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) || bytes < 2)
        return FALSE;
    // One character more than the reply needs: 10 bytes give 6 characters, and an odd 5 bytes give
    // 3, which is still room enough.
    std::vector<char16_t> type(bytes / 2 + 1, u'\0');
    rc = ClusterResourceControl(hResource, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                type.data(), bytes, &bytes);
    if (rc != ERROR_SUCCESS)
        return FALSE;
    type.back() = u'\0'; // a reply without its terminator still ends inside the buffer
    return same_name(lpszResourceTypeName, std::u16string_view(type.data())) ? TRUE : FALSE;
}
