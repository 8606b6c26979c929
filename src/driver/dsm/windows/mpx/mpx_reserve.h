// Persistent reservations of multipath volumes: the PERSISTENT RESERVE IN
// and OUT commands the engine builds, the replay of the host's saved
// registration on every path that joins or comes back, the translation of
// SCSI-2 RESERVE and RELEASE into persistent reservations under this host's
// key, and the reservation steps of the request dispatch.
//
// A registration belongs to one I_T nexus (one path) while the host sees one
// volume, so the volume keeps the host's last successful REGISTER
// (savedProCdb, savedProParams, registered) and every path a PR-registered
// flag (the first word of its probe record). The flags and the saved
// registration are read and changed under the volume's volLock; every
// command is sent without it. Everything here that sends waits: call it at
// PASSIVE_LEVEL from the dispatching thread of a synchronous request, a
// path test or a command handler.
#pragma once

#include <cstdint>

struct MpPirp;
struct MpxDevice;
struct MpxVol;
struct ZarvoSCSIStatus_t;

// Retry budgets: the engine's own PERSISTENT RESERVE commands, the replay
// of the default registration and of the platform's.
#define MPX_PR_BUDGET 32
#define MPX_REPLAY_BUDGET 4
#define MPX_REPLAY_BUDGET_DSM 5
// Room of the first READ KEYS: 30 keys.
#define MPX_PR_KEYS_FIRST 30u

// The top 16 bits of the key the translation builds (mpxEngine.reservationKey).
#define MPX_TRANSLATION_KEY_PREFIX(key) ((uint16_t)((key) >> 48))

// Options the platform's start copies from the driver's parameters.
struct MpxReservationOptions {
    uint32_t proactiveRegistration; // 1: the platform's registration reads the keys and replays
};
extern MpxReservationOptions mpxReservationOptions;

// The registration hook the path test calls after a good test (join 1):
// MpxDefaultRegister until the Windows start installs MpxDsmWinRegister.
typedef void (*MpxRegistrationFn)(MpxDevice *path, ZarvoSCSIStatus_t *status, int32_t join);
extern MpxRegistrationFn mpxRegistrationHook;

// ---- commands (on the device of the request's current path record) ------------------------------

// READ KEYS: 0 with *keys (pool, the caller frees it with ZarvoPlatformFree;
// null when none) and *count, duplicates dropped; 1 failure.
int32_t MpxPriInKeys(MpPirp *request, uint64_t **keys, uint32_t *count, ZarvoSCSIStatus_t *status);
// READ RESERVATION: 0 with the holder's key (0: no reservation), 1 failure.
// With pass set the command takes the host request's time-out.
int32_t MpxPriInReserve(MpPirp *request, uint64_t *key, ZarvoSCSIStatus_t *status, int32_t pass);
// PERSISTENT RESERVE OUT of a service action, scope 0, type 6, with a 24-byte
// parameter list (key, service action key, 8 zero bytes): 0 or 1.
int32_t MpxPro(uint8_t action, MpPirp *request, uint64_t key, uint64_t saKey, ZarvoSCSIStatus_t *status,
               int32_t pass);
// REGISTER AND IGNORE EXISTING KEY of saKey; RELEASE of key.
int32_t MpxProRegister(MpPirp *request, uint64_t saKey, ZarvoSCSIStatus_t *status, int32_t pass);
int32_t MpxProRelease(MpPirp *request, uint64_t key, ZarvoSCSIStatus_t *status, int32_t pass);

// ---- registration of a joining path ---------------------------------------------------------------

// Replays the volume's saved registration on the path (budget 4) while the
// module asks for no probe, with the array's refusals handled; the module's
// registerPath around it. `status` (may be null) gets the last outcome.
void MpxDefaultRegister(MpxDevice *path, ZarvoSCSIStatus_t *status, int32_t join);
// The platform's registration: modules with adjustProCdb go to
// MpxDefaultRegister; for the others that probe on registration, the probe,
// the array's key list and the replay (budget 5) when the saved key is
// still registered.
void MpxDsmWinRegister(MpxDevice *path, ZarvoSCSIStatus_t *status, int32_t join);

// ---- SCSI-2 translation -----------------------------------------------------------------------------

// RESERVE (reserve 1) or RELEASE (0) carried out with persistent
// reservations under this host's key: 0 success, 1 failure (status holds
// the outcome; RESERVATION CONFLICT when another host holds it).
int32_t MpxScsi2Translation(MpPirp *request, int32_t reserve, ZarvoSCSIStatus_t *status);

// ---- dispatch steps ---------------------------------------------------------------------------------

// The reservation steps before path selection (stale reservation of a
// reset, translation, built registrations, registrations and CLEAR):
// 1 when the request was completed upward here, 0 to go on.
int32_t MpxReservationDispatch(MpPirp *request);
// A RESERVE or RELEASE the volume's module carries out on the selected
// path: 1 when it took the request (the IRP carries the outcome).
int32_t MpxModuleReservation(MpPirp *request);
// Installs the dispatch hooks and the default registration hook.
void MpxReservationInstall(void);
