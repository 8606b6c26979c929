// The path-based convenience layer of Registry: one call per value, keys
// created with their parents, strings in UTF-8.
#include "db.h"
#include "qv/registry.h"
#include "qv/regstring.h"

#include <cstring>

namespace qv::reg
{
namespace
{

// Turns typed values named by an absolute path into raw registry data and back. The setters encode
// their argument first, then pass the bytes to set_at, which creates the key with its missing
// parents and writes the value inside one atomically call; the inner create_key and set_value join
// that transaction, so a refused value also undoes the keys just created. The typed getters go
// through get_value, which opens the key and queries it, and they check the stored type before
// decoding. The public methods run under guarded, so an allocation that fails while converting
// text comes back as a status.
Status set_at(Registry &reg, std::string_view path, std::string_view name, uint32_t type,
              std::span<const uint8_t> data)
{
    // Key creation and the value write land together or not at all.
    return reg.atomically([&]() -> Status {
        CreateOptions options;
        options.create_parents = true;
        Key key;
        Status st = reg.create_key(path, options, key);
        if (st != Status::ok)
            return st;
        return reg.set_value(key, name, type, data);
    });
}

} // namespace

Status Registry::create_key_path(std::string_view absolute_path)
{
    return detail::guarded([&]() -> Status {
        CreateOptions options;
        options.create_parents = true;
        Key key;
        // An existing key counts as success and is left as it is; the handle is dropped on return.
        return create_key(absolute_path, options, key);
    });
}

Status Registry::set_string(std::string_view absolute_path, std::string_view name, std::string_view utf8,
                            uint32_t type)
{
    return detail::guarded([&]() -> Status {
        // The data built below is text, so any other type is refused before a key is created for
        // it.
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return Status::invalid_parameter;
        std::u16string wide;
        if (!to_utf16_strict(utf8, wide))
            return Status::invalid_parameter;
        // The terminator is stored as part of the data: "hi" becomes the three units h, i, 0.
        wide.push_back(u'\0');
        return set_at(*this, absolute_path, name, type, utf16_as_data(wide));
    });
}

Status Registry::set_multi_string(std::string_view absolute_path, std::string_view name,
                                  const std::vector<std::string> &utf8_strings)
{
    return detail::guarded([&]() -> Status {
        std::u16string wide;
        // Each string gets its own terminator: "a" and "bc" give a, 0, b, c, 0, and the unit added
        // after the loop makes six.
        for (const auto &s : utf8_strings) {
            std::u16string one;
            // An empty string would end the list early.
            if (s.empty() || !to_utf16_strict(s, one))
                return Status::invalid_parameter;
            wide += one;
            wide.push_back(u'\0');
        }
        // Closes the list; for an empty vector this is the only unit stored.
        wide.push_back(u'\0');
        return set_at(*this, absolute_path, name, REG_MULTI_SZ, utf16_as_data(wide));
    });
}

Status Registry::set_dword(std::string_view absolute_path, std::string_view name, uint32_t value)
{
    return detail::guarded([&]() -> Status {
        uint8_t data[4];
        // The bytes keep the host's order, and get_dword copies them back the same way.
        std::memcpy(data, &value, sizeof value);
        return set_at(*this, absolute_path, name, REG_DWORD, data);
    });
}

Status Registry::set_qword(std::string_view absolute_path, std::string_view name, uint64_t value)
{
    return detail::guarded([&]() -> Status {
        uint8_t data[8];
        std::memcpy(data, &value, sizeof value);
        return set_at(*this, absolute_path, name, REG_QWORD, data);
    });
}

Status Registry::set_binary(std::string_view absolute_path, std::string_view name,
                            std::span<const uint8_t> data)
{
    return detail::guarded([&]() -> Status { return set_at(*this, absolute_path, name, REG_BINARY, data); });
}

Status Registry::get_value(std::string_view absolute_path, std::string_view name, Value &out)
{
    return detail::guarded([&]() -> Status {
        Key key;
        Status st = open_key(absolute_path, key);
        if (st != Status::ok)
            return st;
        // Opening and querying are separate transactions, so a key deleted between them comes back
        // as key_deleted.
        return query_value(key, name, out);
    });
}

Status Registry::get_string(std::string_view absolute_path, std::string_view name, std::string &out)
{
    return detail::guarded([&]() -> Status {
        Value v;
        Status st = get_value(absolute_path, name, v);
        if (st != Status::ok)
            return st;
        if (v.type != REG_SZ && v.type != REG_EXPAND_SZ)
            return Status::invalid_parameter;
        out = sz_from_data(v.data);
        return Status::ok;
    });
}

Status Registry::get_multi_string(std::string_view absolute_path, std::string_view name,
                                  std::vector<std::string> &out)
{
    return detail::guarded([&]() -> Status {
        Value v;
        Status st = get_value(absolute_path, name, v);
        if (st != Status::ok)
            return st;
        if (v.type != REG_MULTI_SZ)
            return Status::invalid_parameter;
        out = multi_sz_from_data(v.data);
        return Status::ok;
    });
}

Status Registry::get_dword(std::string_view absolute_path, std::string_view name, uint32_t &out)
{
    return detail::guarded([&]() -> Status {
        Value v;
        Status st = get_value(absolute_path, name, v);
        if (st != Status::ok)
            return st;
        // set_value does not tie a type to a length, so the size is tested here; copying four
        // bytes from shorter data would read past its end.
        if (v.type != REG_DWORD || v.data.size() != 4)
            return Status::invalid_parameter;
        std::memcpy(&out, v.data.data(), 4);
        return Status::ok;
    });
}

Status Registry::get_qword(std::string_view absolute_path, std::string_view name, uint64_t &out)
{
    return detail::guarded([&]() -> Status {
        Value v;
        Status st = get_value(absolute_path, name, v);
        if (st != Status::ok)
            return st;
        // Nothing is widened: a REG_DWORD is refused here even though its number would fit.
        if (v.type != REG_QWORD || v.data.size() != 8)
            return Status::invalid_parameter;
        std::memcpy(&out, v.data.data(), 8);
        return Status::ok;
    });
}

Status Registry::delete_value(std::string_view absolute_path, std::string_view name)
{
    return detail::guarded([&]() -> Status {
        Key key;
        Status st = open_key(absolute_path, key);
        if (st != Status::ok)
            return st;
        // A missing key and a missing value both give not_found, the first from the walk in
        // open_key, the second from this overload.
        return delete_value(key, name);
    });
}

} // namespace qv::reg
