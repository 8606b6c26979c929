// The booted default machine (base and multipath drivers) the pseudo-name
// library's machine tests run on, and what they ask of it.
#pragma once

#include "../../driver/base/windows/machine_fixture.h"

#include "qvwin/windows.h"

#include <string>
#include <vector>

namespace pnmachine
{

class PnMachine : public machinefix::BootedMachine
{
protected:
    static void BootDefault(const char *host)
    {
        e2e::MachineOptions options;
        options.create = {"--mpio"};
        Boot(host, std::move(options));
    }

    // The pseudo disks once the arrays' volumes have them.
    std::vector<machinefix::PseudoDisk> Disks(size_t atLeast = 1)
    {
        std::vector<machinefix::PseudoDisk> disks;
        machinefix::Eventually([&] {
            disks = machinefix::PseudoDisks(control_);
            return disks.size() >= atLeast;
        });
        return disks;
    }
};

} // namespace pnmachine
