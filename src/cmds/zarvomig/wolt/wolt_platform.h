// The engine's operating-system hooks: one table of nine slots, skipped
// where empty, and the Windows build of it. Results: 0; 100 with an engine
// error in the status; other values are driver-interface results.
#pragma once

#include "wolt_record.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WoltPlatformOps {
    // 0: the device's size in blocks and its block size, at setup.
    int (*getDiskSize)(const char *name, uint64_t *blocks, uint32_t *blockSize, uint32_t *status);
    // 1: checks at setup once the record stands in state setup.
    int (*preSetupChecks)(WoltMigrationRecord *record, uint32_t *error);
    // 2: before the technology's after-setup operation and its restart.
    int (*preShimSetup)(WoltMigrationRecord *record, int ignored, uint32_t *error);
    // 3: before synchronisation of a host-managed copy (empty here).
    int (*beforeSync)(const OxsDevIdUnion *sourceVolume, const OxsDevIdUnion *targetVolume, int force,
                      uint32_t *error);
    // 4: at the start of synchronisation while source I/O is suspended.
    int (*prepareDevice)(const OxsDevIdUnion *sourceVolume, const OxsDevIdUnion *targetVolume, int tolerate,
                         uint32_t *error);
    // 5: proves the source gone before cleanup after a commit.
    int (*verifyRemoved)(const OxsDevIdUnion *identity, uint32_t *error);
    // 6: cleanup hook of the abandoned device (empty here).
    int (*cleanupAbandoned)(const OxsDevIdUnion *abandoned, const OxsDevIdUnion *kept, int format,
                            uint32_t *error);
    // 7: cleanup hook after a commit (empty here).
    int (*cleanupCommitted)(int32_t techType, const OxsDevIdUnion *source, const OxsDevIdUnion *target,
                            uint32_t *error);
    // 8: removes this host's reservation registration from a device.
    int (*cleanPrKeys)(const OxsDevIdUnion *identity, uint32_t *error);
} WoltPlatformOps;

extern const WoltPlatformOps g_woltPlatformOps;

int getDiskSize(const char *name, uint64_t *blocks, uint32_t *blockSize, uint32_t *status);
int wolt_win_PreSetupChecks(WoltMigrationRecord *record, uint32_t *error);
int pre_shim_setup(WoltMigrationRecord *record, int ignored, uint32_t *error);
int WoltPlatformPerpareDeviceForMigration(const OxsDevIdUnion *sourceVolume,
                                          const OxsDevIdUnion *targetVolume, int tolerate, uint32_t *error);
int wolt_win_VerifyRemoved(const OxsDevIdUnion *identity, uint32_t *error);
int cleanPRKeys(const OxsDevIdUnion *identity, uint32_t *error);
int wolt_win_LockAndDismountDiskVolumes(const OxsDevIdUnion *identity, uint32_t *error);

// True on a failover cluster node ("NodeNames" of the cluster service).
int wolt_win_IsClusterNode(void);
// This host's saved reservation key of a device: -3 with a driver status.
int wolt_win_GetHostPrKey(const OxsDevIdUnion *identity, uint8_t key[8], uint32_t *status, int *hasKey);
// A device's largest transfer from its adapter's limits.
uint32_t wolt_win_MaxTransfer(uint32_t pageSize, uint32_t maximumPhysicalPages,
                              uint32_t maximumTransferLength);
// 100 with 66 when the target's largest transfer is below the source's.
int wolt_win_CheckMaxTransfer(uint32_t sourceMax, uint32_t targetMax, uint32_t *error);
// True when block 0 holds a partition table the engine supports.
int wolt_win_SupportedSector(const uint8_t *sector);

#ifdef __cplusplus
}
#endif
