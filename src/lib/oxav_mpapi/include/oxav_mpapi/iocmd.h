// Command blocks of the control devices "\\.\Zarvo2" and "\\.\OxavDsm", and
// the product status word they carry back.
//
// Shared byte for byte by the drivers (which decode the blocks) and the
// user-mode programs (which build them): every record is little-endian with
// the offsets noted, and its size is checked below. A 32-bit process sends
// the 32-bit forms; the driver widens them and writes back only the status
// word.
#pragma once

#include <stdint.h>

// ---- product status ---------------------------------------------------------------------------

// The status of a command: 0 is success, failures are 0x8100 and up. It
// travels back in the status word of a command block while the device
// control that carried the block itself succeeds.
typedef uint32_t OxsStatus;

#define OXS_STATUS_SUCCESS 0x0000u
#define OXS_STATUS_UNAVAILABLE 0x8100u      // shutting down, stopping, no such module, no multipath device
#define OXS_STATUS_WAITED 0x8101u           // a timed suspension had already ended by its time limit
#define OXS_STATUS_NOT_STARTED 0x8110u      // extension registered but not initialised
#define OXS_STATUS_IN_PROGRESS 0x8111u      // already running; a lock wait was interrupted
#define OXS_STATUS_UNKNOWN_COMMAND 0x8120u  // no handler for the command number
#define OXS_STATUS_WRONG_STATE 0x8121u      // object not in the state the command needs
#define OXS_STATUS_NOT_ALLOWED 0x8130u      // switched off, key mismatch, refused kind of request
#define OXS_STATUS_OBSOLETE 0x8131u         // obsolete command
#define OXS_STATUS_BAD_SIZE 0x8140u         // record length wrong; answer buffer too small
#define OXS_STATUS_BAD_VALUE 0x8141u        // value rejected
#define OXS_STATUS_INVALID_ARGUMENT 0x8150u // malformed block or packets, no such id, out of range
#define OXS_STATUS_ENABLE_FAILED 0x8151u    // performance monitoring cannot be switched on
#define OXS_STATUS_COPY_IN_FAILED 0x8159u   // caller's data unreadable, or no kernel buffer for it
#define OXS_STATUS_COPY_OUT_FAILED 0x8160u  // caller's buffer cannot be written
#define OXS_STATUS_NO_SUCH_PORT 0x8161u     // no array port with that key
#define OXS_STATUS_NOT_FOUND 0x8170u        // device, device state, Windows device or group not found
#define OXS_STATUS_NO_OBJECT 0x8171u        // no kernel/user lock of that name; no array
#define OXS_STATUS_EXISTS 0x8180u           // the object already exists
#define OXS_STATUS_NAME_TOO_LONG 0x8181u    // a volume's name does not fit
#define OXS_STATUS_NO_SUCH_VOLUME 0x8190u   // no volume at that instance or index
#define OXS_STATUS_NO_NAME 0x8191u          // no name can be determined for a volume
#define OXS_STATUS_FAILED 0x81A0u           // lower request or SCSI command failed, nothing could be built
#define OXS_STATUS_CONFIG_FAILED 0x81B0u    // configuration left the device id without a device
#define OXS_STATUS_BUSY 0x81C0u             // held under another key; no free number; top device remains
#define OXS_STATUS_NO_MORE 0x81D0u          // no event within the wait; lock wait timed out
#define OXS_STATUS_NO_TIMER 0x81E0u         // no timer could be armed
#define OXS_STATUS_NO_TOP_DEVICE 0x81F0u    // the device id has no top device

// ---- control codes ------------------------------------------------------------------------------

// Device type 0x22, read and write access, METHOD_BUFFERED: one buffer is
// both the input and the output.
#define IOCTL_OXAV_PACKET_IOCMD 0x22E560u              // PacketIocmdRequest
#define IOCTL_OXAV_IOCMD 0x22E574u                     // IocmdRequest
#define IOCTL_OXAV_VETO_REMOVE_DEVICE 0x22E580u        // 64-byte identity of a pseudo disk; pends
#define IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE 0x22E584u // 64-byte identity of a pseudo disk
#define IOCTL_OXAV_GET_DEVICE_PROPERTY 0x22E5F8u       // DevicePropertyRequest

// ---- named-module command -------------------------------------------------------------------

#define IOCMD_MODULE_NAME_BYTES 32

// Flags of IocmdRequest.flags. A driver that forwards a user program's
// command sends the block as a kernel request with IOCMD_FOR_USER_REQUESTER
// set, and the driver receiving it serves it as a user program's; a user
// program's own block gains nothing by setting it.
#define IOCMD_FOR_USER_REQUESTER 0x1u

struct IocmdRequest {
    char module[IOCMD_MODULE_NAME_BYTES]; // 0: NUL-terminated ("oxav": the base driver)
    uint32_t command;                     // 32
    uint32_t status;                      // 36: OxsStatus written by the driver
    uint64_t data;                        // 40: address of the data buffer, or 0
    int32_t length;                       // 48: bytes at data, 0 when there is none
    uint32_t flags;                       // 52: IOCMD_FOR_USER_REQUESTER from a forwarding driver, else 0
};

// The form a 32-bit process sends.
struct IocmdRequest32 {
    char module[IOCMD_MODULE_NAME_BYTES];
    uint32_t command;
    uint32_t status;
    uint32_t data;
    int32_t length;
};

// ---- packet command ------------------------------------------------------------------------------

#define IOCMD_PACKET_INPUT 1u  // caller to driver
#define IOCMD_PACKET_OUTPUT 2u // driver to caller
#define IOCMD_PACKET_INOUT 3u
#define IOCMD_PACKET_MAX 32u
// Largest buffer a packet of a user-mode request may describe.
#define IOCMD_PACKET_MAX_USER_LENGTH 65536u

struct IocmdPacket {
    uint32_t packetType; // 0: IOCMD_PACKET_*
    uint32_t reserved;   // 4
    uint64_t address;    // 8: the packet's buffer
    uint32_t length;     // 16: bytes of the buffer
    uint32_t reserved2;  // 20
};

struct IocmdPacket32 {
    uint32_t packetType;
    uint32_t address;
    uint32_t length;
};

struct PacketIocmdRequest {
    char module[IOCMD_MODULE_NAME_BYTES];         // 0
    uint32_t command;                             // 32
    uint32_t status;                              // 36: OxsStatus written by the driver
    uint32_t count;                               // 40: packets in use, 1 to 32
    uint32_t reserved;                            // 44
    struct IocmdPacket packets[IOCMD_PACKET_MAX]; // 48: only the first count are read
};

struct PacketIocmdRequest32 {
    char module[IOCMD_MODULE_NAME_BYTES];
    uint32_t command;
    uint32_t status;
    uint32_t count;
    struct IocmdPacket32 packets[IOCMD_PACKET_MAX]; // 44
};

// ---- device property -----------------------------------------------------------------------------

#define DEVICE_PROPERTY_NAME_BYTES 260
#define DEVICE_PROPERTY_DATA_OFFSET 272

// The caller allocates sizeof(DevicePropertyRequest) + n bytes and passes
// that size as both buffer lengths; the property data starts at offset 272.
struct DevicePropertyRequest {
    char deviceName[DEVICE_PROPERTY_NAME_BYTES]; // 0: NT path of a device or link, NUL-terminated
    uint32_t property;                           // 260: device registry property number, below 20
    uint32_t length;                             // 264: in, the room for data; out, the property's length
    uint32_t reserved;                           // 268
    uint8_t data[16];                            // 272: start of the property data
};

#ifdef __cplusplus
static_assert(sizeof(IocmdRequest) == 56, "IocmdRequest is 56 bytes");
static_assert(sizeof(IocmdRequest32) == 48, "IocmdRequest32 is 48 bytes");
static_assert(sizeof(IocmdPacket) == 24, "IocmdPacket is 24 bytes");
static_assert(sizeof(IocmdPacket32) == 12, "IocmdPacket32 is 12 bytes");
static_assert(sizeof(PacketIocmdRequest) == 816, "PacketIocmdRequest is 816 bytes");
static_assert(sizeof(PacketIocmdRequest32) == 428, "PacketIocmdRequest32 is 428 bytes");
static_assert(sizeof(DevicePropertyRequest) == 288, "DevicePropertyRequest is 288 bytes");
static_assert(__builtin_offsetof(IocmdRequest, data) == 40 && __builtin_offsetof(IocmdRequest, length) == 48,
              "IocmdRequest layout");
static_assert(__builtin_offsetof(PacketIocmdRequest, packets) == 48, "PacketIocmdRequest layout");
static_assert(__builtin_offsetof(PacketIocmdRequest32, packets) == 44, "PacketIocmdRequest32 layout");
static_assert(__builtin_offsetof(DevicePropertyRequest, data) == DEVICE_PROPERTY_DATA_OFFSET,
              "DevicePropertyRequest layout");
#endif
