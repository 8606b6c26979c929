/*
 * Reads and writes cluster property lists: a count, then for each property a name entry, its value
 * entries and an end mark, with entry data padded to four bytes. Cursor does the bounds checks for
 * parse_property_list, while PropertyListBuilder appends to a byte vector and fills in the count
 * at the end. Parsed values are views into the caller's list, so that buffer must outlive them.
 * copy_out carries a finished buffer to a caller under the size-query convention of the Windows
 * API.
 */
#include "qv/cluster/proplist.h"

#include "qvwin/winerror.h"

#include <cstring>

namespace qv::cluster
{

namespace
{

struct Cursor {
    std::span<const uint8_t> bytes;
    size_t at = 0;

    bool u32(uint32_t &v)
    {
        // at never passes the end, so the subtraction can't wrap.
        if (bytes.size() - at < 4)
            return false;
        std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return true;
    }
    // One entry: syntax, length and its data, stepping over the padding.
    bool entry(uint32_t &syntax, std::span<const uint8_t> &data)
    {
        uint32_t length = 0;
        if (!u32(syntax))
            return false;
        // An end mark is a bare syntax word with no length after it, so reading must stop here;
        // data is left as it was.
        if (syntax == CLUSPROP_SYNTAX_ENDMARK)
            return true;
        if (!u32(length))
            return false;
        // The padding must be present too, even after the last value. A length of 6 yields a
        // 6-byte view and moves the cursor by 8.
        size_t padded = ALIGN_CLUSPROP(static_cast<size_t>(length));
        if (bytes.size() - at < padded)
            return false;
        data = bytes.subspan(at, length);
        at += padded;
        return true;
    }
};

} // namespace

// Stops at the first null character, or takes the whole value if there is none. An odd last byte
// is ignored.
std::u16string text_of(std::span<const uint8_t> value)
{
    std::u16string text(value.size() / 2, u'\0');
    if (!text.empty())
        std::memcpy(text.data(), value.data(), text.size() * 2);
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos)
        text.resize(end);
    return text;
}

// False means the list is malformed, and out may then hold the properties read before the fault. A
// count larger than the list can hold fails when the bytes run out.
bool parse_property_list(std::span<const uint8_t> list, std::vector<ListProperty> &out)
{
    out.clear();
    Cursor c{list};
    uint32_t count = 0;
    if (!c.u32(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        ListProperty p;
        uint32_t syntax = 0;
        std::span<const uint8_t> name;
        if (!c.entry(syntax, name) || syntax != CLUSPROP_SYNTAX_NAME || name.size() < 2 || name.size() % 2)
            return false;
        // The name must carry its terminator in its declared length.
        if (name[name.size() - 1] != 0 || name[name.size() - 2] != 0)
            return false;
        p.name = text_of(name);
        if (!c.entry(p.syntax, p.value) || p.syntax == CLUSPROP_SYNTAX_ENDMARK)
            return false;
        // Only the first value of a property is kept; further ones are checked for bounds and
        // passed over until the end mark.
        for (;;) {
            std::span<const uint8_t> extra;
            if (!c.entry(syntax, extra))
                return false;
            if (syntax == CLUSPROP_SYNTAX_ENDMARK)
                break;
        }
        out.push_back(std::move(p));
    }
    // Bytes left over after the last property make the list invalid.
    return c.at == list.size();
}

// The first four bytes are reserved for the count, which finish fills in.
PropertyListBuilder::PropertyListBuilder() : bytes_(4, 0) {}

void PropertyListBuilder::entry(DWORD syntax, const void *data, size_t length)
{
    uint32_t head[2] = {syntax, static_cast<uint32_t>(length)};
    auto *h = reinterpret_cast<const uint8_t *>(head);
    bytes_.insert(bytes_.end(), h, h + sizeof head);
    auto *d = static_cast<const uint8_t *>(data);
    if (length)
        bytes_.insert(bytes_.end(), d, d + length);
    // Zero padding keeps the next entry on a four-byte boundary: 6 bytes of data get 2 more, 8 get
    // none.
    bytes_.resize(bytes_.size() + (ALIGN_CLUSPROP(length) - length), 0);
}

void PropertyListBuilder::add_bytes(std::u16string_view name, DWORD syntax, std::span<const uint8_t> data)
{
    // A view need not end in a null, so the copy supplies one. The name length includes it, as
    // parse_property_list demands.
    std::u16string n(name);
    entry(CLUSPROP_SYNTAX_NAME, n.c_str(), (n.size() + 1) * 2);
    entry(syntax, data.data(), data.size());
    uint32_t end = CLUSPROP_SYNTAX_ENDMARK;
    auto *e = reinterpret_cast<const uint8_t *>(&end);
    bytes_.insert(bytes_.end(), e, e + 4);
    ++count_;
}

void PropertyListBuilder::add_dword(std::u16string_view name, DWORD value)
{
    add_bytes(name, CLUSPROP_SYNTAX_LIST_VALUE_DWORD,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&value), 4));
}

void PropertyListBuilder::add_text(std::u16string_view name, DWORD syntax, std::u16string_view text)
{
    std::u16string t(text);
    add_bytes(name, syntax,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(t.c_str()), (t.size() + 1) * 2));
}

// The reference is to the builder's own storage, so it lasts only as long as the builder.
const std::vector<uint8_t> &PropertyListBuilder::finish()
{
    std::memcpy(bytes_.data(), &count_, 4);
    return bytes_;
}

// Copies everything or nothing. A null or short buffer yields ERROR_MORE_DATA with the needed size
// in required, which is how callers ask for the size; on success required is not touched.
DWORD copy_out(std::span<const uint8_t> bytes, void *out, DWORD outSize, LPDWORD returned, LPDWORD required)
{
    DWORD size = static_cast<DWORD>(bytes.size());
    if (!out || outSize < size) {
        if (returned)
            *returned = 0;
        if (required)
            *required = size;
        return ERROR_MORE_DATA;
    }
    if (size)
        std::memcpy(out, bytes.data(), size);
    if (returned)
        *returned = size;
    return ERROR_SUCCESS;
}

} // namespace qv::cluster
