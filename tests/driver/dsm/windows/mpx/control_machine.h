// A booted machine whose tests talk to the multipath driver through its
// control device, \\.\OxavDsm (administrators only).
#pragma once

#include "../../../base/windows/machine_fixture.h"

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
