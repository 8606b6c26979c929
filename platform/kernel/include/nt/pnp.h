// The Plug and Play manager's and the power manager's routines and records:
// device capabilities, PnP device state, resource lists, device properties,
// device registry keys, device relations and state invalidation, device
// interfaces and PnP notifications, and power IRPs.
//
// Devices are found from the registry: root-enumerated devices are the
// instances under "\Registry\Machine\System\CurrentControlSet\Enum\Root";
// each instance key names its function driver ("Service"), its class
// ("ClassGUID") and optional "UpperFilters" / "LowerFilters"; the class key
// "Control\Class\{guid}" may add class "UpperFilters" / "LowerFilters". A
// device a bus reports for the first time gets its instance key from its
// identifiers; its function driver and class come from the first of its
// hardware ids, then compatible ids, listed under
// "Control\CriticalDeviceDatabase\<id with '\' written as '#'>" (values
// "Service" and "ClassGUID"; an entry whose "Service" is empty installs the
// null driver: the device's stack starts raw, with its bus driver and
// filters only). AddDevice runs in this order: device lower
// filters, class lower filters, function driver, device upper filters, class
// upper filters. All requests of the PnP manager are sent from its own thread
// at PASSIVE_LEVEL, one device at a time.
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "nt/io.h"

// ---------------------------------------------------------------------------
// Capabilities, device state, bus information, resources

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size; // sizeof(DEVICE_CAPABILITIES)
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;  // bus-relative address, 0xFFFFFFFF when unknown
    ULONG UINumber; // 0xFFFFFFFF when unknown
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// Bits of the IRP_MN_QUERY_PNP_DEVICE_STATE answer (IoStatus.Information).
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020

// Answer of IRP_MN_QUERY_BUS_INFORMATION (paged pool, freed by the PnP manager).
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    PCIBus = 5,
    PNPBus = 15,
} INTERFACE_TYPE;

typedef struct _PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// Resource lists. Simulated devices use no hardware resources: the PnP
// manager sends QUERY_RESOURCE_REQUIREMENTS and FILTER_RESOURCE_REQUIREMENTS
// and starts devices with empty allocated lists, but passes on whatever list
// the drivers answer (only its size is read: ListSize bytes, freed by the PnP
// manager with ExFreePool).
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
    ULONG ListSize; // bytes of the whole list
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists; // 0 for a device that needs nothing
    UCHAR List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count; // full resource descriptors that follow (0 here)
    UCHAR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// Answer of IRP_MN_QUERY_INTERFACE: the common head of every interface.
typedef VOID INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE *PINTERFACE_REFERENCE;
typedef VOID INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE *PINTERFACE_DEREFERENCE;
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// ---------------------------------------------------------------------------
// Invalidation

// Asks the PnP manager to query the device's relations of Type again
// (BusRelations: children that appeared are added and started, children
// that are no longer reported are surprise-removed if started and then
// removed). DeviceObject is a PDO. Returns at once; the work runs on the PnP
// thread.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type);
// Asks the PnP manager to send IRP_MN_QUERY_PNP_DEVICE_STATE to the PDO's stack
// again. A started device answering PNP_DEVICE_FAILED or PNP_DEVICE_REMOVED
// is surprise-removed and removed (its node stays in the tree, failed).
VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject);

// ---------------------------------------------------------------------------
// Device properties and registry keys

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19
} DEVICE_REGISTRY_PROPERTY;

typedef enum _DEVICE_INSTALL_STATE {
    InstallStateInstalled = 0,
    InstallStateNeedsReinstall = 1,
    InstallStateFailedInstall = 2,
    InstallStateFinishInstall = 3
} DEVICE_INSTALL_STATE;

typedef enum _DEVICE_REMOVAL_POLICY {
    RemovalPolicyExpectNoRemoval = 1,
    RemovalPolicyExpectOrderlyRemoval = 2,
    RemovalPolicyExpectSurpriseRemoval = 3
} DEVICE_REMOVAL_POLICY;

// Reads a property of a PDO (any device of its stack may be passed): strings
// as NUL-terminated UTF-16 (REG_MULTI_SZ lists with a second NUL), the class
// GUID as its "{...}" text, the bus type GUID as a GUID, the numeric
// properties as ULONG. *ResultLength is the length of the property in bytes;
// STATUS_BUFFER_TOO_SMALL when BufferLength is smaller (nothing is copied),
// STATUS_OBJECT_NAME_NOT_FOUND when the device has no such property,
// STATUS_INVALID_PARAMETER_2 for a property of 20 or above,
// STATUS_INVALID_DEVICE_REQUEST for a device that is not in a PnP stack.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens (creating when missing) the device's hardware key (PLUGPLAY_REGKEY_DEVICE:
// "Enum\<instance>\Device Parameters") or its software key
// (PLUGPLAY_REGKEY_DRIVER: "Control\Class\<driver key>") as a registry
// handle closed with ZwClose. STATUS_INVALID_PARAMETER for another key type,
// STATUS_INVALID_DEVICE_REQUEST for a device not in a PnP stack.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);

// ---------------------------------------------------------------------------
// Device interfaces

// Registers an interface of class InterfaceClassGuid for the PDO and returns
// its symbolic link name "\??\<instance id with '\' as '#'>#{guid}[\ref]"
// (the caller frees the buffer with RtlFreeUnicodeString). Registering the
// same interface again returns the same name. The interface starts disabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables (creates the link to the PDO's name and reports
// GUID_DEVICE_INTERFACE_ARRIVAL) or disables (removes the link and reports
// GUID_DEVICE_INTERFACE_REMOVAL) an interface. STATUS_OBJECT_NAME_NOT_FOUND for
// an unknown name; enabling an enabled interface (or disabling a disabled one)
// succeeds and reports nothing. The interfaces of a removed PDO are disabled.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// ---------------------------------------------------------------------------
// PnP notifications

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved = 0,
    EventCategoryHardwareProfileChange = 1,
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3
} IO_NOTIFICATION_EVENT_CATEGORY;

// Report existing enabled interfaces as arrivals at registration.
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

// The common head of every notification record.
typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
    USHORT Version; // 1
    USHORT Size;
    GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event; // GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName; // valid during the call only
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;              // GUID_TARGET_DEVICE_QUERY_REMOVE, _REMOVE_CANCELLED or _REMOVE_COMPLETE
    PFILE_OBJECT FileObject; // the file object given at registration
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;

// Called at PASSIVE_LEVEL on the PnP thread (or, for a registration that
// includes existing interfaces, in the registering thread). For
// GUID_TARGET_DEVICE_QUERY_REMOVE a failure status vetoes the removal; other
// results are ignored. GUID_TARGET_DEVICE_REMOVE_COMPLETE comes once per
// removal: at a surprise removal already (the REMOVE itself waits for the
// device's files, so a watcher closes its own there), else after the REMOVE.
typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE *PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// EventCategoryDeviceInterfaceChange: EventCategoryData is the interface class
// GUID. EventCategoryTargetDeviceChange: EventCategoryData is a file object of
// the device to watch (its PDO is asked of the file's stack with
// IRP_MN_QUERY_DEVICE_RELATIONS / TargetDeviceRelation, else the bottom of that
// stack is taken); the registration keeps a reference on the file object until
// it is unregistered.
// The registration keeps DriverObject loaded. STATUS_INVALID_PARAMETER for
// other categories or a file object whose device is in no PnP stack.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID *NotificationEntry);
// Returns once no call of the entry's callback runs (unless called from the
// callback itself). STATUS_INVALID_PARAMETER for an unknown entry.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);

// Event GUIDs and the interface classes the drivers use.
inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {
    0xCB3A4006, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {
    0xCB3A4007, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {
    0xCB3A4008, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVCLASS_SCSIADAPTER = {
    0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_SYSTEM = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

inline bool IsEqualGUID(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// ---------------------------------------------------------------------------
// Power

// Sends a power IRP (IRP_MJ_POWER) down a stack; the same as IoCallDriver.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Tells the power manager the driver is ready for the next power IRP; every
// driver calls it for every power IRP it receives (kept for the driver's
// sake, no ordering depends on it here).
VOID PoStartNextPowerIrp(PIRP Irp);
