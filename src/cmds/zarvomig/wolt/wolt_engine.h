// The engine around the transitions: the refresh every operation and display
// runs first, the device-fault check, the audit events, the scrub of the
// abandoned device, the check that devices are not migrating, the handle
// list, the flush at shutdown; the suspension of a migration's I/O, the
// steps of each pending operation, their completion and recovery; and the
// status report. Every function returns an engine result and writes its
// detail through the last argument (a null one is replaced by a local).
#pragma once

#include "wolt_record.h"
#include "wolt_tech.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The cluster support's slots, called only for cluster migrations; this
// build carries none, so every slot is empty and skipped.
typedef struct WoltClusterOps {
    uint32_t (*slot[16])(WoltMigrationRecord *record, int argument, uint32_t *detail);
} WoltClusterOps;
extern const WoltClusterOps g_woltClusterOps;

// Query flag bits of Wolt_QuerySync.
#define WOLT_QUERY_ASK 0x1
#define WOLT_QUERY_NO_SAMPLE 0x2

uint32_t Wolt_QuerySync(const void *key, WoltMigrationRecord *record, WoltQueryResult *result, int queryFlag,
                        uint32_t op, uint32_t *detail);
uint32_t Wolt_CheckDeviceFault(uint32_t op, WoltMigrationRecord *record, uint32_t *detail);
uint32_t patf_preShowScrub(const OxsDevIdUnion *scrub, const OxsDevIdUnion *kept, int32_t blockSize,
                           int force, uint32_t *detail);
uint32_t Wolt_CheckNotMigrating(const OxsDevIdUnion *source, const OxsDevIdUnion *target,
                                OxsDevIdUnion *sourceVolume, OxsDevIdUnion *targetVolume, uint32_t *detail);
uint32_t Wolt_FlushAtShutdown(void);
// Kinds: 0 state change, 1 fault detected, 2 fault forced, 3 pause or resume.
void Wolt_LogEvent(int kind, uint32_t op, const WoltMigrationRecord *record);
void Wolt_DeviceLabel(const char *name, char *text, size_t size, void *scratch);
uint32_t Wolt_GetHandleList(uint32_t *count, int32_t **handles, uint32_t *detail);

// Top level 1: the base driver's suspension of both devices; 0: the
// migration driver's on the source volume.
uint32_t Wolt_SuspendResumeIO(WoltMigrationRecord *record, int suspend, int topLevel, uint32_t *detail);
uint32_t Wolt_FinishSetup(WoltMigrationRecord *record, int force, uint32_t *detail);
uint32_t Wolt_UndoSetup(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_StartSync(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_SelectSourceStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_SelectTargetStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_CommitStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_ClusterCommitStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_UndoRedirectStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_CleanupStep(WoltMigrationRecord *record, int force, uint32_t *detail);
uint32_t Wolt_AbortStep(WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_CompleteTransition(const void *key, WoltMigrationRecord *record, uint32_t *detail);
uint32_t Wolt_Recover(const void *key, WoltMigrationRecord *record, uint32_t *detail);

// The commit step's mapping swap repeats while the driver answers busy
// (0x8111), at most this many times this many milliseconds apart; the last
// failure is returned for recovery.
#define WOLT_SWAP_TRIES 50
#define WOLT_SWAP_PAUSE_MS 100

uint32_t Wolt_GetSessions(uint32_t *count, WoltSessionInfo **sessions, int queryFlag, uint32_t *detail);
uint32_t Wolt_ReleaseContext(void *key, WoltMigrationRecord *record);

// Stores the record (update) with its stored length: 100 with 13 without a
// database.
uint32_t Wolt_StoreRecord(WoltMigrationRecord *record, uint32_t *detail);

#ifdef __cplusplus
}
#endif
