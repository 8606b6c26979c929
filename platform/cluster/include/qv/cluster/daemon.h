// Starting and stopping simclus for a cluster directory.
#pragma once

#include <string>
#include <sys/types.h>

namespace qv::cluster
{

// The simclus beside `self` in its build tree ($QV_SIMCLUS when set).
std::string simclus_program(const std::string &self);

// The pid of the simclus serving DIR, or 0.
pid_t simclus_pid(const std::string &clusterDir);

// Starts simclus for DIR unless one runs; true once it serves.
bool start_simclus(const std::string &clusterDir, const std::string &program, int timeoutSeconds,
                   std::string &error);

// Ends the simclus of DIR (SIGTERM) and waits for it to go.
bool stop_simclus(const std::string &clusterDir, int timeoutSeconds, std::string &error);

} // namespace qv::cluster
