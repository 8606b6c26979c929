// Error-log entries: what a driver's error-log packet becomes in the event log.
//
// The kernel writes a packet under the driver's name as source, with the
// packet's error code as event id and the entry type taken from the error
// code's severity bits. Insertion string %1 is the name of the object the
// packet was allocated for (the device's name, or the driver's when the
// packet came from a driver object); the packet's own strings follow as %2,
// %3 ..., which is how drivers' message files number them. The packet's
// numeric fields and dump data are kept as the entry's raw data in the layout
// of encode_error_log_data().
#pragma once

#include "qv/eventlog/eventlog.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::eventlog
{

struct ErrorLogPacket {
    uint8_t major_function = 0;
    uint8_t retry_count = 0;
    uint16_t event_category = 0;
    uint32_t error_code = 0; // the message id, e.g. 0x40080002
    uint32_t unique_error_value = 0;
    int32_t final_status = 0;
    uint32_t sequence_number = 0;
    uint32_t io_control_code = 0;
    int64_t device_offset = 0;
    std::vector<uint8_t> dump_data;
};

// Size of the fixed part of the raw data; the dump data follows it.
//   0 u8  major function        1 u8  retry count
//   2 u16 dump data bytes       4 u16 number of strings (the packet's own)
//   6 u16 event category        8 u32 error code
//  12 u32 unique error value   16 u32 final status
//  20 u32 sequence number      24 u32 I/O control code
//  28 u32 zero                 32 i64 device offset
//  40 dump data
// All little-endian.
inline constexpr size_t kErrorLogHeaderBytes = 40;

std::vector<uint8_t> encode_error_log_data(const ErrorLogPacket &packet, uint16_t string_count);
// Reads raw data written by encode_error_log_data(); false when `data` is too
// short or its dump size disagrees with its length.
bool decode_error_log_data(std::span<const uint8_t> data, ErrorLogPacket &packet, uint16_t &string_count);

// The event an error-log entry becomes (as write_error_log_entry writes it);
// invalid_argument for a packet beyond the entry's limits.
Status make_error_log_event(std::string_view driver_name, std::string_view object_name,
                            const ErrorLogPacket &packet, std::span<const std::string_view> strings,
                            Event &event);
Status make_error_log_event(std::u16string_view driver_name, std::u16string_view object_name,
                            const ErrorLogPacket &packet, std::span<const std::u16string_view> strings,
                            Event &event);

// Writes one error-log entry. `driver_name` is the source ("OxavBase");
// `object_name` becomes %1 and defaults to the driver's name when empty.
Status write_error_log_entry(EventLog &log, std::string_view driver_name, std::string_view object_name,
                             const ErrorLogPacket &packet, std::span<const std::string_view> strings,
                             uint64_t *record_number = nullptr);
// The same with the UTF-16 names and strings the kernel holds.
Status write_error_log_entry(EventLog &log, std::u16string_view driver_name, std::u16string_view object_name,
                             const ErrorLogPacket &packet, std::span<const std::u16string_view> strings,
                             uint64_t *record_number = nullptr);

} // namespace qv::eventlog
