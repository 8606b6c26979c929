// The worker that the first client's instance starts: its start (the
// library's XML interface, the refresh period, the version texts) and its
// end once no client is left.
#include "zarvo_admin.h"

#include "admin_cache.h"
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

// One builder under its cache's mutex: the mutex not obtained skips it
// (nothing of its cache is touched); an exception spoils only this cache's
// rebuild. The texts are the lock's failure, the exception's and the count
// written after it.
template <typename Build, typename Size>
void build_under(CLog &log, CComMutex &mutex, const char *noLock, const char *threw, const char *built,
                 Build build, Size size)
{
    HRESULT hr = mutex.wait(kMutexWait);
    if (hr != 0) {
        if (hr != 1) // a timeout is not logged
            log.write(noLock);
        return;
    }
    try {
        build();
    } catch (...) {
        log.write(threw);
    }
    log.writef(built, static_cast<int>(size()));
    mutex.release();
}

// Opens the worker's session for a refresh (flag 0: the library loads its
// snapshot) and reads the configuration id the private calls carry. False
// with the failure logged.
bool open_session(CLog &log)
{
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    ServerSession &session = server_session();
    if (MpapiSessionOpen(&session.handle, 0, &status) != 0) {
        log.writef("QVMPSessionOpen error=%d.", static_cast<int>(status.errNo));
        return false;
    }
    MpapiClientStatus(&status);
    MpapiGetConfigId(&session.configId, &status);
    return true;
}

void close_session()
{
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    MpapiSessionClose(server_session().handle, &status);
}

// Cycle step 4: every cache rebuilt in the lock order session, path,
// volume, array class; false when no session opened (the worker ends).
bool refresh(CLog &log, CEventLog &events)
{
    ServerState &s = server();
    Caches &c = caches();
    if (s.sessionMutex.wait(kMutexWait) != 0)
        return true; // the step is skipped this cycle
    if (!open_session(log)) {
        s.sessionMutex.release();
        return false;
    }
    build_under(log, s.arrayClassMutex, "CZarvoAdmin::EventProcess() Could not acquire arrayclass lock.",
                "CZarvoAdmin::EventProcess() Building arrayclass map threw exception.",
                "CZarvoAdmin::EventProcess() Built class map with %d Array Classes.", BuildArrayClassCache,
                [&] { return c.classes.size(); });
    // The volume builder writes into path records: the path cache's mutex
    // stays held around it.
    HRESULT paths = s.pathCacheMutex.wait(kMutexWait);
    if (paths == 0) {
        try {
            BuildPathCache();
        } catch (...) {
            log.write("CZarvoAdmin::EventProcess() Building path map threw exception.");
        }
        log.writef("CZarvoAdmin::EventProcess() Built path map with %d paths.",
                   static_cast<int>(c.paths.size()));
        build_under(log, s.volumeCacheMutex, "CZarvoAdmin::EventProcess() Could not acquire volume lock.",
                    "CZarvoAdmin::EventProcess() Building volume map threw exception.",
                    "CZarvoAdmin::EventProcess() Built volume map with %d volumes.", BuildVolumeCache,
                    [&] { return c.volumes.size(); });
        s.pathCacheMutex.release();
    } else if (paths != 1) {
        log.write("CZarvoAdmin::EventProcess() Could not acquire path lock.");
    }
    build_under(log, s.adapterCacheMutex, "CZarvoAdmin::EventProcess() Could not acquire adapter lock.",
                "CZarvoAdmin::EventProcess() Building adapter map threw exception.",
                "CZarvoAdmin::EventProcess() Built adapter map with %d adapters.", BuildAdapterCache,
                [&] { return c.adapters.size(); });
    build_under(
        log, s.arrayPortMutex, "CZarvoAdmin::EventProcess() Could not acquire array lock.",
        "CZarvoAdmin::EventProcess() Building array map threw exception.",
        "CZarvoAdmin::EventProcess() Built array map with %d array ports.",
        [&] { BuildArrayPortCache(events); }, [&] { return c.arrayPorts.size(); });
    close_session();
    s.sessionMutex.release();
    return true;
}

// Whether the worker is to end at the top of its next cycle.
bool ending()
{
    return server().instanceCount.load() <= 0 || server().stopWorker.load();
}

DWORD run(CLog &log, CEventLog &events)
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
    bool firstCycleDone = false;
    for (;;) {
        if (ending()) {
            end_library(&log);
            return kWorkerEnded;
        }
        const uint32_t now = s.tickCount();
        s.lastCycleTime = now;
        ++s.cycleCounter;
        log.writef("CZarvoAdmin::EventProcess() %d timestamp.", static_cast<int>(now));
        if (ShouldRefresh(!firstCycleDone, now, s.activityTime.load(), s.lastRequestTime.load()) &&
            !refresh(log, events)) {
            qvmp_StatusMsg_t cleanup;
            MpapiClientStatus(&cleanup);
            MpapiCleanup(0, 0, &cleanup);
            return kWorkerNoSession;
        }
        firstCycleDone = true;
        log.write("CZarvoAdmin::EventProcess() Sleeping...");
        const uint32_t t0 = s.tickCount();
        if (WaitForSingleObject(s.wake, s.refreshPeriod.load()) == WAIT_OBJECT_0 && !ending()) {
            ResetEvent(s.wake);
            // No request is queued yet; the wake still takes a session, as
            // a queued request will.
            log.writef("CZarvoAdmin::EventProcess() Processing write queue with %d messages from wait loop.",
                       0);
            if (s.sessionMutex.wait(kMutexWait) == 0) {
                if (!open_session(log)) {
                    s.sessionMutex.release();
                    qvmp_StatusMsg_t cleanup;
                    MpapiClientStatus(&cleanup);
                    MpapiCleanup(0, 0, &cleanup);
                    return kWorkerNoSession;
                }
                close_session();
                s.sessionMutex.release();
            }
            const uint32_t elapsed = s.tickCount() - t0, period = s.refreshPeriod.load();
            if (elapsed > 0 && elapsed < period) {
                log.writef("CZarvoAdmin::EventProcess() Sleeping thread for %d ms.",
                           static_cast<int>(period - elapsed));
                // A request queued meanwhile waits for the next cycle; the
                // worker's end does not.
                for (uint32_t left = period - elapsed; left > 0 && !ending();) {
                    const uint32_t slice = left < 100 ? left : 100;
                    Sleep(slice);
                    left -= slice;
                }
            }
        }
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
    s.workerRunning = true;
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
    s.workerRunning = false;
    return code;
}

bool ShouldRefresh(bool firstCycle, uint32_t now, uint32_t activity, uint32_t request)
{
    // Unsigned differences of tick counts stay right across the count's wrap.
    return firstCycle || now - activity < kActivityWindow || now - request < kActivityWindow;
}

bool worker_ended()
{
    return !server().workerRunning.load();
}

void clear_caches()
{
    ServerState &s = server();
    Caches &c = caches();
    // In the order the worker nests them: array port or adapter before path,
    // path before volume, every cache before array class.
    for (CComMutex *m : {&s.arrayPortMutex, &s.adapterCacheMutex, &s.pathCacheMutex, &s.volumeCacheMutex,
                         &s.arrayClassMutex})
        while (m->wait(kMutexWait) != 0) {
        }
    c.clear();
    for (CComMutex *m : {&s.arrayClassMutex, &s.volumeCacheMutex, &s.pathCacheMutex, &s.adapterCacheMutex,
                         &s.arrayPortMutex})
        m->release();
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
