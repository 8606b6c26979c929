// The status record every management-library operation fills, the library's
// error numbers and version, and the configuration id: the records a client
// of the management library and the library itself share.
#pragma once

#include <stdint.h>

// A product version: the library's own is 6.4.0 build 220.
typedef struct OxavVersionInfo_t {
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t build;
    int32_t servicePack;
    int32_t hotfix;
} OxavVersionInfo_t;

#define MPAPI_VERSION_MAJOR 6
#define MPAPI_VERSION_MINOR 4
#define MPAPI_VERSION_PATCH 0
#define MPAPI_VERSION_BUILD 220

#define QVMP_STATUS_TEXT_BYTES 80

// Filled by every operation: cleared, then the version and "WINDOWS"; a
// failure adds errStatus (-2: errNo holds a library error number; -3: errNo
// holds a driver status; -13: a field of an XML request is missing), errNo
// and sometimes a message in data.
typedef struct qvmp_StatusMsg_t {
    OxavVersionInfo_t version;
    uint32_t errSeq;
    int32_t errStatus;
    uint32_t errNo;
    char data[QVMP_STATUS_TEXT_BYTES];
    char operatingSystem[QVMP_STATUS_TEXT_BYTES];
} qvmp_StatusMsg_t;

// The library's error numbers (0x0EBAD000 plus a code).
typedef enum MpapiErrorNumber {
    MPAPI_ERR_INTERNAL = 0x0EBAD000,          // a list or object was not built, a loader step failed
    MPAPI_ERR_INVALID_ARG = 0x0EBAD001,       // invalid argument, unknown session or object
    MPAPI_ERR_CANNOT_OPEN = 0x0EBAD002,       // cannot open the driver; not found; end of a list
    MPAPI_ERR_NO_MEMORY = 0x0EBAD003,         // out of memory
    MPAPI_ERR_NOT_ADMIN = 0x0EBAD004,         // caller is not an administrator
    MPAPI_ERR_NO_SUCH_DEVICE = 0x0EBAD005,    // not a managed pseudo device
    MPAPI_ERR_LAM_TABLE = 0x0EBAD006,         // array-module table refused
    MPAPI_ERR_NOT_INITIALIZED = 0x0EBAD007,   // internal data not initialised or already present
    MPAPI_ERR_FILE_OPEN = 0x0EBAD008,         // a file cannot be opened
    MPAPI_ERR_BUSY = 0x0EBAD009,              // (clients only) busy
    MPAPI_ERR_FILE_WRITE = 0x0EBAD00B,        // a file cannot be written or replaced
    MPAPI_ERR_NOT_SUPPORTED = 0x0EBAD00C,     // wrong module, wrong client, XML version mismatch
    MPAPI_ERR_ACCESS_DENIED = 0x0EBAD00D,     // (clients only)
    MPAPI_ERR_EXISTS = 0x0EBAD00E,            // (clients only)
    MPAPI_ERR_NOT_ALLOWED = 0x0EBAD010,       // not allowed in the present state
    MPAPI_ERR_TIMED_OUT = 0x0EBAD011,         // (clients only)
    MPAPI_ERR_LAMS_LOADED = 0x0EBAD012,       // array modules already loaded
    MPAPI_ERR_DIR_NOT_EMPTY = 0x0EBAD019,     // (clients only)
    MPAPI_ERR_NOT_READY = 0x0EBAD01A,         // (clients only)
    MPAPI_ERR_OUT_OF_RANGE = 0x0EBAD01C,      // value out of range
    MPAPI_ERR_LOCK_VIOLATION = 0x0EBAD01D,    // (clients only)
    MPAPI_ERR_HOST_UNREACHABLE = 0x0EBAD022,  // host name cannot be read; host unreachable
    MPAPI_ERR_NOT_CLAIMED = 0x0EBAD025,       // no array module claims the device
    MPAPI_ERR_IO_TAG_CONFLICT = 0x0EBAD028,   // conflicting IO tag on a volume
    MPAPI_ERR_XML_FIELD_MISSING = 0x0EBAD300, // a field is missing from an XML request
} MpapiErrorNumber;

// Identifies the configuration a snapshot object was made from.
typedef struct qvmp_ConfigId_t {
    uint32_t boot_time;
    uint32_t config_id;
    uint32_t minor_config_id;
} qvmp_ConfigId_t;

#ifdef __cplusplus
static_assert(sizeof(OxavVersionInfo_t) == 24, "OxavVersionInfo_t is 24 bytes");
static_assert(sizeof(qvmp_StatusMsg_t) == 196, "qvmp_StatusMsg_t is 196 bytes");
static_assert(sizeof(qvmp_ConfigId_t) == 12, "qvmp_ConfigId_t is 12 bytes");
#endif
