// The platform core of the migration programs: commands to the base driver
// and, through its generic extension, to the migration driver on
// "\\.\Zarvo2"; conversions between device names, user device numbers and
// device identities; the devices-DB connection with its lock file and the
// swap of two devices' mappings; registry and directory lookups.
//
// Results: 0 success; -1 Win32 error; -2 library error number (0x0EBAD0xx);
// -3 the driver's status; each with its detail in the error word.
#pragma once

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/qv_lockfile.h"
#include "qvwin/windows.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marker of an open devices-DB connection (user side only).
#define OXAV_DEVDB_MARKER 0x4F4B0070u
// The devices-DB lock file in the ZarvoCommon directory.
#define OXAV_DEVDB_LOCK_NAME "__oxav_lock"
// Event key and module of a swap that finds an unexpected mapping.
#define OXAV_SWAP_LOG_MODULE "oxavSwap"
#define OXAV_SWAP_UNEXPECTED_MAPPING 3001u

// A connection to the base driver with the lock file that serialises
// identity lookups and mapping swaps between processes.
typedef struct OxavDevDb {
    DsmHandle connection;
    QvLockFile lock;
    uint32_t marker; // OXAV_DEVDB_MARKER while open
} OxavDevDb;

// The named-module command: 1 with 0x0EBAD001 for a missing connection or
// module; -3 with a non-zero status.
int platf_OxavCoreIocmd(DsmHandle *connection, const char *module, uint32_t command, void *buffer,
                        uint32_t length, uint32_t *error);
// A migration-driver command: packet command 1 of module "GPX" with the "DM"
// header and the block (in-out). -2 with 0x0EBAD001 without a connection,
// 0x0EBAD007 for a connection that is not open; -3 with a non-zero status.
int platf_OxavCoreDmIocmd(DsmHandle *connection, uint32_t dmCommand, void *block, uint32_t blockSize,
                          uint32_t *error);
// Packet command 200 of module "oxav": the request's CDB to the device of
// `identity`. A null connection opens one for the call. The request's data
// length, address and direction bits are all zero or all non-zero (else -2
// with 0x0EBAD001).
int platf_OxavCoreScsiCmd(DsmHandle *connection, const OxsDevIdUnion *identity, ZarvoSCSICdb_t *request,
                          ZarvoSCSIStatus_t *sense, uint32_t *error);

// "c%dt%dd%d" gives 0x80000000 | c << 16 | t << 8 | d; "harddisk%d" asks the
// base driver; any other name: 1 with 0x0EBAD005.
int Oxav_NameToUserDev(const char *name, int32_t *userDev, uint32_t *error);
// The name of a user device into at least 19 characters: "c%dt%dd%d" for a
// negative number, "harddisk%d" from the base driver otherwise; -1 and a
// device without a disk give "harddisk??" with 0x0EBAD005; a failed lookup
// other than "no such device" 0x0EBAD00B.
int Oxav_UserDevToName(int32_t userDev, char *name, uint32_t *error);
// The identity of the device of `name` (base command 100).
int Oxav_NameToDeviceId(const char *name, OxsDevIdUnion *identity, uint32_t *error);

// The devices-DB connection: allocated (through the device library's
// allocation hook when set), its lock file opened. Closing frees it.
int OxavDevDb_Open(OxavDevDb **db, uint32_t *error);
void OxavDevDb_Close(OxavDevDb *db);
// Computes the lock file's path once per process and opens the lock file.
int OxavDevDb_InitPaths(OxavDevDb *db, uint32_t *error);
// A named-module command of module "oxav" on the connection: -2 with
// 0x0EBAD001 without its marker, 0x0EBAD007 when its driver handle is not
// valid.
int OxavDevDb_Iocmd(OxavDevDb *db, uint32_t command, void *buffer, uint32_t length, uint32_t *error);
// Commands 100 and 101 with the 120-byte identity record.
int OxavDevDb_GetDeviceId(OxavDevDb *db, OxsDeviceIdInfo *info, uint32_t *error);
int OxavDevDb_GetDeviceIdInfo(OxavDevDb *db, OxsDeviceIdInfo *info, uint32_t *error);
// The base driver forgets the identity (command 111).
int Oxav_UnconfigDeviceId(OxavDevDb *db, const OxsDevIdUnion *identity, uint32_t *error);

// Exclusive lock (waiting) and unlock of the zero-length range at offset 0
// of an open lock file: 0, -1 with the Win32 error, -2 with 0x0EBAD001 when
// no file is open.
int QvLockFileLock(QvLockFile *lock, uint32_t *error);
int QvLockFileUnlock(QvLockFile *lock, uint32_t *error);

// The engine's process-wide devices-DB connection, which the swap uses;
// null until set.
extern OxavDevDb *g_oxavEngineDevDb;

// Exchanges the top devices of two identities under the devices-DB lock.
// The kernel must map user device 1 to identity 1 and 2 to 2 (then command
// 120 swaps them unless `checkOnly`) or already the other way round (then
// nothing is sent); any other mapping logs key 3001 and fails with -2 and
// 0x0EBAD001. Then the "dev_conf" records follow (Kmd_SetDevConf, with
// `checkOnly` passed on).
int Oxav_SwapDeviceMappings(int32_t userDev1, const OxsDevIdUnion *identity1, int32_t userDev2,
                            const OxsDevIdUnion *identity2, int checkOnly, uint32_t *error);

// `InstallDir` of the product key into `buffer` (at most `size`
// characters); false when missing.
int OxavGetInstallDir(char *buffer, size_t size);
// `ZarvoCommonDir`, else `InstallDir` + "ZarvoCommon\"; false when neither.
int Oxav_GetZarvoCommonDir(char *buffer, size_t size);
// The host-copy service's `ServiceState` as a decimal number; 0 when
// missing.
uint32_t OxavGetMigServiceState(void);
// The text's characters in the ANSI code page as UTF-16 (no terminator
// added) into `bytes` bytes: 0, 87 for a missing buffer, or the Win32 error.
uint32_t OxavToWide(const char *text, WCHAR *wide, size_t bytes);

// A device control on the connection, opening its handle when needed.
// Without `overlapped` it waits for the answer (DsmDeviceIoControl); with
// one a pending request returns -1 with ERROR_IO_PENDING and the caller
// collects it. 0, -1 with the Win32 error, -2 with 0x0EBAD001.
int DsmDeviceIoControlOverlapped(DsmHandle *connection, DWORD code, void *input, DWORD inputSize,
                                 void *output, DWORD outputSize, OVERLAPPED *overlapped, uint32_t *error);
// IOCTL_STORAGE_QUERY_PROPERTY with the 12-byte `query` to the top of the
// identity's disk through the base driver (packet command 0x4800), on a
// connection of its own: the transport's result, or -3 with the driver's
// status. A missing identity or query, or an output size that does not
// match the output's presence: -2 with 0x0EBAD001.
int platf_OxavCoreStorageQuery(const OxsDevIdUnion *identity, const void *query, void *output,
                               uint32_t outputSize, uint32_t *error);
// The storage adapter descriptor of the identity's disk, allocated (the
// caller frees it): the header first, then the whole size it names. -1 when
// it cannot be allocated.
struct _STORAGE_ADAPTER_DESCRIPTOR;
int platf_OxavCoreGetAdapterDescriptor(const OxsDevIdUnion *identity,
                                       struct _STORAGE_ADAPTER_DESCRIPTOR **descriptor, uint32_t *error);
// Whether the device's I/O is funnelled through the migration driver
// (DM_IOCMD_FUNNEL_IO_STATUS on the engine's connection): the state word.
int platf_OxavCoreFunnelStatus(const OxsDevIdUnion *device, uint32_t *state, uint32_t *error);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS of a natively opened device name
// into an allocated answer (the caller frees it), grown when 1024 bytes do
// not hold it: 0 or the Win32 error (ERROR_OUTOFMEMORY without memory).
struct _VOLUME_DISK_EXTENTS;
uint32_t OxavGetVolumeDiskExtents(const char *name, struct _VOLUME_DISK_EXTENTS **extents);
// Vendor command 0xEE with the 32-bit record in the first 4 of 512 bytes
// sent to the device, direct pass-through, tried once more after a SCSI
// status other than good: 0, the Win32 error, ERROR_IO_DEVICE when the
// second try still has a status, 8 without memory.
uint32_t OxavNtScsiVendorCmdEE(const char *name, uint32_t record);
// The debugger trace: on when the environment has "WinCoreDbgPrint" (looked
// up once per process); at most 2048 bytes a text.
void WinCoreDebugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
