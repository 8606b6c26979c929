// RtlQueryRegistryValues: a table of entries, each naming a value (or all
// values) of the queried key or of a subkey, handed to a routine or stored
// directly into the caller's variable.
#include "registry_internal.h"

#include "qv/regstring.h"
#include "nt/rtlstring.h"
#include "rtlstring_pool.h"

#include <cstring>
#include <optional>
#include <vector>

using namespace qvk::reg;

namespace
{

// Walks the caller's table entry by entry and stops at the first failing status. entry() picks the
// key and the value or values to read, hand_over() reshapes string data, and one() either calls
// the entry's routine or lets store() write to EntryContext. A subkey entry also moves the current
// key for the entries after it, until a TOPKEY or another SUBKEY entry changes it, so the order of
// the table matters. Variables in REG_EXPAND_SZ data come from the caller's environment block or,
// when none is given, from the key named here.
constexpr const char *environment_key = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session "
                                        "Manager\\Environment";

// These types are stored as a counted string by store(); every other type is treated there as
// plain bytes.
bool is_string(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

size_t wide_length(const WCHAR *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// One object serves one RtlQueryRegistryValues call. It carries the current key from entry to
// entry and keeps the environment read from the registry, so that several expansions load it only
// once.
class Query
{
public:
    Query(PVOID context, PVOID environment) : context_(context), environment_(environment) {}

    NTSTATUS run(const qv::reg::Key *top, PRTL_QUERY_REGISTRY_TABLE table);

private:
    NTSTATUS entry(PRTL_QUERY_REGISTRY_TABLE e);
    NTSTATUS all_values(PRTL_QUERY_REGISTRY_TABLE e);
    NTSTATUS hand_over(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data,
                       size_t length);
    NTSTATUS one(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data, size_t length);
    NTSTATUS store(PRTL_QUERY_REGISTRY_TABLE e, ULONG type, const uint8_t *data, size_t length);
    std::u16string expand(std::u16string_view text);
    std::optional<std::u16string> variable(std::u16string_view name);

    PVOID context_;
    PVOID environment_;
    std::optional<qv::reg::Key> top_;     // absent: an optional key that does not exist
    std::optional<qv::reg::Key> current_; // the key the entries read now
    bool env_loaded_ = false;
    std::vector<std::pair<std::u16string, std::u16string>> env_; // folded name, value
};

NTSTATUS Query::run(const qv::reg::Key *top, PRTL_QUERY_REGISTRY_TABLE table)
{
    // A null top leaves both keys empty. The entries are still processed, so defaults and REQUIRED
    // work as they do for a missing value.
    if (top)
        top_ = *top;
    current_ = top_;
    // The table ends at the first entry with neither a routine nor a name. An entry with just one
    // of the two is still processed.
    for (PRTL_QUERY_REGISTRY_TABLE e = table; e->QueryRoutine || e->Name; ++e) {
        NTSTATUS status = entry(e);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Query::entry(PRTL_QUERY_REGISTRY_TABLE e)
{
    bool direct = (e->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    // Matters for entries without SUBKEY, since a subkey is opened from top_ in any case and never
    // from the current key.
    if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY)
        current_ = top_;
    if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
        std::string path;
        NTSTATUS status = name_from(e->Name, path);
        if (!NT_SUCCESS(status))
            return status;
        // Cleared before the open, so that after a missing subkey the following entries find
        // nothing instead of reading the previous key. Only not_found is tolerated; another
        // failure ends the whole query.
        current_.reset();
        if (top_) {
            qv::reg::Key sub;
            qv::reg::Status st = top_->registry()->open_key(*top_, path, sub);
            if (st == qv::reg::Status::ok)
                current_ = sub;
            else if (st != qv::reg::Status::not_found)
                return to_ntstatus(st);
        }
        if (!current_ && (e->Flags & RTL_QUERY_REGISTRY_REQUIRED))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // The name was the subkey's; a routine of this entry sees all its values.
        if (!e->QueryRoutine || direct)
            return STATUS_SUCCESS;
        return all_values(e);
    }
    // Without a name the entry means all values of the current key. That needs a routine, because
    // a single variable cannot take a set of values.
    if (!e->Name) {
        if (direct || !e->QueryRoutine)
            return STATUS_INVALID_PARAMETER;
        return all_values(e);
    }
    // store() reads and writes through EntryContext, so a null one has to be stopped before any
    // value is fetched.
    if (direct && !e->EntryContext)
        return STATUS_INVALID_PARAMETER;

    std::string name;
    NTSTATUS status = name_from(e->Name, name);
    if (!NT_SUCCESS(status))
        return status;
    qv::reg::Value value;
    // A missing key is treated as a missing value, so both take the same path through REQUIRED and
    // the default below.
    qv::reg::Status st =
        current_ ? current_->registry()->query_value(*current_, name, value) : qv::reg::Status::not_found;
    if (st == qv::reg::Status::ok) {
        status = hand_over(e, e->Name, value.type, value.data.data(), value.data.size());
        // Deletion comes after a successful hand-over, so a value that the routine or store()
        // refused stays in the registry.
        if (NT_SUCCESS(status) && (e->Flags & RTL_QUERY_REGISTRY_DELETE))
            status = to_ntstatus(current_->registry()->delete_value(*current_, name));
        return status;
    }
    if (st != qv::reg::Status::not_found)
        return to_ntstatus(st);
    if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Absent: the default stands in, or nothing happens at all.
    if (e->DefaultType == REG_NONE || !e->DefaultData)
        return STATUS_SUCCESS;
    size_t length = e->DefaultLength;
    // A zero length for a string default means that it is measured from its text, which therefore
    // has to be terminated. For other types zero stays zero and no data is handed over.
    if (length == 0 && is_string(e->DefaultType)) {
        auto *text = static_cast<const WCHAR *>(e->DefaultData);
        if (e->DefaultType == REG_MULTI_SZ) {
            size_t n = 0;
            // Stops at two zeros in a row. For "a", "b" and the closing empty string n ends at 3,
            // which gives (3 + 2) * 2 = 10 bytes with both terminators.
            while (text[n] || text[n + 1])
                ++n;
            length = (n + 2) * sizeof(WCHAR);
        } else {
            length = (wide_length(text) + 1) * sizeof(WCHAR);
        }
    }
    // The default takes the same way as stored data, so it is split, expanded and checked against
    // the variable by the same rules.
    return hand_over(e, e->Name, e->DefaultType, static_cast<const uint8_t *>(e->DefaultData), length);
}

NTSTATUS Query::all_values(PRTL_QUERY_REGISTRY_TABLE e)
{
    // Tested before the missing key, so the routine is called once even when there is no current
    // key. Both callers have made sure that QueryRoutine is set.
    if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE)
        return e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_, e->EntryContext);
    if (!current_)
        return (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    qv::reg::Registry &reg = *current_->registry();
    bool deleting = (e->Flags & RTL_QUERY_REGISTRY_DELETE) != 0;
    // Counted apart from index, which does not advance while deleting: after three deleted values
    // index is still 0 and seen is 3.
    uint32_t seen = 0;
    for (uint32_t index = 0;;) {
        qv::reg::Value value;
        qv::reg::Status st = reg.enum_value(*current_, index, value);
        if (st == qv::reg::Status::no_more_items)
            break;
        if (st != qv::reg::Status::ok)
            return to_ntstatus(st);
        ++seen;
        // The routine receives a pointer into this local string, valid only until it returns.
        std::u16string name = wide(value.name);
        NTSTATUS status = hand_over(e, name.data(), value.type, value.data.data(), value.data.size());
        if (!NT_SUCCESS(status))
            return status;
        if (deleting) {
            // The next value moves into this index.
            st = reg.delete_value(*current_, value.name);
            if (st != qv::reg::Status::ok)
                return to_ntstatus(st);
        } else {
            ++index;
        }
    }
    if (seen == 0 && (e->Flags & RTL_QUERY_REGISTRY_REQUIRED))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
}

// Applies the preprocessing that NOEXPAND turns off, then hands the result
// (or each string of a list) to one().
NTSTATUS Query::hand_over(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data,
                          size_t length)
{
    bool raw = (e->Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    // Each string of the list is passed on as a REG_SZ of its own: "a" and "b" make two calls of 4
    // bytes each. An empty string ends the list, so an empty list makes no call and still
    // succeeds. A last string without a terminator is delivered up to the end of the data.
    if (type == REG_MULTI_SZ && !raw) {
        std::u16string text = qv::reg::data_as_utf16(std::span<const uint8_t>(data, length));
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(u'\0', pos);
            if (end == std::u16string::npos)
                end = text.size();
            if (end == pos)
                break;
            std::u16string one_string = text.substr(pos, end - pos);
            one_string.push_back(u'\0');
            NTSTATUS status = one(e, name, REG_SZ, reinterpret_cast<const uint8_t *>(one_string.data()),
                                  one_string.size() * sizeof(WCHAR));
            if (!NT_SUCCESS(status))
                return status;
            pos = end + 1;
        }
        return STATUS_SUCCESS;
    }
    if (type == REG_EXPAND_SZ && !raw) {
        std::u16string text = qv::reg::data_as_utf16(std::span<const uint8_t>(data, length));
        // Text after the first zero is dropped before expansion. The result is passed on as
        // REG_SZ, since its variables have already been replaced.
        size_t end = text.find(u'\0');
        if (end != std::u16string::npos)
            text.resize(end);
        std::u16string expanded = expand(text);
        expanded.push_back(u'\0');
        return one(e, name, REG_SZ, reinterpret_cast<const uint8_t *>(expanded.data()),
                   expanded.size() * sizeof(WCHAR));
    }
    // The tests depend on their order. Lengths below 2 must be caught first, because length / 2 -
    // 1 would wrap around for empty data. With 6 bytes the element checked is number 2, the last
    // one.
    if (is_string(type) && (length < sizeof(WCHAR) || length % sizeof(WCHAR) ||
                            reinterpret_cast<const WCHAR *>(data)[length / sizeof(WCHAR) - 1] != 0)) {
        // Stored without its terminator: hand over a terminated copy, so that
        // nobody reads past the end of the data.
        std::u16string text = qv::reg::data_as_utf16(std::span<const uint8_t>(data, length));
        text.push_back(u'\0');
        return one(e, name, type, reinterpret_cast<const uint8_t *>(text.data()),
                   text.size() * sizeof(WCHAR));
    }
    return one(e, name, type, data, length);
}

NTSTATUS Query::one(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data, size_t length)
{
    // The direct case never reaches the routine, which may then be null. The size limit below
    // exists because the routine takes its length as a ULONG.
    if (e->Flags & RTL_QUERY_REGISTRY_DIRECT)
        return store(e, type, data, length);
    if (length > 0xFFFFFFFFu)
        return STATUS_INSUFFICIENT_RESOURCES;
    return e->QueryRoutine(name, type, const_cast<uint8_t *>(data), static_cast<ULONG>(length), context_,
                           e->EntryContext);
}

NTSTATUS Query::store(PRTL_QUERY_REGISTRY_TABLE e, ULONG type, const uint8_t *data, size_t length)
{
    // A default type says what the variable is. Data of another kind would be
    // written over it as if it were that kind (a counted-string record over a
    // ULONG, or a ULONG's content taken for a buffer size), so a value whose
    // type does not fit is refused and the variable left alone.
    if (e->DefaultType != REG_NONE) {
        // Only the kind is compared: a REG_SZ default accepts REG_EXPAND_SZ data left raw by
        // NOEXPAND, but refuses a REG_DWORD.
        if (is_string(e->DefaultType) != is_string(type))
            return STATUS_OBJECT_TYPE_MISMATCH;
        if (e->DefaultType == REG_DWORD && length > sizeof(ULONG))
            return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (is_string(type)) {
        // data is terminated (hand_over saw to it); Length leaves the
        // terminator out.
        auto *dest = static_cast<PUNICODE_STRING>(e->EntryContext);
        size_t needed = length;
        // The limit is checked on the length with its terminator, which keeps the casts to USHORT
        // below exact.
        if (needed > UNICODE_STRING_MAX_BYTES)
            return STATUS_BUFFER_TOO_SMALL;
        // A null Buffer asks for an allocation, so the caller has to initialise the field before
        // the query. The new buffer then belongs to the caller; nothing here releases it.
        if (!dest->Buffer) {
            auto *buffer = static_cast<PWCHAR>(QvkRtlStringAllocate(needed));
            if (!buffer)
                return STATUS_NO_MEMORY;
            dest->Buffer = buffer;
            dest->MaximumLength = static_cast<USHORT>(needed);
        } else if (needed > dest->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memmove(dest->Buffer, data, needed);
        // "ab" needs 6 bytes and gives a Length of 4; a buffer allocated above has a MaximumLength
        // of 6.
        dest->Length = static_cast<USHORT>(needed - sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    // Short data is written without a header, and the variable has to have room for it. Empty data
    // leaves the variable unchanged, and 2 bytes change only its first two.
    if (length <= sizeof(ULONG)) {
        // The default is often the variable itself, hence memmove.
        if (length)
            std::memmove(e->EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    // For longer data the variable starts with a LONG set by the caller that gives its size and
    // layout. It has to be read before anything is written, because the result overwrites it.
    // Negative means bare data: -16 takes up to 16 bytes.
    LONG size;
    std::memcpy(&size, e->EntryContext, sizeof size);
    auto *dest = static_cast<uint8_t *>(e->EntryContext);
    if (size < 0) {
        // Widened before the sign is changed, because the smallest LONG has no positive
        // counterpart in 32 bits.
        if (length > static_cast<size_t>(-static_cast<int64_t>(size)))
            return STATUS_BUFFER_TOO_SMALL;
        std::memmove(dest, data, length);
        return STATUS_SUCCESS;
    }
    // A size that is not negative covers the whole buffer, including two ULONGs for length and
    // type: 20 bytes of data need a size of at least 28.
    if (length + 2 * sizeof(ULONG) > static_cast<size_t>(size))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG head[2] = {static_cast<ULONG>(length), type};
    std::memcpy(dest, head, sizeof head);
    std::memmove(dest + sizeof head, data, length);
    return STATUS_SUCCESS;
}

// Names are compared in upper case. If the caller gave an environment block, it is the only
// source, and a name missing there is not looked up in the registry.
std::optional<std::u16string> Query::variable(std::u16string_view name)
{
    std::u16string folded = qv::reg::upcase(name);
    if (environment_) {
        // "NAME=value" strings, ended by an empty one.
        auto *p = static_cast<const WCHAR *>(environment_);
        while (*p) {
            std::u16string_view entry(p, wide_length(p));
            // The search starts at the second character, so a name may itself begin with '='.
            // "=C:=C:\dir" is split into "=C:" and "C:\dir".
            size_t eq = entry.find(u'=', 1);
            if (eq != std::u16string_view::npos && qv::reg::upcase(entry.substr(0, eq)) == folded)
                return std::u16string(entry.substr(eq + 1));
            p += entry.size() + 1;
        }
        return std::nullopt;
    }
    if (!env_loaded_) {
        // Set before the attempt, so a failed load is not repeated for each variable; the names
        // then simply stay unknown.
        env_loaded_ = true;
        std::shared_ptr<qv::reg::Registry> reg;
        qv::reg::Key key;
        if (qv::reg::Registry::local(reg) == qv::reg::Status::ok &&
            reg->open_key(environment_key, key) == qv::reg::Status::ok) {
            qv::reg::Value v;
            // Any status but ok ends the loop and keeps what was gathered so far. REG_EXPAND_SZ
            // values are stored as they are, without expanding references inside them.
            for (uint32_t i = 0; reg->enum_value(key, i, v) == qv::reg::Status::ok; ++i)
                if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
                    env_.emplace_back(qv::reg::upcase(wide(v.name)), wide(qv::reg::sz_from_data(v.data)));
        }
    }
    for (const auto &[n, value] : env_)
        if (n == folded)
            return value;
    return std::nullopt;
}

// Makes a single pass and does not scan inserted values again, so variables that refer to each
// other cannot cause a loop. With A=1, "x%A%y" becomes "x1y". A '%' without a partner is copied
// along with the rest of the text.
std::u16string Query::expand(std::u16string_view text)
{
    std::u16string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find(u'%', pos);
        if (open == std::u16string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        size_t close = text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        std::u16string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::u16string> value = name.empty() ? std::nullopt : variable(name);
        if (value) {
            out += *value;
            pos = close + 1;
        } else {
            // Unknown: kept as written; its closing '%' may open the next one.
            out.append(text.substr(open, close - open));
            // With only A=1 known, "%no%A%" keeps "%no", then reads "%A%" from the second '%' and
            // gives "%no1". The position still moves forward each time, so the loop ends.
            pos = close;
        }
    }
    return out;
}

} // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment)
{
    check_irql("RtlQueryRegistryValues");
    return guarded([&]() -> NTSTATUS {
        if (!QueryTable)
            return STATUS_INVALID_PARAMETER;
        qv::reg::Key top;
        NTSTATUS status = open_relative(RelativeTo, Path, false, top);
        bool present = NT_SUCCESS(status);
        // OPTIONAL forgives only a key that does not exist; other failures are returned. The table
        // is then run without a key, so that its defaults still apply.
        if (!present && !((RelativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND))
            return status;
        Query query(Context, Environment);
        return query.run(present ? &top : nullptr, QueryTable);
    });
}
