// Turning a message text and an entry's insertion strings into the text an
// event viewer shows.
#pragma once

#include "qv/eventlog/eventlog.h"

#include <span>
#include <string>
#include <string_view>

namespace qv::eventlog
{

// Expands a message text:
//   %1 ... %99  the insertion string of that number (at most two digits are
//               read, so "%123" is string 12 followed by "3"); a number with
//               no string stays as written ("%3"), as the viewer shows it;
//   %%          a single "%";
//   %n          a line break ("\n");
//   %t          a tab.
// Any other "%" is copied as it is. Insertion strings are not expanded again.
std::string render_message(std::string_view text, std::span<const std::string> strings);

// The text shown when a source has no message for an event id: names the id
// (in hex, all 32 bits) and the source, then lists the strings in quotes.
std::string render_missing(std::string_view source, uint32_t event_id, std::span<const std::string> strings);

// The entry's text: its message rendered, or render_missing() without one.
std::string render_record(const Record &record);

// One line for a listing: record number, time written (UTC), type, source,
// event id in hex and the rendered text, with the text's line breaks and tabs
// folded into single spaces and trailing white space removed.
std::string format_record_line(const Record &record);

} // namespace qv::eventlog
