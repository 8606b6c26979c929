// The booted default machine (base and multipath drivers) the query
// library's machine tests run on, and the pseudo devices it lists.
#pragma once

#include "../../driver/base/windows/machine_fixture.h"

#include "oxav_mp/oxavmp.h"

#include <string>
#include <vector>

namespace mpmachine
{

struct Device {
    int number = 0;
    std::string name;
    std::vector<uint32_t> paths;
};

class MpMachine : public machinefix::BootedMachine
{
protected:
    static void BootDefault(const char *host)
    {
        e2e::MachineOptions options;
        options.create = {"--mpio"};
        Boot(host, std::move(options));
    }
    void TearDown() override
    {
        int status = 0;
        oxavmp_Fini(&status);
        machinefix::BootedMachine::TearDown();
    }

    // Every pseudo device the iterator gives, until it ends; `end` receives
    // the status it ended with.
    static std::vector<Device> Enumerate(oxavmp_LogicalDevIter_t *iter, int *end)
    {
        std::vector<Device> devices;
        int status = 0;
        oxavmp_InitLogicalDevIter(iter, &status);
        for (int guard = 0; guard < 1000; guard++) {
            Device device;
            char name[OXAVMP_PSEUDO_NAME_BYTES] = {};
            uint32_t paths[64] = {};
            uint64_t count = 64;
            if (oxavmp_GetNextLogicalDev(iter, &device.number, name, paths, &count, &status) != 0)
                break;
            device.name = name;
            device.paths.assign(paths, paths + count);
            devices.push_back(device);
        }
        *end = status;
        return devices;
    }

    // The devices once every volume has its four paths and its pseudo disk.
    static std::vector<Device> Settled()
    {
        std::vector<Device> devices;
        machinefix::Eventually([&] {
            oxavmp_LogicalDevIter_t iter;
            int end = 0;
            devices = Enumerate(&iter, &end);
            if (devices.size() < 3)
                return false;
            for (const Device &d : devices)
                if (d.paths.size() != 4 || d.number < 0)
                    return false;
            return true;
        });
        return devices;
    }
};

} // namespace mpmachine
