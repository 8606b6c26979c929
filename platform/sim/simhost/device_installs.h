// Devices that arrive without a driver: the PnP manager tells each one, and
// while the driver store holds a published package (C:\Windows\INF\oemN.inf)
// the machine's drvinst.exe is started for it, one at a time, once the
// machine serves its kernel socket (drvinst installs through it). What
// drvinst writes goes to the machine's debug log.
#pragma once

#include <chrono>
#include <string>

namespace simhost
{

// Takes the PnP manager's news of driverless devices from now on; they
// wait until serve_device_installs().
void start_device_installs(const std::string &machineDir);
void serve_device_installs();
// Until no install is waiting or running; false when `limit` passed first.
bool wait_device_installs(std::chrono::milliseconds limit);
// No new install starts; a running one is ended.
void stop_device_installs();

} // namespace simhost
