// What the configuration manager and the device installation functions share:
// device instance handles, the PnP manager's calls and the nodes' state.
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

// One PnP request (qv::ksock PnpOp) for the node `id`; the CONFIGRET the
// kernel answers (CR_FAILURE when the machine cannot be reached), its text in
// *text.
CONFIGRET pnp_call(uint32_t op, uint32_t flags, const std::string &id, std::string *text);

// The DEVINST of an instance id (the same for the same id), and back.
DEVINST devinst_of(const std::string &id);
bool id_of(DEVINST devInst, std::string &id);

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
