// The optional platform hooks the portable engine calls, installed by the
// driver's Windows layer; every empty slot is skipped. Each is called with
// the locks its caller names, never with a spin lock held unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zarvo_log.h"

struct DsmPirp;
struct DsmZarvoDev;
struct MpxVol;
struct MpxDevice;
struct MpxHbaPort;
struct MpxPort;
struct MpxStsys;
struct MpxStsysInfo;
struct MpxFederation;
struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;
struct MpPirp;
struct MpxPathEventRecord;

struct MpxPlatformHooks {
    // The event-table callback the "Mpx" log module is registered with.
    ZxLogEventTableFn eventTable;
    // After the registration entries ran, with "MpxLamSema" held; and after
    // it was released.
    void (*afterRegistration)(void);
    void (*afterRelease)(void);
    // Standard INQUIRY of a device record (255 bytes): 0 when it succeeded.
    int32_t (*inquiry)(DsmZarvoDev *device, uint8_t *inquiry, ZarvoSCSIStatus_t *status);
    // Whether a failed command of the engine's own (MpxSendScsiCmd) may be
    // sent again: nonzero when it may; *delay (0 at the call) the seconds
    // to wait first.
    int32_t (*scsiErrorIsRetryable)(DsmPirp *pirp, const ZarvoSCSIStatus_t *status, uint32_t *delay);
    // Fails a request packet because its child packet failed (MpxFailPirp);
    // empty: the engine's own rule.
    void (*failPirp)(DsmPirp *request, DsmPirp *child, void *argument);
    // Volumes: created (fills its device name), opened the first time,
    // about to be destroyed, left without paths.
    void (*volumeCreated)(MpxVol *volume, char *deviceName);
    void (*volumeOpened)(MpxVol *volume);
    void (*volumeDestroying)(MpxVol *volume);
    void (*volumeLostLastPath)(MpxVol *volume);
    // Paths: created, its volume's path list changed (under volLock), added
    // to its volume (under volLock), removed from it, freed.
    void (*pathCreated)(MpxDevice *path);
    void (*pathListChanged)(MpxVol *volume);
    void (*pathAdded)(MpxDevice *path, MpxVol *volume, MpxStsysInfo *info);
    void (*pathRemoved)(MpxDevice *path, MpxVol *volume);
    void (*pathFreed)(MpxDevice *path);
    // Ports and storage systems: created (fill the description) and released.
    void (*hbaPortCreated)(MpxHbaPort *hba);
    void (*hbaPortReleased)(MpxHbaPort *hba);
    void (*arrayPortCreated)(MpxPort *port);
    void (*arrayPortReleased)(MpxPort *port);
    void (*stsysIdentity)(MpxStsys *stsys, MpxStsysInfo *info);
    void (*stsysCreated)(MpxStsys *stsys);
    void (*stsysReleased)(MpxStsys *stsys);
    // Target and LUN numbers as text; empty: "%lld".
    void (*formatTarget)(uint64_t target, char *text, size_t size);
    void (*formatLun)(uint64_t lun, char *text, size_t size);
    // Fills the platform's 4 bytes of a path's event record (offset 680).
    void (*pathEventData)(MpxDevice *path, MpxPathEventRecord *record);
    // Auto-standby of a federation's frames: choose the preferred frame
    // again (reinitialise, log).
    void (*setPreferredFrame)(MpxFederation *federation, int32_t reinitialise, int32_t log);
    // Request path. The platform's last word on a path for a request (under
    // volLock): nonzero when the path may carry it; empty: it may.
    int32_t (*considerPathForIo)(MpxDevice *path, MpPirp *request);
    // A volume's policy was changed by the policy-by-name command.
    void (*policyChanged)(MpxVol *volume);
    // A completed read or write's latency in performance-counter ticks, for
    // the latency monitor (called from completion with the volume's volLock
    // held).
    void (*latencySample)(MpxDevice *path, MpxVol *volume, int64_t latency);
    // A request to a volume's device before it is classified: nonzero when
    // the platform answered it itself (its IRP carries the answer).
    int32_t (*requestHook)(MpxDevice *device, DsmPirp *pirp);
    // Fills the request's verdict on a failed attempt (volLock held).
    void (*interpretError)(MpPirp *request);
    // A new storage system's registration-suppress word is cleared.
    void (*clearStsysRegistration)(MpxStsys *stsys);
    // A volume's name and an integer as text.
    void (*formatVolName)(const char *name, char *text, size_t size);
    void (*formatInt)(int64_t value, char *text, size_t size);
};
extern MpxPlatformHooks mpxPlatformHooks;

// Settings of the "Mpx" log module and its settings callback.
extern LogSettings mpxLogSettings;
LogSettings *MpxLogMask(const char *module);
#define MPX_LOG_MODULE "Mpx"
