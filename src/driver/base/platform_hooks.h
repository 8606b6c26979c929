// The platform hook table of the portable core.
//
// The core never calls the operating system's device, request or registry
// services by name: it calls through this table, which the platform half of
// the driver fills once at its library initialisation (on Windows
// ZarvoWinInitBaseLibrary, slots 1 to 27 in this order). A slot left empty is
// skipped by its caller; where skipping would leave a request unfinished the
// caller says what it does instead.
//
// The first 27 slots are the numbered platform hooks. The slots after them are
// the platform's request-path services: they carry a request across the
// boundary between the core and the platform (bottom dispatch, completion,
// failure with a product status, the pirp slot of a request, building and
// freeing the requests that pirps carry) and read the few fields of a platform
// device record that the device tree is keyed by.
#pragma once

#include "nt/io.h"
#include "oxs_status.h"

#include <cstdint>

struct ZarvoDev;
struct ZarvoDevState;
struct OxsDeviceIdState;
struct OxsDevIdUnion;
struct Pirp;
struct IocmdPacket;
struct ZarvoSCSICdb_t;
struct ZxEventLogTable;
struct OxsRequesterFrame;
// The platform's record of one user device (on Windows the Windows device
// record of a user device number). Opaque to the core.
struct ZarvoWinZarvoDev;

struct ZarvoPlatformHooks {
    // 1. A device state was created for a platform device record: name it
    // (displayName) and take a reference on the record. Called once, before the
    // state is put into the device tree.
    void (*devStateCreated)(ZarvoDevState *state);
    // 2. The device state is being freed: drop the reference of slot 1.
    void (*devStateDestroyed)(ZarvoDevState *state);
    // 3. Create the platform's bottom device of a device-id state being
    // configured; returns the column's new top device, or null on failure.
    ZarvoDev *(*createPlatformDevice)(OxsDeviceIdState *idState);
    // 4. Remove that bottom device when the id is unconfigured; 0 removed,
    // nonzero refused.
    int32_t (*removePlatformDevice)(OxsDeviceIdState *idState);
    // 5. A base device no extension claimed is exported to the platform;
    // nonzero when the platform took it.
    int32_t (*exportDevice)(ZarvoDev *dev);
    // 6. Withdraw an exported device from the platform; null when withdrawn,
    // else the device that stays.
    ZarvoDev *(*unexportDevice)(ZarvoDev *dev);
    // 7. The size of a device changed: update the platform's view of it.
    void (*sizeChanged)(ZarvoDev *dev);
    // 8 to 11. Map and unmap a device-id state at top (8, 9) and at bottom
    // (10, 11) of a user device on the platform's record; 0 or the failure
    // status, which the caller returns.
    OxsStatus (*mapAtTop)(OxsDeviceIdState *idState, ZarvoDevState *devState);
    OxsStatus (*unmapAtTop)(OxsDeviceIdState *idState, ZarvoDevState *devState);
    OxsStatus (*mapAtBottom)(OxsDeviceIdState *idState, ZarvoDevState *devState);
    OxsStatus (*unmapAtBottom)(OxsDeviceIdState *idState, ZarvoDevState *devState);
    // 12. Take a reference on the platform record of a user device number; 0
    // done, nonzero when there is no such record (also for 0xFFFFFFFF).
    int32_t (*userDevOpen)(uint32_t userDev);
    // 13. Find or allocate the user device number of an identity (type 1
    // bottom, 2 top, 3 any); 0xFFFFFFFF when none can be had. *persistent
    // (may be null) tells whether the number came from the persistent record.
    uint32_t (*userDevForIdentity)(const OxsDevIdUnion *id, uint32_t type, int32_t *persistent);
    // 14. Drop the reference of slot 12.
    void (*userDevClose)(uint32_t userDev);
    // 15. Copy the 64-byte identity of a native-disk or LUN record into out;
    // 0 done, nonzero when the record has none.
    int32_t (*nativeIdentity)(ZarvoWinZarvoDev *winDev, OxsDevIdUnion *out);
    // 16. The native-disk or LUN record of an identity, or null.
    ZarvoWinZarvoDev *(*nativeRecordOfIdentity)(const OxsDevIdUnion *id);
    // 17. Park a platform request on the device state's held queue (the
    // caller holds the state's lock).
    void (*holdEnqueue)(ZarvoDevState *devState, IRP *request);
    // 18. Take the first held request off that queue; stores it (or null) in
    // *out and returns it.
    IRP *(*holdDequeue)(ZarvoDevState *devState, IRP **out);
    // 19. Fail a pirp whose exit device state is gone (the request with the
    // product status, a request-less pirp through its failed flag); the core
    // then completes an asynchronous one.
    void (*orphanPirp)(Pirp *pirp);
    // 20. Block size of a base device as a power of two (9 when empty).
    uint32_t (*sectorShift)(ZarvoDev *dev);
    // 21. Nonzero when the platform stack of the id's user device carries
    // paging, dump or hibernation files.
    int32_t (*pathInUse)(OxsDeviceIdState *idState);
    // 22. Forward a named-module command to the multipath driver; its status.
    // fromKernel is 0 when the command is a user program's, which the
    // multipath driver must then treat as such.
    OxsStatus (*multipathIocmd)(const char *module, uint32_t command, void *data, int32_t length,
                                int32_t fromKernel);
    // 23. Forward a packet command to the multipath driver or the platform.
    OxsStatus (*multipathPacketIocmd)(const char *module, uint32_t command, uint32_t count,
                                      IocmdPacket *packets);
    // 24. Packet commands of module "oxav" that the platform answers.
    OxsStatus (*platformPacketIocmd)(const char *module, uint32_t command, uint32_t count,
                                     IocmdPacket *packets);
    // 25. Event-log table of the base log module "oxav" (the event-table
    // callback of its log registration); null for none.
    ZxEventLogTable *(*baseEventTable)(const char *module);
    // 26. First step of the core's first-time initialisation; nonzero aborts
    // it and is returned by ZarvoPrimInit.
    int32_t (*preInit)(void);
    // 27. Last step of the core's shutdown check; nonzero means not ready.
    int32_t (*postFini)(void);

    // Request-path services.

    // Send a request below the exit user device devState (ZarvoPlatformBottomDispatch).
    // An asynchronous one comes back through ZarvoBottomIodone; a synchronous
    // pirp's request has finished when the call returns. When empty, the core
    // fails the request with OXS_STATUS_FAILED and finishes it itself.
    void (*bottomDispatch)(ZarvoDevState *devState, IRP *request);
    // Finish a top-level request taken in by ZarvoTopDispatch: release the
    // hold the request has on its user device and complete it. When empty,
    // the core completes it with IoCompleteRequest.
    void (*completeTopRequest)(ZarvoDevState *devState, IRP *request);
    // Set a product failure status in a request (and its SRB) without
    // completing it (ZarvoWinFailIrpEx); returns the platform status set.
    NTSTATUS (*failRequest)(IRP *request, OxsStatus status);
    // Keep what a request looks like now so that it can be sent again
    // (ZarvoWinSavePirp).
    void (*savePirp)(Pirp *pirp);
    // The pirp slot of a request: the pirp carrying it, or null.
    Pirp *(*requestPirp)(IRP *request);
    void (*setRequestPirp)(IRP *request, Pirp *pirp);
    // Build a read or write request of length bytes at byteOffset
    // (ZarvoWinCreateRwIrp), a SCSI request from a command descriptor
    // (ZarvoWinCreateSCSIIrp), and free either (ZarvoWinDestroyIrp). The
    // builders return null when the request cannot be had (with mayWait 0).
    IRP *(*createRwRequest)(uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead,
                            int32_t stackSize, int32_t mayWait);
    IRP *(*createScsiRequest)(const ZarvoSCSICdb_t *cdb, int32_t stackSize, int32_t mayWait);
    void (*destroyRequest)(IRP *request);
    // Stack size the core's own requests are built with (ZarvoWinGetStackSize).
    uint32_t (*stackSize)(void);
    // Nonzero when a request came from a 32-bit process (its pass-through
    // header then has the 32-bit layout); empty = 64-bit.
    int32_t (*is32BitRequester)(IRP *request);
    // Fields of a platform device record: the 20-bit key that files its device
    // state in the device tree, and its user device number (0xFFFFFFFF for
    // none).
    uint32_t (*winDevTreeKey)(ZarvoWinZarvoDev *winDev);
    uint32_t (*winDevUserDev)(ZarvoWinZarvoDev *winDev);
    // The record with a user device number, or null (ZarvoUserDevToZarvoDev).
    ZarvoWinZarvoDev *(*userDevToWinDev)(uint32_t userDev);
    // A top-level request was appended to a device state's suspendQueue
    // (the caller holds the state's lock): make it cancellable; its cancel
    // routine hands it to ZarvoCancelHeldTopRequest. Nonzero when it is
    // cancelled already: its status says so, and the caller takes it off the
    // queue again and completes it. When empty, held requests wait for the
    // resume.
    int32_t (*holdTopRequest)(ZarvoDevState *devState, IRP *request);
    // A held request was taken off the suspendQueue (lock held): take its
    // cancel routine back. 0 when the cancel routine has it already: the
    // caller leaves it to the routine.
    int32_t (*releaseTopRequest)(IRP *request);
    // A command left a suspension behind it (base commands 121 and 160):
    // the platform's shutdown is to end it (OxsEndCommandSuspensions) before
    // anything flushes through the suspended device.
    void (*suspensionHeld)(void);
    // A caller's synchronous request (Pirp::forCaller), which the calling
    // thread's requester frame names, waits in the core: until
    // disarmRequestCancel, a cancel of it reports OxsRequestCancelled. A
    // request cancelled before is reported at once. The request is the
    // core's meanwhile: nothing below holds it. When empty, only the
    // caller's other ends (a handle's cleanup) end such waits.
    void (*armRequestCancel)(IRP *request);
    // The wait is over: takes the cancel back, or returns once the report
    // of a cancel that took it has finished with the frame.
    void (*disarmRequestCancel)(IRP *request, OxsRequesterFrame *frame);
};

// The table the core calls through; zero (all slots empty) until the platform
// fills it, before it starts the core and never while I/O runs.
extern ZarvoPlatformHooks zarvoPlatformHooks;
