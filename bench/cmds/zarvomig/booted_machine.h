// What the migration benchmarks share: a machine of the default fabric,
// made and booted for one run and taken down after it.
#pragma once

#include "../../platform/sim/machine_reads.h"

#include "qv/machine.h"
#include "qv/san/fabric.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvomig_bench
{

// Runs `body` with the folder of a booted machine named `host` (its simhost
// ends with this process): the body's status, 1 when the machine could not
// be made or booted. The machine is shut down and its folder removed after.
inline int with_booted_machine(const char *host, const std::function<int(const std::string &machine)> &body)
{
    char tmpl[] = "/tmp/qv-zarvomig-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string root = tmpl, fabric = root + "/fabric", machine = root + "/machine";
    std::string error;
    if (!qv::san::create_fabric(fabric, qv::san::default_topology(host), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::filesystem::remove_all(root);
        return 1;
    }
    pid_t simsan = machine_reads::start_simsan(fabric);
    int status = 1;
    if (simsan > 0 &&
        machine_reads::run({SIMCTL_PATH, "machine", "create", machine, "--fabric", fabric, "--host", host}) ==
            0 &&
        machine_reads::run({SIMCTL_PATH, "boot", machine},
                           {"QV_SIMHOST_EXIT_WITH=" + std::to_string(getpid())}) == 0) {
        qv::set_machine_dir(machine);
        status = body(machine);
        machine_reads::run({SIMCTL_PATH, "shutdown", machine});
    }
    machine_reads::stop_simsan(simsan);
    std::filesystem::remove_all(root);
    return status;
}

} // namespace zarvomig_bench
