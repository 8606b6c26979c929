// A resource library for tests: it logs each entry call (Startup too), comes online a
// moment after it is asked (never, when its Parameters hold NeverOnline = 1),
// goes offline at once and answers no resource control of its own; of the
// type controls it answers ENUM_PRIVATE_PROPERTIES ("NeverOnline").
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <thread>

namespace
{

// Startup sets both callbacks before it hands out the table, so the entries below use them without
// a check.
PSET_RESOURCE_STATUS_ROUTINE setStatus = nullptr;
PLOG_EVENT_ROUTINE logEvent = nullptr;

// One opened resource. Open allocates it and returns its address as the RESID, the other entries
// cast it back, and Close deletes it.
struct Entry {
    RESOURCE_HANDLE handle;
    bool neverOnline;
};

void report(Entry *e, CLUSTER_RESOURCE_STATE state)
{
    // The check point is 1 and the wait hint 0 in every report, and no event handle is given, so
    // the state is the only part that changes.
    RESOURCE_STATUS s{state, 1, 0, nullptr};
    setStatus(e->handle, &s);
}

RESID WINAPI Open(LPCWSTR name, HKEY key, RESOURCE_HANDLE handle)
{
    logEvent(handle, LOG_INFORMATION, u"Open %1\n", name);
    HKEY params = nullptr;
    // With never at 0, a missing Parameters key or a missing value leaves a resource that does
    // come online.
    DWORD never = 0, size = 4, type = 0;
    if (ClusterRegOpenKey(key, u"Parameters", KEY_READ, &params) == 0) {
        ClusterRegQueryValue(params, u"NeverOnline", &type, reinterpret_cast<BYTE *>(&never), &size);
        ClusterRegCloseKey(params);
    }
    // The value is read here only, so a change to NeverOnline takes effect when the resource is
    // opened again. Numbers other than 1 count as not set.
    return new Entry{handle, never == 1};
}

VOID WINAPI Close(RESID id)
{
    auto *e = static_cast<Entry *>(id);
    logEvent(e->handle, LOG_INFORMATION, u"Close\n");
    delete e;
}

DWORD WINAPI Online(RESID id, LPHANDLE)
{
    auto *e = static_cast<Entry *>(id);
    // The number logged is that of the state reported next: 129 for online pending here, 2 for
    // online in the thread.
    logEvent(e->handle, LOG_INFORMATION, u"Online %1!u!\n", 129u);
    report(e, ClusterResourceOnlinePending);
    // The thread is detached so that Online can return while the resource is still pending. With
    // neverOnline no thread starts, and the pending state lasts until the caller gives up.
    if (!e->neverOnline)
        std::thread([e] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            logEvent(e->handle, LOG_INFORMATION, u"Online %1!u!\n", 2u);
            report(e, ClusterResourceOnline);
        }).detach();
    // Tells the caller that the final state will come through the status callback.
    return ERROR_IO_PENDING;
}

DWORD WINAPI Offline(RESID id)
{
    auto *e = static_cast<Entry *>(id);
    logEvent(e->handle, LOG_INFORMATION, u"Offline\n");
    report(e, ClusterResourceOffline);
    return ERROR_SUCCESS;
}

VOID WINAPI Terminate(RESID id)
{
    auto *e = static_cast<Entry *>(id);
    logEvent(e->handle, LOG_INFORMATION, u"Terminate\n");
}

// Fills both the LooksAlive and the IsAlive slot of the table, so polls never find a failure.
BOOL WINAPI Alive(RESID)
{
    return TRUE;
}

// A text input (a node's name, with the codes that tell of joins and
// leaves) is logged after the code.
DWORD WINAPI Control(RESID id, DWORD code, PVOID in, DWORD inSize, PVOID, DWORD, LPDWORD)
{
    // Two bytes are one UTF-16 unit, the least that can be logged as text; shorter input is left
    // out of the log.
    RESOURCE_HANDLE handle = static_cast<Entry *>(id)->handle;
    if (in && inSize >= 2)
        logEvent(handle, LOG_INFORMATION, u"ResourceControl %1!x! %2\n", code, static_cast<LPCWSTR>(in));
    else
        logEvent(handle, LOG_INFORMATION, u"ResourceControl %1!x!\n", code);
    return ERROR_INVALID_FUNCTION;
}

DWORD WINAPI TypeControl(LPCWSTR, DWORD code, PVOID in, DWORD inSize, PVOID out, DWORD outSize, LPDWORD bytes)
{
    // A type control belongs to no resource, so it is logged with a null handle.
    if (in && inSize >= 2)
        logEvent(nullptr, LOG_INFORMATION, u"ResourceTypeControl %1!x! %2\n", code, static_cast<LPCWSTR>(in));
    else
        logEvent(nullptr, LOG_INFORMATION, u"ResourceTypeControl %1!x!\n", code);
    if (code != CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES)
        return ERROR_INVALID_FUNCTION;
    // The written \0 and the literal's own terminator make the double null that ends a list of
    // names: 11 characters and 2 nulls, 26 bytes.
    static const char16_t names[] = u"NeverOnline\0";
    *bytes = sizeof names;
    // The size is already in *bytes, so a caller with too little room learns how much to bring.
    if (outSize < sizeof names)
        return ERROR_MORE_DATA;
    __builtin_memcpy(out, names, sizeof names);
    return ERROR_SUCCESS;
}

// The order is fixed by the version 1 table. The two nulls are Arbitrate and Release, so this type
// cannot serve as a quorum resource.
CLRES_FUNCTION_TABLE table = {
    CLRES_V1_FUNCTION_SIZE,
    CLRES_VERSION_V1_00,
    {{Open, Close, Online, Offline, Terminate, Alive, Alive, nullptr, nullptr, Control, TypeControl}}};

} // namespace

// The loader finds this function by its name, so it needs C linkage and default visibility.
extern "C" __attribute__((visibility("default"))) DWORD Startup(LPCWSTR, DWORD minVersion, DWORD maxVersion,
                                                                PSET_RESOURCE_STATUS_ROUTINE status,
                                                                PLOG_EVENT_ROUTINE log,
                                                                PCLRES_FUNCTION_TABLE *out)
{
    // The caller's range of versions must include 1.0, the only one offered here.
    if (minVersion > CLRES_VERSION_V1_00 || maxVersion < CLRES_VERSION_V1_00)
        return ERROR_REVISION_MISMATCH;
    setStatus = status;
    logEvent = log;
    logEvent(nullptr, LOG_INFORMATION, u"Startup\n");
    *out = &table;
    return ERROR_SUCCESS;
}
