// Reading and writing the cluster's value lists (see qvwin/clusapi.h): the
// one parser and builder that the resource utility routines, the service and
// the monitors share.
#pragma once

#include "qvwin/clusapi.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::cluster
{

// One property of a parsed list: its name and its first value entry (a
// property may carry further entries before its end mark; they are skipped).
struct ListProperty {
    std::u16string name;
    DWORD syntax = 0;
    std::span<const uint8_t> value; // the entry's data, its declared length
};

// Parses a whole property list. False when it is malformed: shorter than its
// count, an entry running past the end, a name entry missing or not
// terminated, a property without an end mark, or bytes left over.
bool parse_property_list(std::span<const uint8_t> list, std::vector<ListProperty> &out);

// Appends property lists entry by entry; finish() writes the count in front.
class PropertyListBuilder
{
public:
    PropertyListBuilder();
    void add_dword(std::u16string_view name, DWORD value);
    void add_text(std::u16string_view name, DWORD syntax, std::u16string_view text);
    void add_bytes(std::u16string_view name, DWORD syntax, std::span<const uint8_t> data);
    const std::vector<uint8_t> &finish();

private:
    void entry(DWORD syntax, const void *data, size_t length);
    std::vector<uint8_t> bytes_;
    uint32_t count_ = 0;
};

// Copies `bytes` into a caller's buffer by the cluster's rule: *returned is
// the size, and a buffer too small (or none) is ERROR_MORE_DATA with
// *required set to the size, nothing written. `returned` and `required` may
// be the same variable or null.
DWORD copy_out(std::span<const uint8_t> bytes, void *out, DWORD outSize, LPDWORD returned, LPDWORD required);

// Text of a wide string value (UTF-16, up to its terminator or the end).
std::u16string text_of(std::span<const uint8_t> value);

} // namespace qv::cluster
