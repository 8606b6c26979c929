// Control interface of the I/O, object and Plug and Play managers and the
// driver loader: what simhost and tests use to boot the simulated machine's
// kernel, drive Plug and Play, read WMI blocks, look at the device tree and
// shut down. Substitute-only (drivers never call these).
//
// Boot, as simhost does it:
//   QvkIoInitialize(dir of the driver .so files)
//   QvkLoadDrivers(SERVICE_BOOT_START)     boot drivers, then their reinitialisation
//   QvkPnpEnumerateRoot()                  root devices from Enum\Root, started
//   QvkLoadDrivers(SERVICE_SYSTEM_START)   system drivers, then reinitialisation
//   QvkLoadDrivers(SERVICE_AUTO_START)     auto-start drivers
//   QvkPnpWaitIdle(...)                    until the PnP manager has nothing left to do
//   ... serve user calls ...
//   QvkIoShutdown(&report)                 shutdown IRPs, power off, tree removed,
//                                          drivers unloaded, leak report
// Every routine runs at PASSIVE_LEVEL on a caller's thread; the PnP work runs
// on the PnP manager's own thread.
#pragma once

#include <string>
#include <vector>

#include "nt/iomgr.h"

// ---- initialisation and the driver loader ------------------------------------------------

// Service key values (Services\<name>: Type, Start, Group, ImagePath, Parameters).
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_BOOT_START 0
#define SERVICE_SYSTEM_START 1
#define SERVICE_AUTO_START 2
#define SERVICE_DEMAND_START 3
#define SERVICE_DISABLED 4

// Brings up the object namespace, the root of the device tree and the PnP
// thread. DriverDirectory is where a service's ".sys" ImagePath is looked up
// as "<DriverDirectory>/<name>.so" (an ImagePath that ends in ".so" and is
// absolute is used as it is). The machine (registry, event log) is the
// process's bound machine (qv::machine_dir()). STATUS_INVALID_DEVICE_STATE when
// already initialised.
NTSTATUS QvkIoInitialize(const char *DriverDirectory);
// TRUE between QvkIoInitialize and the end of QvkIoShutdown.
BOOLEAN QvkIoInitialized(VOID);

// Loads every kernel-driver service (Type 1 or 2) whose Start equals
// StartType and that is not loaded yet, in the order of the groups listed in
// "Control\ServiceGroupOrder" value "List" (services of unlisted groups and
// without a group last, each set in name order), then runs the
// reinitialisation routines registered meanwhile (boot ones after
// SERVICE_BOOT_START). A driver that fails to load is logged to the debug log;
// the others still load. Returns STATUS_SUCCESS, or the first failure.
NTSTATUS QvkLoadDrivers(ULONG StartType);
// Loads one service (ZwLoadDriver's job): maps "<ImagePath>" to its shared
// object, opens it RTLD_LOCAL, registers its message table, creates
// "\Driver\<name>" and calls DriverEntry(driver object, service key path).
// STATUS_IMAGE_ALREADY_LOADED when loaded, STATUS_OBJECT_NAME_NOT_FOUND
// without a service key, STATUS_DRIVER_UNABLE_TO_LOAD when the image cannot be
// opened, STATUS_DRIVER_ENTRYPOINT_NOT_FOUND without DriverEntry,
// STATUS_ILL_FORMED_SERVICE_ENTRY for a service key without a usable Type or
// ImagePath, or DriverEntry's failure (the driver object is then deleted).
NTSTATUS ZwLoadDriver(PUNICODE_STRING DriverServiceName);
// Unloads a driver: calls DriverUnload (which deletes the driver's own
// devices, such as a control device and its link), deletes the driver object,
// closes the image, and writes into the debug log the report of the pool
// allocated since the driver's load that is still allocated ("Pool leak: tag
// ..."). STATUS_INVALID_DEVICE_REQUEST when it has no unload routine,
// STATUS_DEVICE_BUSY while one of its devices is in a Plug and Play stack (PnP
// removes those first). A device the unload routine leaves behind is
// reported in the debug log and keeps the driver object (not the image) alive.
NTSTATUS ZwUnloadDriver(PUNICODE_STRING DriverServiceName);
// The driver object of a loaded service (by its service name), referenced,
// or NULL.
PDRIVER_OBJECT QvkFindDriver(PCWSTR ServiceName);

// ---- Plug and Play control ----------------------------------------------------------------

// Creates the root-enumerated devices (one PDO per instance of Enum\Root\*)
// and starts every device the tree then holds. Returns once that work is done.
NTSTATUS QvkPnpEnumerateRoot(VOID);
// Re-enumerates a device and every started device below it (NULL: the whole
// tree), as the configuration manager's re-enumeration of a device node
// does: each bus is asked for its children again. Queued; wait with
// QvkPnpWaitIdle.
VOID QvkPnpReenumerateSubtree(PDEVICE_OBJECT Pdo);
// Told the instance id of each device that is left without a driver when
// it is to be started (it arrived, or was enabled or restarted): the machine
// looks for a stored driver package for it. Called on the PnP manager's
// thread, which it must not wait for. NULL: nobody is told.
typedef VOID (*QVK_PNP_NO_DRIVER_ROUTINE)(PCWSTR InstanceId);
VOID QvkPnpSetNoDriverRoutine(QVK_PNP_NO_DRIVER_ROUTINE Routine);
// Waits until the PnP manager's queue is empty and no request is in progress.
// STATUS_TIMEOUT after TimeoutMs milliseconds.
NTSTATUS QvkPnpWaitIdle(ULONG TimeoutMs);

// The PDO of a device instance ("Root\LEGACY_QVTEST\0000"), referenced, or NULL.
PDEVICE_OBJECT QvkPnpFindDevice(PCWSTR InstanceId);
// Node states as the tree text shows them.
typedef enum _QVK_PNP_NODE_STATE {
    QvkNodeUninitialized = 0, // reported by its bus, no driver stack yet
    QvkNodeInitialized,       // drivers attached, not started
    QvkNodeStarted,
    QvkNodeQueryStopped,
    QvkNodeStopped,
    QvkNodeQueryRemoved,
    QvkNodeSurpriseRemoved, // waiting for its handles to be closed before REMOVE
    QvkNodeRemoved,
    QvkNodeFailed,   // start failed or device reported failure; no driver stack
    QvkNodeNoDriver, // no function driver found (and not raw)
} QVK_PNP_NODE_STATE;
QVK_PNP_NODE_STATE QvkPnpNodeState(PCWSTR InstanceId);

// Removal as a user asks for it (the device manager's "uninstall"): the device
// and its removal relations and children get QUERY_REMOVE (targets of the
// device-change notifications first); one veto sends CANCEL_REMOVE to all that
// were queried and returns the veto's status; otherwise REMOVE_DEVICE follows
// and the nodes leave the tree. Waits for the PnP thread to do it.
NTSTATUS QvkPnpQueryRemoveDevice(PCWSTR InstanceId);
// The same, telling who vetoed: the node's instance id and the kind of veto
// (the configuration manager's PNP_VETO_TYPE numbers): a device that is
// still open once its watchers were told is the outstanding-open veto and
// its drivers are not asked; a driver that fails the query is the device
// veto; a watcher that refuses, the driver veto.
enum : ULONG {
    QvkPnpVetoOutstandingOpen = 5,
    QvkPnpVetoDevice = 6,
    QvkPnpVetoDriver = 7,
};
typedef struct _QVK_PNP_VETO {
    ULONG Type;
    std::u16string Name;
} QVK_PNP_VETO;
NTSTATUS QvkPnpQueryRemoveDeviceVeto(PCWSTR InstanceId, QVK_PNP_VETO *Veto);
// The instance ids of the tree's nodes (the root left out), parents before
// their children.
std::vector<std::u16string> QvkPnpInstanceIds();
// The instance id of a node's parent ("" for a child of the root); false
// when there is no such node.
bool QvkPnpParentInstanceId(PCWSTR InstanceId, std::u16string *Parent);
// Stop and restart (a resource rebalance): QUERY_STOP; a veto sends
// CANCEL_STOP and is returned; else STOP, then START again.
NTSTATUS QvkPnpStopAndRestartDevice(PCWSTR InstanceId);
// What the configuration manager tells of a node: its state, whether it is
// disabled, the device state its stack last reported (PNP_DEVICE_*), its
// parent's instance id ("" for the root) and its children's, in their bus's
// order. STATUS_NO_SUCH_DEVICE when the tree has no such node.
typedef struct _QVK_PNP_NODE_INFO {
    QVK_PNP_NODE_STATE State;
    BOOLEAN Disabled;
    BOOLEAN HasService;
    PNP_DEVICE_STATE DeviceState;
    std::u16string Parent;
    std::vector<std::u16string> Children;
} QVK_PNP_NODE_INFO;
NTSTATUS QvkPnpNodeInfo(PCWSTR InstanceId, QVK_PNP_NODE_INFO *Info);
// Disabling as the device manager does it: the node and what depends on it
// are asked to go (QUERY_REMOVE; a veto is returned and nothing changes),
// removed, and the node stays in the tree without a stack, marked
// CONFIGFLAG_DISABLED in its Enum key. STATUS_INVALID_DEVICE_REQUEST for a
// device that reports PNP_DEVICE_NOT_DISABLEABLE.
NTSTATUS QvkPnpDisableDevice(PCWSTR InstanceId);
// Starts a node that has no stack (disabled, without a driver, failed or
// removed): its Enum key is read again (Service, ClassGUID, filters;
// CONFIGFLAG_DISABLED cleared), the stack built and started and its children
// enumerated. A started node is removed first (a restart; a veto is
// returned). STATUS_UNSUCCESSFUL when the stack does not start.
NTSTATUS QvkPnpStartDevice(PCWSTR InstanceId);

// Sends IRP_MN_DEVICE_USAGE_NOTIFICATION (Type paging, hibernation or dump;
// InPath) to the top of the device's stack and returns its status.
NTSTATUS QvkPnpDeviceUsageNotification(PCWSTR InstanceId, DEVICE_USAGE_NOTIFICATION_TYPE Type,
                                       BOOLEAN InPath);

// The device tree as text, one node per line, children indented by two
// blanks: "<instance id>  [<state>]  service=<name>" followed by one line per
// device of its stack from the top down: "    <driver> <device name or
// (unnamed)> flags=0x.. type=0x..".
std::string QvkPnpDeviceTreeText();

// ---- WMI query service --------------------------------------------------------------------

typedef struct _QVK_WMI_INSTANCE {
    std::u16string InstanceName;
    std::vector<UCHAR> Data;
} QVK_WMI_INSTANCE;

// Every instance of a data block, from every provider that registered the
// GUID (IRP_MN_QUERY_ALL_DATA to each; a provider answering too small is asked
// again with the size it needs). STATUS_WMI_GUID_NOT_FOUND when no provider
// has it.
NTSTATUS QvkWmiQueryAllData(const GUID &Guid, std::vector<QVK_WMI_INSTANCE> &Instances);
// One instance by name (IRP_MN_QUERY_SINGLE_INSTANCE).
// STATUS_WMI_INSTANCE_NOT_FOUND when no provider has that instance.
NTSTATUS QvkWmiQuerySingleInstance(const GUID &Guid, const std::u16string &InstanceName,
                                   std::vector<UCHAR> &Data);

// ---- version -----------------------------------------------------------------------------

// The version RtlGetVersion and PsGetVersion report from now on.
VOID QvkSetWindowsVersion(ULONG MajorVersion, ULONG MinorVersion, ULONG BuildNumber, UCHAR ProductType);

// ---- shutdown -----------------------------------------------------------------------------

// Shuts the kernel down: IRP_MJ_SHUTDOWN to every registered device (last
// registered first), IRP_MN_SET_POWER (system, PowerSystemShutdown) to every
// started device, leaves first, then every node removed (REMOVE_DEVICE,
// leaves first), every driver unloaded in the reverse order of loading, the
// namespace torn down, and the pool checked. Report receives what happened
// that a reader must know: drivers that could not be unloaded, and one line
// per pool tag still allocated ("Pool leak: tag 'Xyz ' 1 block 64 bytes").
// STATUS_SUCCESS when clean, STATUS_UNSUCCESSFUL otherwise. Afterwards
// QvkIoInitialize may be called again.
NTSTATUS QvkIoShutdown(std::string *Report);
