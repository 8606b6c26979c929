// The KMD store: the persistent records the drivers find again at boot,
// kept in the registry below "System\CurrentControlSet\Control\OxaQuorvanel"
// in the layout the base driver reads, changed under the kernel/user lock
// named by `KmdLock`.
//
// Layout: `KmdCurrentControl` selects the current set (`KMD_0` or `KMD_1`),
// `KmdSeqNo` numbers it (0: no records); below a set one key per property,
// below that one key per record ("Rec%05d" by position, or "name=value" of a
// keyed record's key pair, which then has `KeyType` 1) with the value
// `Fields`, the pairs as "name=value" strings. A commit builds the other set
// beside the current one and then moves the number and the selector, so a
// reader never finds a half-written set current.
#pragma once

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/oxav_list.h"
#include "qvwin/windows.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KMD_CONTROL_KEY "System\\CurrentControlSet\\Control\\OxaQuorvanel"
#define KMD_CONTEXT_MARK 0x7661784Fu // "Oxav"
#define KMD_LOCK_NAME_CHARS 31

// Flags.
#define KMD_CHANGED 0x1u     // record, property or context: changes not yet committed
#define KMD_KEYED 0x100u     // record: named by its key pair
#define KMD_HOLDS_LOCK 0x10u // context: holds the kernel/user lock

typedef struct KmdPair {
    char *name;
    char *value;
} KmdPair;

typedef struct KmdRecord {
    uint32_t flags;
    uint32_t count; // pairs
    KmdPair *pairs;
    char *keyText; // "name=value" of a keyed record's key pair, else null
} KmdRecord;

typedef struct KmdProperty {
    uint32_t flags;
    uint32_t count; // records
    char *name;
    OxavList *records; // of KmdRecord
} KmdProperty;

typedef struct KmdContext {
    uint32_t size; // sizeof(KmdContext)
    uint32_t mark; // KMD_CONTEXT_MARK
    int32_t references;
    char keyPath[256];
    HKEY key;
    char lockName[KMD_LOCK_NAME_CHARS + 1];
    OxavList *store;    // of KmdProperty, in insertion order
    int32_t loadedSet;  // 0 or 1; -1 none yet
    uint32_t loadedSeq; // 0 none
    uint32_t flags;     // KMD_CHANGED, KMD_HOLDS_LOCK
} KmdContext;

int Kmd_Open(KmdContext **context, uint32_t *error);
int Kmd_Close(KmdContext *context, uint32_t *error);
int Kmd_Flush(KmdContext *context, uint32_t *error);
// Copies of the pairs other than the key pair of the property's first
// record holding `key`; freed with Kmd_FreePairs.
int Kmd_GetRecord(KmdContext *context, const char *property, const KmdPair *key, KmdPair **pairs,
                  uint32_t *count, uint32_t *error);
// Adds or replaces the record of `key` (its pairs: the key pair, then
// `pairs`). A lock the driver refuses fails with -3 and the status, and
// nothing changes.
int Kmd_SetRecord(KmdContext *context, const char *property, const KmdPair *key, int keyed,
                  const KmdPair *pairs, uint32_t count, uint32_t *error);
int Kmd_DeleteRecord(KmdContext *context, const char *property, const KmdPair *key, uint32_t *error);
int Kmd_IsInvalid(const KmdContext *context);
int Kmd_Refresh(KmdContext *context, uint32_t *error);
int Kmd_LoadSet(HKEY set, OxavList *store, uint32_t *error);
int Kmd_Commit(KmdContext *context, uint32_t *error);
// Takes (`take` not 0) or releases the kernel/user lock: 0, -2 with a
// library error, -3 with the driver status.
int Kmd_Lock(const char *lockName, uint32_t *error, int take);
// After two devices' top user devices were swapped: exchanges their
// "dev_conf" records' "uid_attop" (0x0EBAD012 when already exchanged).
int Kmd_SetDevConf(int32_t userDev1, const OxsDevIdUnion *identity1, int32_t userDev2,
                   const OxsDevIdUnion *identity2, int checkOnly, uint32_t *error);

// The global options of the migration programs: one record of property
// "davo_options" with the key pair "tech" = "all" and decimal fields
// "hostcopy_ceiling" (megabytes per second), "hostcopy_active_sessions",
// "hostcopy_ckpt_interval" (seconds) and "startup_in_progress" ("1"). An
// absent field means no ceiling, 8 sessions, 300 seconds, no start-up.
#define KMD_DAVO_OPTIONS "davo_options"
#define KMD_OPT_HOSTCOPY_CEILING 0x1u
#define KMD_OPT_HOSTCOPY_ACTIVE_SESSIONS 0x2u
#define KMD_OPT_HOSTCOPY_CKPT_INTERVAL 0x4u
#define KMD_OPT_STARTUP_IN_PROGRESS 0x8u
typedef struct KmdDavoOptions {
    uint32_t flags;              // KMD_OPT_*: the fields the record holds (read), or the options to set
    uint32_t ceiling;            // 0: none
    uint32_t activeSessions;     // 8 when absent
    uint32_t checkpointInterval; // 300 when absent
    uint32_t startupInProgress;  // 0 or 1
} KmdDavoOptions;
// Reads the record into `options`, each absent field as its default (no
// record: all defaults, result 0).
int Kmd_GetDavoOptions(KmdContext *context, KmdDavoOptions *options, uint32_t *error);
// Writes every value that is not its default as a field, in the order
// above; with none left the record is deleted. Committed by the next flush
// or the last close.
int Kmd_SetDavoOptions(KmdContext *context, const KmdDavoOptions *options, uint32_t *error);

// Store callbacks.
int Kmd_CompareProperty(void *property, void *name);
void Kmd_FreeProperty(void *property);
void Kmd_PrintProperty(void *property);
int Kmd_RecordHasPair(void *record, void *pair);
void Kmd_FreeRecord(void *record);
void Kmd_PrintRecord(void *record);
int Kmd_AddPair(KmdRecord *record, const char *name, const char *value);
void Kmd_FreePairs(KmdPair *pairs, uint32_t count);

#ifdef __cplusplus
}
#endif
