// The product status word of a command. 0 is success, failures are 0x8100 and
// up; it travels back in the status word of a command block while the device
// control request that carried the block itself succeeds.
#pragma once

#include <cstdint>

typedef uint32_t OxsStatus;

#define OXS_STATUS_SUCCESS 0x0000u
#define OXS_STATUS_UNAVAILABLE 0x8100u
#define OXS_STATUS_WAITED 0x8101u
#define OXS_STATUS_NOT_STARTED 0x8110u
#define OXS_STATUS_IN_PROGRESS 0x8111u
#define OXS_STATUS_UNKNOWN_COMMAND 0x8120u
#define OXS_STATUS_WRONG_STATE 0x8121u
#define OXS_STATUS_NOT_ALLOWED 0x8130u
#define OXS_STATUS_OBSOLETE 0x8131u
#define OXS_STATUS_BAD_SIZE 0x8140u
#define OXS_STATUS_BAD_VALUE 0x8141u
#define OXS_STATUS_INVALID_ARGUMENT 0x8150u
#define OXS_STATUS_ENABLE_FAILED 0x8151u
#define OXS_STATUS_COPY_IN_FAILED 0x8159u
#define OXS_STATUS_COPY_OUT_FAILED 0x8160u
#define OXS_STATUS_NO_SUCH_PORT 0x8161u
#define OXS_STATUS_NOT_FOUND 0x8170u
#define OXS_STATUS_NO_OBJECT 0x8171u
#define OXS_STATUS_EXISTS 0x8180u
#define OXS_STATUS_NAME_TOO_LONG 0x8181u
#define OXS_STATUS_NO_SUCH_VOLUME 0x8190u
#define OXS_STATUS_NO_NAME 0x8191u
#define OXS_STATUS_FAILED 0x81A0u
#define OXS_STATUS_CONFIG_FAILED 0x81B0u
#define OXS_STATUS_BUSY 0x81C0u
#define OXS_STATUS_NO_MORE 0x81D0u
#define OXS_STATUS_NO_TIMER 0x81E0u
#define OXS_STATUS_NO_TOP_DEVICE 0x81F0u
