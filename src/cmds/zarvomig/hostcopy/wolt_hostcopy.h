// The HostCopy technology: the host-copy service copies the data, the engine
// keeps both devices consistent through the migration driver. The engine
// talks to the service with one fixed-size message per request over the
// local pipe "\\.\pipe\hostcopypipe"; the service answers in the same
// message.
#pragma once

#include "wolt_api.h"
#include "wolt_tech.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WOLT_HOSTCOPY_PIPE "\\\\.\\pipe\\hostcopypipe"
#define WOLT_HOSTCOPY_BUSY_WAIT_MS 20000
#define WOLT_HOSTCOPY_E_CONNECT 45 // "Daemon socket connection failed"
#define WOLT_HOSTCOPY_E_COMMS 46   // "Daemon communication error"
#define WOLT_HOSTCOPY_E_IO 43      // the service's copy met an I/O error

// The technology area of the migration record (28 bytes at record offset
// 648).
typedef struct WoltHostCopyArea {
    uint32_t serviceHandle; // 0 until the first after-setup call
    int32_t throttle;       // 2 unless given at setup
    int32_t suspendTime;    // 5 unless given at setup
    int32_t rate;
    int32_t thinCopy;
    int32_t stopped; // 1 after a successful stop request
    int32_t percent; // at the last query
} WoltHostCopyArea;

enum HostCopyRequestCode {
    HOSTCOPY_REQ_OPTIONS = 0,
    HOSTCOPY_REQ_START = 1,
    HOSTCOPY_REQ_THROTTLE = 2,
    HOSTCOPY_REQ_PAUSE = 3,
    HOSTCOPY_REQ_RESUME = 4,
    HOSTCOPY_REQ_QUERY = 5,
    HOSTCOPY_REQ_QUERY_NO_SAMPLE = 6,
    HOSTCOPY_REQ_STOP = 7,
};

// The message, 376 bytes little-endian, the same layout both ways; every
// byte not named is zero.
typedef struct HostCopyRequest {
    int32_t result; // reply
    int32_t detail; // reply
    int32_t code;
    uint8_t reserved0[4];
    char name[80];        // "%d:%s_%s" of service handle, source and target names
    uint8_t sourceId[64]; // the source volume's identity
    uint32_t handle;      // 160
    int32_t version;      // 164: 5 in every request
    int32_t throttle;     // 168
    int32_t suspendTime;  // 172
    int32_t rate;         // 176
    uint8_t reserved1[4]; // 180
    int64_t sourceSize;   // 184
    int64_t bytesCopied;  // 192: the record's in a request, the service's in a reply
    int32_t blockSize;    // 200
    int32_t thinCopy;     // 204
    uint32_t clusterType; // 208
    uint8_t reserved2[144];
    uint32_t startupInProgress;  // 356: bits 0 to 2, options only
    uint32_t ceiling;            // 360: hostcopy_ceiling x 1000, options only
    uint32_t activeSessions;     // 364
    uint32_t checkpointInterval; // 368
    uint8_t reserved3[4];
} HostCopyRequest;

#define HOSTCOPY_MESSAGE_BYTES 376
#define HOSTCOPY_MESSAGE_VERSION 5

// How a request reaches the service: one exchange of the message, answering
// 0, or WOLT_HOSTCOPY_E_CONNECT / WOLT_HOSTCOPY_E_COMMS. The pipe by default;
// tests put their own.
typedef uint32_t (*WoltHostCopyExchange)(HostCopyRequest *message);
void WoltHostCopy_SetExchange(WoltHostCopyExchange exchange);
uint32_t WoltHostCopy_PipeExchange(HostCopyRequest *message);

// Fills offsets 16 to 211 from the record for every code but options.
void WoltHostCopy_Fill(HostCopyRequest *message, const WoltMigrationRecord *record);
// Sends one message and returns the reply's result; its detail through the
// last argument (100 with 45 or 46 when the service cannot be reached).
uint32_t WoltHostCopy_Request(HostCopyRequest *message, const WoltMigrationRecord *record, uint32_t *detail);
uint32_t WoltHostCopy_StopOnce(WoltMigrationRecord *record, uint32_t *detail);

// The source size the service is told to copy: the record's, or the
// "DAVO_SOURCE_SIZE_MB" limit when that is smaller (computed in 64 bits; a
// limit of 0 or one that does not read is ignored).
int64_t WoltHostCopy_LimitedSize(int64_t sourceSize, const char *limitMb);
// bytes x 100 / size; 0 for a size of 0 or less.
int32_t WoltHostCopy_Percent(int64_t bytes, int64_t size);

// The technology's table (slots 0, 1, 2, 3, 4, 6, 10, 11, 12 and 14).
void WoltHostCopy_GetOps(WoltTechOps *ops);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(HostCopyRequest) == HOSTCOPY_MESSAGE_BYTES, "the host-copy message is 376 bytes");
static_assert(offsetof(HostCopyRequest, name) == 16 && offsetof(HostCopyRequest, sourceId) == 96 &&
                  offsetof(HostCopyRequest, handle) == 160 && offsetof(HostCopyRequest, version) == 164 &&
                  offsetof(HostCopyRequest, sourceSize) == 184 &&
                  offsetof(HostCopyRequest, blockSize) == 200 &&
                  offsetof(HostCopyRequest, clusterType) == 208 &&
                  offsetof(HostCopyRequest, startupInProgress) == 356 &&
                  offsetof(HostCopyRequest, checkpointInterval) == 368,
              "HostCopyRequest layout");
static_assert(sizeof(WoltHostCopyArea) == 28, "the host-copy area is 28 bytes");
#endif
