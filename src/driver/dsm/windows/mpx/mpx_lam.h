// The array-module descriptor (LamDescriptor) and the registry of modules.
//
// Array-specific behaviour lives in the array modules; the core reaches a
// module only through its descriptor, which the module's registration entry
// fills once at start-up. Operation slots marked optional may be null: the
// core then skips the call or uses the fallback named beside the slot. The
// core passes opaque contexts where a module keeps its own state and never
// reads the module's private data.
//
// Locks: "MpxLamSema" guards the registry, module state changes, the
// excluded list and the per-family setting commands and is held during
// MpxAddPath; a descriptor's lamSema is held around a claim, while a path is
// added and while the module's state changes. Where both are taken,
// "MpxLamSema" comes first.
#pragma once

#include <cstdint>

#include "mpx_objects.h"
#include "zarvo_sync.h"

struct DsmZarvoDev;
struct MpxDevice;
struct MpxVol;
struct MpxBusPort;
struct MpxStsys;
struct MpxStsysInfo;
struct MpxPortKey;
struct OxsDiskIdUnion;
struct ZarvoSCSIStatus_t;
struct MpxLamRequest;

#define MPX_LAM_NAME_LEN 64
#define MPX_LAM_STATE_ENABLED 0u
#define MPX_LAM_STATE_NO_NEW_PATHS 2u
#define MPX_LAM_STATE_REGISTERED 3u // takes part in no claim

// One vendor and product a module claims outside its built-in rules.
struct MpxSupportedDevice {
    char vendor[9];   // 8 significant characters
    char product[19]; // 16 significant characters
    uint32_t inUse;   // 1
    MpxSupportedDevice *next;
};

struct LamDescriptor {
    uint32_t lamVersion;     // 1
    uint32_t extensionClass; // 0 "Mp", 1 "Mpc", 2 "Mpaa", 3 "Mpap"
    char lamName[MPX_LAM_NAME_LEN];
    int32_t lamRefCount; // one per lookup
    uint32_t lamState;   // MPX_LAM_STATE_*
    ZarvoSema lamSema;   // "MpxLamDescriptorSema"
    uint32_t pathTestInterval;
    uint32_t proxThreshold; // microseconds
    int32_t defaultPolicy;  // -1: the driver-wide default
    LamDescriptor *next;
    // Nonzero when the module takes the device (flag 0 from the claim walk,
    // 1 from the add-path command).
    int32_t (*claim)(DsmZarvoDev *device, const uint8_t *inquiry, int32_t flag);
    // The 40-byte volume id of INQUIRY data: 0, else nonzero.
    int32_t (*getVolIdFromInq)(const uint8_t *inquiry, OxsDiskIdUnion *volId);
    // Fills the port key record of the path's array port.
    int32_t (*getPortId)(const uint8_t *inquiry, MpxPortKey *key);
    // Optional: the volume's 81-byte name; fallback ZarvoDiskIdToAscii.
    int32_t (*getVolName)(const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *name);
    // Optional: cost of sending a request on a path (policy ArrayOpt).
    int64_t (*arrayPathCost)(MpxDevice *path, void *request);
    // Optional: first call of the dispatch, with the module's view of the
    // request; nonzero ends it with that status.
    int32_t (*preDispatch)(MpxLamRequest *request, MpxVol *volume);
    // Optional: persistent-reservation registration of a path (kind 0
    // register, 2 reserve, 3 release); 0 on success.
    int32_t (*registerPath)(int32_t kind, MpxDevice *path, ZarvoSCSIStatus_t *status);
    // Optional: sets array-specific bits of a 10-byte PERSISTENT RESERVE OUT.
    void (*adjustProCdb)(int32_t kind, uint8_t *cdb, uint32_t length);
    // Optional: the module's path probe; 1.
    int32_t (*probePath)(MpxDevice *path, ZarvoSCSIStatus_t *status);
    // Module-internal; the core never calls it.
    int32_t (*getPathLunStatus)(MpxDevice *path, void *record);
    // 0 when the path test record (begins with a storage-system information
    // record) is valid, nonzero when the module did not test the path.
    int32_t (*getPathState)(MpxDevice *path, void *testRecord);
    // 0 when the information record is filled.
    int32_t (*getStsysInfo)(const uint8_t *inquiry, MpxStsysInfo *info);
    // Moves the path's LUN to its storage processor: result 0 done, 1 not
    // done, 2 failed, 3 manual intervention needed.
    void (*trespassPath)(MpxDevice *path, uint32_t *result);
    // Optional: every LUN of the path's storage system.
    void (*assignVolumes)(MpxDevice *path, uint32_t *result);
    // The array type code stored in the volume.
    int32_t (*getArrayType)(const uint8_t *inquiry, MpxDevice *path);
    uint32_t proxCapable;
    // A policy forced for the storage system, -1 none; 0.
    int32_t (*getStsysPolicy)(int32_t *policy, const uint8_t *inquiry);
    // Optional: module commands 107 and 108 (24-byte MpxNiceNameRequest);
    // else 0x8120.
    uint32_t (*lamIocmd)(uint32_t command, void *block, uint32_t size);
    // Optional: two texts naming the path's array port, each in a field of
    // at least four bytes: up to four characters, terminated when shorter
    // (readers read at most four); nonzero or absent: both "N/A".
    int32_t (*getPortNames)(MpxDevice *path, char *first, char *second, MpxBusPort *bus);
    // Optional, reset at every lookup: rewrites the path's stored
    // identification data with the port's display name.
    void (*rewritePathIdent)(uint8_t *identData, const char *portName);
    uint32_t relaxedPortKey; // reset at every lookup
    uint32_t noAutoPathTests;
    uint32_t lamSetting408;
    uint32_t proxEnabled;
    uint32_t probeOnRegister;
    uint32_t lamSetting420;
    uint32_t scsi2ByModule;
    MpxSupportedDevice *supportedDevices;
    // Optional: whether the storage system has an array-specific text.
    int32_t (*getStsysTextFlag)(uint32_t *flag, const uint8_t *inquiry);
    // Optional: the storage system's host registration type.
    uint32_t (*getHostRegType)(const uint8_t *inquiry);
    // Optional: an 8-byte array value for the device usage report.
    void (*getArrayRecord)(const uint8_t *inquiry, uint8_t *record, uint32_t size);
    uint32_t keepAltPosition; // 1 after every lookup
    // Optional: sends the host registration payload; 1 on success.
    int32_t (*sendHostDetails)(MpxDevice *path, const uint8_t *buffer, uint32_t length, uint8_t overflow);
    // Optional: reads (flag 0) or sets (1) the last port-data refresh time.
    int64_t (*portDataTime)(MpxDevice *path, int32_t flag, int64_t time);
    // Optional: refreshes the array's port data and master switches.
    int32_t (*getPortData)(MpxDevice *path);
    // Optional: creates (flag 1) or frees (0) the storage system's array data.
    void (*arraySpecificData)(MpxStsys *stsys, const uint8_t *inquiry, int32_t flag);
    // Optional: 1 when the array has the switch on.
    int32_t (*getMasterSwitch)(MpxStsys *stsys, int32_t sw);
    uint32_t hostRegSupported;
    uint32_t hostRegEnabled;
    uint32_t hostRegInterval;
    // Optional: gathers and sends the array's mount statistics.
    void (*getMountStats)(void *work);
    void *reserved; // never called
    // Optional: fetches the array's I/O tagging table; 0 on success.
    int32_t (*getPNTData)(MpxDevice *path);
    uint32_t appFpSupported, appFpEnabled;
    uint32_t devUsageSupported, devUsageEnabled;
    uint32_t perfRptSupported, perfRptEnabled;
    // Set by a DSM registration that carries the module's subkey (the HSx
    // module reads it), whether or not it enabled the module.
    uint32_t dsmRegistered;
};

// A registration entry: looks up its descriptor and fills it; 0.
typedef int32_t (*MpxLamRegistrationFn)(void);
// The null-terminated registration table walked by MpxInitLams (in the order
// generic, kald, quend, vortagen, hphsx, ess, hpxp, malvine, hitachi, dorva,
// zep, netapp, fenquil, bv: entries of the modules this build carries).
extern const MpxLamRegistrationFn mpxLamRegistrationTable[];
// The table MpxInitLams walks (mpxLamRegistrationTable unless replaced).
extern const MpxLamRegistrationFn *mpxLamRegistrations;

// Driver-wide values copied into a descriptor at every lookup.
extern uint32_t mpxPathTestInterval;
extern uint32_t mpxNoAutoPathTests;
extern uint32_t mpxLamSetting408;

// The registry semaphore "MpxLamSema" and the registry (newest first).
extern ZarvoSema mpxLamSema;
extern LamDescriptor *mpxLamDescriptors;
extern int32_t mpxLamsInitialised;

// The descriptor of a name with one more reference, created when absent.
LamDescriptor *MpxLamDescriptorLookup(const char *name);
// The descriptor of a name, or null; no reference.
LamDescriptor *MpxLamDescriptorFind(const char *name);
// Registers the "Mpx" log module and runs the registration table.
void MpxInitLams(void);
// Frees every descriptor with its supported-device list.
void MpxFreeLamDescriptors(void);
// Reads the device's standard INQUIRY into `inquiry` (255 bytes) and finds
// the newest module that claims it: 0 with *out set, 1 when none does or the
// INQUIRY failed (*status gets its outcome when given).
int32_t MpxLamClaim(DsmZarvoDev *device, uint8_t *inquiry, LamDescriptor **out, ZarvoSCSIStatus_t *status);
// 0 added at the head, 1 refused (missing text, or already listed).
int32_t MpxAddSupportedDevice(MpxSupportedDevice **list, const char *vendor, const char *product);
// The entry of the pair (8 characters of vendor, 16 of product), or null.
MpxSupportedDevice *MpxFindSupportedDevice(MpxSupportedDevice *list, const char *vendor, const char *product);

// ---- records the core and the array modules share ----------------------------------------------

// What a module's preDispatch sees of a multipath request (the request's
// MpPirp carries one, zeroed with it). `cdb` is the request's CDB, null for
// a request without one. `chain` and the two marks belong to the module;
// when `done` is set the core calls it once as the request completes,
// before the request is freed, without a spin lock held.
struct MpxLamRequest {
    const uint8_t *cdb;
    void *chain;
    uint32_t chainStart;
    uint32_t chainEnd;
    void (*done)(MpxLamRequest *request, MpxVol *volume);
};

// A WRITE BUFFER / READ BUFFER chain of a volume (MpxVol.tagChains, under
// MpxVol.tagChainLock): the tag, the request that owns the chain now (null:
// idle) and the volume the chain was created for. The module adds and ends
// chains (keeping a few ended ones on MpxVol.spareTagChains for reuse); the
// core frees both lists when the volume goes.
struct MpxTagChain {
    MpxTagChain *next;
    uint16_t tag;
    MpxLamRequest *owner;
    MpxVol *origin;
};

// The nice-name command block of lamIocmd (24 bytes): the path the command
// goes to, a zero word, and the zeroed answer the module fills.
struct MpxNiceNameEntry {
    uint8_t volId[40]; // OxsDiskIdUnion of the volume
    char name[64];     // NUL-terminated
};
struct MpxNiceNameList {
    uint32_t count;
    char stsysName[64];        // the storage system's name, NUL-terminated
    MpxNiceNameEntry *entries; // pool block of `count` entries; the caller frees it
};
struct MpxNiceNameRequest {
    MpxDevice *path;
    uint64_t reserved; // 0
    MpxNiceNameList *answer;
};
static_assert(sizeof(MpxNiceNameRequest) == 24, "the nice-name command block is 24 bytes");
static_assert(sizeof(MpxNiceNameEntry) == 104, "a nice-name entry is 104 bytes");
#define MPX_LAMCMD_ARRAY_NICE_NAMES 107u
#define MPX_LAMCMD_VOLUME_NICE_NAME 108u

// What getPathState fills for one path test: the storage-system information
// record first, then the path's state words and the INQUIRY data the core
// read through the path (which the module may refresh).
// The first status word is the path-failed word: the path's storage
// processor is reported dead. The core zeroes the record before the call;
// a module that reports the volume identity the path answers for and the
// path's interface option (0 none, 1 AP, 2 ALUA, 3 AA) fills volId and
// ifopt. `standard` keeps the standard INQUIRY the core read (the module
// finds it in `inquiry` too, where it may replace it by pages of its own).
struct MpxPathState {
    MpxStsysInfo info;
    uint32_t pathFailed;
    uint32_t ready;
    uint32_t notReady;
    uint32_t infoValid;
    uint32_t rebooting;
    uint32_t reserved;
    uint8_t inquiry[256];
    uint8_t volId[40]; // all zero: not reported
    uint32_t ifopt;
    uint8_t standard[256];
    // What the module saw change on the path since it was added
    // (MPX_PATH_CHANGE_*), with the new value beside it.
    uint32_t changes;
    uint32_t cluster; // MPX_PATH_CHANGE_CLUSTER: the path's new cluster
    // Set by the module: a failed test is not counted as an I/O-path failure.
    uint32_t noIopfCount;
};
#define MPX_PATH_CHANGE_CLUSTER 0x10u

// Driver-wide values the array modules read.
struct MpxDriverSwitches {
    uint32_t vcmSwitch;     // set: VCM database devices are ordinary devices
    uint32_t tagSwitch;     // set: WRITE BUFFER / READ BUFFER chains are not tracked
    uint32_t spCheckSwitch; // set: the peer storage-processor check answers 1
    uint32_t hostId;
    char hostName[64]; // for mount statistics; empty while unknown
};
extern MpxDriverSwitches mpxDriverSwitches;

// Logs `length` bytes of a buffer 16 bytes a line ("%s[%02x] %02x ..."),
// the last line with the bytes that remain.
void MpxLogDump(uint32_t level, const char *prefix, const uint8_t *buffer, uint32_t length);
// Asked after a trespass command succeeded; nonzero confirms it. This driver
// confirms at once.
extern int32_t (*MpxTrespassConfirmHook)(MpxDevice *path);
