// The engine's entry points: one operation per user action on a migration,
// setup and handle lookup, the fault transitions at start-up and shutdown,
// the global options and the logging of failed operations. Each returns a
// result and writes its code through the last argument (0 on success); a
// null handle address gives 100 with 2.
#pragma once

#include "wolt_engine.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MigCliThrottleBlock {
    uint32_t flags; // bit 0 throttle, bit 1 suspend time, bit 2 rate
    int32_t throttle;
    int32_t suspendTime;
    int32_t rate;
} MigCliThrottleBlock;
#define MIG_THROTTLE_VALUE 0x1u
#define MIG_THROTTLE_SUSPEND 0x2u
#define MIG_THROTTLE_RATE 0x4u

typedef struct WoltOptions {
    uint32_t flags; // bit 0 ceiling, 1 active sessions, 2 checkpoint interval, 3 startup in progress
    uint32_t ceiling;
    uint32_t activeSessions;
    uint32_t checkpointInterval;
    uint32_t startupInProgress;
} WoltOptions;
#define WOLT_OPTIONS_PROPERTY "davo_options"

typedef struct MigCliSetupParams {
    int32_t force;
    int32_t thin;
    int32_t nothin;
    uint32_t clusterType;
    uint64_t excludedNodes;
    const char *remoteHost;
    int32_t remotePort;
    MigCliThrottleBlock throttle;
} MigCliSetupParams;

uint32_t WoltApi_Sync(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_SelectSource(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_SelectTarget(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_Commit(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_UndoRedirect(const uint32_t *handle, int force, uint32_t *code);
uint32_t WoltApi_Cleanup(const uint32_t *handle, int format, int force, uint32_t *code);
uint32_t WoltApi_Recover(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_Abort(const uint32_t *handle, uint32_t *code);
uint32_t WoltApi_Throttle(const uint32_t *handle, MigCliThrottleBlock *block, uint32_t *code);
uint32_t WoltApi_PauseResume(const uint32_t *handle, int pause, uint32_t *code);
uint32_t WoltApi_Options(WoltOptions *options, uint32_t *code);
uint32_t WoltApi_CheckThrottleOptions(int32_t techType, const MigCliThrottleBlock *block);
void WoltApi_LogError(uint32_t event, const char *text, uint32_t handle, uint32_t result, uint32_t code);

uint32_t WoltApi_Setup(int32_t techType, const char *source, const char *target,
                       const MigCliSetupParams *params, uint32_t *handle, uint32_t *code);
uint32_t WoltApi_GetHandle(const char *source, const char *target, uint32_t *handle, uint32_t *code);
uint32_t WoltApi_TransitionOne(const void *key, WoltMigrationRecord *record, int *flag, uint32_t *code);
uint32_t WoltApi_Transition(uint32_t handle, int crashed, int atStartup);
uint32_t WoltApi_StartupTransitions(int atStartup, uint32_t *code);

#ifdef __cplusplus
}
#endif
