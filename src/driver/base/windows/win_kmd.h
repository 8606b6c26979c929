// KMD records in the registry: the two record sets under the product control
// key, the loading and removal of a property's records, single records read
// and written by their key field, and the persistent user device numbers of
// device identities ("dev_conf" records) kept under the kernel/user lock.
//
// Layout under the control key: "KmdCurrentControl" (REG_DWORD, 0 selects
// KMD_0, any other value KMD_1), "KmdSeqNo" (REG_DWORD, raised by every
// record written), "KmdLock" (the kernel/user lock's name); in the current
// set one key per property and in it one key per record with "KeyType"
// (REG_DWORD; 1: the key's name "name=value" is the first field) and "Fields"
// (REG_MULTI_SZ of "name=value" strings). The drivers write only the current
// set and never switch it. All routines run at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "devid_state.h"
#include "kmd_records.h"

#define ZARVO_WIN_KMD_LOAD 0            // load the property's records into memory
#define ZARVO_WIN_KMD_REMOVE 1          // remove them from the registry and from memory
#define ZARVO_WIN_KMD_REMOVE_REGISTRY 2 // remove them from the registry only

// Unique values of the entry written when a record cannot be removed.
#define ZARVO_WIN_KMD_DELETE_FIELDS_FAILED 1326u
#define ZARVO_WIN_KMD_DELETE_KEY_FAILED 1314u
#define ZARVO_WIN_MSG_KMD_REMOVE_FAILED 0xC008000Eu

// Loads (mode 0) or removes (modes 1 and 2) the records of a property of the
// current set.
void OxsWinProcessDriverPropertyEx(const char *property, uint32_t mode);

// Frees the fields of a list filled by ZarvoWinKmdReadRecord (the array and
// every string) and empties it.
void ZarvoWinKmdFreeFields(KmdFieldList *fields);

// The record of `property` whose key is key->name "=" key->value: the key
// pair first, then one pair per "Fields" string. The failure of the step
// that failed otherwise (no current set, property or record).
NTSTATUS ZarvoWinKmdReadRecord(const char *property, const KmdField *key, KmdFieldList *out);
// Writes a record whose key is the first pair and whose "Fields" are the
// others, with "KeyType" 1, and raises "KmdSeqNo". The last step's status.
NTSTATUS ZarvoWinKmdWriteRecord(const char *property, const KmdField *pairs, uint32_t count);

// Calls back with the fields of every record of `property` (of every
// property when null) of the current set, in index order. Records with
// neither "Fields" nor "KeyType" are skipped. The status of opening the set.
typedef void (*ZarvoWinKmdRecordFn)(const char *property, const KmdFieldList *fields, void *context);
NTSTATUS ZarvoWinKmdReadSet(const char *property, ZarvoWinKmdRecordFn callback, void *context);

// The "did" field of an identity: bytes 24 to 63 as 80 upper-case
// hexadecimal digits, NUL-terminated.
#define ZARVO_WIN_DID_DIGITS 80
void ZarvoWinDevConfDid(const OxsDevIdUnion *identity, char out[ZARVO_WIN_DID_DIGITS + 1]);
// The persistent user device number of an identity (type 1 bottom, 2 top, 3
// any) and its update; STATUS_NOT_SUPPORTED for identities that have no
// record (not version 1, or kind 1), STATUS_NOT_FOUND when none is recorded,
// STATUS_INVALID_PARAMETER for the number 0xFFFFFFFF.
NTSTATUS ZarvoWinDevConfRead(const OxsDevIdUnion *identity, uint32_t type, uint32_t *number);
NTSTATUS ZarvoWinDevConfWrite(const OxsDevIdUnion *identity, uint32_t type, uint32_t number);

// At start, after the kernel/user lock name is formed: creates the KMD lock,
// installs the persistent number store and reserves the numbers recorded in
// the "dev_conf" records. At unload: frees the locks and removes the store.
void ZarvoWinKmdStart(void);
void ZarvoWinKmdStop(void);
