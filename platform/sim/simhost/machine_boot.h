// The life of a machine's kernel in simhost: boot from the machine's registry,
// the status text, and the shutdown with its report.
#pragma once

#include <string>

namespace simhost
{

// Boots the kernel of the bound machine (qv::machine_dir()): discards the
// volatile keys, carries out the file operations left for the restart
// (pending_renames.h), sets the Windows version the registry names, brings up the
// I/O manager with drivers looked up in `driverDirectory`, loads the boot
// drivers, enumerates the root devices, loads the system and auto-start
// drivers and waits for Plug and Play to settle. False with `error` set when
// the kernel cannot come up; a driver that fails to load is only logged.
bool boot_kernel(const std::string &driverDirectory, std::string &error);

// The device tree with each device's stack, after a header line.
std::string status_text(size_t processes);

// Shuts the kernel down (shutdown requests, power off, devices removed,
// drivers unloaded, pool checked). Returns true when clean; `report` holds
// what a reader must know, ending with the verdict.
bool shutdown_kernel(std::string &report);

} // namespace simhost
