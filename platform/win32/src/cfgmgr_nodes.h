// What the configuration manager and the device installation functions share:
// device-node handles (DEVINST values name the instance ids located so far
// in this process), the PnP manager's calls and the nodes' state.
#pragma once

#include "qv/registry.h"
#include "qvwin/cfgmgr32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvwin
{

// PNP_DEVICE_* bits of a node's device state.
inline constexpr uint32_t kPnpDeviceFailed = 0x00000004;
inline constexpr uint32_t kPnpDeviceNotDisableable = 0x00000020;

struct NodeInfo {
    int state = 0; // QVK_PNP_NODE_STATE
    bool disabled = false;
    bool hasService = false;
    uint32_t deviceState = 0;
    std::string parent;
    std::vector<std::string> children;
};

// One configuration-manager request to simhost's PnP manager (ksock
// PnpRequest): its CONFIGRET (CR_FAILURE when the machine cannot be
// reached), and the reply's text into *text when given.
CONFIGRET cm_pnp_call(uint32_t op, uint32_t flags, const std::string &id, std::string *text);
// The handle of an instance id ("" is the root), made on its first use; the
// same for the same id in any case.
DEVINST cm_node_of(const std::string &id);
// The instance id of a handle; false for one never handed out.
bool cm_node_id(DEVINST devInst, std::string &id);

// The node of a running machine; false when the tree has none.
bool node_info(const std::string &id, NodeInfo &info);
// The DN_ bits and CM_PROB_ code of a node (CR_NO_SUCH_DEVINST for a phantom).
CONFIGRET node_status(const std::string &id, ULONG &status, ULONG &problem);

// The names of a key's subkeys, in the registry's order; none for a missing key.
std::vector<std::string> registry_subkeys(qv::reg::Registry &reg, const std::string &path);

// Instances the registry records (CurrentControlSet\Enum), present or not.
bool registered_instance(const std::string &id);
std::vector<std::string> registered_instances();

} // namespace qvwin
