// Host facts for the host registration: the Windows product name, edition
// and build; a single-allocation system information block with the host
// id; the host's addresses with the binding-order override; the hardware
// UUID and vendor and the failover-cluster names through WMI (cached for the
// process); the host id from the registry with its computed default; the
// computer name and its hash.
//
// Nothing here locks: the caches are process-wide and callers hold the
// library's client lock. Debug lines go to standard output while
// OXAVUTIL_DBG is set.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/oxav_util.h"
#include "qvwin/iphlpapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winreg.h"

// Under HKEY_LOCAL_MACHINE: the product control key (HostId) and the
// product key (UseBindingOrder).
extern const char QuorvanelControlKey[];  // "System\CurrentControlSet\Control\OxaQuorvanel"
extern const char QuorvanelSoftwareKey[]; // "Software\OXA\Quorvanel"

#define OXAVUTIL_OS_TEXT_BYTES 60
#define OXAVUTIL_CACHE_BYTES 64

// The system information block: one allocation the caller frees as a whole;
// the four texts follow the fixed fields in this order, each terminated.
typedef struct OxavUtilSystemInfo {
    uint64_t hostId; // the 32-bit host id, zero-extended; 0 when it cannot be read
    char *hostName;  // up to its first "."
    char *osName;
    char *osEdition; // with " (service pack)" when there is one
    char *osBuild;   // "Build %d"
} OxavUtilSystemInfo;

// Writes the product name, edition and "Build %d" into three caller buffers
// of 60 characters from the extended version record: 1, or 0 (nothing
// written) unless the platform is NT with a major version of 6 or more. A
// name the table leaves out (6.4 and later minor versions of 6) is not
// written: the caller's buffer stays as it was.
int OxavUtilGetOsName(char *osName, char *osEdition, char *osBuild, const OSVERSIONINFOEXA *versionInfo);
// 0 and the block in *blockOut; -2 with *errNoOut (when given) 0x0EBAD000
// (sockets, host name, version or name not available) or 0x0EBAD003.
int OxavUtilGetSystemInfo(OxavUtilSystemInfo **blockOut, uint32_t *errNoOut);
// OxavUtilGetHostAddrInfo, then, when the product key's UseBindingOrder is a
// non-zero DWORD, the first IPv4 and the first IPv6 address of the first
// adapter in binding order in place of the ones found by name. 0; the
// sockets start-up error (record untouched); 0x0EBAD000 when the adapters
// cannot be listed or an address converted; 0x0EBAD003 without memory.
uint32_t OxavUtilGetHostAddresses(OxavHostAddrInfo *record);
// Fill the caches: 0 on success (or no object), 1 on failure.
int OxavUtilGetComputerSystemProduct(void);
int OxavUtilGetClusterName(void);
// The caches (64 characters each, empty until filled).
const char *OxavUtilSystemUuid(void);
const char *OxavUtilSystemVendor(void);
const char *OxavUtilClusterNameCache(void);
const char *OxavUtilClusterServerCache(void);
// Empties the four caches (tests; a process never needs it).
void OxavUtilClearHostCaches(void);
// 0 and the host id (HostId of the control key, created when missing; the
// hash of the computer name when the value is missing); 5 the key cannot be
// opened, 8 the value cannot be read, or the default's result; *errOut the
// system error in those cases.
uint32_t OxavUtilGetHostId(uint64_t *hostIdOut, uint32_t *errOut);
// 0 and an allocated UTF-16 name (free); 5 key, 4 memory (error 14), 8
// value; *nameOut null on failure.
uint32_t OxavUtilGetComputerName(HKEY baseKey, WCHAR **nameOut, uint32_t *errOut);
// 0; the FNV-1 hash of the name's non-zero bytes (0 becomes 1); frees the name.
uint32_t OxavUtilHashComputerName(uint32_t *hashOut, WCHAR *name);
// 0 for null or HKEY_LOCAL_MACHINE (kept open) or a closed key; 6 when the
// close failed.
uint32_t OxavUtilRegCloseKey(HKEY key);

// The adapter-address query the binding-order override runs (tests replace
// it to script the adapters).
typedef ULONG (*OxavUtilAdaptersFn)(ULONG family, ULONG flags, PVOID reserved,
                                    PIP_ADAPTER_ADDRESSES addresses, PULONG size);
extern OxavUtilAdaptersFn OxavUtilAdaptersQuery;
