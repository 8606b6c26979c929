// A booted machine whose tests talk to the multipath driver through its
// control device, \\.\OxavDsm (administrators only).
#pragma once

#include "../../../base/windows/machine_fixture.h"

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
    HANDLE control = INVALID_HANDLE_VALUE;
};
