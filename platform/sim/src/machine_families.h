// The entries the product's installer writes for the array families of a
// fabric beyond the default ones (Kalderion and QRT): the product's
// supported-device list, MPIO's list and the DSM's array-module subkeys.
#pragma once

#include <string>
#include <vector>

#include "qv/registry.h"
#include "qv/san/fabric.h"

namespace simctl
{

// MPIO's entries (vendor as 8 characters, then the product) of the fabric's
// arrays of the other families, each once.
std::vector<std::string> family_mpio_devices(const qv::san::Topology &topology);

// Adds each such array's vendor and product to the product's
// "SupportedDeviceList" (flags 5) and writes the DSM's subkey of its module
// ("SupportedDeviceList", "EnableLam" 1), keeping what is there. False with
// `error` set when a write fails.
bool install_family_modules(qv::reg::Registry &r, const qv::san::Topology &topology, std::string &error);

} // namespace simctl
