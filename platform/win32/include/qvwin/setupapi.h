// Device information sets over the machine's device tree as its registry
// records it (CurrentControlSet\Enum: each instance's ClassGUID, HardwareID
// and CompatibleIDs), and the driver packages listed for their ids
// (CurrentControlSet\Control\DriverPackages\<id with "\" as "#">\<NNNN>,
// values DriverDesc, MfgName and ProviderName).
#pragma once

#include "qvwin/guiddef.h"
#include "qvwin/setupapi_devices.h"
#include "qvwin/wintypes.h"

typedef void *HDEVINFO;
typedef struct HWND__ *HWND;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004

#define SPDIT_NODRIVER 0x00000000
#define SPDIT_CLASSDRIVER 0x00000001
#define SPDIT_COMPATDRIVER 0x00000002

#define LINE_LEN 256

#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define ERROR_NO_SUCH_DEVINST 0xE000020BL

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DRVINFO_DATA_A {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    CHAR Description[LINE_LEN];
    CHAR MfgName[LINE_LEN];
    CHAR ProviderName[LINE_LEN];
    uint64_t DriverDate;
    uint64_t DriverVersion;
} SP_DRVINFO_DATA_A, *PSP_DRVINFO_DATA_A;

#define INVALID_DEVINFO_HANDLE_VALUE ((HDEVINFO)(intptr_t)-1)

#ifdef __cplusplus
extern "C" {
#endif

// An empty set for devices of `classGuid` (any class when null; the window
// unused): SetupDiCreateDeviceInfo creates devices in it, SetupDiOpenDeviceInfoW
// adds instances of the machine's running device tree by instance id.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID *classGuid, HWND parent);
// Adds the instance to the set and describes it in *data (when given; its
// class from the instance's Enum key): FALSE with ERROR_NO_SUCH_DEVINST when
// the tree has no such node.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instanceId, HWND parent, DWORD flags,
                            PSP_DEVINFO_DATA data);
// A property of a device of such a set; SPDRP_PHYSICAL_DEVICE_OBJECT_NAME
// only (REG_SZ, its physical device object's name): FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size needed when the buffer is short,
// ERROR_INVALID_DATA for other properties or a node without that name.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                       PBYTE buffer, DWORD size, PDWORD required);

// The instances of the class (all classes with DIGCF_ALLCLASSES), in the
// order of their instance ids; the enumerator, window and other flags are
// not used. INVALID_DEVINFO_HANDLE_VALUE with ERROR_INVALID_PARAMETER
// without a class, or the registry's error.
HDEVINFO SetupDiGetClassDevsA(const GUID *classGuid, PCSTR enumerator, HWND parent, DWORD flags);
// Instance `index`: FALSE with ERROR_NO_MORE_ITEMS past the last,
// ERROR_INVALID_USER_BUFFER for a record of another size.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// The compatible (or class) driver list of one instance: the packages listed
// for its hardware ids, then for its compatible ids.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD driverType);
// Driver `index` of that list: FALSE with ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD driverType, DWORD index,
                            PSP_DRVINFO_DATA_A driver);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD driverType);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

#ifdef __cplusplus
}
#endif

#include "qvwin/setupapi_inf.h"
