// The environment of a machine's programs: the system variables a Windows
// installation keeps under Session Manager\Environment.
#pragma once

#include "qv/registry.h"

#include <string>

namespace simctl
{

// Writes the system variables of a new installation (OS, ComSpec, Path,
// PATHEXT, PROCESSOR_ARCHITECTURE "AMD64", NUMBER_OF_PROCESSORS, TEMP, TMP,
// windir) and the folders they and the installation name: C:\Windows\{Temp,
// Installer, Help, Cluster, INF}, C:\ProgramData. False with `error` set when a
// write fails.
bool install_environment(const std::string &machine, qv::reg::Registry &r, std::string &error);

// Binds this process to the machine and sets its environment as a program
// the machine starts sees it: QV_MACHINE, and each system variable of its
// registry, expanded. False with `error` set when the registry cannot be read.
bool enter_machine_environment(const std::string &machine, std::string &error);

} // namespace simctl
