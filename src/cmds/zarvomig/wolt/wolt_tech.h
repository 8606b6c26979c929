// The copy technologies as the engine sees them: one table of operations per
// technology, called by slot; an empty slot means the technology does nothing
// at that point and the caller skips it. Every slot returns an engine result
// and writes its detail through the last argument.
#pragma once

#include "wolt_record.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum WoltTechType {
    WOLT_TECH_TSL = 3,
    WOLT_TECH_MALV = 4,
    WOLT_TECH_HOSTCOPY = 5,
    WOLT_TECH_FABRIMOVE = 6, // named, without operations
    WOLT_TECH_TEST = 7,
    WOLT_TECH_KALCLONE = 8,
} WoltTechType;

struct MigCliSetupParams;
struct MigCliThrottleBlock;
struct WoltOptions;
struct WoltArrayDeviceInfo;

#define WOLT_TEST_AREA_BYTES 160

typedef struct WoltTechOps {
    // 0: checks the pair, allocates the technology area (the engine copies and
    // frees it) and answers record flag bits 0 to 3. Required.
    uint32_t (*setup)(const char *sourceName, const char *targetName,
                      const struct WoltArrayDeviceInfo *source, const struct WoltArrayDeviceInfo *target,
                      const struct MigCliSetupParams *params, uint32_t *flags, void **area,
                      int32_t *areaLength, uint32_t *detail);
    // 1: after the setup transition and after an abort. Required.
    uint32_t (*afterSetup)(WoltMigrationRecord *record, uint32_t *detail);
    // 2: starts the copy.
    uint32_t (*startCopy)(WoltMigrationRecord *record, uint32_t *detail);
    // 3: applies the block's values and clears the bits of those unchanged.
    uint32_t (*throttle)(WoltMigrationRecord *record, struct MigCliThrottleBlock *block, uint32_t *detail);
    // 4: with `ask` not 0 asks the copy's progress and updates the record;
    // always fills percent, throttle and suspend time. Every technology has it.
    uint32_t (*query)(WoltMigrationRecord *record, int ask, WoltQueryResult *result, uint32_t *detail);
    uint32_t (*selectSource)(WoltMigrationRecord *record, uint32_t *detail); // 5
    uint32_t (*selectTarget)(WoltMigrationRecord *record, uint32_t *detail); // 6, also cluster commit
    uint32_t (*commit)(WoltMigrationRecord *record, uint32_t *detail);       // 7
    uint32_t (*undoRedirect)(WoltMigrationRecord *record, uint32_t *detail); // 8
    uint32_t (*cleanup)(WoltMigrationRecord *record, uint32_t *detail);      // 9
    uint32_t (*abort)(WoltMigrationRecord *record, uint32_t *detail);        // 10, also undoing a setup
    // 11: the technology's text of one of its detail codes.
    void (*errorText)(uint32_t detail, char *text);
    // 12: 1 pauses, 0 resumes; only while syncing.
    uint32_t (*pauseResume)(WoltMigrationRecord *record, int pause, uint32_t *detail);
    // 13: identifies source and target where the technology knows how.
    uint32_t (*resolveDevices)(const char *sourceName, int32_t *sourceUserDev, OxsDevIdUnion *sourceId,
                               char *sourceText, const char *targetName, int32_t *targetUserDev,
                               OxsDevIdUnion *targetId, char *targetText, uint32_t *detail);
    // 14: the service's global options.
    uint32_t (*serviceOptions)(struct WoltOptions *options, uint32_t *detail);
} WoltTechOps;

// Fills `ops` with the technology's table; another type logs event 4105 and
// gives 100 with 11, the table zeroed.
uint32_t WoltTech_GetOps(int32_t techType, WoltTechOps *ops, uint32_t *detail);

// The TEST technology: a copy simulated from the environment.
uint32_t WoltTest_Setup(const char *sourceName, const char *targetName,
                        const struct WoltArrayDeviceInfo *source, const struct WoltArrayDeviceInfo *target,
                        const struct MigCliSetupParams *params, uint32_t *flags, void **area,
                        int32_t *areaLength, uint32_t *detail);
uint32_t WoltTest_Query(WoltMigrationRecord *record, int ask, WoltQueryResult *result, uint32_t *detail);

#ifdef __cplusplus
}
#endif
