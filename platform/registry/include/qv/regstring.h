// Text conversions shared by the registry and its two halves: UTF-8 <-> UTF-16,
// the case folding that makes names case-insensitive, and the layout of
// string value data (UTF-16LE code units, terminated; REG_MULTI_SZ ends with an
// extra terminator).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::reg
{

// Lossy conversions: an unpaired surrogate or a malformed UTF-8 sequence
// becomes U+FFFD. Used where text is shown or handed to narrow callers.
std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view text);

// Exact conversions: false (and out untouched) when the input is malformed.
// Names must convert exactly, so that a name always means one key.
bool to_utf8_strict(std::u16string_view text, std::string &out);
bool to_utf16_strict(std::string_view text, std::u16string &out);

// Length of the UTF-16 form of valid UTF-8 text, in code units.
size_t utf16_length(std::string_view utf8);
// Length of the lossy UTF-8 form of UTF-16 text, in bytes.
size_t utf8_length(std::u16string_view text);

// Simple one-to-one upper-casing of a UTF-16 code unit (ASCII, Latin-1 and the
// Latin extensions, Greek, Cyrillic, Armenian, full-width Latin): the folding
// used for every case-insensitive comparison of names and strings.
char16_t upcase(char16_t c);
std::u16string upcase(std::u16string_view text);
// The folded form of a UTF-8 name (upcase of its UTF-16 form, back in UTF-8).
std::string fold_name(std::string_view utf8);

// Value data <-> text.
std::u16string data_as_utf16(std::span<const uint8_t> data); // a trailing odd byte is dropped
std::vector<uint8_t> utf16_as_data(std::u16string_view text);
std::vector<uint8_t> sz_data(std::string_view utf8); // terminated UTF-16LE
std::vector<uint8_t> multi_sz_data(const std::vector<std::string> &utf8_strings);
std::string sz_from_data(std::span<const uint8_t> data); // up to the first terminator
std::vector<std::string> multi_sz_from_data(std::span<const uint8_t> data);

// True for the types whose data is UTF-16 text.
inline bool is_string_type(uint32_t type)
{
    return type == 1 || type == 2 || type == 7;
}

} // namespace qv::reg
