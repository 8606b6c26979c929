// The server process: its registration switches and scripts, and the module
// whose lock count and shutdown monitor end it once nothing holds it.
#pragma once

#include "qvcom/comobject.h"
#include "qvcom/hresult.h"
#include "qvcom/registrar.h"
#include "qvwin/windows.h"

#include <atomic>
#include <string>
#include <vector>

namespace qvadmin
{

enum class Switch { none, reg, unreg };

// The first '-' or '/' whose rest of the line is "RegServer" or
// "UnregServer", ignoring case.
Switch registration_switch(const std::string &line);

// Registry scripts 100 (the application id) and 101 (the class).
std::vector<qvcom::ComRegistryKey> appid_script();
std::vector<qvcom::ComRegistryKey> class_script();
// Applies or removes both scripts and the type library: the HRESULT.
HRESULT register_server(bool add);

class CExeModule
{
public:
    void init(DWORD mainThread) { m_mainThread = mainThread; }
    qvcom::ComModule &com() { return m_com; }
    // Creates the shutdown event and starts the monitor thread.
    void start_monitor();
    void term();

private:
    static DWORD monitor(LPVOID self);
    void monitor_loop();

    qvcom::ComModule m_com;
    DWORD m_mainThread = 0;
    HANDLE m_shutdown = nullptr; // auto-reset, signalled when the count falls to 0
    HANDLE m_monitor = nullptr;
    std::atomic<bool> m_activity{false};
};

} // namespace qvadmin
