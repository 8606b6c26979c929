// DM's machines: a default machine whose OxavGpx and OxavDm log their
// events, and DM's commands sent as a program sends them (packet command 1
// of module "GPX" on "\\.\Zarvo2").
#pragma once

#include "machine_fixture.h"

#include "dm_ids.h"

#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/gpx_iocmd.h"
#include "qv/registry.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace dmfix
{

// Packet command 1 of module "GPX" to manager `manager`: the 12-byte header
// and the block (in-out). The command's status, or 0xFFFFFFFF when the
// device control failed.
inline uint32_t ManagerCommand(HANDLE control, const char *manager, uint32_t command, void *block,
                               uint32_t length)
{
    GpxManagerCommand header = {};
    memcpy(header.name, manager, std::min(strlen(manager), sizeof header.name));
    header.command = command;
    PacketIocmdRequest request = {};
    strcpy(request.module, GPX_MODULE_NAME);
    request.command = GPX_PKT_MANAGER_IOCMD;
    request.count = 2;
    request.packets[0] = {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)&header, sizeof header, 0};
    request.packets[1] = {IOCMD_PACKET_INOUT, 0, (uint64_t)(uintptr_t)block, length, 0};
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &request, sizeof request, &request, sizeof request,
                         &returned, nullptr))
        return 0xFFFFFFFFu;
    return request.status;
}

inline uint32_t Dm(HANDLE control, uint32_t command, void *block, uint32_t length)
{
    return ManagerCommand(control, DM_MANAGER_NAME, command, block, length);
}

template <typename T> uint32_t Dm(HANDLE control, uint32_t command, T &block)
{
    return Dm(control, command, &block, sizeof block);
}

// The id as KMD records write it: 128 hexadecimal digits.
inline std::string IdText(const OxsDevIdUnion &id)
{
    return dmids::Hex(id);
}

// An identity no device has.
inline OxsDevIdUnion AbsentId()
{
    return machinefix::OwnIdentity(0x5A5A5A5A);
}

// DM's and GPX's debug lines at level 4 with every event bit.
inline bool LogEverything(qv::reg::Registry &r)
{
    const std::string services = machinefix::kCurrentControlSet + "\\Services\\";
    for (auto [service, prefix] : {std::pair{"OxavGpx", "Gpx"}, std::pair{"OxavDm", "Dm"}}) {
        std::string key = services + service + "\\Parameters";
        if (r.create_key_path(key) != qv::reg::Status::ok ||
            r.set_dword(key, std::string(prefix) + "LogLevel", 4) != qv::reg::Status::ok ||
            r.set_dword(key, std::string(prefix) + "LogMask", 0xFFFFFFFF) != qv::reg::Status::ok)
            return false;
    }
    return true;
}

class DmMachine : public machinefix::BootedMachine
{
protected:
    static void BootLogging(const char *host)
    {
        e2e::MachineOptions options;
        options.registry = LogEverything;
        Boot(host, std::move(options));
    }
    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        if (HasFatalFailure())
            return;
        disks_ = machinefix::PseudoDisks(control_);
        ASSERT_GE(disks_.size(), 2u);
    }
    const OxsDevIdUnion &Id(size_t i) const { return disks_[i].identity; }

    std::vector<machinefix::PseudoDisk> disks_;
};

} // namespace dmfix
