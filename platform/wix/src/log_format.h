// The kit's printf: the C library's conversions, and %S (or %ls) for a
// UTF-16 string, as the Windows libraries the custom actions come from read
// them.
#pragma once

#include <cstdarg>
#include <string>

namespace qvwix
{

std::string format_log(const char *format, va_list args);

// A UTF-16 string (null-terminated, or null) as UTF-8, and back.
std::string to_utf8(const char16_t *text);
std::u16string to_utf16(const std::string &text);

} // namespace qvwix
