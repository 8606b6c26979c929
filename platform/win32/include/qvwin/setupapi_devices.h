// Device installation: devices created, registered, installed from INF
// files, changed and removed through their information sets, the
// installer's functions (DIF_) and the device properties (SPDRP_).
#pragma once

#include "qvwin/guiddef.h"
#include "qvwin/wintypes.h"

typedef UINT DI_FUNCTION;
#define DIF_SELECTDEVICE 0x00000001
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_REGISTERDEVICE 0x00000019
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x0000001E
#define DIF_INSTALLDEVICEFILES 0x00000015

#define DICD_GENERATE_ID 0x00000001
#define DICD_INHERIT_CLASSDRVS 0x00000002

// Device install parameters' Flags.
#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100
#define DI_NOFILECOPY 0x01000000
#define DI_DONOTCALLCONFIGMG 0x00020000
#define DI_FLAGSEX_ALLOWEXCLUDEDDRVS 0x00000800
#define DI_FLAGSEX_INSTALLEDDRIVER 0x04000000

// Property changes (SP_PROPCHANGE_PARAMS.StateChange) and their scope.
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

#define DI_REMOVEDEVICE_GLOBAL 0x00000001
#define DI_REMOVEDEVICE_CONFIGSPECIFIC 0x00000002

// Device properties.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_UPPERFILTERS 0x00000011
#define SPDRP_LOWERFILTERS 0x00000012
#define SPDRP_ENUMERATOR_NAME 0x00000016
#define SPDRP_INSTALL_STATE 0x00000022

#define CM_INSTALL_STATE_INSTALLED 0
#define CM_INSTALL_STATE_NEEDS_REINSTALL 1
#define CM_INSTALL_STATE_FAILED_INSTALL 2
#define CM_INSTALL_STATE_FINISH_INSTALL 3

// SetupDiOpenClassRegKeyEx.
#define DIOCR_INSTALLER 0x00000001
#define DIOCR_INTERFACE 0x00000002

// UpdateDriverForPlugAndPlayDevices.
#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

// A co-installer asks to be called again once the device is installed.
#define ERROR_DI_POSTPROCESSING_REQUIRED 0xE0000226L
#define ERROR_DI_DO_DEFAULT 0xE000020EL
#define ERROR_INVALID_DEVINST_NAME 0xE0000205L
#define ERROR_DEVINST_ALREADY_EXISTS 0xE0000207L
#define ERROR_DEVINFO_NOT_REGISTERED 0xE0000208L
#define ERROR_INVALID_REG_PROPERTY 0xE0000209L
#define ERROR_NO_DRIVER_SELECTED 0xE0000203L
#define ERROR_NO_COMPAT_DRIVERS 0xE0000228L
#define ERROR_NO_DEVICE_SELECTED 0xE0000211L

typedef struct _SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    void *hwndParent;
    void *InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    void *FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[260];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

typedef struct _SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS, *PSP_REMOVEDEVICE_PARAMS;

// What a co-installer is given; PostProcessing is set on its second call,
// with the installation's result in InstallResult.
typedef struct _COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;
    DWORD InstallResult;
    PVOID PrivateData;
} COINSTALLER_CONTEXT_DATA, *PCOINSTALLER_CONTEXT_DATA;

#ifdef __cplusplus
extern "C" {
#endif

struct _SP_DEVINFO_DATA;

// A new device of the set, not yet in the registry: with DICD_GENERATE_ID
// "ROOT\<NAME>\nnnn" with the lowest free nnnn, else `name` as the instance
// id (ERROR_DEVINST_ALREADY_EXISTS when the registry has it).
BOOL SetupDiCreateDeviceInfoA(void *set, PCSTR name, const GUID *classGuid, PCSTR description, void *parent,
                              DWORD flags, struct _SP_DEVINFO_DATA *data);
BOOL SetupDiGetDeviceInstanceIdA(void *set, struct _SP_DEVINFO_DATA *data, PSTR buffer, DWORD size,
                                 PDWORD requiredSize);
// A property of the device's Enum key (or of its node: the PDO's name, the
// install state); *type its registry type. ERROR_INVALID_DATA when the device
// has none, ERROR_INSUFFICIENT_BUFFER with *requiredSize for a short buffer.
BOOL SetupDiGetDeviceRegistryPropertyA(void *set, struct _SP_DEVINFO_DATA *data, DWORD property, PDWORD type,
                                       PBYTE buffer, DWORD size, PDWORD requiredSize);
// Sets DEVICEDESC, HARDWAREID, COMPATIBLEIDS, SERVICE, CLASSGUID, CONFIGFLAGS,
// MFG, FRIENDLYNAME, LOCATION_INFORMATION, UPPERFILTERS, LOWERFILTERS
// (administrators only); for an unregistered device they wait for its
// registration. Others are ERROR_INVALID_REG_PROPERTY.
BOOL SetupDiSetDeviceRegistryPropertyA(void *set, struct _SP_DEVINFO_DATA *data, DWORD property,
                                       const BYTE *buffer, DWORD size);
BOOL SetupDiGetDeviceInstallParamsA(void *set, struct _SP_DEVINFO_DATA *data, PSP_DEVINSTALL_PARAMS_A params);
BOOL SetupDiSetDeviceInstallParamsA(void *set, struct _SP_DEVINFO_DATA *data, PSP_DEVINSTALL_PARAMS_A params);
// The parameters of DIF_PROPERTYCHANGE (SP_PROPCHANGE_PARAMS) or DIF_REMOVE
// (SP_REMOVEDEVICE_PARAMS), named by the header's InstallFunction.
BOOL SetupDiSetClassInstallParamsA(void *set, struct _SP_DEVINFO_DATA *data, PSP_CLASSINSTALL_HEADER params,
                                   DWORD size);
// DIF_REGISTERDEVICE writes a created device's Enum key and brings up its
// node; DIF_INSTALLDEVICE installs the device's best driver of the store's
// INFs (its co-installers called before and after); DIF_REMOVE takes the node
// and its children away with their Enum and driver keys; DIF_PROPERTYCHANGE
// enables, disables (ERROR_NOT_DISABLEABLE where the device says so),
// restarts or starts it. A restart or removal the device vetoes sets
// DI_NEEDREBOOT in its install parameters. Administrators only.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, void *set, struct _SP_DEVINFO_DATA *data);
// DIF_REMOVE of the device.
BOOL SetupDiRemoveDevice(void *set, struct _SP_DEVINFO_DATA *data);
// The class key (Control\Class\{GUID}) opened as a registry handle.
void *SetupDiOpenClassRegKeyExA(const GUID *classGuid, DWORD samDesired, DWORD flags, PCSTR machine,
                                PVOID reserved);

// Installs the INF on every present device whose hardware or compatible id
// is `hardwareId` (ERROR_NO_SUCH_DEVINST when none is present); *reboot says
// whether a restart is needed. The INF goes into the store first.
BOOL UpdateDriverForPlugAndPlayDevicesA(void *parent, PCSTR hardwareId, PCSTR fullInfPath, DWORD installFlags,
                                        PBOOL rebootRequired);
// rundll32's entry "setupapi,InstallHinfSection": "<section> <mode> <inf>"
// runs the section's DelFiles, DelReg, CopyFiles and AddReg, then its .Services section's DelService.
void InstallHinfSectionA(void *window, void *instance, PCSTR commandLine, INT show);

#ifdef __cplusplus
}
#endif

#define SetupDiCreateDeviceInfo SetupDiCreateDeviceInfoA
#define SetupDiGetDeviceInstanceId SetupDiGetDeviceInstanceIdA
#define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyA
#define SetupDiSetDeviceRegistryProperty SetupDiSetDeviceRegistryPropertyA
#define SetupDiGetDeviceInstallParams SetupDiGetDeviceInstallParamsA
#define SetupDiSetDeviceInstallParams SetupDiSetDeviceInstallParamsA
#define SetupDiSetClassInstallParams SetupDiSetClassInstallParamsA
#define SetupDiOpenClassRegKeyEx SetupDiOpenClassRegKeyExA
#define UpdateDriverForPlugAndPlayDevices UpdateDriverForPlugAndPlayDevicesA
