// UTF-8 and UTF-16 conversion for the wide entry points. Malformed input
// (an unpaired surrogate, a bad UTF-8 sequence) becomes U+FFFD rather than an
// error: an event-log string is never refused for its encoding.
#pragma once

#include <string>
#include <string_view>

namespace qv::eventlog
{

std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

} // namespace qv::eventlog
