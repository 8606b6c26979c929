// Device-id states: finding them by identity and by index, configuring the
// column of base devices of an identity, mapping an identity to the user
// devices through which its I/O enters (top) and leaves (bottom), and the
// device-id information command.
//
// References: every open adds one (OxsDeviceIdOpen / OxsDeviceIdClose), a
// column holds one from configuration to unconfiguration, every mapping at top
// or at bottom holds one on the state and one on the user device, and every
// registration one. A state goes when its count reaches 0, unless it froze.
//
// Locks, in the order they are taken: the state's semaphore, then the user
// device's semaphore, then "ZarvoDevTreeSema" (the list, the hash table and
// every reference count), then the spin locks (the state's lock, then
// "ZarvoDevTreeLock" for the index table, zarvoLock). Configure, unconfigure,
// map and unmap of one identity are serialised by its semaphore and run at
// PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_dev.h"

struct ExtensionRegistration;

// ---- tables ------------------------------------------------------------------------

#define OXS_DEVID_HASH_BUCKETS 4096
#define OXS_DEVID_MAX_INDEX 0xFFFFFu // the index table holds 20 bits

// All states in ascending index order ("ZarvoDevTreeSema").
extern ZarvoLe *oxsDeviceIdList;
// Hash chains by ZarvoDeviceIdHash ("ZarvoDevTreeSema").
extern ZarvoLe *oxsDeviceIdHash[OXS_DEVID_HASH_BUCKETS];
// Index -> state: four levels of 32 pointers ("ZarvoDevTreeLock").
extern void *oxsDeviceIdIndexRoot;
extern const ZarvoRadixShape oxsDeviceIdIndexShape;

// ---- open, close, register -----------------------------------------------------------

// Finds or creates the state of an identity and adds one reference; null for
// an identity whose owner is empty. PASSIVE_LEVEL.
OxsDeviceIdState *OxsDeviceIdOpen(const OxsDevIdUnion *id);
// The state of an identity with one reference more, or null when no state of
// that identity exists (nothing is created).
OxsDeviceIdState *OxsDeviceIdFind(const OxsDevIdUnion *id);
// Drops one reference; the state is freed when none is left (never when
// frozen).
void OxsDeviceIdClose(OxsDeviceIdState *state);
// One more reference on a state the caller holds one on.
void OxsDeviceIdReference(OxsDeviceIdState *state);
// Opens the state once more and counts a registration; the unregister undoes
// both.
void OxavRegisterDeviceId(OxsDeviceIdState *state);
void OxavUnregisterDeviceId(OxsDeviceIdState *state);
// The state of an index without a reference, or null; the caller holds
// "ZarvoDevTreeSema" or "ZarvoDevTreeLock" so that it stays.
OxsDeviceIdState *OxsDeviceIdAtIndex(int32_t index);
// Calls fn for every state in index order under "ZarvoDevTreeSema" (fn must
// not open or close states).
void OxsForEachDeviceId(void (*fn)(OxsDeviceIdState *state, void *context), void *context);

// Whether the identity's owner is the base itself ("oxav"): the platform
// builds and removes its column.
int32_t OxsDeviceIdIsPlatformOwned(const OxsDevIdUnion *id);

// ---- configuration -----------------------------------------------------------------

// Builds the column of the identity unless it has one: 0, OXS_STATUS_UNAVAILABLE
// when the owning extension is not there, OXS_STATUS_CONFIG_FAILED when no
// column results. The Guts forms are called with the state's semaphore held;
// the plain forms take it and try again while the state's retry flag is set.
OxsStatus OxsConfigDeviceId(OxsDeviceIdState *state);
OxsStatus OxsConfigDeviceIdGuts(OxsDeviceIdState *state);
// Removes the column: 0 when none is left, OXS_STATUS_BUSY when it stays.
OxsStatus OxsUnconfigDeviceId(OxsDeviceIdState *state);
OxsStatus OxsUnconfigDeviceIdGuts(OxsDeviceIdState *state);
// Whether the state has a column (a top device); the state's lock is taken.
int32_t OxsDeviceIdHasColumn(OxsDeviceIdState *state);
// Configures (nonzero) or unconfigures (0) the identity of a user device's
// platform record (base commands 112 and 113).
OxsStatus ZarvoConfigDevice(ZarvoDevState *devState, int32_t configure);

// The registered extension whose 16-character name equals name; while the
// multipath extension ("Mpx") is registered and initialised, a name beginning
// "Mp" stands for it. Levels 0 to 10, each in registration order. The caller
// holds zarvoLock.
ExtensionRegistration *OxsLookupExtension(const char *name);
// From the top of the column down, the first device of the named extension;
// "oxav" names the platform's device (no extension); an empty or null name
// gives the top. Null when there is none.
ZarvoDev *OxsFindDeviceInColumn(OxsDeviceIdState *state, const char *name);
// The same with the state's spin lock held by the caller.
ZarvoDev *OxsFindDeviceInColumnLocked(OxsDeviceIdState *state, const char *name);

// ---- disable flag -------------------------------------------------------------------

// Disables held by states that had no column when they were disabled, at most.
#define OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX 64

// Sets the disable flag (base command 106). The step from 0 to non-zero
// disables the column's bottom device (a bottom built later is disabled when
// it is created) and holds the state open; the step back enables it and
// drops the hold. OXS_STATUS_BUSY, changing nothing, when a state without a
// column would be disabled while OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX such
// disables are held. Takes the state's semaphore. PASSIVE_LEVEL.
OxsStatus OxsSetDeviceIdDisabled(OxsDeviceIdState *state, uint32_t value);

// ---- mapping -----------------------------------------------------------------------

// The user device with that number mapped at top and at bottom of the
// identity: OXS_STATUS_INVALID_ARGUMENT when no user device has the number,
// OXS_STATUS_NOT_FOUND when its device state cannot be had, OXS_STATUS_BUSY
// when either side is mapped already.
OxsStatus OxavMapDeviceId(OxsDeviceIdState *state, uint32_t userDev);
// Undoes the mapping of the identity (OXS_STATUS_NOT_FOUND when not mapped at
// top).
OxsStatus OxavUnmapDeviceId(OxsDeviceIdState *state);
// Undoes every mapping of the identity, at top and at bottom, also when the
// two sides lead to different user devices or only one is mapped (a swap
// leaves them so). Shutdown.
void OxsUnmapDeviceIdEverywhere(OxsDeviceIdState *state);
// Undoes the mapping of whatever identity is mapped at top of the user device.
OxsStatus OxavUnmapUserDev(ZarvoDevState *devState);

// The single steps; the caller holds the state's semaphore, then the user
// device's. Busy and not-found answers change nothing.
OxsStatus OxsMapAtTop(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus OxsMapAtBottom(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus OxsUnmapAtTop(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus OxsUnmapAtBottom(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus OxsMapDeviceIdState(OxsDeviceIdState *state, ZarvoDevState *devState);
OxsStatus OxsUnmapDeviceIdState(OxsDeviceIdState *state, ZarvoDevState *devState);

// ---- start, stop, bottom suspension -------------------------------------------------

// Starts or stops one device of a column (redirected to the id's alternate
// top when it has one): its extension's start/stop entry, or a start or stop
// pirp sent through it. 0 done, 1 failed. PASSIVE_LEVEL.
int32_t OxsStartDevice(ZarvoDev *dev);
int32_t OxsStopDevice(ZarvoDev *dev);
// Holds the requests the user device sends to the platform and waits for
// those in flight; the resume sends the held ones on in order. Nest.
void OxsSuspendIoAtBottom(ZarvoDevState *devState);
void OxsResumeIoAtBottom(ZarvoDevState *devState);

// ---- information -------------------------------------------------------------------

// Selects a state by user device number, by identity or by index and fills
// the record: OXS_STATUS_BAD_SIZE for another size, OXS_STATUS_NOT_FOUND or
// OXS_STATUS_INVALID_ARGUMENT when the selection finds nothing.
OxsStatus OxsDeviceIdInfoGet(OxsDeviceIdInfo *info, uint32_t size);

// Collects identities into a caller's array: each call appends the state's
// identity while the remaining room, counted down on every call, was
// positive.
struct OxsDeviceIdCollection {
    OxsDevIdUnion *ids;
    int32_t room;
    int32_t count;
};
void OxsCollectDeviceId(OxsDeviceIdState *state, OxsDeviceIdCollection *collection);
