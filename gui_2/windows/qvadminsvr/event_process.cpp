// The worker that the first client's instance starts: its start (the
// library's XML interface, the refresh period, the version texts) and its
// end once no client is left.
#include "zarvo_admin.h"

#include "server_binding.h"

#include "qvcom/objbase.h"

#include <cstdio>

namespace qvadmin
{

namespace
{

constexpr uint32_t kDefaultPeriod = 2000;

// The refresh period from "EventCycle": 1 to 60 seconds; anything else is
// corrected to 2 in the registry. A missing value counts as 2 and stays
// missing.
uint32_t read_period()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                      &key) != ERROR_SUCCESS)
        return kDefaultPeriod;
    DWORD type = 0, value = 2, size = sizeof value;
    if (RegQueryValueExA(key, "EventCycle", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
        ERROR_SUCCESS)
        value = 2;
    uint32_t period = kDefaultPeriod;
    if (value >= 1 && value <= 60) {
        period = value * 1000;
    } else {
        DWORD two = 2;
        RegSetValueExA(key, "EventCycle", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&two), sizeof two);
    }
    RegCloseKey(key);
    return period;
}

std::u16string widen(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

// The version texts, built in the worker's library session; 0 (texts left
// as they are) when no session opens.
int build_version_texts()
{
    ServerState &s = server();
    if (s.sessionMutex.wait(kMutexWait) != 0)
        return 0;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    uint64_t session = 0;
    if (MpapiSessionOpen(&session, 0, &status) != 0) {
        s.sessionMutex.release();
        return 0;
    }
    server_session().handle = session;
    std::string library, banner;
    BuildVersionTexts(6, 4, 0, 220, 0, 0, library, banner);
    s.libVersion = widen(library);
    s.runVersion = widen(banner);
    MpapiClientStatus(&status);
    MpapiSessionClose(session, &status);
    s.sessionMutex.release();
    return 1;
}

// The library's end: its clean-up and the close of the XML session, under
// the session mutex so that no call of a client thread is inside the
// library while it goes. The wait does not give up: the library must not
// stay loaded behind an ended worker.
void end_library(CLog *log)
{
    ServerState &s = server();
    while (s.sessionMutex.wait(kMutexWait) != 0) {
    }
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    MpapiCleanup(0, 0, &status);
    if (log != nullptr)
        log->write("CZarvoAdmin::EventProcess() thread exit.");
    qvmp_StatusMsg_t fresh;
    MpapiClientStatus(&fresh);
    MpapiLibraryClose(&fresh);
    server_session().handle = 0;
    s.sessionMutex.release();
}

DWORD run(CLog &log, CEventLog &)
{
    ServerState &s = server();
    log.write("CZarvoAdmin::EventProcess() thread entry.");
    qvmp_StatusMsg_t status;
    int context = 0;
    if (MpapiConnect(&context, &status, nullptr) != 0)
        return kWorkerFailed;
    s.refreshPeriod = read_period();
    MpapiSimulatorConfig none{}; // flags 0: the library does not read it
    MpapiInitialize(0, &none, &status);
    build_version_texts();
    for (;;) {
        if (s.instanceCount.load() <= 0 || s.stopWorker.load()) {
            end_library(&log);
            return kWorkerEnded;
        }
        uint32_t now = GetTickCount();
        s.lastCycleTime = now;
        ++s.cycleCounter;
        log.writef("CZarvoAdmin::EventProcess() %d timestamp.", static_cast<int>(now));
        log.write("CZarvoAdmin::EventProcess() Sleeping...");
        if (WaitForSingleObject(s.wake, s.refreshPeriod.load()) == WAIT_OBJECT_0)
            ResetEvent(s.wake);
        log.write("CZarvoAdmin::EventProcess() Waking...");
    }
}

} // namespace

void BuildVersionTexts(int major, int minor, int patch, int build, int servicePack, int hotfix,
                       std::string &library, std::string &banner)
{
    char sp[16] = "", p[16] = "", hf[16] = "", text[128];
    if (servicePack > 0)
        std::snprintf(sp, sizeof sp, "SP %d ", servicePack);
    if (patch > 0)
        std::snprintf(p, sizeof p, "P %.2d ", patch);
    if (hotfix > 0)
        std::snprintf(hf, sizeof hf, "HF %.2d ", hotfix);
    std::snprintf(text, sizeof text, "%d.%d %s%s%s (Build %d)", major, minor, sp, p, hf, build);
    library = text;
    std::snprintf(text, sizeof text, "Quorvanel %d.%d", major, minor);
    banner = text;
}

DWORD EventProcess(LPVOID)
{
    ServerState &s = server();
    CoInitialize(nullptr);
    ResetEvent(s.wake);
    CLog log;
    log.set_file("c:\\eventthread.log");
    CEventLog events;
    DWORD code;
    try {
        code = run(log, events);
    } catch (...) {
        CLog report;
        report.set_file("c:\\eventthread_ex.log");
        report.write("CZarvoAdmin::EventProcess() Caught exeception at bottom.");
        events.Error("OxaAdminSvr processing thread has thrown an exception.");
        end_library(nullptr);
        code = kWorkerFailed;
    }
    CoUninitialize();
    return code;
}

void stop_worker()
{
    ServerState &s = server();
    if (s.worker == nullptr)
        return;
    s.stopWorker = true;
    SetEvent(s.wake);
    WaitForSingleObject(s.worker, INFINITE);
    CloseHandle(s.worker);
    s.worker = nullptr;
}

} // namespace qvadmin
