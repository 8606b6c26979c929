// The multipath engine's picture of the storage it manages: volumes
// (MpxVol), paths (MpxDevice), buses (MpxBusPort: an HBA port and an array
// port), HBA ports, array ports, storage systems (array frames) and
// federations (storage systems that serve the same volumes).
//
// Invariants: a path is in at most one volume; its slot bit is set exactly
// while it is on the volume's path list; a volume holds at most 64 paths;
// every path in a volume holds one reference on its bus, its HBA port, its
// array port and its storage system; a storage system belongs to exactly one
// federation; a volume belongs to the federation of its first path's storage
// system, into which the federations of all its paths' storage systems are
// merged.
//
// Locks: the volume, bus, port, storage-system and federation lists change
// only under "pMpxRWSema" held exclusively (the callers of MpxAddPath and
// MpxDeletePath take it); the global path list under "mpxLock". When a path
// joins or leaves a volume: the volume's rwSema (exclusive), then the path's
// deviceLock, then volLock; the bus lock and mpxLock are taken alone.
// Reference counts are plain integers changed under these locks.
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "devid_state.h"
#include "mpx_helpers.h"
#include "mpx_perf_block.h"
#include "zarvo_sync.h"

struct LamDescriptor;
struct DsmZarvoDev;
struct MpxVol;
struct MpxBusPort;
struct MpxPort;
struct MpxStsys;
struct MpxFederation;
struct MpxTagChain;
struct ZarvoSCSIStatus_t;

#define MPX_MAX_PATHS_PER_VOL 64
#define MPX_NO_SLOT 64
#define MPX_MAX_VOL_INSTANCE 0x7FFFFFFF
#define MPX_MAX_BUSPORTS 1024
#define MPX_INQUIRY_COPY 256
#define MPX_NAME_TEXT 81
#define MPX_DESCRIPTION_TEXT 256
#define MPX_PLACEHOLDER_SERIAL "Unknown"
#define MPX_UNNAMED_PORT "Unknown"

// The port key record a module's getPortId writes: the first 60 bytes are
// the key (two u64, a u64, the 16-byte display name, a u32, the 16-byte
// identity block); the port name text and two words the core copies into
// event records follow.
struct MpxPortKey {
    uint64_t word0, word1;
    uint64_t word2;
    char displayName[16]; // "Unknown": the module has no name for the port
    uint32_t displayWord;
    uint64_t identity[2];
    char portName[40];
    uint64_t eventWord;
    uint32_t eventWord2;
    uint32_t extra; // the further u32 of the record
} __attribute__((packed));
static_assert(sizeof(MpxPortKey) == 60 + 40 + 8 + 4 + 4, "port key record");
#define MPX_PORT_KEY_BYTES 60

// What a module's getStsysInfo writes (216 bytes).
struct MpxStsysInfo {
    uint8_t inquiryByte0;
    uint8_t pad0[3];
    uint32_t lunState; // 1 ctlr names the owner, 2 it names the non-owner
    uint8_t defaultOwner;
    uint8_t moduleByte;
    uint8_t controller; // of this path
    uint8_t pad1;
    uint32_t luIdType;
    uint8_t luId[32];
    char serial[21];
    char name[33];
    char controllerName[2][32];
    uint8_t moduleFields[10]; // the family bytes
    uint32_t lunNumber;
    // The family's state bytes: [0] the unbound indicator, [3] the interface
    // option the path test logs as ifopt (0 none, 1 AP, 2 ALUA, 3 AA).
    uint8_t lunFlags[4];
    uint8_t moduleTail[32];
};
static_assert(sizeof(MpxStsysInfo) == 216, "storage-system information record");

// The device id record MpxAddPath is given.
struct MpxDeviceIdRecord {
    OxsDevIdUnion devId;
    uint32_t hbaPortNumber;
    uint64_t target;
    uint64_t lun;
};

// One of the last errors of a path before it moved to I/O-path-failure
// standby (32 bytes; types: 1 I/O error word, 2 SCSI status, 3 CHECK
// CONDITION with the sense key, 4 driver error, 6 probe command status, 7
// probe SCSI status, 8 probe sense key).
struct MpxIopfRecord {
    uint64_t instance; // the path's I/O count at the error
    uint8_t type;
    uint8_t pad0[7];
    uint64_t time; // nanoseconds since 1970
    uint32_t value;
    uint8_t asc, ascq;
    uint8_t pad1[2];
};
static_assert(sizeof(MpxIopfRecord) == 32, "iopf record");
#define MPX_IOPF_RECORDS 4

struct MpxVolControl;

struct MpxDevice {
    MpxVol *vol; // null until the path joins, and after it left
    uint32_t gone;
    MpxBusPort *bus;
    MpxStsys *stsys;
    ZarvoSpinLock deviceLock; // "MpxDeviceLock" ("pseudo->lock" in a pseudo record)
    LamDescriptor *lam;
    int32_t slot; // 0..63, MPX_NO_SLOT for none
    MpxPort *port;
    MpxDevice *nextGlobal;
    MpxDevice *nextInVol;
    // The native device word pair: a pseudo record keeps the volume's pseudo
    // path device in both.
    void *lowerWord;
    DsmZarvoDev *lower; // the platform's native device record
    uint32_t dead;      // 1 from creation until a test finds the path alive
    uint32_t marked;
    uint32_t everAlive;
    uint64_t created; // nanoseconds since 1970
    uint32_t deferred;
    uint8_t testInquiry[MPX_INQUIRY_COPY];
    uint32_t testAlive, testAnswered;
    uint32_t lun;
    uint32_t standby;
    uint32_t carriesIo;
    uint8_t standbyReason; // 0 user, 1 asb:prox, 2 asb:iopf
    uint8_t accessState;   // ALUA access state of the path's group (0 active/optimized)
    void *probeRecord;
    int32_t refCount;
    int32_t inFlight;
    int32_t outstanding;
    int32_t busyCount;
    int32_t dispatched, completed;
    int32_t blocksDispatched, blocksCompleted;
    int32_t tpg; // -1 until read
    uint32_t controller;
    uint32_t addedByCommand;
    uint8_t inquiry[2][128];
    OxsDevIdUnion devId; // the key
    uint32_t designated;
    uint32_t reservedByOther;
    ZarvoSpinLock ioChainLock; // "MpxIoChainLock" ("pseudo->ioChainLock")
    ZarvoLe busLink;
    void *latency; // 96-byte record while latency monitoring is on
    uint64_t maxLatency;
    int64_t minLatency[2]; // -1 at creation
    uint64_t ioCounter;
    ZarvoLe stsysLink;
    uint64_t iopfWindow, iopfTime;
    uint32_t lunz; // INQUIRY product "LUNZ    " or "KOTHLUNZ"
    // Request path: the performance block the completion accounting fills,
    // the times the path went dead, whether a path test may use it, the
    // iopf error records and the failure counters of the upward completion.
    MpxPathPerfBlock perf;
    uint32_t deadCount;
    uint32_t testUsable;
    MpxIopfRecord iopf[MPX_IOPF_RECORDS];
    int32_t failedRequests, asyncFailures, failedWrites;
    uint8_t ioTagIndex; // the I/O tag written into the path's READ/WRITE CDBs, 0 none
    // Periodic tests (times in nanoseconds since 1970, 0: never): the last
    // test, the last I/O progress with the completion count seen then,
    // whether the last test's INQUIRY data (testInquiry) are valid, whether
    // the path is ALUA non-optimized and the last test's result.
    uint64_t lastTestTime;
    uint64_t lastProgressTime;
    int32_t progressCompleted;
    uint32_t inquiryValid;
    uint32_t nonOptimized;
    int32_t lastTestResult;
    // What the no-path decision knows of the path (mpx_nopath.h), under
    // the volume's volLock: an immediate test is queued and has not begun,
    // a test of the path runs, and when its last test left it dead.
    uint32_t urgentTest;
    uint32_t testing;
    uint64_t lastFailedTest;
};

struct MpxVol {
    uint32_t instance;
    OxsDiskIdUnion volId;
    ZarvoSpinLock volLock; // "MpxVolLock"
    ZarvoSema reservationSema;
    ZarvoSema swapSema;
    ZarvoRWSema *rwSema; // "MpxVolRWSema"
    MpxDevice *pseudo;
    char extensionName[5]; // "Mpx", then the module's class name
    OxsDiskIdUnion volIdCopy;
    MpxDevice *paths; // newest first
    MpxDevice *oldestPath;
    MpxVol *next;
    char idName[MPX_NAME_TEXT];
    char niceName[64 + 1]; // the array's 64 bytes and a NUL
    uint32_t policy;
    int32_t policyMode[2];
    uint32_t streamThreshold;
    uint32_t failoverMode;
    uint32_t ready;
    uint32_t streamCounter;
    uint32_t holdIo;
    uint64_t readyTime;
    // Persistent-reservation state: the registration's CDB and parameter
    // list, whether the volume holds a registration, and whether SCSI-2
    // reservations are translated.
    uint8_t savedProCdb[10];
    uint8_t savedProParams[24];
    uint32_t registered;
    uint32_t scsi2Active;
    uint64_t slotMap;
    int32_t position;
    int32_t refCount;
    int32_t outstanding;
    int32_t ownershipWork;
    int32_t waiters;
    uint32_t owner, ownerKnown, defaultOwner, defaultOwnerKnown;
    char deviceName[64];
    LamDescriptor *lam;
    uint32_t extensionClass;
    int32_t arrayType;
    int64_t lastRegTime;
    MpxFederation *federation;
    ZarvoLe federationLink;
    int32_t altPosition;
    void *buffers[3];
    // Performance monitoring, under volLock: the volume's counters, and per
    // storage-system frame index its record for the array's statistics and
    // the time of its last read or write there (nanoseconds since 1970).
    MpxVolPerfBlock perf;
    MpxVolArrayPerf *arrayPerf[MPX_VOL_ARRAY_SLOTS];
    uint64_t arrayLastIo[MPX_VOL_ARRAY_SLOTS];
    // Request path, under volLock: the requests in flight (MpPirp links),
    // the platform's control record (null until the platform opened the
    // volume), whether both storage processors lost their last live path,
    // the event logging flags (bit 0 info: path and volume events, bit 1
    // warnings, bit 2 errors), whether the periodic test marked the volume
    // dead, the failure counters and the host port of the designated paths.
    ZarvoLe *inFlight;
    MpxVolControl *control;
    uint32_t allDead;
    uint32_t logMask;
    uint32_t dead;
    int32_t failedRequests, asyncFailures, failedWrites;
    uint32_t designatedHbaPort;
    uint32_t designatedHbaPortChosen;
    // Path tests: the unbound mark, the failover mode's four path-slot masks
    // (ALUA, AA, AP without port-group support, AP; under volLock) and the
    // time of the last mount statistics report.
    uint32_t unbound;
    uint64_t failoverMasks[4];
    uint64_t lastMountReport;
    // Threads that wait for a path of the volume to become idle sleep here
    // while the platform has no control record for the volume (whose
    // condition serves then), counted in `waiters`, under volLock; whoever
    // lowers a path's outstanding or busy count or the volume's
    // ownershipWork wakes them (MpxVolWakeWaiters).
    ZarvoCondVar waitChannel;
    // The module's WRITE BUFFER / READ BUFFER chains ("MpxVolTagChainLock"),
    // and the ended ones it keeps for reuse; both freed with the volume's
    // parts.
    ZarvoSpinLock tagChainLock;
    MpxTagChain *tagChains;
    MpxTagChain *spareTagChains;
    uint32_t spareTagChainCount;
    // Mount statistics: set while the usage record is kept (in-use flag,
    // process name).
    uint32_t usageKept;
    uint8_t usageInUse;
    char usageProcess[32];
    void *platform; // the platform's part of the volume (opened and closed by its hooks)
    // The volume's priority of its mode block (0..1000), set by the
    // volume-mode command; 0 at creation.
    uint32_t priority;
};

struct MpxBusPort {
    MpxPort *port;
    struct MpxHbaPort *hbaPort;
    ZarvoLe *paths; // list head of MpxDevice.busLink
    int32_t instance;
    int32_t refCount;
    ZarvoSpinLock busLock; // "MpxBusPortLock"
    int32_t outstanding;
    int32_t outstandingBlocks[2];
    uint64_t created;
    MpxBusPort *next;
    int32_t alivePaths;
    uint32_t dead;
    // The bus key, kept with the bus.
    uint32_t hbaPortNumber;
    MpxPortKey portKey;
    uint64_t lastResetTime; // nanoseconds since 1970 of the last bus reset sent through it
    // Periodic tests (nanoseconds since 1970, 0 never): the last test of a
    // dead path of the bus, of an idle live one, and the host registration's
    // last start and state (busLock; mpx_hostreg.h).
    uint64_t lastAutoTest, lastLiveTest, lastRegTime;
    uint32_t registered;
};

struct MpxHbaPort {
    uint32_t portNumber;
    int32_t refCount;
    char description[MPX_DESCRIPTION_TEXT]; // "UNKNOWN" until the platform names it
    ZarvoLe links;
    void *adapter; // the platform's record of the adapter while a path uses it
};

struct MpxPort {
    MpxPortKey key;
    MpxStsys *stsys;
    ZarvoSpinLock portLock; // "MpxPortLock"
    int32_t refCount;
    char description[MPX_DESCRIPTION_TEXT];
    ZarvoLe links;
    uint32_t rebooting;
    uint32_t standbyMode;
};

// The host-registration words of a storage system that its array module
// reads and writes (the registration code owns their meaning).
struct MpxStsysRegistration {
    uint32_t registered;          // the array was queried for host registration (AAQ)
    uint32_t registrationPending; // 1: the array takes host registrations (register again)
    uint32_t portDataRead;        // the array's port data were read once
    uint8_t state;                // table-overflow handshake: 0, 1 or 0xFF
    uint32_t sentFlags[2];        // the payloads of states 1 and 0xFF were accepted
    uint32_t groupNameLogged;     // the initiator group name was logged
    uint32_t groupNameTries;      // raised to at most 5; cleared by a registration through LUNZ
    uint32_t groupNameWanted;     // 1 after a registration through a LUNZ path
    uint32_t microcodeKnown;
    uint32_t microcode[2]; // major, minor
};

struct MpxStsys {
    char serial[21];
    char name[33];
    char controllerNames[2][33];
    int32_t forcedPolicy; // -1 none
    uint32_t flag;        // 1 at creation
    ZarvoLe *paths;       // list head of MpxDevice.stsysLink
    ZarvoLe federationLink;
    MpxFederation *federation;
    ZarvoSpinLock stsysLock; // "MpxStsysLock"
    int64_t minLatency;      // -1 until measured
    int32_t refCount;
    uint32_t hostRegType;
    uint32_t hasDisplayText;
    uint16_t frameIndex;
    void *arrayData;
    uint32_t reserved;
    void *perfContext;
    uint16_t reportingFlags;
    MpxStsysRegistration registration;
    // Per storage processor: 0 reachable, 1 dead, 2 rebooting (set by a path
    // test, cleared by a good one), and whether its alive job runs. The
    // array's nice name of the storage system.
    uint32_t spDown[2];
    uint32_t spAliveRunning[2];
    char niceName[64 + 1]; // the array's 64 bytes and a NUL
    // Host registration (mpx_hostreg.h), from the array's AAQ reply: its
    // host-registration version text, initiator type, interface options,
    // how the host was registered (1, 3, or 5 set by this host), and its
    // host ID text (64 bytes, allocated at first use; freed with the
    // storage system). Written by the registrations under stsysLock.
    char hostRegVersion[28];
    uint8_t initiatorType;
    uint8_t interfaceOptions[4];
    uint8_t howRegistered;
    char *arrayHostId;
};

// A storage system's array data (MpxStsys.arrayData): created and freed by
// its module's arraySpecificData; the module's own reads of the array fill
// the port data, the finger printing switch and the process-name table. The
// lookup table is the I/O tagging commands'; the module frees it with the
// data. `sema` guards every member after it; the tables are replaced only
// with it held exclusively.
struct MpxIoTagLookup {
    uint32_t processId;
    uint32_t tagIndex;
};
struct MpxArrayData {
    ZarvoRWSema sema;
    int64_t portDataTime;
    uint8_t *portData; // 80 bytes, null until read
    uint32_t pntWord;  // the process-name table's 4-byte header (byte 3: entries announced)
    uint32_t pntCount; // entries held at `pnt`
    uint8_t *pnt;      // pntCount entries of 33 bytes: tag index, 32-character name; null: no table
    uint32_t appFpSwitch;
    uint32_t lookupCount;
    MpxIoTagLookup *lookup;
};

struct MpxFederation {
    ZarvoLe *stsysList; // MpxStsys.federationLink
    ZarvoLe *volumes;   // MpxVol.federationLink
    ZarvoLe links;      // the federation list
    MpxStsys *preferredFrame;
    int64_t minLatency;
    uint32_t frameCount;
    uint32_t reinitialise;
    uint32_t implicitTransitionTime;
};

// An excluded volume id (entries added and removed by the excluded-device
// commands, under "MpxLamSema").
struct MpxExcludedDevice {
    OxsDiskIdUnion volId;
    MpxExcludedDevice *next;
    // As the command gave them: the module's name (68 characters, the last
    // a NUL) and the whole volume identity.
    char lamName[68];
    OxsDevIdUnion identity;
};

// ---- global lists -----------------------------------------------------------------------------

struct MpxGlobals {
    MpxVol *volumes; // newest first ("pMpxRWSema")
    uint32_t volumeCount;
    uint32_t nextInstance;
    MpxDevice *paths; // newest first ("mpxLock")
    MpxDevice *pathTail;
    uint32_t pathCount;
    MpxDevice *pathCursor;
    MpxBusPort *buses; // descending instance ("pMpxRWSema")
    uint32_t busCount;
    ZarvoLe *hbaPorts;    // MpxHbaPort.links
    ZarvoLe *arrayPorts;  // MpxPort.links
    ZarvoLe *federations; // MpxFederation.links
    uint32_t stsysCount;
    MpxExcludedDevice *excluded; // "MpxLamSema"
    ZarvoSpinLock mpxLock;
    ZarvoRWSema rwSema; // "pMpxRWSema"
    // Switches: the pseudo record of a volume (on), new paths not deferred
    // (on in this build), freeing a volume at its last release (on), the
    // new-volume flag and latency monitoring (off).
    uint32_t pseudoRecords;
    uint32_t newPathsNotDeferred;
    uint32_t volumeFree;
    uint32_t newVolumeFlag;
    uint32_t latencyMonitoring;
    uint32_t defaultPolicy;
};
extern MpxGlobals mpxGlobals;

// Sets up the locks and the switches; the fini frees what is left.
void MpxObjectsInit(void);
void MpxObjectsFini(void);

// ---- operations ---------------------------------------------------------------------------------

MpxVol *MpxVolOpen(const OxsDiskIdUnion *volId, LamDescriptor *lam, MpxStsysInfo *info,
                   const uint8_t *inquiry);
MpxVol *MpxVolLookup(const OxsDiskIdUnion *volId);
void MpxVolRelease(MpxVol *volume);
void MpxVolFree(MpxVol *volume);
MpxDevice *MpxDeviceGet(const OxsDevIdUnion *devId);
MpxDevice *MpxFindPathById(MpxDevice *start, const OxsDevIdUnion *devId);
MpxDevice *MpxFindPathByDevice(MpxDevice *start, const DsmZarvoDev *native);
// The path in its volume, or null (module not accepting paths, excluded
// volume id, no instance number left, or no free slot).
MpxDevice *MpxAddPath(const MpxDeviceIdRecord *record, const uint8_t *inquiry, const OxsDiskIdUnion *volId,
                      LamDescriptor *lam);
int32_t MpxDeletePath(MpxDevice *path);
MpxBusPort *MpxBusPortGet(uint32_t hbaPortNumber, const MpxPortKey *key);
// Drops one reference of a path; the last one takes it off the global list and frees it.
void MpxDeviceRelease(MpxDevice *path);
void MpxBusPortRelease(MpxBusPort *bus);
MpxHbaPort *MpxHbaPortGet(uint32_t portNumber);
void MpxHbaPortRelease(MpxHbaPort *hba);
int32_t MpxPortKeyEqual(const MpxPortKey *a, const MpxPortKey *b, MpxDevice *path);
int32_t MpxPortEqual(const MpxPortKey *a, MpxPort *port);
void MpxMergePortIdentity(const MpxPortKey *key, MpxBusPort *bus, MpxDevice *path);
void MpxMovePathToPort(const MpxPortKey *key, MpxDevice *source, MpxDevice *target);
MpxStsys *MpxStsysAttach(MpxStsysInfo *info, const uint8_t *inquiry, LamDescriptor *lam);
int32_t MpxStsysRelease(MpxDevice *path);
void MpxReleasePlaceholderStsys(MpxDevice *path);
void MpxFederationMerge(MpxFederation *from, MpxFederation *into);
void MpxFederationFree(MpxFederation *federation);
// The ALUA walks over answer bytes: VPD 0x83 (the target port group of the
// path) and REPORT TARGET PORT GROUPS (access states of the volume's paths).
int32_t MpxTpgFromVpd83(const uint8_t *page, uint32_t received, int32_t *group);
int32_t MpxApplyRtpg(MpxVol *volume, MpxStsys *stsys, const uint8_t *data, uint32_t received);
// Reads the two answers through the engine's send hooks and applies them.
int32_t MpxGetALUAState(MpxDevice *path, MpxVol *volume, ZarvoSCSIStatus_t *status);
void MpxSetTpgAccessState(MpxVol *volume, int32_t group, uint8_t state);
MpxDevice *MpxGetAlivePathByGroup(MpxVol *volume, uint32_t controller, int32_t other);
MpxDevice *MpxGetAlivePathOtherController(MpxVol *volume, uint32_t controller);
int32_t MpxVolHasUsablePath(MpxVol *volume);
int32_t MpxVolHasOptimizedPath(MpxVol *volume);
MpxExcludedDevice *MpxExcludedVolLookup(const OxsDiskIdUnion *volId);
void MpxPushPath(MpxDevice **head, MpxDevice **tail, uint32_t *count, MpxDevice *path);
void MpxUnlinkPath(MpxDevice **head, MpxDevice **tail, uint32_t *count, MpxDevice *path);
