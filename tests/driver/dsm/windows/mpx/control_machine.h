// A booted machine whose tests talk to the multipath driver through its
// control device, \\.\OxavDsm (administrators only).
#pragma once

#include "../../../base/windows/machine_fixture.h"

#include "oxav_mpapi/mpx_records.h"

#include <functional>
#include <memory>
#include <vector>

// The default fabric of the host with its Kalderion array at a microcode
// (one above 5977 keeps array data) and with these master switches.
inline qv::san::Topology KalderionTopology(const std::string &host, const std::string &microcode,
                                           uint8_t switches = qv::san::ArrayConfig{}.switches)
{
    qv::san::Topology t = qv::san::default_topology(host);
    for (qv::san::ArrayConfig &a : t.arrays)
        if (a.family == "kalderion") {
            a.microcode = microcode;
            a.switches = switches;
        }
    return t;
}

// Puts the messages of the multipath driver's events 0 to 31 (a mask of
// their bits) into the debug log.
inline bool MpxLogEvents(qv::reg::Registry &r, uint32_t events)
{
    const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavMpx\\Parameters";
    return r.create_key_path(key) == qv::reg::Status::ok &&
           r.set_dword(key, "MbLogMaskIndex0Low", events) == qv::reg::Status::ok;
}

class MpxControlMachine : public e2e::SuiteMachine
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        control = CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        if (control != INVALID_HANDLE_VALUE) {
            BeforeClose();
            CloseHandle(control);
        }
    }
    // What a suite undoes on the driver before its handle closes.
    virtual void BeforeClose() {}
    uint32_t Cmd(uint32_t command, void *data, uint32_t length)
    {
        return machinefix::Iocmd(control, "Mpx", command, data, (int32_t)length);
    }
    // Waits (30 s at most) until the default fabric's six volumes have their
    // four paths each, then shows each path to `each`.
    bool Settled(const std::function<void(const MpxPathInfo &)> &each = {})
    {
        std::vector<std::unique_ptr<MpxVolInfoByInstance>> volumes;
        bool settled = eventually([&] {
            volumes.clear();
            for (uint64_t n = 0; n < 64; n++) {
                auto request = std::make_unique<MpxVolInfoByInstance>();
                std::memset(request.get(), 0, sizeof *request);
                request->instance = n;
                request->extensionClass = MPX_EXT_CLASS_ANY;
                uint32_t answer =
                    Cmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, request.get(), sizeof *request);
                if (answer == MP_STATUS_PATH_NOT_JOINED)
                    break;
                if (answer == 0 && request->info.pathCount == 4)
                    volumes.push_back(std::move(request));
            }
            return volumes.size() == 6;
        });
        for (auto &v : volumes)
            for (int i = 0; each && i < v->info.pathCount; i++)
                each(v->info.paths[i]);
        return settled;
    }
    // Times `text` is in the machine's debug log.
    static size_t LogCount(const std::string &text)
    {
        std::string log = debug_log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }
    HANDLE control = INVALID_HANDLE_VALUE;
};
