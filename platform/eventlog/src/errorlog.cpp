/*
 * Packs a driver's error packet into the flat data bytes of an event, and unpacks it again.
 * Writing follows one path: the packet and its strings are checked, turned into an Event whose
 * data is the encoded packet, and handed to EventLog::report(). UTF-16 callers have their text
 * converted to UTF-8 first and then join that path. The byte layout exists only as the offsets in
 * the encoder, which the decoder repeats, so the two must change together.
 */
#include "qv/eventlog/errorlog.h"

#include "qv/eventlog/utf16.h"

#include <algorithm>

namespace qv::eventlog
{
namespace
{

// Integers are stored low byte first by shifting, whatever the host's byte order: 0x1234 becomes
// 34 12. The caller has already sized the buffer; nothing here grows it.
void put16(std::vector<uint8_t> &out, size_t at, uint16_t v)
{
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &out, size_t at, uint32_t v)
{
    for (size_t k = 0; k < 4; ++k)
        out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

void put64(std::vector<uint8_t> &out, size_t at, uint64_t v)
{
    for (size_t k = 0; k < 8; ++k)
        out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Reads up to 8 bytes, low byte first, and relies on the caller for the bounds. Each byte is
// widened before the shift, since shifting a promoted int by 32 or more is undefined.
uint64_t get(std::span<const uint8_t> in, size_t at, size_t bytes)
{
    uint64_t v = 0;
    for (size_t k = 0; k < bytes; ++k)
        v |= static_cast<uint64_t>(in[at + k]) << (8 * k);
    return v;
}

} // namespace

std::vector<uint8_t> encode_error_log_data(const ErrorLogPacket &packet, uint16_t string_count)
{
    // The zero fill matters: no field is stored at bytes 28 to 31, between the control code and
    // the 8-byte offset at 32, so they go out as zeros. The decoder doesn't read them.
    std::vector<uint8_t> out(kErrorLogHeaderBytes + packet.dump_data.size(), 0);
    out[0] = packet.major_function;
    out[1] = packet.retry_count;
    // Only the low 16 bits are kept, so the dump must be shorter than 65536 bytes;
    // make_error_log_event() checks its limit before it calls here.
    put16(out, 2, static_cast<uint16_t>(packet.dump_data.size()));
    put16(out, 4, string_count);
    put16(out, 6, packet.event_category);
    put32(out, 8, packet.error_code);
    put32(out, 12, packet.unique_error_value);
    put32(out, 16, static_cast<uint32_t>(packet.final_status));
    put32(out, 20, packet.sequence_number);
    put32(out, 24, packet.io_control_code);
    put64(out, 32, static_cast<uint64_t>(packet.device_offset));
    std::copy(packet.dump_data.begin(), packet.dump_data.end(), out.begin() + kErrorLogHeaderBytes);
    return out;
}

bool decode_error_log_data(std::span<const uint8_t> data, ErrorLogPacket &packet, uint16_t &string_count)
{
    if (data.size() < kErrorLogHeaderBytes)
        return false;
    size_t dump = get(data, 2, 2);
    // The length must match exactly, so a cut-off dump and stray bytes after it are both refused.
    // Nothing has been written to the outputs by this point, so a false return leaves them as they
    // were.
    if (data.size() != kErrorLogHeaderBytes + dump)
        return false;
    packet.major_function = data[0];
    packet.retry_count = data[1];
    string_count = static_cast<uint16_t>(get(data, 4, 2));
    packet.event_category = static_cast<uint16_t>(get(data, 6, 2));
    packet.error_code = static_cast<uint32_t>(get(data, 8, 4));
    packet.unique_error_value = static_cast<uint32_t>(get(data, 12, 4));
    // Goes through uint32_t so that the top bit becomes the sign again: the bytes 01 00 00 C0 give
    // 0xC0000001, a negative status.
    packet.final_status = static_cast<int32_t>(static_cast<uint32_t>(get(data, 16, 4)));
    packet.sequence_number = static_cast<uint32_t>(get(data, 20, 4));
    packet.io_control_code = static_cast<uint32_t>(get(data, 24, 4));
    packet.device_offset = static_cast<int64_t>(get(data, 32, 8));
    packet.dump_data.assign(data.begin() + kErrorLogHeaderBytes, data.end());
    return true;
}

Status make_error_log_event(std::string_view driver_name, std::string_view object_name,
                            const ErrorLogPacket &packet, std::span<const std::string_view> strings,
                            Event &event)
{
    // The dump size travels in 16 bits, and the entry's data limit holds the
    // header too; report() would refuse the entry, but say why here.
    if (packet.dump_data.size() > kMaxDataBytes - kErrorLogHeaderBytes)
        return {Errc::invalid_argument, std::to_string(packet.dump_data.size()) +
                                            " bytes of dump data, more than " +
                                            std::to_string(kMaxDataBytes - kErrorLogHeaderBytes)};
    if (strings.size() + 1 > kMaxStrings)
        return {Errc::invalid_argument, std::to_string(strings.size()) + " insertion strings, more than " +
                                            std::to_string(kMaxStrings - 1)};
    // Drops whatever the caller's event held. This comes after the checks, so a refused packet
    // leaves the event untouched.
    event = Event{};
    event.source = std::string(driver_name);
    event.type = static_cast<uint16_t>(type_for_severity(severity_of(packet.error_code)));
    event.category = packet.event_category;
    event.event_id = packet.error_code;
    event.strings.reserve(strings.size() + 1);
    // The device's name leads the list, with the driver's name standing in when it is empty.
    // Message text therefore finds it as %1 and the caller's first string as %2.
    event.strings.emplace_back(object_name.empty() ? driver_name : object_name);
    for (std::string_view s : strings)
        event.strings.emplace_back(s);
    // Counts the caller's strings without the leading name: two strings give an event with three,
    // and a stored count of 2.
    event.data = encode_error_log_data(packet, static_cast<uint16_t>(strings.size()));
    return {};
}

Status make_error_log_event(std::u16string_view driver_name, std::u16string_view object_name,
                            const ErrorLogPacket &packet, std::span<const std::u16string_view> strings,
                            Event &event)
{
    std::vector<std::string> narrow;
    narrow.reserve(strings.size());
    for (std::u16string_view s : strings)
        narrow.push_back(utf16_to_utf8(s));
    // The views point into narrow, so it must be complete before they are made and must outlive
    // the call below.
    std::vector<std::string_view> views(narrow.begin(), narrow.end());
    // The converted names are temporaries that last until this call returns, which is enough
    // because the event takes its own copies.
    return make_error_log_event(utf16_to_utf8(driver_name), utf16_to_utf8(object_name), packet, views, event);
}

namespace
{

template <typename Text>
Status write_entry(EventLog &log, Text driver_name, Text object_name, const ErrorLogPacket &packet,
                   std::span<const Text> strings, uint64_t *record_number)
{
    Event event;
    // The type of Text picks the narrow or the UTF-16 overload. A packet that is refused here
    // never reaches the log.
    if (Status s = make_error_log_event(driver_name, object_name, packet, strings, event); !s.ok())
        return s;
    return log.report(event, record_number);
}

} // namespace

Status write_error_log_entry(EventLog &log, std::string_view driver_name, std::string_view object_name,
                             const ErrorLogPacket &packet, std::span<const std::string_view> strings,
                             uint64_t *record_number)
{
    return write_entry(log, driver_name, object_name, packet, strings, record_number);
}

Status write_error_log_entry(EventLog &log, std::u16string_view driver_name, std::u16string_view object_name,
                             const ErrorLogPacket &packet, std::span<const std::u16string_view> strings,
                             uint64_t *record_number)
{
    return write_entry(log, driver_name, object_name, packet, strings, record_number);
}

} // namespace qv::eventlog
