// Binding the management library at run time: locating and loading it,
// its two operation tables, the start and end sequences and the calls made
// under the library's client lock.
#include "mpapi_client.h"

#include "oxav_mpapi/mpapi_frame.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <string.h>

namespace
{

// The slots whose operations the tool calls with their own signatures.
typedef int (*GetConfigIdFn)(qvmp_ConfigId_t *configId, uint64_t flags, uint64_t, uint64_t,
                             qvmp_StatusMsg_t *status);

// The binding of the process; zero while unbound.
struct Binding {
    HMODULE module;
    // Decides whether MpapiLoadLibrary has something to load or to free; set only after a load
    // succeeded.
    int loaded;
    // Points into the loaded module. Non-null means bound: the locked calls test it, and
    // MpapiInitialize uses it to tell a first binding from a renewed one.
    const qvmp_ExportedFuncs_t *table;
    // Looked up at the first private call and dropped when the module is freed, since it points
    // into that module.
    const qvmp_PvtExportedFuncs_t *pvt;
    // The tool's own session, kept as a number and turned into the library's object under the lock
    // at each use; 0 means none is open.
    uint64_t session;
    qvmp_ConfigId_t configId;
};
Binding g_binding;

// "X:\..." : the only form of path the library is loaded by, so that no
// search order can put a planted library in its place.
bool is_absolute_drive_path(const char *path)
{
    // The order of the tests keeps a short text from being read past its end: for "C" the second
    // test already fails at the terminator.
    return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
           path[2] == '\\';
}

int lock(int operation, qvmp_StatusMsg_t *status)
{
    // The operations used here are 0 to make the lock, 1 to take it and 2 to release it.
    return g_binding.table->qvmp_Lock(operation, status);
}

// Releases the lock after an operation that returned `result` with
// `status`: an unlock failure turns success into -1 with its status.
int unlock_after(int result, qvmp_StatusMsg_t *status)
{
    // A separate record, so that releasing the lock cannot overwrite the status of an operation
    // that failed.
    qvmp_StatusMsg_t unlockStatus;
    MpapiClientStatus(&unlockStatus);
    lock(2, &unlockStatus);
    if (result == 0 && unlockStatus.errStatus != 0) {
        *status = unlockStatus;
        return -1;
    }
    return result;
}

// The checks in front of every locked call.
bool bound(qvmp_StatusMsg_t *status, const void *out = reinterpret_cast<const void *>(1))
{
    // The default `out` is a dummy non-null address that is never read; callers without an output
    // pointer pass this test through it.
    if (!g_binding.table || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

// The front of every locked call: the checks, a fresh status, the lock.
int lock_for_call(qvmp_StatusMsg_t *status, const void *out = reinterpret_cast<const void *>(1))
{
    // `status` is tested first because `bound` writes to it. Any non-zero result means the lock
    // was not taken, so callers return at once without unlock_after.
    if (!status || !bound(status, out))
        return -1;
    MpapiClientStatus(status);
    return lock(1, status);
}

int session_lookup(uint64_t number, qvmp_Session_t **session, qvmp_StatusMsg_t *status)
{
    *session = nullptr;
    // A first argument of 1 asks for the object behind a number; MpapiSessionOpen passes 0 for the
    // opposite direction. The library takes the number as 32 bits.
    return g_binding.table->qvmp_SessionLookup(1, static_cast<uint32_t>(number), nullptr, session, status);
}

} // namespace

void MpapiClientStatus(qvmp_StatusMsg_t *status)
{
    if (status)
        MpapiStatusReset(status);
}

int MpapiLibraryPath(char **path)
{
    if (!path)
        return 0;
    *path = nullptr;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MPAPI_CLIENT_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0, size = 0;
    char *text = nullptr;
    // The first query only fetches type and size. A size of 1 or less has no room for a character
    // and its terminator, so it counts as no path.
    if (RegQueryValueExA(key, MPAPI_LIBRARY_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 1) {
        text = static_cast<char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 1));
        DWORD got = size;
        // The value may change between the two queries, so type and size are tested again. strnlen
        // equal to `got` means the data holds no terminator: "C:\a.dll" stored with one has 9
        // bytes and length 8 and passes, stored without one it has 8 and 8 and is refused.
        // REG_EXPAND_SZ text is not expanded, so a path starting with "%" fails the drive test.
        if (text && (RegQueryValueExA(key, MPAPI_LIBRARY_VALUE, nullptr, &type,
                                      reinterpret_cast<BYTE *>(text), &got) != ERROR_SUCCESS ||
                     (type != REG_SZ && type != REG_EXPAND_SZ) || got > size || strnlen(text, got) == got ||
                     !is_absolute_drive_path(text))) {
            HeapFree(GetProcessHeap(), 0, text);
            text = nullptr;
        }
    }
    RegCloseKey(key);
    *path = text;
    // On 1 the caller owns the text and frees it with HeapFree on the process heap; otherwise
    // *path is null.
    return text ? 1 : 0;
}

int MpapiLoadLibraryHandle(HMODULE *module, uint32_t *code)
{
    uint32_t unused;
    if (!code)
        code = &unused;
    *code = 0;
    if (!module) {
        *code = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    *module = nullptr;
    char *path = nullptr;
    if (MpapiLibraryPath(&path))
        *module = LoadLibraryA(path);
    HeapFree(GetProcessHeap(), 0, path);
    if (!*module) {
        *code = MPAPI_ERR_FILE_OPEN;
        return 1;
    }
    return 0;
}

int MpapiLoadLibrary(int load, HMODULE *module, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (load) {
        // Repeated loads reuse the one handle and are not counted, so a single unload frees the
        // library however often it was asked for.
        if (!g_binding.loaded) {
            uint32_t code = 0;
            if (MpapiLoadLibraryHandle(&g_binding.module, &code) != 0) {
                MpapiStatusSet(status, 1, code);
                return -1;
            }
            g_binding.loaded = 1;
        }
        if (module)
            *module = g_binding.module;
        return 0;
    }
    if (!g_binding.loaded)
        return 0;
    // If freeing fails, handle and flag stay as they were, so the unload can be tried again.
    if (!FreeLibrary(g_binding.module)) {
        MpapiStatusSet(status, 1, MPAPI_ERR_INTERNAL);
        return -1;
    }
    g_binding.module = nullptr;
    g_binding.loaded = 0;
    g_binding.pvt = nullptr;
    if (module)
        *module = nullptr;
    return 0;
}

int GetMpapiProc(const char *name, void **address, qvmp_StatusMsg_t *status)
{
    if (!name || !address) {
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *address = nullptr;
    if (!status)
        return -1;
    // Loads the library on demand, so a lookup may come before MpapiInitialize.
    if (MpapiLoadLibrary(1, nullptr, status) != 0)
        return -1;
    if (!g_binding.module) {
        uint32_t code = 0;
        if (MpapiLoadLibraryHandle(&g_binding.module, &code) != 0) {
            MpapiStatusSet(status, 1, code);
            return -1;
        }
    }
    *address = GetProcAddress(g_binding.module, name);
    if (!*address) {
        MpapiStatusSet(status, 1, MPAPI_ERR_NOT_SUPPORTED);
        return -1;
    }
    return 0;
}

int MpapiSessionOpen(uint64_t *session, uint64_t flags, qvmp_StatusMsg_t *status)
{
    int r = lock_for_call(status, session);
    if (r != 0)
        return r;
    qvmp_Session_t *object = nullptr;
    r = g_binding.table->qvmp_SessionOpen(0, &object, flags, 0, status);
    if (r == 0) {
        uintptr_t number = 0;
        // The library hands out an object, but callers keep a number, so it is translated here
        // under the same lock. *session is written only when both steps succeed; MpapiLibraryOpen
        // relies on this to see whether there is a session to close.
        r = g_binding.table->qvmp_SessionLookup(0, 0, object, &number, status);
        if (r == 0)
            *session = number;
    }
    return unlock_after(r, status);
}

int MpapiSessionClose(uint64_t session, qvmp_StatusMsg_t *status)
{
    int r = lock_for_call(status);
    if (r != 0)
        return r;
    qvmp_Session_t *object = nullptr;
    // The object is looked up and closed under one lock, and a number the library does not accept
    // ends here with the lookup's status.
    r = session_lookup(session, &object, status);
    if (r == 0)
        r = g_binding.table->qvmp_SessionClose(object, 0, 0, status);
    return unlock_after(r, status);
}

int MpapiGetConfigId(qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status)
{
    int r = lock_for_call(status, configId);
    if (r != 0)
        return r;
    auto getConfigId = reinterpret_cast<GetConfigIdFn>(g_binding.table->qvmp_getConfigId);
    // A table may leave this slot empty. Even then the code goes on to unlock_after, because the
    // lock is already held.
    if (getConfigId) {
        r = getConfigId(configId, 0, 0, 0, status);
    } else {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        r = -1;
    }
    return unlock_after(r, status);
}

int MpapiGetPvtFuncs(uint64_t session, const qvmp_PvtExportedFuncs_t **table, qvmp_Session_t **sessionObject,
                     qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!bound(status, table) || !sessionObject) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpapiClientStatus(status);
    // Found once and kept until the module is freed.
    if (!g_binding.pvt) {
        void *address = nullptr;
        // A library without the private table still serves its public one;
        // the table is looked for again at the next private call.
        if (GetMpapiProc(QVMP_PVT_EXPORTED_FUNCS_SYMBOL, &address, status) != 0 || !address) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_INITIALIZED, "Failed to initialize internal data.");
            return -1;
        }
        g_binding.pvt = static_cast<const qvmp_PvtExportedFuncs_t *>(address);
    }
    *table = g_binding.pvt;
    // On success this function returns with the lock still held, so that the caller can use
    // `sessionObject` under it; the caller must then call MpapiUnlock. After any failure no unlock
    // is due.
    int r = lock(1, status);
    if (r != 0)
        return r;
    r = session_lookup(session, sessionObject, status);
    if (r != 0) {
        // The lock is released with a record of its own, so the caller sees why the lookup failed.
        qvmp_StatusMsg_t unlockStatus;
        MpapiClientStatus(&unlockStatus);
        lock(2, &unlockStatus);
        return r;
    }
    return 0;
}

int MpapiUnlock(qvmp_StatusMsg_t *status)
{
    if (!status || !bound(status))
        return -1;
    // Does not reset `status` first, so a caller that wants to test errStatus afterwards prepares
    // it with MpapiClientStatus.
    return lock(2, status);
}

int MpapiInitialize(uint64_t, const MpapiSimulatorConfig *init, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (MpapiLoadLibrary(1, nullptr, status) != 0)
        return -1;
    void *address = nullptr;
    if (GetMpapiProc(QVMP_EXPORTED_FUNCS_SYMBOL, &address, status) != 0) {
        // Without the table's symbol the process counts as unbound, and later locked calls are
        // refused.
        g_binding.table = nullptr;
        return -1;
    }
    // The client lock belongs to the binding: another thread may hold it
    // while a binding already made is renewed, so only a new one makes it.
    const bool fresh = g_binding.table == nullptr;
    g_binding.table = static_cast<const qvmp_ExportedFuncs_t *>(address);
    if (fresh) {
        // The lock has to be made before anything takes it, hence ahead of qvmp_Initialize and the
        // first session.
        int r = g_binding.table->qvmp_Lock(0, status);
        if (r != 0)
            return r;
    }
    return g_binding.table->qvmp_Initialize(0, init, status);
}

int MpapiCleanup(uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!bound(status))
        return -1;
    MpapiClientStatus(status);
    int r = lock(1, status);
    if (r != 0)
        return r;
    int cleaned = g_binding.table->qvmp_CleanUp(0, 0, status);
    qvmp_StatusMsg_t unlockStatus;
    MpapiClientStatus(&unlockStatus);
    // Has to come before the unload, because the lock is reached through a table inside the
    // module. Its outcome is not reported.
    lock(2, &unlockStatus);
    // A failed clean-up leaves library and table in place, so the binding can still be used or
    // cleaned up again.
    if (cleaned != 0)
        return cleaned;
    if (MpapiLoadLibrary(0, nullptr, status) != 0)
        return -1;
    // Cleared only after the unload succeeded; the next MpapiInitialize then counts as fresh and
    // makes a new lock.
    g_binding.table = nullptr;
    return 0;
}

int MpapiLibraryOpen(qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    // A session this replaces would otherwise stay open in the library
    // until its clean-up.
    if (g_binding.session != 0 && g_binding.table) {
        qvmp_StatusMsg_t previous;
        MpapiClientStatus(&previous);
        MpapiSessionClose(g_binding.session, &previous);
    }
    MpapiClientStatus(status);
    // Zero before the steps begin, so that the roll-back below closes only a session opened in
    // this call.
    g_binding.session = 0;
    memset(&g_binding.configId, 0, sizeof g_binding.configId);
    int r = MpapiInitialize(0, nullptr, status);
    if (r == 0)
        r = MpapiSessionOpen(&g_binding.session, QVMP_SESSION_NO_SNAPSHOT, status);
    if (r == 0)
        r = MpapiGetConfigId(&g_binding.configId, status);
    if (r == 0)
        return 0;
    // Roll back with a scratch record; the caller keeps the failing step's.
    qvmp_StatusMsg_t scratch;
    MpapiClientStatus(&scratch);
    if (g_binding.session != 0)
        MpapiSessionClose(g_binding.session, &scratch);
    g_binding.session = 0;
    MpapiClientStatus(&scratch);
    // If MpapiInitialize could not bind a table, this returns at once without unloading.
    MpapiCleanup(0, 0, &scratch);
    return r;
}

int MpapiLibraryClose(qvmp_StatusMsg_t *status)
{
    if (!status)
        return 0;
    MpapiClientStatus(status);
    // The session goes first, since closing it needs the table that the clean-up drops.
    MpapiSessionClose(g_binding.session, status);
    g_binding.session = 0;
    // With a table bound, MpapiCleanup resets `status`, so what remains is its own outcome and not
    // that of closing the session. The return value is 0 in either case.
    MpapiCleanup(0, 0, status);
    return 0;
}

const qvmp_ExportedFuncs_t *MpapiBoundTable(void)
{
    return g_binding.table;
}

uint64_t MpapiToolSession(void)
{
    return g_binding.session;
}

int MpapiPvtCallInSession(MpapiPvtCall call, void *context, qvmp_StatusMsg_t *status)
{
    uint64_t session = 0;
    // Runs the call in a short-lived session of its own, apart from the one kept in g_binding.
    int r = MpapiSessionOpen(&session, 0, status);
    if (r != 0)
        return r;
    const qvmp_PvtExportedFuncs_t *pvt = nullptr;
    qvmp_Session_t *object = nullptr;
    r = MpapiGetPvtFuncs(session, &pvt, &object, status);
    if (r == 0) {
        // `call` runs with the client lock held by MpapiGetPvtFuncs. The functions here that take
        // the lock themselves are meant for before or after it.
        r = call(pvt, object, context, status);
        qvmp_StatusMsg_t unlock;
        MpapiClientStatus(&unlock);
        // Releases that lock before MpapiSessionClose takes it again. An unlock failure replaces
        // only a success, so an error from `call` is kept.
        MpapiUnlock(&unlock);
        if (r == 0 && unlock.errStatus != 0) {
            *status = unlock;
            r = -1;
        }
    }
    qvmp_StatusMsg_t closing;
    MpapiClientStatus(&closing);
    // Runs after a failed lookup or call as well, so the session does not stay open; its own
    // failure is not passed on.
    MpapiSessionClose(session, &closing);
    return r;
}
