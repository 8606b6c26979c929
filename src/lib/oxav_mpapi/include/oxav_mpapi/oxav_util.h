// Common utilities of the management library: pseudo-device name checks,
// trace printing, the event-log writer, a hex dump, a strict string to
// integer conversion, the library's directory, a rescan once per process,
// the host's names and addresses and the iSCSI address display of paths.
// Nothing here locks (callers hold the library's client lock).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpapi_status.h"

typedef enum OxavEventType {
    OXAV_EVENT_PANIC = 0,
    OXAV_EVENT_ERROR = 1,
    OXAV_EVENT_WARNING = 2,
    OXAV_EVENT_INFO = 3,
    OXAV_EVENT_DEBUG = 4,
} OxavEventType;

// Event ids of the entries by type.
#define OXAV_EVENT_ID_PANIC 0xC1110005u
#define OXAV_EVENT_ID_ERROR 0xC1110004u
#define OXAV_EVENT_ID_WARNING 0x81110003u
#define OXAV_EVENT_ID_INFO 0x41110002u

// The source and module of the library's own entries.
#define MPAPI_EVENT_SOURCE "Quorvanel"
#define MPAPI_EVENT_MODULE "MPAPI"

typedef struct OxavHexDumpOptions {
    uint64_t size;        // must be sizeof(OxavHexDumpOptions), 24
    const char *prefix;   // printed at the start of every line, may be null
    uint32_t showOffsets; // 1: print the offset column
} OxavHexDumpOptions;

// Heap strings, each possibly null; the caller frees them.
typedef struct OxavHostAddrInfo {
    char *shortName;
    char *canonicalName;
    char *ipv4;
    char *ipv6;
} OxavHostAddrInfo;

// One iSCSI session of the address display's list.
#define MPAPI_ISCSI_ADDRESS_BYTES 40
typedef struct MpapiIscsiSession {
    uint32_t key; // (SCSI path id << 8) | SCSI port number
    uint32_t reserved;
    uint64_t targetId;
    char address[MPAPI_ISCSI_ADDRESS_BYTES]; // at most 39 characters
} MpapiIscsiSession;

// ---- names ----------------------------------------------------------------------------------

// 0 when `name` names a managed pseudo device (possibly rewriting a bare
// decimal number to "harddisk%d" in place); else -1 with errStatus -2 and
// errNo 0x0EBAD001 (null name) or 0x0EBAD005.
int MpapiValidateDevName(char *name, qvmp_StatusMsg_t *status);
int MpapiDevNumToName(char *buffer, int32_t number, qvmp_StatusMsg_t *status);
// The same for the device number of a driver volume record (MpxVolInfo).
int MpapiRecordDevName(const void *volumeRecord, char *buffer, qvmp_StatusMsg_t *status);
// 0 when the whole pattern "c%dt%dd%d" converts three numbers, 0x0EBAD002
// when not, 0x0EBAD001 for null.
uint32_t OxavIsCtdName(const char *name);
// 0 when the "c%dt%dd%d" name's numbers are the path record's (MpxPathInfo)
// bus number, target id and LUN; 0x0EBAD002 when not, 0x0EBAD001 for null.
uint32_t OxavCtdNameMatchesPath(const char *name, const void *pathRecord);
uint32_t OxavStrMatch(const void *context, const char *a, const char *b);

// Offsets of the driver records' fields the name checks read.
#define MPX_VOLINFO_DEVICE_NUMBER_OFFSET 144u
#define MPX_PATHINFO_BUS_OFFSET 32u
#define MPX_PATHINFO_TARGET_OFFSET 760u
#define MPX_PATHINFO_LUN_OFFSET 768u

// ---- trace and event log ----------------------------------------------------------------------

// Prints to standard output (then flushes) while the environment variable
// `variable` is set; *cell caches the lookup (0 unknown, 1 set, -1 unset),
// one cell per calling area.
void OxavUtilTracePrint(const char *variable, int *cell, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
const char *OxavUtil_event_type_to_string(int type);
// One event-log entry "<module>: <type>: <message>" under `source`; Debug and
// unknown types are not written; failures are silent. A mask of 0 counts as
// every bit; neither the mask nor the message number changes the entry.
void OxavUtil_log_event(const char *source, int type, const char *module, uint64_t mask,
                        uint32_t messageNumber, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
// The library's own Error entry with one of its fixed texts.
void MpapiLogError(uint32_t messageNumber, const char *text);

int OxavUtilHexDump(const void *data, uint64_t length, FILE *out, int characters,
                    const OxavHexDumpOptions *options);

// ---- conversions and host services ------------------------------------------------------------

#define OXAV_STRTOINT_OK 0
#define OXAV_STRTOINT_RANGE 2
#define OXAV_STRTOINT_INVALID 9
int OxavUtilStrToInt(const char *text, int32_t *value);
// 1 and the directory of the library's path in the product key (at most 255
// characters); 0 when it cannot be had.
int MpapiGetLibraryDir(char *buffer);
// 0 when the root device node was re-enumerated now or before in this
// process; -1 when the configuration manager failed.
int MpapiRescanDevicesOnce(void);
uint32_t OxavUtilGetHostAddrInfo(OxavHostAddrInfo *info);
void OxavUtilFreeHostAddrInfo(OxavHostAddrInfo *info);

// Replaces a path's name with its iSCSI address when OXAVMPAPI_ISCSI_DISPLAY
// is set; the session list lives for one listing of `pathCount` paths.
void MpapiIscsiPathAddress(uint32_t key, uint64_t targetId, char *pathName, uint32_t pathCount);
void MpapiBuildIscsiSessionList(void);
int MpapiIscsiSessionCompare(void *item, void *key);
// The address that the iSCSI tool's output gives for `targetAddress`: on the
// first line that contains it, the text after the line's last blank, leading
// '"' skipped and cut at the next '"', when it has at least 7 characters.
// 1 and the address (cut to 39 characters), or 0.
int MpapiIscsiAddressFromOutput(const char *output, const char *targetAddress, char *address);
void MpapiIscsiSessionPrint(void *item);
