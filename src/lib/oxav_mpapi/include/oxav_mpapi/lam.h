// Array identification in user mode: the array modules that tell a device's
// array family from its INQUIRY data and name its serial, volume, port and
// identity; the module list they are loaded from; the module state files
// "mpaa.lams" and "mpaa.excluded" that mirror the multipath driver; and the
// INQUIRY, VPD and device-identity helpers they share.
//
// Conventions: the last argument of most operations is an optional pointer
// to a 32-bit status word (0 or a library error number; a private word when
// null). Module operations return 0 on success and nonzero otherwise (-2 for
// a missing argument unless noted). Nothing here locks within a process:
// callers serialise through the library's client lock; the state files are
// guarded across processes by their lock files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpapi_status.h"

// ---- records ----------------------------------------------------------------------------------

// The standard INQUIRY data of a device as read with an allocation length of
// 255; modules keep derived fields in its vendor-specific part (from 96).
#define LAM_INQUIRY_BYTES 255
#define LAM_MODULE_KEY_BYTES 64
#define LAM_NAME_BYTES 26 // module name as OxavLamGetLamName gives it
#define LAM_LIST_MARKER 0xFACECAFEu
#define LAM_STATIC_MODULE 1u
#define LAM_FAMILY_COUNT 14
#define LAM_NICE_NAME_BYTES 257

// Filled by GetLamName.
typedef struct LamModuleInfo {
    uint32_t version;       // always 1
    char vendorProduct[25]; // vendor padded to 8, product padded to 16, NUL
    char moduleName[83];    // NUL-terminated
} LamModuleInfo;

// Filled by GetDeviceInfoStrings; all zero first.
typedef struct LamDeviceInfo {
    uint8_t arrayId[24];      // array serial as text or raw bytes, per family
    uint8_t volumeNumber[16]; // per family; several leave it zero
    uint8_t port[16];         // port, director or controller numbers
    uint8_t volumeId[32];     // the volume's world-wide identifier, raw or text
} LamDeviceInfo;

typedef struct LamDeviceInfoStrings {
    char arraySerial[32]; // at most 31 characters
    char volumeId[36];    // at most 35
    char port[40];
    char wwn[44]; // at most 43
} LamDeviceInfoStrings;

// One array module: a static record of operations. Every operation but Init
// and Fini receives the module's state as its first argument.
typedef struct LamModuleOps {
    uint32_t staticFlag; // LAM_STATIC_MODULE; any other value: freed when dropped
    void *state;         // set by Init, cleared by unloading
    // Allocates the module's state into *state.
    int (*Init)(void **state, uint32_t *status);
    // Frees the state (variants A and C also clear *state).
    int (*Fini)(void **state, uint32_t *status);
    int (*GetLamName)(void *state, LamModuleInfo *info, uint32_t *status);
    // 1 when the family claims the device, else 0.
    int (*IsMyDevice)(void *state, const uint8_t *inquiry, uint32_t *status);
    // Re-reads the device when the record is not yet this family's and adds
    // the family's derived fields.
    int (*GetInquiryData)(void *state, const char *device, uint8_t *inquiry, uint32_t *status);
    // Sets *word to 0; nothing calls it.
    int (*Reserved)(void *state, void *argument, uint32_t *word, uint32_t *status);
    // The device identity the family's driver extension uses for the volume.
    int (*GetExtensionData)(void *state, const uint8_t *inquiry, OxsDevIdUnion *identity, uint32_t *status);
    // At least one output; both are cleared first.
    int (*GetDeviceInfoStrings)(void *state, const uint8_t *inquiry, LamDeviceInfo *info,
                                LamDeviceInfoStrings *strings, uint32_t *status);
    int (*GetArraySpecificLine)(void *state, const uint8_t *inquiry, int detailed, char *text,
                                uint32_t *status);
    // May be null.
    int (*GetArraySpecificAttributes)(void *state, const uint8_t *inquiry, char *text, uint32_t *status);
    // Fenquil only: the volume's name on the array into LAM_NICE_NAME_BYTES.
    int (*GetLunNiceName)(void *state, const char *device, char *text, uint32_t *status);
} LamModuleOps;

typedef struct LamModuleEntry {
    struct LamModuleEntry *next;
    char key[LAM_MODULE_KEY_BYTES]; // the family key it was loaded under
    LamModuleOps *ops;
} LamModuleEntry;

// The handle a caller keeps (initially null).
typedef struct LamModuleList {
    LamModuleEntry *first;
    uint32_t marker; // LAM_LIST_MARKER while loaded
} LamModuleList;

// The entry lines of a state file: a null-terminated array of heap strings.
typedef struct OxavStringList {
    char **strings;
    uint32_t capacity;
    uint32_t count;
} OxavStringList;

#ifdef __cplusplus
static_assert(sizeof(LamModuleInfo) == 112, "LamModuleInfo is 112 bytes");
static_assert(sizeof(LamDeviceInfo) == 88, "LamDeviceInfo is 88 bytes");
static_assert(sizeof(LamDeviceInfoStrings) == 152, "LamDeviceInfoStrings is 152 bytes");
#endif

// ---- the module list --------------------------------------------------------------------------

// The fourteen records, in the order of the family table.
extern LamModuleOps LamMalvineOps, LamVortagenOps, LamHphsxOps, LamQuendOps, LamHpxpOps, LamNetappOps,
    LamZepOps, LamBvOps, LamGenericOps, LamEssOps, LamDorvaOps, LamKaldOps, LamHitachiOps, LamFenquilOps;

// Builds the list from the module list file's keys, the generic module
// last: 0, -1 (no memory for the list) or -2 (0x0EBAD012 when *list holds a
// loaded list; a failed load leaves *list null and no module initialised).
int LamLoadModules(LamModuleList **list, uint32_t *status);
// Finishes and frees every entry; the caller frees the list record.
int LamUnloadModules(LamModuleList *list, uint32_t *status);
int LamAddModule(LamModuleEntry **first, LamModuleOps *ops, const char *key, uint32_t *status);
// The first entry that claims the record (copying the Quend mark into it
// first), or null with 0x0EBAD025.
LamModuleEntry *LamModuleForInquiry(LamModuleEntry *first, uint8_t *inquiry, uint32_t *status);
// The claiming module's name into LAM_NAME_BYTES.
int OxavLamGetLamName(LamModuleList *list, uint8_t *inquiry, char *name, uint32_t *status);
int OxavLamGetDeviceInfoStringsFromInquiry(LamModuleList *list, uint8_t *inquiry, LamDeviceInfo *info,
                                           LamDeviceInfoStrings *strings, uint32_t *status);
int OxavLamGetArraySpecificLineFromInquiry(LamModuleList *list, uint8_t *inquiry, int detailed, char *text,
                                           uint32_t *status);
int OxavLamGetArraySpecificAttributesFromInquiry(LamModuleList *list, uint8_t *inquiry, char *text,
                                                 uint32_t *status);

// Display name into at least 25 bytes: 0 for a known key, 1 when copied.
int LamArrayDisplayName(const char *key, char *name);
// 0 to 4 by whole key, or -1.
int LamNameToExtensionIndex(const char *key);
// "Mp", "Mpc", "Mpaa", "Mpap", "Mpx" ("all"), or null.
const char *LamExtensionName(const char *key);
// 1 when the two-letter policy may be set on volumes of extension 0 to 3.
int LamPolicyAllowed(int extensionIndex, const char *policy);

// ---- the state files --------------------------------------------------------------------------

// Each built once per process (260 bytes).
const char *LamLamsFilePath(void);
const char *LamExcludedFilePath(void);
const char *LamTmpLamsFilePath(void);
const char *LamTmpExcludedFilePath(void);
const char *LamLamsLockFilePath(void);
const char *LamExcludedLockFilePath(void);

// A held lock of a lock file.
typedef struct LamLock {
    char *name;
    void *handle; // HANDLE of the open lock file, null when none
} LamLock;
// 0 when the lock (length 0 at offset 0: the whole file) is held, 1 otherwise;
// both wait without a limit.
int LamLockShared(LamLock *lock, const char *lockFileName);
int LamLockExclusive(LamLock *lock, const char *lockFileName);
// 0 released, 1 when the unlock failed (the handle is closed all the same).
int LamUnlock(LamLock *lock);

// The keys of the managed modules, for loading (no lock; the writers replace
// the file in one rename): 0, 0x0EBAD003 or 0x0EBAD008. The caller frees
// them with LamFreeModuleKeys.
uint32_t LamReadModuleList(char ***keys, uint32_t *count);
void LamFreeModuleKeys(char **keys, uint32_t count);
// Every line after the version line, under the shared lock: 0, 0x0EBAD000
// or 0x0EBAD008. `list` starts zeroed or as a previous read left it.
uint32_t LamReadLamsFile(OxavStringList *list);
void OxavFreeStringList(OxavStringList *list);
// The state of a module into 25 bytes: 0, 0x0EBAD001, 0x0EBAD000, 0x0EBAD007
// (no entry lines) or 0x0EBAD002 (no such module).
uint32_t LamLookupLamsEntry(const char *moduleName, char *state);
// The same lookup into a state field of `width` bytes (at most width - 1
// characters kept), answering `headerOnly` for a file without entries.
uint32_t LamLookupLamsEntryIn(const char *moduleName, char *state, size_t width, uint32_t headerOnly);
// Replace a state file with the version line and `lines` (null-terminated):
// 0 or a library error number; on failure the old file stays.
uint32_t LamWriteLamsFile(const char *const *lines);
uint32_t LamWriteExcludedFile(const char *const *lines);
// The control key's "ExcludedDeviceList", in the reverse order: 0 or
// 0x0EBAD003.
uint32_t LamWriteExcludedDeviceList(const char *const *lines);
// Rebuild the two files from the driver: 0 or a library error number.
uint32_t LamSaveLamsFile(void);
uint32_t LamSaveExcludedFile(void);
// The array module `arrayIndex` of extension 0 to 3 into 104 bytes (u32
// number, 64-character name, u32 state from byte 68): 0, 0x0EBAD001,
// 0x0EBAD002 (past the end) or 0x0EBAD000.
uint32_t LamGetExtensionArrayInfo(uint32_t extensionIndex, uint32_t arrayIndex, uint8_t *record);
// 1 when the command reached the driver (*status the driver's status), 0
// otherwise.
int LamDsmExtensionCommand(const char *extension, uint32_t command, void *buffer, uint32_t length,
                           uint32_t *status);

// ---- INQUIRY, VPD and identities --------------------------------------------------------------

int OxavScsiInquiry(const char *device, uint8_t page, uint8_t evpd, void *buffer, uint16_t size,
                    uint32_t *status);
int OxavScsiStdInquiry(const char *device, uint8_t *inquiry, uint32_t *status);
// Index of the first binary designator of the association and type (-1
// matches any) within `limit` bytes of the page, with *found set; 255 and
// null when none lies wholly within them.
int OxavVpd83FindDesignator(const uint8_t *page, uint32_t limit, int association, int type,
                            const uint8_t **found);
void OxavBinToHexText(const uint8_t *bytes, uint32_t count, char *text);
// 1 when the device's target port group is active/optimised.
int OxavTpgIsActiveOptimized(const char *device, const uint8_t *vpd83);
#define OXAV_DEVID_TEXT_BYTES 81
int OxsDevIdUnionToString(const OxsDevIdUnion *identity, char *text);
// The identity from the array's vendor command 0xEF: 0, 1 or -2.
int OxavGetDevIdUnion(const char *device, uint32_t *deviceType, OxsDevIdUnion *identity, uint32_t *status);
int OxavGetFullVersion(OxavVersionInfo_t *version, uint32_t *status);
// VPD page 0x83 of the device into the record's bytes 128-254 (header at
// 128, designators from 132): 0, or nonzero with the status set.
int OxavGetDeviceIdInfo(const char *device, uint8_t *inquiry, uint32_t *status);

// Kalderion: the logical device number of a record (1 and *number, or 0),
// and the device information from the standard data alone (0, or 1 when the
// data are not of that form).
int OxavKaldLogicalDevId(const uint8_t *inquiry, uint64_t *number);
int OxavKaldInquiryToDevInfo(const uint8_t *inquiry, LamDeviceInfo *info);
