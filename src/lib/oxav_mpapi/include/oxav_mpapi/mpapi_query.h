// The configuration snapshot of a session and the query operations over it:
// the loader, the list show data objects the list and show operations hand
// to callers (one entry per volume, path, array or HBA port), the version
// data object, the query slots 4 to 14, the private version and log-mask
// operations, the volume selection helpers, and the binding to the
// user-mode array modules that name the devices.
//
// Objects live in session memory (session_mem.h) and are read in place by
// callers; every layout below is fixed and checked. Nothing here locks:
// callers hold the library's client lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvmp_records.h"
#include "oxav_mpapi/qvmp_volinfo.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// ---- driver commands read here ------------------------------------------------------------------

#define MPAPI_VOL_BUFFER_BYTES 94608u    // command 1
#define MPAPI_VOL_PATHS_OFFSET 400u      // first path record in the command-1 answer
#define MPAPI_ARRAY_INFO_CMD_BYTES 1336u // commands 259 and 262
// The array-information block is the answer's last 1248 bytes, from the
// volume identity the driver writes at 88: its controller words at 152, 156
// and 160 are the block's 64, 68 and 72, its path entries from 308 the
// block's items from 220.
#define MPAPI_ARRAY_INFO_ANSWER_OFFSET 88u
#define MPAPI_ARRAY_INFO_PATH_ITEMS 220u // 16-byte item per path from here in the block
#define MPAPI_PORT_MODE_CMD 50u
#define MPAPI_PORT_MODE_BYTES 68u
#define MPAPI_MPIO_LOG_GET 130u
#define MPAPI_MPIO_LOG_SET 131u
#define MPAPI_MPIO_LOG_BYTES 64u
#define MPAPI_SIM_CMD_DEV_NAME 65536u   // simulator: device number to name, 260 bytes
#define MPAPI_SIM_CMD_HBA_LIST 65537u   // simulator: 292 bytes
#define MPAPI_SIM_CMD_HBA_SHOW 65538u   // simulator: 60 bytes
#define MPAPI_DRIVER_STATUS_END 3u      // command 1: past the last instance
#define MPAPI_DRIVER_STATUS_GAP 0x8190u // command 1: no volume at this instance

// ---- list show data -------------------------------------------------------------------------------

// The object's header; the two pointer arrays end with a null pointer.
typedef struct MpapiListShow {
    void *first; // both to `spare`
    void *second;
    void **listRecords; // pointer array A: the entries' list records
    void **showRecords; // pointer array B: the entries' public show records
    uint8_t *entries;
    uint64_t spare;
} MpapiListShow;

#define MPAPI_VOL_ID_TEXT_BYTES 40 // a volume id text cut to 32 characters

typedef struct MpapiVolListRecord {
    void *entry;                             // 0
    char volIdText[MPAPI_VOL_ID_TEXT_BYTES]; // 8
    char pseudoDevName[QVMP_DEV_NAME_BYTES]; // 48
    uint8_t arraySerial[16];                 // 304: of the first path
    uint32_t arrayWord;                      // 320
    uint8_t reserved[36];
} MpapiVolListRecord;

typedef struct MpapiVolShowRecord {
    void *entry;       // 0
    char vendor[8];    // 8: inquiry of the first path
    char product[16];  // 16
    uint32_t revision; // 32
    uint32_t reserved36;
    const char *volIdText; // 40: in the entry's pool
    uint8_t reserved[592];
} MpapiVolShowRecord;

#define MPAPI_VOL_POOL_BYTES 1024
typedef struct MpapiVolEntry {
    MpapiSnapVolume *volume;         // 0
    void *unused;                    // 8
    MpapiVolListRecord list;         // 16
    char pool[MPAPI_VOL_POOL_BYTES]; // 376: copied with the private record
    qvmp_pvtVolShowData_t pvt;       // 1400
    uint32_t reserved6604;
    MpapiVolShowRecord pub; // 6608
} MpapiVolEntry;

typedef struct MpapiPathListRecord {
    void *entry;                             // 0
    char volIdText[MPAPI_VOL_ID_TEXT_BYTES]; // 8: ties the path to its volume
    char nativeDevName[QVMP_DEV_NAME_BYTES]; // 48: "unknown" when it cannot be made
    uint8_t arraySerial[16];                 // 304
    uint32_t arrayWord;                      // 320
    char vendor[16];                         // 324
    char product[16];                        // 340
    uint32_t revision1;                      // 356
    uint16_t revision2;                      // 360
    uint8_t revision3;                       // 362
    uint8_t reserved363[5];
    uint64_t bus;            // 368
    char hbaPortName[256];   // 376
    char arrayPortName[256]; // 632
    uint8_t reserved[16];
} MpapiPathListRecord;

typedef struct MpapiPathShowRecord {
    void *entry;     // 0
    uint32_t zero8;  // 8
    uint32_t state;  // 12: 9 dead, else 0
    uint32_t zero16; // 16
    uint32_t reserved20;
    uint64_t bus;           // 24
    uint64_t word40;        // 32: path record bytes 40 and 48
    uint64_t word48;        // 40
    uint64_t word48b;       // 48
    const char *devicePath; // 56: "\\.\" + native name, or "???"
    uint8_t reserved[104];
} MpapiPathShowRecord;

#define MPAPI_PATH_POOL_BYTES 512
typedef struct MpapiPathEntry {
    uint8_t *pathRecord;              // 0: in the snapshot
    uint8_t *arrayInfoItem;           // 8: 16 bytes, or null
    MpapiPathListRecord list;         // 16
    char pool[MPAPI_PATH_POOL_BYTES]; // 920: copied with the private record
    qvmp_pvtPathShowData_t pvt;       // 1432
    MpapiPathShowRecord pub;          // 1792
} MpapiPathEntry;

#define MPAPI_ARRAY_SHOW_PORTS 31
typedef struct MpapiArrayPortEntry {
    uint8_t portId[16];
    uint8_t secondId[16];
    uint32_t word;
    uint16_t half;
    uint8_t byte;
    uint8_t reserved;
} MpapiArrayPortEntry;

typedef struct MpapiArrayListRecord {
    void *entry;                                 // 0
    uint8_t key[MPAPI_SNAP_ARRAY_KEY_BYTES];     // 8: serial and the u32 after it
    uint32_t zero;                               // 28
    char portNames[MPAPI_SNAP_ARRAY_PORTS][256]; // 32
    uint32_t portCount;                          // 8224
    uint32_t reserved;
} MpapiArrayListRecord;

typedef struct MpapiArrayShowRecord {
    void *entry;        // 0
    const char *name;   // 8: in the pool
    uint32_t portCount; // 16: at most 31
    uint32_t reserved;
    MpapiArrayPortEntry ports[MPAPI_ARRAY_SHOW_PORTS]; // 24
} MpapiArrayShowRecord;

#define MPAPI_ARRAY_POOL_BYTES 1096
typedef struct MpapiArrayEntry {
    MpapiSnapArray *array;             // 0
    void *unused;                      // 8
    MpapiArrayListRecord list;         // 16
    char pool[MPAPI_ARRAY_POOL_BYTES]; // 8248
    MpapiArrayShowRecord show;         // 9344
} MpapiArrayEntry;

typedef struct MpapiHbaListRecord {
    void *entry;
    char portName[256];
    uint32_t busId;
    uint32_t reserved;
} MpapiHbaListRecord;

typedef struct MpapiHbaShowRecord {
    void *entry;
    char name[384];
    uint32_t value; // of command 65538
    uint32_t reserved;
    const char *devicePath; // "\\.\" + device name, or "???"
} MpapiHbaShowRecord;

typedef struct MpapiHbaEntry {
    MpapiSnapHba *hba;
    void *unused;
    MpapiHbaListRecord list; // 16
    MpapiHbaShowRecord show; // 288
    char pool[24];           // 696
} MpapiHbaEntry;

#ifdef __cplusplus
static_assert(sizeof(MpapiListShow) == 48, "list show header");
static_assert(sizeof(MpapiVolListRecord) == 360 && sizeof(MpapiVolShowRecord) == 640, "volume records");
static_assert(sizeof(MpapiVolEntry) == 7248 && __builtin_offsetof(MpapiVolEntry, pool) == 376 &&
                  __builtin_offsetof(MpapiVolEntry, pvt) == 1400,
              "volume entry");
static_assert(sizeof(MpapiPathListRecord) == 904 && sizeof(MpapiPathShowRecord) == 168, "path records");
static_assert(sizeof(MpapiPathEntry) == 1960 && __builtin_offsetof(MpapiPathEntry, pvt) == 1432,
              "path entry");
static_assert(sizeof(MpapiArrayEntry) == 10608, "array entry");
static_assert(sizeof(MpapiHbaEntry) == 720, "HBA entry");
#endif

// Copy forms of the show operations: pool and private record.
#define MPAPI_VOL_COPY_BYTES (MPAPI_VOL_POOL_BYTES + sizeof(qvmp_pvtVolShowData_t))
#define MPAPI_PATH_COPY_BYTES (MPAPI_PATH_POOL_BYTES + sizeof(qvmp_pvtPathShowData_t))
#define MPAPI_SHOW_COPY_FLAG 0x80000000u

// ---- snapshot ---------------------------------------------------------------------------------------

int MpapiSnapshotLoad(qvmp_StatusMsg_t *status, MpapiSnapshot *snapshot, MpapiListHolder *arrays,
                      MpapiListHolder *hbas);
// A list show data object of `count` entries of `entrySize` bytes, headed and
// with both pointer arrays laid out; registered with reference count 1.
MpapiListShow *MpapiListShowNew(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, uint32_t type,
                                uint32_t count, uint32_t entrySize, qvmp_StatusMsg_t *status);
int MpapiVolListShowInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status);
int MpapiPathListShowInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status);
int MpapiVersionDataInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status);
int MpapiStrPoolAdd(char *pool, uint32_t *used, char **out, const char *text, uint32_t size);

// The version data object (type 4100): pool, properties record.
#define MPAPI_VERSION_POOL_BYTES 1024
#define MPAPI_VERSION_LB_TYPES 7
typedef struct MpapiLoadBalanceType {
    uint32_t type;
    uint32_t reserved;
    const char *name;
    const char *vendor;
    uint32_t zero;
    uint32_t reserved2;
} MpapiLoadBalanceType;

typedef struct MpapiVersionProperties {
    uint32_t major, minor, patch, build, servicePack, hotfix;
    uint32_t one;
    uint32_t reserved;
    const char *vendor;
    const char *libraryName;
    const char *fileName;
    const char *buildTime;
    const char *productVendor;
    const char *product;
    const char *productVersion;
    uint64_t supportedLbTypes; // 0x7F0007
    uint32_t zero1;
    uint32_t one1;
    uint64_t zero2;
    uint64_t zero3;
    uint32_t one2;
    uint32_t reserved2;
    uint64_t one3;
    uint32_t sixty;
    uint32_t one4;
    uint64_t one5;
    uint32_t thirty;
    uint32_t defaultLbType; // 0x20000
    uint32_t lbTypeCount;   // 7
    uint32_t reserved3;
    MpapiLoadBalanceType lbTypes[MPAPI_VERSION_LB_TYPES];
} MpapiVersionProperties;

typedef struct MpapiVersionData {
    char *pool;
    MpapiVersionProperties *properties;
    uint64_t zero[3];
    char poolBytes[MPAPI_VERSION_POOL_BYTES];
    MpapiVersionProperties propertiesRecord;
    uint8_t tail[24];
} MpapiVersionData;

#ifdef __cplusplus
static_assert(sizeof(MpapiVersionData) == 1480, "version data");
#endif

// ---- queries (public slots 4 to 14) -----------------------------------------------------------------

#define MPAPI_SHOW_FLAGS_SHORT_HW_PATH 0x800u

int qvmp_getConfigId(qvmp_ConfigId_t *configId, uint64_t flags, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
int qvmp_getVolList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                    qvmp_StatusMsg_t *status);
int qvmp_getVolShow(qvmp_Session_t *session, uint64_t flags, uint64_t, void *listRecord, void ***show,
                    uint16_t *count, uint64_t copySize, void *copy, qvmp_StatusMsg_t *status);
int qvmp_getPathList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                     qvmp_StatusMsg_t *status);
int qvmp_getPathShow(qvmp_Session_t *session, uint64_t flags, uint64_t, void *listRecord, void ***show,
                     uint16_t *count, uint64_t copySize, void *copy, qvmp_StatusMsg_t *status);
int qvmp_getArrayList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                      qvmp_StatusMsg_t *status);
int qvmp_getArrayShow(qvmp_Session_t *session, uint64_t flags, uint64_t, void *listRecord, void ***show,
                      uint16_t *count, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
int qvmp_getHbaList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                    qvmp_StatusMsg_t *status);
int qvmp_getHbaShow(qvmp_Session_t *session, uint64_t, uint64_t, void *listRecord, void ***show,
                    uint16_t *count, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
int qvmp_getVersion(qvmp_Session_t *session, uint64_t, MpapiVersionProperties **properties, uint64_t,
                    uint64_t, qvmp_StatusMsg_t *status);
int qvmp_setVerbosity(uint64_t flags, uint64_t, uint64_t, uint64_t);

// ---- private version and log masks --------------------------------------------------------------

#define QVMP_LOG_MASK_FIRST 65u
#define QVMP_LOG_MASK_SECOND 0u

// The 64-byte block of "mpio" commands 130 and 131.
typedef struct MpapiModuleLogBlock {
    char moduleName[16];
    uint32_t level;
    uint32_t reserved;
    uint64_t logMask;
    uint64_t notifyMask;
    uint64_t logMask2;
    uint64_t notifyMask2;
    uint32_t eventQueueSize;
    uint32_t perfLog;
} MpapiModuleLogBlock;

#ifdef __cplusplus
static_assert(sizeof(MpapiModuleLogBlock) == 64, "module log block");
#endif

int qvmp_PvtGetVersion(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtVersionInfo_t *version,
                       qvmp_StatusMsg_t *status);
int qvmp_PvtLogMask(qvmp_ConfigId_t *configId, qvmp_pvtLogMaskInfo_t *info, qvmp_StatusMsg_t *status);

// ---- selection and helpers ----------------------------------------------------------------------------

int MpapiSelectVolInfo(const qvmp_InBuf_t *in, uint32_t count, qvmp_pvtVolInfo_t *volumes,
                       qvmp_pvtVolInfo_t **selected, uint32_t *selectedCount, qvmp_OutBuf_t *out,
                       qvmp_StatusMsg_t *status);
int MpapiCopyVolInfo(qvmp_pvtVolInfo_t *destination, const qvmp_pvtVolInfo_t *source,
                     qvmp_StatusMsg_t *status);
int MpapiFillNonvirtualInfo(uint32_t count, qvmp_pvtVolInfo_t *volumes);
uint32_t MpapiArrayClassToSlot(const char *className);
int MpapiConfigChangeCheck(qvmp_StatusMsg_t *status);
void MpapiPrintDeviceId(const OxsDevIdUnion *id);
// The fourteen array-module keys by slot ("kald" ... "bv").
#define MPAPI_LAM_SLOT_ALL 14u
extern const char *const MpapiLamSlotKey[QVMP_LAM_SLOTS];

// ---- array modules ---------------------------------------------------------------------------------

// Device information texts of an array module (152 bytes).
typedef struct MpapiLamStrings {
    char arraySerial[32];
    char volumeId[36];
    char port[40];
    char volumeWwn[44];
} MpapiLamStrings;

#define MPAPI_INQUIRY_BYTES 255
#define MPAPI_LAM_KEY_BYTES 64

// What the library asks of the user-mode array modules, one list loaded
// per call. Results 0 success, non-zero failure with *status a library
// error number.
typedef struct MpapiLamOps {
    int (*load)(void **list, uint32_t *status);
    // Drops the modules and frees the list.
    void (*unload)(void *list);
    int (*getLamName)(void *list, const uint8_t *inquiry, char *key, uint32_t *status);
    int (*getDeviceInfoStrings)(void *list, const uint8_t *inquiry, MpapiLamStrings *strings,
                                uint32_t *status);
    int (*getArraySpecificLine)(void *list, const uint8_t *inquiry, int detailed, char *text,
                                uint32_t *status);
    // The 16-byte port id of the device's array port.
    int (*getArraySpecificAttributes)(void *list, const uint8_t *inquiry, char *text, uint32_t *status);
    // Into at least 25 bytes.
    void (*displayName)(const char *key, char *text);
    // Into at least 257 bytes.
    int (*getLunNiceName)(void *list, const char *deviceName, const uint8_t *inquiry, char *text,
                          uint32_t *status);
    int (*stdInquiry)(const char *deviceName, uint8_t *inquiry, uint32_t *status);
    int (*getDevIdUnion)(const char *deviceName, uint32_t *type, OxsDevIdUnion *id, uint32_t *status);
    // Rewrites the module state file from the driver's modules.
    int (*saveStateFiles)(uint32_t *status);
} MpapiLamOps;

// The binding in use; tests put their own in place (null restores the
// library's own).
const MpapiLamOps *MpapiLamBinding(void);
void MpapiLamBind(const MpapiLamOps *ops);
// Two upper-case hexadecimal digits per byte and a terminator.
void MpapiUpperHex(const uint8_t *bytes, size_t count, char *text);
// 1 and the text of a device identity's kind (into 81 bytes), or 0 and an
// empty text for a kind without one.
int MpapiDevIdText(const OxsDevIdUnion *id, char *text);
