// The Plug and Play manager's device tree, shared by its parts (tree and
// enumeration, removal, properties, interfaces and notifications).
#pragma once

#include <functional>
#include <memory>

#include "iomgr_private.h"

namespace qv::reg
{
class Registry;
}

namespace qv::io
{

struct DeviceNode {
    DeviceNode *Parent = nullptr;
    std::vector<DeviceNode *> Children; // in the order their bus reported them
    PDEVICE_OBJECT Pdo = nullptr;       // referenced while the node exists
    std::u16string InstanceId;          // "Root\LEGACY_QVTEST\0000"
    std::u16string DeviceId;            // "Root\LEGACY_QVTEST"
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string Description;
    std::u16string Location;
    std::u16string Service;
    std::u16string ClassGuid;
    std::u16string ClassName;
    std::u16string DriverKey;
    std::u16string Manufacturer;
    std::u16string FriendlyName;
    DEVICE_CAPABILITIES Caps{};
    bool HasBusInformation = false;
    PNP_BUS_INFORMATION BusInformation{};
    PNP_DEVICE_STATE DeviceState = 0;
    QVK_PNP_NODE_STATE State = QvkNodeUninitialized;
    bool Reported = true;                // in its bus's last relations
    bool RemoveWhenClosed = false;       // surprise-removed, REMOVE waits for the last file to close
    bool TargetToldGone = false;         // its watchers had REMOVE_COMPLETE at its surprise removal
    bool NullDriver = false;             // installed without a function driver: its stack starts raw
    bool Disabled = false;               // CONFIGFLAG_DISABLED: the node stays without a stack
    std::vector<PDRIVER_OBJECT> Drivers; // whose AddDevice attached to the stack, referenced
};

// Guards the tree's shape and the nodes' fields. Changes happen on the PnP
// thread only, so that thread may read without it.
extern std::mutex TreeLock;
extern DeviceNode *RootNode;

// Sends a PnP request to the top of the node's stack and waits for it.
// IoStatus starts as STATUS_NOT_SUPPORTED with Information = initialInformation.
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup,
                  ULONG_PTR *information = nullptr, ULONG_PTR initialInformation = 0);

// Runs work on the PnP thread (queued behind earlier work); with wait, returns
// when it has run (inline when called on the PnP thread).
void pnp_queue(std::function<void()> work, bool wait = false);
bool on_pnp_thread();

// Interfaces and notifications (pnp_interface.cpp).
void interfaces_of_pdo_disable(PDEVICE_OBJECT pdo, bool forget);
// Target-device notifications of a node: GUID_TARGET_DEVICE_QUERY_REMOVE may
// veto (returns the failure), the others return STATUS_SUCCESS.
NTSTATUS notify_target(DeviceNode *node, const GUID &event);
void node_deleted_notifications(DeviceNode *node);
void notifications_shutdown();
void interfaces_shutdown();

std::shared_ptr<reg::Registry> machine_registry();
// Enum key path of an instance: "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Enum\<instance>".
std::string enum_key_path(std::u16string_view instanceId);

} // namespace qv::io
