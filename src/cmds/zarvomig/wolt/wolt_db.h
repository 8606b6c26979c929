// The migration state database: the migration table "umdDB" (records keyed
// by their 64-byte source identity) and the handle sequence in
// "sequence.db", one Berkeley DB environment in InstallDir's "davo\db\",
// used by one process at a time under the lock file "davo\filelock.lck".
//
// Results: 0; 100 with an engine error (6, 9, 13); 200 with the Berkeley DB
// error; -1 with a Win32 error of the lock file; -2 with 0x0EBAD001 without
// an installation directory.
#pragma once

#include "wolt_record.h"

#include <db.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WOLT_DB_DIR "davo\\db\\"
#define WOLT_DB_TABLE "umdDB"
#define WOLT_DB_SEQUENCE_TABLE "sequence.db"
#define WOLT_DB_LOCK_FILE "davo\\filelock.lck"
#define WOLT_DB_ERROR_PREFIX "quorvanel_wolt"
#define WOLT_DB_SEQUENCE_KEY "davo_handle_seq" // stored with its NUL: 16 bytes
#define WOLT_HANDLE_MAX 30000
#define WOLT_DB_PATH_BYTES 1024

// One table of the environment; the sequence only on the sequence table.
typedef struct UmdTable {
    DB *db;
    DB_ENV *env; // shared by both tables
    DB_SEQUENCE *sequence;
    char path[WOLT_DB_PATH_BYTES]; // host path of the table file
    char home[WOLT_DB_PATH_BYTES]; // host path of the environment home
    const char *errorPrefix;
} UmdTable;

// The process-wide handles (the migration table's db is null while closed).
extern UmdTable g_umdTable;
extern UmdTable g_umdSequenceTable;
extern int32_t g_umdOpenCount;

uint32_t Wolt_DbOpen(uint32_t *err);
uint32_t Wolt_DbClose(uint32_t *err);
// `tablePath` and `sequencePath` are drive paths of the machine.
uint32_t umd_OpenDbase(const char *tablePath, uint32_t *err, char *sequencePath);
uint32_t umd_CloseDbase(uint32_t *err);
uint32_t umd_CreateTable(UmdTable *table, uint32_t *err);
uint32_t umd_OpenTable(UmdTable *table, uint32_t *err);

uint32_t Wolt_AllocHandle(uint32_t *handle, uint32_t *err);
// Stores `length` bytes of the record under the 64-byte key; without
// `update` an existing key is refused (200, DB_KEYEXIST).
uint32_t Wolt_PutRecord(const void *key, const WoltMigrationRecord *record, uint32_t length, int update,
                        uint32_t *err);
// A copy the caller frees, at least Wolt_RecordAllocLength long.
uint32_t Wolt_GetRecord(const void *key, WoltMigrationRecord **record, uint32_t *err);
// Counts the records of `handle`; copies up to *count keys (64 bytes each)
// into `keys` when given; *count becomes the number found.
uint32_t Wolt_GetKeysByHandle(uint32_t handle, uint32_t *count, void *keys, uint32_t *err);
// Up to *count handles in ascending order; *count becomes the number of
// records.
uint32_t Wolt_ListHandles(uint32_t *count, int32_t *handles, uint32_t *err);
// With a target, the record of both identities; without, the first whose
// source or target is the identity. 100 with 6 when none.
uint32_t Wolt_FindHandleByDevices(const OxsDevIdUnion *source, const OxsDevIdUnion *target, uint32_t *handle,
                                  uint32_t *err);
// Deletes the record of the 64-byte key in a transaction of its own.
uint32_t Wolt_DbDeleteRecord(const void *key, uint32_t *err);

#ifdef __cplusplus
}
#endif
