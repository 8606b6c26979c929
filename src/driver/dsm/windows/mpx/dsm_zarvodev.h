// The multipath driver's device records (DsmZarvoDev): one per 64-byte
// device identity, the DSM identifier MPIO knows a path by, and the record of
// an MPIO disk found through its device interface.
//
// References: the opener's (DsmZarvoDevRelease), one while the targets are
// set, and for an MPIO disk one while its target-device-change notification
// is registered and one while it has an interface name. The record is freed
// at 0. The record list is guarded by zarvoLock; creation and the final
// release also hold "ZarvoSema", so that an open never finds a record whose
// last reference is being dropped. A record's lock guards its targets; its
// semaphore serialises claim, configure, swap and notification changes.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "cirlist.h"
#include "devid_state.h"
#include "zarvo_sync.h"

struct DsmRegistration;
struct DsmZarvoDev;
struct DsmPirp;

#define DSM_ZARVO_DEV_SIZE 584u
#define DSM_ZARVO_DEV_TAG 0x206D7344u // "Dsm " in memory order
#define DSM_NO_DEVICE_NUMBER 0xFFFFFFFFu
#define DSM_IDENTITY_KIND_PATH 1u
#define DSM_PATH_IDENTITY_VERSION 1u
#define DSM_DEFAULT_STACK_SIZE 2

// The requests of a device that another layer of this driver serves (the
// engine's pseudo devices): its dispatch entry takes them in place of the
// path device.
struct DsmDevOperations {
    // Takes a pirp dispatched to the record; it completes the pirp's frames
    // itself (DsmPirpIodone) when it is done with an asynchronous one.
    void (*dispatch)(DsmZarvoDev *record, DsmPirp *pirp);
};

struct DsmZarvoDev {
    uint32_t size; // DSM_ZARVO_DEV_SIZE
    uint32_t tag;  // DSM_ZARVO_DEV_TAG
    int32_t refCount;
    uint32_t reserved0;
    ZarvoLe links;      // the global record list
    ZarvoSpinLock lock; // "pDevice->lock": the targets
    ZarvoSema sema;     // "ZarvoDev->sema", count 1
    // For a path the "mpio" identity; for an MPIO disk its volume identity.
    OxsDevIdUnion identity;
    DsmZarvoDev *self;
    // DSM_NO_DEVICE_NUMBER while none; a path's 0x80000000 | port word << 16
    // | target << 8 | LUN; an MPIO disk's disk number.
    uint32_t deviceNumber;
    uint32_t reserved1;
    DsmRegistration *registration; // the claiming registration, or null
    IO_REMOVE_LOCK removeLock;
    uint32_t removePending;
    int32_t stackSize; // of IRPs sent to the path: the path device's plus 2
    // A path's MPIO path identifier, or an MPIO disk's notification handle.
    union {
        void *pathId;
        void *notificationHandle;
    };
    union {
        struct {
            DEVICE_OBJECT *pathDevice;
            DEVICE_OBJECT *pathDeviceCopy;
        } target;
        UNICODE_STRING interfaceName; // an MPIO disk's, owned by the record
    };
    DEVICE_OBJECT *portDevice; // the path's storage port device
    uint32_t active;           // set by MPIO's is-path-active call
    uint32_t mpioState;
    uint32_t previousState;
    uint32_t reserved2;
    const DsmDevOperations *operations; // null: requests go down to the path device
    OxsDevIdUnion *identityRef;         // &identity
    void *enginePath;                   // the engine's path of a path record
    ZarvoLe claimLink;                  // the claiming registration's list ("DsmContextlock")
};

// Finds the record of an identical identity with one more reference, or
// creates it (waiting for memory). Null only for a null identity. PASSIVE_LEVEL.
DsmZarvoDev *DsmZarvoDevOpen(const OxsDevIdUnion *identity);
// The record of an identical identity with one more reference, or null when
// there is none; nothing is created.
DsmZarvoDev *DsmZarvoDevFind(const OxsDevIdUnion *identity);
// Drops a reference; the last one unlinks and frees the record. PASSIVE_LEVEL.
void DsmZarvoDevRelease(DsmZarvoDev *record);
// The record with a device number, no reference taken; 0xFFFFFFFF finds none.
DsmZarvoDev *DsmZarvoDevFindByNumber(uint32_t number);
// Copies the identity of the record with a device number: 1, or 0 when no
// record has it (0xFFFFFFFF has none). The search and the copy hold
// zarvoLock.
int32_t DsmZarvoDevIdentityOfNumber(uint32_t number, OxsDevIdUnion *identity);
// The first record that is not a path and has this interface name (exact
// UTF-16 compare). The caller holds zarvoLock.
DsmZarvoDev *DsmZarvoDevFindByInterface(const UNICODE_STRING *name);
// The first record that is not a path and holds an interface name or a
// target-device-change notification. The caller holds zarvoLock.
DsmZarvoDev *DsmZarvoDevFindDisk(void);
// Stores the path and port devices under the record's lock, holding one
// reference for them; the clear drops it.
void DsmZarvoDevSetTargets(DsmZarvoDev *record, DEVICE_OBJECT *pathDevice, DEVICE_OBJECT *portDevice);
void DsmZarvoDevClearTargets(DsmZarvoDev *record);
uint32_t DsmZarvoDevNumber(DsmZarvoDev *record);
// Number of records on the list (for checks).
uint32_t DsmZarvoDevCount(void);

// Where a path identity keeps its port word (bits 0-7 the port number, 8-15
// the bus), its target and its LUN.
#define DSM_PATH_PORT_WORD_AT 0
#define DSM_PATH_TARGET_AT 8
#define DSM_PATH_LUN_AT 16

// Fills a zeroed 64-byte "mpio" path identity.
void DsmMakePathIdentity(const char *ownerName, uint32_t portWord, uint64_t target, uint64_t lun,
                         OxsDevIdUnion *identity, uint64_t lastWord);
// The device number a path identity gives (bits 16-23 the port, 24-30 the
// low seven bits of the bus, 8-15 the target, 0-7 the LUN).
uint32_t DsmPathDeviceNumber(const OxsDevIdUnion *identity);
// "%s&%04X&%04X&%X_%llX_%llX_%llX" of an identity into text (size bytes).
void DsmIdentityText(const OxsDevIdUnion *identity, char *text, size_t size);
