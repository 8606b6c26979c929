/*
 * Finds the registration switch in the command line, writes or removes the server's registry keys,
 * and runs the thread that ends an idle process. register_server joins both key scripts with the
 * type library. For the shutdown, the lock count's fall to zero signals an event; the monitor
 * thread then waits for a quiet spell and posts WM_QUIT to the main thread. So init must have
 * stored that thread's id before start_monitor, and term belongs after the message loop.
 */
#include "exe_module.h"

#include "qvadminsvr_i.h"

#include "qvcom/class_access.h"
#include "qvcom/class_objects.h"
#include "qvcom/message_queue.h"
#include "qvcom/typelib.h"

#include <strings.h>

namespace qvadmin
{

Switch registration_switch(const std::string &line)
{
    // The comparison takes the whole rest of the line, so a switch counts only at its end: "-x
    // /RegServer" fails at '-', then matches at '/', while "/RegServer -x" gives none.
    for (size_t at = line.find_first_of("-/"); at != std::string::npos;
         at = line.find_first_of("-/", at + 1)) {
        const char *rest = line.c_str() + at + 1;
        if (strcasecmp(rest, "UnregServer") == 0)
            return Switch::unreg;
        if (strcasecmp(rest, "RegServer") == 0)
            return Switch::reg;
    }
    return Switch::none;
}

std::vector<qvcom::ComRegistryKey> appid_script()
{
    const std::string appid = qvcom::guid_text(APPID_qvadminsvr);
    return {
        {"AppID", "", {}, true},
        {"AppID\\" + appid, "qvadminsvr", {}},
        {"AppID\\qvadminsvr.EXE", "", {{"AppID", appid}}},
    };
}

std::vector<qvcom::ComRegistryKey> class_script()
{
    const std::string clsid = qvcom::guid_text(CLSID_ZarvoAdmin);
    const std::string appid = qvcom::guid_text(APPID_qvadminsvr);
    const std::string key = "CLSID\\" + clsid;
    return {
        {"Qvadminsvr.ZarvoAdmin.1", "ZarvoAdmin Class", {}},
        {"Qvadminsvr.ZarvoAdmin.1\\CLSID", clsid, {}},
        {"Qvadminsvr.ZarvoAdmin", "ZarvoAdmin Class", {}},
        {"Qvadminsvr.ZarvoAdmin\\CLSID", clsid, {}},
        {"Qvadminsvr.ZarvoAdmin\\CurVer", "Qvadminsvr.ZarvoAdmin.1", {}},
        {"CLSID", "", {}, true},
        {key, "ZarvoAdmin Class", {{"AppID", appid}}},
        {key + "\\ProgID", "Qvadminsvr.ZarvoAdmin.1", {}},
        {key + "\\VersionIndependentProgID", "Qvadminsvr.ZarvoAdmin", {}},
        {key + "\\Programmable", "", {}},
        {key + "\\LocalServer32", "%MODULE%", {}},
        {key + "\\TypeLib", qvcom::guid_text(LIBID_QVADMINSVRLib), {}},
    };
}

namespace
{

// The console runs without administrative rights and then only shows data:
// every local user may start the server and read; what a caller may change
// the object decides (its write methods refuse non-administrators).
HRESULT admit_local_users()
{
    const std::string key = "AppID\\" + qvcom::guid_text(APPID_qvadminsvr);
    HKEY appid = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_SET_VALUE, &appid);
    if (status == ERROR_SUCCESS) {
        DWORD one = 1;
        status = RegSetValueExA(appid, qvcom::kLocalUserActivationValue, 0, REG_DWORD,
                                reinterpret_cast<const BYTE *>(&one), sizeof one);
        RegCloseKey(appid);
    }
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

} // namespace

HRESULT register_server(bool add)
{
    char module[1024] = {};
    if (GetModuleFileNameA(nullptr, module, sizeof module) == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    qvcom::ComRegistrar registrar;
    registrar.add_replacement("MODULE", module);
    if (!add) {
        // Each removal is tried whatever the one before returned; a failure of the class keys is
        // reported ahead of the type library's result.
        registrar.unregister_keys(appid_script());
        HRESULT hr = registrar.unregister_keys(class_script());
        HRESULT lib = qvcom::UnRegisterTypeLib(admin_library());
        return FAILED(hr) ? hr : lib;
    }
    // The application id's keys come first because admit_local_users opens one of them and does
    // not create it. A failure returns at once and leaves the keys written so far.
    HRESULT hr = registrar.register_keys(appid_script());
    if (FAILED(hr))
        return hr;
    hr = admit_local_users();
    if (FAILED(hr))
        return hr;
    // The class key is written anew, whole.
    registrar.unregister_keys(class_script());
    hr = registrar.register_keys(class_script());
    if (SUCCEEDED(hr))
        hr = qvcom::RegisterTypeLib(admin_library(), module, "");
    return hr;
}

void CExeModule::start_monitor()
{
    m_shutdown = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The flag is set before the event, so a monitor woken by the event already sees it.
    m_com.set_on_idle([this] {
        m_activity = true;
        SetEvent(m_shutdown);
    });
    m_monitor = CreateThread(nullptr, 0, monitor, this, 0, nullptr);
}

DWORD CExeModule::monitor(LPVOID self)
{
    static_cast<CExeModule *>(self)->monitor_loop();
    return 0;
}

void CExeModule::monitor_loop()
{
    for (;;) {
        WaitForSingleObject(m_shutdown, INFINITE);
        // Each further signal restarts the 100 ms wait. If the count falls to zero at 0 ms and
        // again at 60 ms, the wait runs out at about 160 ms, and only then is the count looked at.
        do {
            m_activity = false;
        } while (WaitForSingleObject(m_shutdown, 100) == WAIT_OBJECT_0);
        if (m_activity || m_com.count() > 0)
            continue;
        // No new activation is handed out from here on; one that came
        // meanwhile keeps the process, whose class objects then stay
        // suspended and a later client gets a new server.
        CoSuspendClassObjects();
        if (m_activity || m_com.count() > 0)
            continue;
        PostThreadMessageA(m_mainThread, WM_QUIT, 0, 0);
        return;
    }
}

void CExeModule::term()
{
    // The monitor returns only after it has posted WM_QUIT, so a call while clients still hold the
    // server would block here. The event is closed second because the thread waits on it.
    if (m_monitor != nullptr) {
        WaitForSingleObject(m_monitor, INFINITE);
        CloseHandle(m_monitor);
    }
    if (m_shutdown != nullptr)
        CloseHandle(m_shutdown);
}

} // namespace qvadmin
