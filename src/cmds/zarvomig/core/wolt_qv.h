// The migration engine's road to the drivers: its process-wide driver
// connection and KMD context, and the migration driver's per-device
// behaviours (redirection, access limits, write cloning, funnelling,
// suspension), each persistent one written twice: as a driver command for
// the running system and as a KMD record that the driver applies again when
// the devices appear after a reboot. Every failure is logged under module
// "DAVO", component "API". Results as in oxav_core.h, -4 an extension error.
#pragma once

#include "kmd.h"
#include "oxav_core.h"
#include "oxav_mpapi/dm_iocmd.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records of the migration driver's settings.
#define WOLT_KMD_REDIRECT "dm_rd"
#define WOLT_KMD_ACCESS "dm_ac"
#define WOLT_KMD_CLONING "dm_wc"
#define WOLT_KMD_FUNNEL "dm_funnel_io"

// The write-cloning state of a device, from DM_IOCMD_CLONE_WRITES_STATUS.
typedef struct WoltCloningState {
    OxsDevIdUnion peer;
    uint32_t state;            // 1 while cloning
    uint32_t hostManagedCopy;  // 0 or 1
    uint32_t failIoOnYErr;     // the driver's value at 152
    uint32_t faultDevBehavior; // the driver's value at 144
    uint32_t firstWriteError;  // driver 2 -> 1, driver 1 -> 2, else 0
} WoltCloningState;

// The engine's connection (opened by WoltQV_OxavInit) and KMD context.
extern OxavDevDb *g_woltDevDb;
extern KmdContext *g_woltKmd;

// Logs event 6000: "%s: %s=%d, errCode=0x%0x".
void WoltQV_ReportError(const char *message, int result, uint32_t status);
int WoltQV_OxavInit(uint32_t *status);
int WoltQV_OxavFini(uint32_t *status);
int WoltQV_KmdOpen(uint32_t *status);
int WoltQV_KmdClose(uint32_t *status);
void WoltQV_IdToHex(const OxsDevIdUnion *identity, char *text);

// The identity of a device descriptor: copied when it holds a usable one
// (the owner name's first byte, byte 4, not 0; version 1; kind 2 or 5 to 9),
// else asked of the multipath module "Mp" (command 100). A null connection
// opens one for the call.
int WoltQV_GetDeviceId(DsmHandle *connection, const OxsDevIdUnion *device, OxsDevIdUnion *identity,
                       uint32_t *status);

int WoltQV_SetRedirection(const OxsDevIdUnion *source, const OxsDevIdUnion *target, int enable,
                          int ignoreUpdateSizeError, uint64_t key, uint32_t *status);
int WoltQV_SetRedirectionDirection(const OxsDevIdUnion *a, const OxsDevIdUnion *b, int enable,
                                   int ignoreUpdateSizeError, uint64_t key, uint32_t *status);
// Access type 1 reads, 2 writes, 3 both, else none; flags bit 0 the driver,
// bit 1 the record.
int WoltQV_SetAccessControl(const OxsDevIdUnion *device, int accessType, uint64_t key, uint32_t flags,
                            uint32_t *status);
int WoltQV_SetWriteCloning(const OxsDevIdUnion *source, const OxsDevIdUnion *clone, int enable,
                           int hostManagedCopy, uint32_t faultDevBehavior, uint64_t key, uint32_t *status);
int WoltQV_SetWriteCloningDirection(const OxsDevIdUnion *source, const OxsDevIdUnion *clone, int enable,
                                    int hostManagedCopy, uint32_t faultDevBehavior, uint64_t key,
                                    uint32_t *status);
int WoltQV_GetWriteCloning(const OxsDevIdUnion *device, WoltCloningState *state, uint64_t key,
                           uint32_t *status);
// The "dm_wc" record of a block: written when cloning is on, else deleted.
int Kmd_SetWriteCloningRecord(KmdContext *context, const DmCloneWritesBlock *block, uint32_t *status);
int WoltQV_SetDeviceFunneling(const OxsDevIdUnion *device, int on, uint64_t key, uint32_t *status);
int WoltQV_SetFunneling(const OxsDevIdUnion *source, const OxsDevIdUnion *target, int on, uint64_t key,
                        uint32_t *status);
int WoltQV_SuspendIO(const OxsDevIdUnion *device, int suspend, uint64_t key, uint32_t *status);
// Reads `length` bytes at byte `offset` of the device.
int WoltQV_DeviceRw(const OxsDevIdUnion *device, uint64_t offset, uint64_t length, void *buffer,
                    uint32_t *status);
// Reads `size` bytes at byte offset `size` (the device's second block of
// that size).
int WoltQV_ReadTestBlock(const OxsDevIdUnion *device, uint32_t size, uint32_t *status);

// A named-module command to the base module "oxav" with a 16-byte block
// (commands 121 and 122: suspend and resume at the top); opens and closes
// the connection around it when it is not open.
int WoltQV_Iocmd(uint32_t command, void *block16, uint32_t *status);
// True when the name (after its last "/") converts to a usable identity.
int WoltQV_HasPersistentDeviceId(const char *name);
int WoltQV_GetNameFromUserDev(int32_t userDev, char *name, uint32_t *status);
// Under the devices-DB lock, base command 101: identity to user device, and
// name to identity.
int WoltQV_GetUserDevFromDeviceId(const OxsDevIdUnion *identity, int32_t *userDev, uint32_t *status);
int WoltQV_GetDeviceIdFromName(const char *name, OxsDevIdUnion *identity, uint32_t *status);
int WoltQV_GetDeviceInfoFromName(const char *name, int32_t *userDev, OxsDevIdUnion *identity, char *canonical,
                                 uint32_t *status);
int WoltQV_SwapMappings(const OxsDevIdUnion *source, int32_t sourceUserDev, const OxsDevIdUnion *target,
                        int32_t targetUserDev, int recordsOnly, uint32_t *status);
// Flags bit 0 the driver's switch, bit 1 the "dm_control_io_to_clones"
// record; reads stay enabled.
int WoltQV_SetCloneIoControl(int writesEnabled, uint32_t flags, uint32_t *status);
// Replaces "firstWriteError" of the source's "dm_wc" record by *value when
// it differs and returns the previous value through it.
int Kmd_ExchangeFirstWriteError(KmdContext *context, const OxsDevIdUnion *source, int32_t *value,
                                uint32_t *status);
int WoltQV_ExchangeDeviceFirstWriteError(KmdContext *context, const OxsDevIdUnion *device, int32_t *value,
                                         uint32_t *status);
// The same on the engine's KMD context, trying `alternative`'s record when
// the device has none; the context is closed (and committed) afterwards.
int WoltQV_ExchangeFirstWriteError(const OxsDevIdUnion *device, const OxsDevIdUnion *alternative,
                                   int32_t *value, uint32_t *status);

// Persistent reservations through DM_IOCMD_SCSI_CMD, 30 seconds each: READ
// RESERVATION (PERSISTENT RESERVE IN, service action 1) into 255 bytes of
// `reply`; PERSISTENT RESERVE OUT of a service action with scope 0 and type
// 5 (write exclusive, registrants only) and the 24-byte parameter list
// (reservation key, service-action key). A missing identity, buffer or
// status word, or no DM connection: -2 and nothing sent.
#define WOLT_PR_IN_BYTES 255
#define WOLT_PR_OUT_BYTES 24
int WoltQV_PrReadReservation(const OxsDevIdUnion *identity, void *reply, uint32_t *status);
int WoltQV_PrOut(const OxsDevIdUnion *identity, uint8_t serviceAction, const void *parameters,
                 uint32_t *status);

// What the setup and the display of a migration tell of a device's array.
// The identification text: for a Kalderion device the array id (13 bytes
// with its NUL) and then the array's device id in the other 51 bytes; for
// any other array the WWN as hexadecimal text.
typedef struct WoltArrayDeviceInfo {
    uint32_t thin;      // 1 for a thinly provisioned device
    uint32_t kalderion; // 1 for a device of the Kalderion family
    char identification[64];
} WoltArrayDeviceInfo;
#define WOLT_KALD_ARRAY_ID_BYTES 13

// Describes the device of `name` through the array identification modules
// (events 6006 to 6010 on failures).
int WoltQV_GetArrayDeviceInfo(const char *name, WoltArrayDeviceInfo *info, uint32_t *status);

#ifdef __cplusplus
}
#endif
