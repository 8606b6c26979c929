/*
 * Turns stored records into text for people. A record with a message text has its insertion
 * strings put into it; one without gets a fixed sentence that lists them. The one-line form builds
 * on either result, flattens its line breaks and tabs, and puts number, time, type, source and
 * event id in front.
 */
#include "qv/eventlog/render.h"

#include <cstdio>
#include <ctime>

namespace qv::eventlog
{
namespace
{

// Works for bytes above 0x7F too, which may be negative as char and are not allowed as arguments
// to std::isdigit.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Makes one pass and never rescans what it inserts, so a string that itself contains "%1" appears
// as it is. With the one string "disk", "%1 at 50%%" gives "disk at 50%".
std::string render_message(std::string_view text, std::span<const std::string> strings)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A '%' as the last character has nothing to introduce and is copied as plain text.
        if (c != '%' || i + 1 == text.size()) {
            out += c;
            ++i;
            continue;
        }
        char next = text[i + 1];
        if (next == '%') {
            out += '%';
            i += 2;
        } else if (next == 'n') {
            out += '\n';
            i += 2;
        } else if (next == 't') {
            out += '\t';
            i += 2;
        } else if (is_digit(next) && next != '0') {
            // Insertion numbers run from 1 to 99: read at most two digits.
            size_t end = i + 2;
            if (end < text.size() && is_digit(text[end]))
                ++end;
            size_t number = 0;
            for (size_t k = i + 1; k < end; ++k)
                number = number * 10 + static_cast<size_t>(text[k] - '0');
            // A number with no matching string stays visible as written. With one string, "%10"
            // stays "%10" and is not read as %1 followed by 0; "%123" is %12 and then a plain 3.
            if (number <= strings.size())
                out += strings[number - 1];
            else
                out.append(text.substr(i, end - i));
            i = end;
        } else {
            // Only the '%' is taken, so the next character goes through the loop as ordinary text:
            // "%0" comes out unchanged.
            out += '%';
            ++i;
        }
    }
    return out;
}

std::string render_missing(std::string_view source, uint32_t event_id, std::span<const std::string> strings)
{
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", event_id);
    std::string out = "The description for Event ID ";
    out += id;
    out += " from source ";
    out += source;
    out += " cannot be found.";
    if (!strings.empty()) {
        out += " The following information was included with the event: ";
        for (size_t k = 0; k < strings.size(); ++k) {
            if (k)
                out += ", ";
            out += '"';
            out += strings[k];
            out += '"';
        }
        out += '.';
    }
    return out;
}

std::string render_record(const Record &record)
{
    if (record.message)
        return render_message(*record.message, record.strings);
    return render_missing(record.source, record.event_id, record.strings);
}

std::string format_record_line(const Record &record)
{
    std::string text;
    std::string rendered = render_record(record);
    for (size_t i = 0; i < rendered.size(); ++i) {
        char c = rendered[i];
        if (c == '\r' || c == '\n' || c == '\t') {
            // A CR LF pair, or any run of breaks, is one space.
            if (!text.empty() && text.back() != ' ')
                text += ' ';
            continue;
        }
        text += c;
    }
    while (!text.empty() && (text.back() == ' '))
        text.pop_back();

    // The "?" remains when the time can't be broken down into a calendar date.
    char when[32] = "?";
    std::time_t t = static_cast<std::time_t>(record.time_written);
    std::tm tm{};
    if (gmtime_r(&t, &tm))
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);

    // Large enough for the longest parts: 20 digits, 31 characters of time, a 12-character type
    // name and three spaces make 66. The source is joined outside the buffer, so its length
    // doesn't count here.
    char head[96];
    std::snprintf(head, sizeof head, "%llu %s %s ", static_cast<unsigned long long>(record.number), when,
                  type_name(record.type).c_str());
    char id[16];
    std::snprintf(id, sizeof id, " 0x%08X ", record.event_id);
    return head + record.source + id + text;
}

} // namespace qv::eventlog
