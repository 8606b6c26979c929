// Operation codes, status values and big-endian field helpers of the SCSI
// target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace simsan
{

namespace op
{
// The top three bits of an operation code give the CDB length: 0x00 to 0x1F take 6 bytes, 0x20 to
// 0x5F take 10, 0x80 to 0x9F take 16 and 0xA0 to 0xBF take 12. That is why one operation such as
// READ has several codes here.
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kRead6 = 0x08;
inline constexpr uint8_t kWrite6 = 0x0A;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect6 = 0x15;
inline constexpr uint8_t kReserve6 = 0x16;
inline constexpr uint8_t kRelease6 = 0x17;
inline constexpr uint8_t kModeSense6 = 0x1A;
inline constexpr uint8_t kStartStopUnit = 0x1B;
inline constexpr uint8_t kReadCapacity10 = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSynchronizeCache10 = 0x35;
inline constexpr uint8_t kWriteBuffer = 0x3B;
inline constexpr uint8_t kReadBuffer = 0x3C;
inline constexpr uint8_t kLogSelect = 0x4C;
inline constexpr uint8_t kLogSense = 0x4D;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kReserve10 = 0x56;
inline constexpr uint8_t kRelease10 = 0x57;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kPersistentReserveIn = 0x5E;
inline constexpr uint8_t kPersistentReserveOut = 0x5F;
inline constexpr uint8_t kRead16 = 0x88;
inline constexpr uint8_t kWrite16 = 0x8A;
inline constexpr uint8_t kSynchronizeCache16 = 0x91;
// This code covers several commands; the service action in the low five bits of CDB byte 1 tells
// them apart. The two maintenance codes below work the same way.
inline constexpr uint8_t kServiceActionIn16 = 0x9E;
inline constexpr uint8_t kReportLuns = 0xA0;
inline constexpr uint8_t kMaintenanceIn = 0xA3;
inline constexpr uint8_t kMaintenanceOut = 0xA4;
inline constexpr uint8_t kRead12 = 0xA8;
inline constexpr uint8_t kWrite12 = 0xAA;
// Codes from 0xC0 up are vendor specific, so the length rule of the other groups does not apply.
inline constexpr uint8_t kVendorEF = 0xEF;
} // namespace op

inline constexpr uint8_t kStatusGood = 0x00;
// The status that goes with sense data, which carries the actual reason as a SenseCode.
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusReservationConflict = 0x18;
inline constexpr uint8_t kStatusTaskSetFull = 0x28;

// Sense keys.
inline constexpr uint8_t kNoSense = 0x0;
inline constexpr uint8_t kNotReady = 0x2;
inline constexpr uint8_t kMediumError = 0x3;
inline constexpr uint8_t kIllegalRequest = 0x5;
inline constexpr uint8_t kUnitAttention = 0x6;
inline constexpr uint8_t kDataProtect = 0x7;
inline constexpr uint8_t kAbortedCommand = 0xB;

// The member order matters, as the constants below fill it by position: key, asc, ascq. A
// default-constructed value is 0/0/0, which means no sense. Equality compares all three bytes, so
// kPowerOnReset and kTargetReset differ although they share key and asc.
struct SenseCode {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool operator==(const SenseCode &) const = default;
};

// The sense codes the target answers with.
namespace sense
{
inline constexpr SenseCode kInvalidOpcode{kIllegalRequest, 0x20, 0x00};
inline constexpr SenseCode kLbaOutOfRange{kIllegalRequest, 0x21, 0x00};
inline constexpr SenseCode kInvalidFieldInCdb{kIllegalRequest, 0x24, 0x00};
inline constexpr SenseCode kLunNotSupported{kIllegalRequest, 0x25, 0x00};
inline constexpr SenseCode kInvalidFieldInParameters{kIllegalRequest, 0x26, 0x00};
inline constexpr SenseCode kParameterValueInvalid{kIllegalRequest, 0x26, 0x02};
inline constexpr SenseCode kInvalidReleaseOfPr{kIllegalRequest, 0x26, 0x04};
inline constexpr SenseCode kParameterListLength{kIllegalRequest, 0x1A, 0x00};
inline constexpr SenseCode kSavingNotSupported{kIllegalRequest, 0x39, 0x00};
// These three share key and asc, and only the ascq tells an initiator whether to wait, to send
// START STOP UNIT or to give up until someone steps in.
inline constexpr SenseCode kBecomingReady{kNotReady, 0x04, 0x01};
inline constexpr SenseCode kStartUnitRequired{kNotReady, 0x04, 0x02};
inline constexpr SenseCode kManualIntervention{kNotReady, 0x04, 0x03};
inline constexpr SenseCode kHostTableFull{kNotReady, 0x05, 0x30};
inline constexpr SenseCode kUnrecoveredReadError{kMediumError, 0x11, 0x00};
inline constexpr SenseCode kWriteError{kMediumError, 0x0C, 0x00};
inline constexpr SenseCode kWriteProtected{kDataProtect, 0x27, 0x00};
inline constexpr SenseCode kDataPhaseError{kAbortedCommand, 0x4B, 0x00};
// Unit attentions tell an initiator of an event on the logical unit or target, not of an error in
// the command that receives them.
inline constexpr SenseCode kPowerOnReset{kUnitAttention, 0x29, 0x00};
inline constexpr SenseCode kTargetReset{kUnitAttention, 0x29, 0x02};
inline constexpr SenseCode kLogicalUnitReset{kUnitAttention, 0x29, 0x03};
inline constexpr SenseCode kReservationsPreempted{kUnitAttention, 0x2A, 0x03};
inline constexpr SenseCode kReservationsReleased{kUnitAttention, 0x2A, 0x04};
inline constexpr SenseCode kRegistrationsPreempted{kUnitAttention, 0x2A, 0x05};
inline constexpr SenseCode kReportedLunsChanged{kUnitAttention, 0x3F, 0x0E};
} // namespace sense

// The get helpers assemble the value byte by byte, so they work at any alignment and on any host
// byte order. They check no length: the caller must have the full field readable. Bytes 12 34 give
// 0x1234.
inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get24(const uint8_t *p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t get32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t would promote to signed int, and a first
    // byte of 0x80 or more would then reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t get64(const uint8_t *p)
{
    // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
    return uint64_t(get32(p)) << 32 | get32(p + 4);
}
// Takes 32 bits but stores only the low 16, without any error: 0x12345 is written as 23 45.
// Callers must limit the value themselves if it can be larger.
inline void put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put24(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    // Relies on put16 dropping the upper bits: for 0x010203, p[0] gets 01 and this writes 02 03.
    put16(p + 1, v);
}
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put64(uint8_t *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    // The cast keeps the low half only; the high half is already in the first four bytes.
    put32(p + 4, static_cast<uint32_t>(v));
}

// Sense data: fixed format (response code 0x70, 18 bytes) or descriptor
// format (0x72, with an information descriptor when `information` is given).
std::vector<uint8_t> build_sense(bool descriptor, SenseCode code, std::optional<uint64_t> information = {});

// Decodes either format; false when the bytes are neither.
bool decode_sense(const uint8_t *sense, size_t length, SenseCode &code);

} // namespace simsan
