// Extensions: the descriptors extension drivers register by level 0 to 10,
// the per-level private sizes that make up the pirp size, the core's global
// state, and its initialisation and shutdown check.
//
// Registration is open from load until the first device arrives
// (ZarvoInitExtensions); devices are then offered to the extensions level by
// level. The registry, ZxBaseDriver and the offer counters are guarded by
// zarvoLock; no extension entry is ever called with it held.
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "oxs_status.h"
#include "zarvo_sync.h"

struct ZarvoDev;
struct Pirp;
struct OxsDeviceIdState;
struct IocmdPacket;
struct ExtensionRegistration;

#define ZARVO_EXTENSION_LEVELS 11 // levels 0 to 10
#define ZARVO_EXTENSION_MAX_LEVEL 10
#define ZARVO_EXTENSION_NAME_LEN 16
#define ZARVO_EXTENSION_LABEL_LEN 32
#define ZARVO_LEVEL_SIZE_ALIGN 32

// Supplied and owned by the extension; `registration` is written by the core.
struct ExtensionDescriptor {
    uint32_t version;                    // must be 0
    char name[ZARVO_EXTENSION_NAME_LEN]; // commands are routed by these 16 characters
    char label[ZARVO_EXTENSION_LABEL_LEN];
    int32_t level; // 0 to 10
    // 0 = ready.
    int32_t (*init)(void);
    // Offered the lower device: the new top of the column when claimed, null
    // when declined.
    ZarvoDev *(*recognize)(ZarvoDev *lower);
    // Null when released, else the device that refuses.
    ZarvoDev *(*unrecognize)(ZarvoDev *lower);
    // Builds the column of an identity this extension owns; its new top
    // device, or null.
    ZarvoDev *(*configureDeviceId)(OxsDeviceIdState *idState);
    // 0 when removed, nonzero when refused.
    int32_t (*unconfigureDeviceId)(OxsDeviceIdState *idState);
    OxsStatus (*command)(uint32_t command, void *buffer, uint32_t length);
    void (*dispatch)(ZarvoDev *dev, Pirp *pirp);
    void (*uninstall)(void);
    int32_t privateSize; // bytes this extension needs in every pirp
    OxsStatus (*packetCommand)(uint32_t command, uint32_t count, IocmdPacket *packets);
    uint8_t reserved[40];
    // 0 = done.
    int32_t (*startStop)(ZarvoDev *dev, int32_t start);
    void (*sizeChanged)(ZarvoDev *lower);
    ExtensionRegistration *registration;
};

// One per registered descriptor (non-paged pool "OxaA").
struct ExtensionRegistration {
    ExtensionDescriptor *descriptor;
    int32_t initOk; // init returned 0, or the descriptor has no init entry
    ZarvoLe links;  // its level's list, in registration order
    int32_t unregistering;
    int32_t initBusy;  // init and command calls running (its stop waits for 0)
    int32_t held;      // offers running plus devices this extension holds
    int32_t initTried; // its init entry has been called once
};

// Exported record of the base's driver-wide counters (zarvoLock).
struct ZxBaseDriverRecord {
    int32_t shutdownCallers;
    int32_t shuttingDown; // refuses registrations, offers and commands
    // Offers running or accepted, and extension operations (such as a manager
    // attaching to an extension); extension drivers raise and lower it under
    // zarvoLock.
    int32_t extensionOps;
    int32_t commandCalls; // extension init and command calls running (nExtOpsPending)
    int32_t platformIds;  // device ids configured by the platform
    int32_t registering;  // registrations running
    // Platform shutdown step of ZarvoFini; nonzero = not yet.
    int32_t (*platformShutdown)(void);
};
extern ZxBaseDriverRecord ZxBaseDriver;

// The registry: one circular list per level, in registration order, and per
// level the largest private size rounded up to a multiple of 32.
extern ZarvoLe *zarvoExtensionLevels[ZARVO_EXTENSION_LEVELS];
extern uint32_t zarvoLevelSizes[ZARVO_EXTENSION_LEVELS];
// Bytes of one pirp: its fixed part plus the sum of the level sizes.
extern uint32_t zarvoPirpSize;
// Set once the core starts configuring devices; registrations are refused
// afterwards.
extern int32_t zarvoInitStarted;
// The base's general sleeping mutex ("ZarvoSema", count 1).
extern ZarvoSema zarvoSema;

// Base shutdown run by ZarvoFini before its own checks: 0 done, nonzero when
// devices are still busy. Installed by the base-shutdown service; empty
// skips the step.
extern int32_t (*zarvoBaseShutdownHook)(void);

// 0 registered, 1 refused (bad version or level, shutting down, or after
// initialisation started). PASSIVE_LEVEL.
int32_t ZarvoRegisterExtension(ExtensionDescriptor *descriptor);

// First-time initialisation of the primitives (once; nonzero when the
// platform's pre-init hook aborted it) and of the core (once; 0).
int32_t ZarvoPrimInit(void);
int32_t ZarvoInit(void);
// Closes registration and runs the init entries of the registered
// extensions, level by level. At the first device arrival.
void ZarvoInitExtensions(void);
// Shutdown check at unload: 0 finished, 1 not yet (devices busy or the
// platform not ready).
int32_t ZarvoFini(void);
// 1 once ZarvoFini has finished.
int32_t ZarvoIsFinalised(void);
