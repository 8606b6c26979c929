// The configuration manager's device-node handles: DEVINST values name the
// instance ids located so far in this process.
#pragma once

#include "qvwin/cfgmgr32.h"

#include <cstdint>
#include <string>

namespace qvwin
{

// One configuration-manager request to simhost's PnP manager (ksock
// PnpRequest): its CONFIGRET, and the reply's text into *text when given.
CONFIGRET cm_pnp_call(uint32_t op, uint32_t flags, const std::string &id, std::string *text);
// The handle of an instance id ("" is the root), made on its first use.
DEVINST cm_node_of(const std::string &id);
// The instance id of a handle; false for one never handed out.
bool cm_node_id(DEVINST devInst, std::string &id);

} // namespace qvwin
