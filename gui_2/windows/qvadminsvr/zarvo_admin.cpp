/*
 * Implements the administration object that clients create, and the process-wide state its
 * instances share. An instance is made by create, which runs construct; the first one starts the
 * worker thread, later ones are counted when they call OnLoad, and the last OnUnload stops the
 * worker and empties the caches. The instance count and the client table change together under two
 * mutexes, taken in the order instanceCountMutex, then clientTableMutex. Late-bound calls pass
 * through InvokeThrough to a table of thunks, which unpack the arguments and call the same methods
 * that early-bound clients use.
 */
#include "zarvo_admin.h"

#include "qvcom/connection.h"

#include <cstring>

namespace qvadmin
{

namespace
{

constexpr const char *kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";

// The length is passed explicitly, so a zero inside the text does not end it. The result is null
// when memory runs out, and whoever receives the string frees it with SysFreeString.
BSTR new_bstr(const std::u16string &text)
{
    return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

BSTR new_bstr(const char *text)
{
    // Widens byte by byte, which is right for ASCII text only.
    std::u16string wide(text, text + std::strlen(text));
    return new_bstr(wide);
}

// Every local user may read; only an administrator may change anything.
// A refused caller changes nothing and is told E_ACCESSDENIED.
bool caller_may_write()
{
    return QvComCallerIsAdministrator();
}

// Waits for `mutex` until it is obtained: for the steps that must not be
// skipped (a client's leaving).
void wait_on(CComMutex &mutex, DWORD milliseconds)
{
    while (mutex.wait(milliseconds) != 0) {
    }
}

// Thunks of the late-bound calls, parallel to each interface's methods.
template <typename I> I *as(void *object)
{
    // The void pointer must be the address of the CZarvoAdmin itself. The second cast then moves
    // it to the base I, which with several bases usually lies at another address.
    return static_cast<I *>(static_cast<CZarvoAdmin *>(object));
}
HRESULT not_built(void *, VARIANT *const *)
{
    return E_NOTIMPL;
}
// A method that changes the configuration, not yet served: refused to a
// caller who may not change anything, as every such method is.
HRESULT write_not_built(void *, VARIANT *const *)
{
    // The right is tested first, so a caller without it hears E_ACCESSDENIED and not that the
    // method is missing.
    return caller_may_write() ? E_NOTIMPL : E_ACCESSDENIED;
}
HRESULT nothing_to_do(void *, VARIANT *const *)
{
    return S_OK;
}

// The entry at index i serves DISPID i + 1 and slot i + 7: GetNotification at index 27 has DISPID
// 28 and slot 34. An entry left out would shift every later call to the wrong method, so unserved
// methods need a placeholder too.
const qvcom::ComInvokeThunk kAdminThunks[] = {
    [](void *o, VARIANT *const *) { return as<IZarvoAdmin>(o)->OnLoad(); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->OnUnload(a[0]->plVal); },
    [](void *o, VARIANT *const *a) {
        // The string is stored in the argument's own VARIANT, whereas the GetVersion thunk hands
        // on the caller's BSTR pointers. If the call fails, text is still null and the VARIANT
        // holds an empty string.
        BSTR text = nullptr;
        HRESULT hr = as<IZarvoAdmin>(o)->GetDriverState(&text);
        a[0]->vt = VT_BSTR;
        a[0]->bstrVal = text;
        return hr;
    },
    not_built, // slot 10
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->GetArrayList(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->GetAdapterList(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->GetVolumeList(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->GetPathList(a[0]->pparray); },
    [](void *o, VARIANT *const *a) {
        // The thunk sees its arguments in the order of the declaration, the instance first and the
        // list second.
        return as<IZarvoAdmin>(o)->GetPathListByVolumeInstance(a[0]->bstrVal, a[1]->pparray);
    },
    [](void *o, VARIANT *const *a) {
        return as<IZarvoAdmin>(o)->GetPathListByAdapterInstance(a[0]->bstrVal, a[1]->pparray);
    },
    [](void *o, VARIANT *const *a) {
        return as<IZarvoAdmin>(o)->GetDriverPollTime(a[0]->plVal, a[1]->plVal);
    },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->SetDriverPollTime(a[0]->lVal); },
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built, // 19 to 26
    not_built,
    write_not_built, // 27, 28
    not_built,
    not_built,
    not_built,
    not_built,
    not_built, // 29 to 33
    [](void *o, VARIANT *const *a) {
        return as<IZarvoAdmin>(o)->GetNotification(a[0]->plVal, a[1]->plVal, a[2]->plVal);
    },
    [](void *o, VARIANT *const *a) {
        return as<IZarvoAdmin>(o)->SetNotification(a[0]->lVal, a[1]->lVal, a[2]->lVal);
    },
    write_not_built,
    write_not_built,
    write_not_built,
    write_not_built, // 36 to 39
    [](void *o, VARIANT *const *a) { return as<IZarvoAdmin>(o)->GetVersion(a[0]->pbstrVal, a[1]->pbstrVal); },
    not_built,
    write_not_built,
    write_not_built,
    write_not_built, // 41 to 44
};
const qvcom::ComInvokeThunk kAnnThunks[] = {
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminANN>(o)->GetArrayListANN(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminANN>(o)->GetVolumeListANN(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminANN>(o)->GetPathListANN(a[0]->pparray); },
    write_not_built,
};
const qvcom::ComInvokeThunk kArrayThunks[] = {
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminArray>(o)->GetArrayOptions(a[0]->pparray); },
    write_not_built,
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminArray>(o)->GetArrayClassList(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminArray>(o)->GetArrayListEx(a[0]->pparray); },
    [](void *o, VARIANT *const *a) { return as<IZarvoAdminArray>(o)->ManageDevice(a[0]->bstrVal); },
    [](void *o, VARIANT *const *a) {
        return as<IZarvoAdminArray>(o)->UnmanageDevice(a[0]->bstrVal, a[1]->bstrVal, a[2]->lVal);
    },
    write_not_built,
    write_not_built,
    write_not_built,
};
// The first entry answers S_OK and leaves the list pointer as it was; the other four stand for the
// reconfiguration checks and require an administrator.
const qvcom::ComInvokeThunk k431Thunks[] = {nothing_to_do, write_not_built, write_not_built, write_not_built,
                                            write_not_built};

const qvcom::ComDispatchImpl &dispatch_of(int which)
{
    // Built together on the first call and kept for the life of the process. The index into
    // interfaces must fit the table beside it, because the thunks are chosen by position.
    static const qvcom::ComDispatchImpl admin(admin_library().interfaces[0], kAdminThunks);
    static const qvcom::ComDispatchImpl ann(admin_library().interfaces[1], kAnnThunks);
    static const qvcom::ComDispatchImpl array(admin_library().interfaces[2], kArrayThunks);
    static const qvcom::ComDispatchImpl v431(admin_library().interfaces[3], k431Thunks);
    // 1, 2 and 3 pick the later interfaces; any other number falls back to IZarvoAdmin.
    return which == 1 ? ann : which == 2 ? array : which == 3 ? v431 : admin;
}

} // namespace

ServerState &server()
{
    // One state for all instances in the process; its members are guarded by their own mutexes,
    // which callers take themselves.
    static ServerState state;
    return state;
}

HRESULT CZarvoAdmin::create(qvcom::ComModule &module, IUnknown *outer, CZarvoAdmin **made)
{
    *made = nullptr;
    // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of an exception, which
    // must not cross a COM boundary.
    auto *object = new (std::nothrow) CZarvoAdmin(module, outer);
    if (object == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = object->construct();
    if (FAILED(hr)) {
        // The object is given up through its inner unknown because, when it is aggregated, its
        // ordinary Release would go to the outer object and not to this one.
        object->inner_unknown()->Release();
        return hr;
    }
    *made = object;
    return S_OK;
}

CZarvoAdmin::CZarvoAdmin(qvcom::ComModule &module, IUnknown *outer)
    : ComObjectBase(&module, outer), m_log(std::make_unique<CLog>()),
      m_eventLog(std::make_unique<CEventLog>()),
      m_events(static_cast<IConnectionPointContainer *>(this), DIID__IZarvoAdminEvents)
{
    // The file is named before the first write, otherwise that line would go to the default file.
    m_log->set_file("c:\\qvadminsvr.log");
    m_log->write("CZarvoAdmin::CZarvoAdmin()");
}

// Separate from the constructor because it can fail and has to report an HRESULT. Only the first
// client is entered and counted here. With A created first and B second the count is 1, and it
// becomes 2 when B calls OnLoad.
HRESULT CZarvoAdmin::construct()
{
    ServerState &s = server();
    // The count is tested and the worker started under the instance-count
    // mutex, so that two first clients start one worker; an instance is
    // counted as it enters the client table.
    if (s.instanceCountMutex.wait(kMutexWait) != 0) {
        m_log->write("CZarvoAdmin::CZarvoAdmin() Could not acquire mutex.");
        return E_UNEXPECTED;
    }
    if (s.instanceCount.load() == 0) {
        // A worker of earlier clients may still be ending: it is joined
        // before the state it served is emptied.
        stop_worker();
        if (s.clientTableMutex.wait(kMutexWait) != 0) {
            // The outer mutex is given back on this path too; otherwise creation, OnLoad and
            // OnUnload would be blocked on other threads.
            s.instanceCountMutex.release();
            m_log->write("CZarvoAdmin::CZarvoAdmin() Could not acquire mutex.");
            return E_UNEXPECTED;
        }
        // With a count of 0 no entry belongs to a counted client, so leftovers are dropped before
        // this instance is entered.
        s.clients.clear();
        s.clients[s.nextKey++] = this;
        s.clientTableMutex.release();
        ++s.instanceCount;
        // The stop request of an earlier shutdown is withdrawn before the thread starts, or the
        // new worker could see it and end at once.
        s.stopWorker = false;
        // Running from its creation: a list call made before the thread is
        // first scheduled must not take it for ended.
        s.workerRunning = true;
        s.worker = CreateThread(nullptr, 0, EventProcess, this, 0, &s.workerId);
        if (s.worker == nullptr)
            s.workerRunning = false;
        m_log->write("CZarvoAdmin::CZarvoAdmin() Created EventProcessing thread.");
        // Marks this instance as already counted, which makes its OnLoad return early and not
        // count it again.
        m_ownsWorker = true;
    }
    s.instanceCountMutex.release();
    m_showConsole = true;
    return S_OK;
}

CZarvoAdmin::~CZarvoAdmin()
{
    ServerState &s = server();
    m_log->write("CZarvoAdmin::FinalRelease()");
    m_log->write("CZarvoAdmin::~CZarvoAdmin()");
    // A client that never unloaded leaves here; the worker then ends by
    // itself once the count is 0.
    wait_on(s.instanceCountMutex, kMutexWait);
    wait_on(s.clientTableMutex, kTableWaitDestroy);
    uint32_t key = 0;
    bool found = find_client(key);
    if (found) {
        m_log->write("CZarvoAdmin::~CZarvoAdmin() Class reference found!");
        s.clients.erase(key);
    }
    s.clientTableMutex.release();
    m_log->writef("CZarvoAdmin::~CZarvoAdmin() %d reference.", s.instanceCount.load());
    // The test of found comes first, so a client that already left through OnUnload is not
    // subtracted twice. The worker is only woken here, not joined; the next first client does that
    // in construct.
    if (found && --s.instanceCount <= 0)
        SetEvent(s.wake); // the worker ends now, not at its next cycle
    s.instanceCountMutex.release();
}

// The caller must hold clientTableMutex while the table is walked. The key is left unchanged when
// the instance is not found.
bool CZarvoAdmin::find_client(uint32_t &key) const
{
    for (const auto &[k, instance] : server().clients)
        if (instance == this) {
            key = k;
            return true;
        }
    return false;
}

std::span<const qvcom::ComInterfaceEntry> CZarvoAdmin::interfaces()
{
    // IDispatch is a base of all four duals, so the table has to choose one: a client asking for
    // plain IDispatch gets IZarvoAdmin. The older IProvideClassInfo is served by the pointer to
    // IProvideClassInfo2, which extends it.
    static const qvcom::ComInterfaceEntry table[] = {
        qvcom::com_entry<CZarvoAdmin, IZarvoAdmin>(IID_IZarvoAdmin),
        qvcom::com_entry<CZarvoAdmin, IZarvoAdmin>(IID_IDispatch),
        qvcom::com_entry<CZarvoAdmin, IConnectionPointContainer>(IID_IConnectionPointContainer),
        qvcom::com_entry<CZarvoAdmin, IProvideClassInfo2>(IID_IProvideClassInfo2),
        qvcom::com_entry<CZarvoAdmin, IProvideClassInfo2>(IID_IProvideClassInfo),
        qvcom::com_entry<CZarvoAdmin, IZarvoAdminANN>(IID_IZarvoAdminANN),
        qvcom::com_entry<CZarvoAdmin, IZarvoAdminArray>(IID_IZarvoAdminArray),
        qvcom::com_entry<CZarvoAdmin, IZarvoAdmin431>(IID_IZarvoAdmin431),
    };
    return table;
}

HRESULT CZarvoAdmin::GetTypeInfoCount(uint32_t *count)
{
    if (count == nullptr)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CZarvoAdmin::GetTypeInfo(uint32_t index, LCID, ITypeInfo **info)
{
    if (info == nullptr)
        return E_POINTER;
    *info = nullptr;
    // There is one description, that of IZarvoAdmin, so index 0 is the only valid one; the
    // language argument is ignored.
    if (index != 0)
        return DISP_E_BADINDEX;
    *info = qvcom::create_type_info(admin_library().interfaces[0]);
    return *info != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The same name or number can mean different things in the four interfaces, so which must name the
// one the client is calling through.
HRESULT NamesThrough(int which, LPOLESTR *names, uint32_t count, DISPID *ids)
{
    return dispatch_of(which).get_ids_of_names(names, count, ids);
}

HRESULT InvokeThrough(int which, void *self, DISPID member, DISPPARAMS *params, VARIANT *result,
                      uint32_t *argError)
{
    // The thunks take the object itself.
    CZarvoAdmin *object = which == 1   ? static_cast<CZarvoAdmin *>(static_cast<IZarvoAdminANN *>(self))
                          : which == 2 ? static_cast<CZarvoAdmin *>(static_cast<IZarvoAdminArray *>(self))
                          : which == 3 ? static_cast<CZarvoAdmin *>(static_cast<IZarvoAdmin431 *>(self))
                                       : static_cast<CZarvoAdmin *>(static_cast<IZarvoAdmin *>(self));
    return dispatch_of(which).invoke(object, member, params, result, argError);
}

void CZarvoAdmin::record_activity()
{
    ServerState &s = server();
    HRESULT hr = s.activityMutex.wait(kMutexWait);
    // The time is recorded after a timeout (1) as well, but not after a failed wait. The mutex is
    // released only after a 0, since a thread cannot release what it does not own.
    if (hr == 0 || hr == 1)
        s.activityTime = s.tickCount();
    if (hr == 0)
        s.activityMutex.release();
}

HRESULT CZarvoAdmin::OnLoad()
{
    ServerState &s = server();
    m_log->write("CZarvoAdmin::OnLoad()");
    // The client that started the worker was entered and counted in construct, so there is nothing
    // left to do for it.
    if (m_ownsWorker)
        return S_OK;
    if (s.instanceCountMutex.wait(kMutexWait) != 0) {
        m_log->write("CZarvoAdmin::OnLoad() Could not acquire mutex.");
        return E_UNEXPECTED;
    }
    if (s.clientTableMutex.wait(kMutexWait) != 0) {
        s.instanceCountMutex.release();
        m_log->write("CZarvoAdmin::OnLoad() Could not acquire mutex.");
        return E_UNEXPECTED;
    }
    uint32_t key = 0;
    // A repeated OnLoad finds its entry and changes nothing, so one OnUnload is enough to undo any
    // number of them.
    if (find_client(key)) {
        m_log->write("CZarvoAdmin::OnLoad() Duplicate class reference found in class table.");
    } else {
        s.clients[s.nextKey++] = this;
        ++s.instanceCount;
    }
    s.clientTableMutex.release();
    s.instanceCountMutex.release();
    return S_OK;
}

HRESULT CZarvoAdmin::OnUnload(int32_t *plThreadRef)
{
    ServerState &s = server();
    m_log->write("CZarvoAdmin::OnUnload()");
    wait_on(s.instanceCountMutex, kMutexWait);
    m_log->writef("CZarvoAdmin::OnUnload() %d reference count before dec.", s.instanceCount.load());
    HRESULT hr;
    // A timeout is retried silently, while another failure is logged and then retried. The count
    // mutex stays held meanwhile, so nobody can join or leave in between.
    while ((hr = s.clientTableMutex.wait(kTableWaitUnload)) != 0)
        if (hr != 1)
            m_log->write("CZarvoAdmin::OnUnload() Could not lock obj map.");
    // Only an instance in the table is counted, so a second OnUnload
    // changes nothing.
    uint32_t key = 0;
    if (find_client(key)) {
        m_log->write("OnUnload() deleting class reference.");
        s.clients.erase(key);
        --s.instanceCount;
        // With the mark cleared, a later OnLoad enters this instance again instead of returning
        // early.
        m_ownsWorker = false;
    }
    s.clientTableMutex.release();
    // Read while the count mutex is still held, so the number reported and the decision below rest
    // on the same value.
    int32_t left = s.instanceCount.load();
    if (plThreadRef != nullptr)
        *plThreadRef = left;
    // This is also reached by a repeated OnUnload when the count is already 0, so both calls must
    // tolerate having nothing to do. Holding the mutex until they finish keeps a new first client
    // from starting a worker while the old state is being cleared.
    if (left <= 0) {
        stop_worker();
        clear_caches();
    }
    s.instanceCountMutex.release();
    return E_FAIL;
}

// Returns a fixed text without asking the driver. The caller owns the string and frees it.
HRESULT CZarvoAdmin::GetDriverState(BSTR *pbszDriverState)
{
    m_log->write("CZarvoAdmin::GetDriverState()");
    if (pbszDriverState == nullptr)
        return E_POINTER;
    *pbszDriverState = new_bstr("This is your state.");
    return *pbszDriverState != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZarvoAdmin::GetVersion(BSTR *pbszLibVersion, BSTR *pbszRunVersion)
{
    record_activity();
    if (pbszLibVersion == nullptr || pbszRunVersion == nullptr) {
        m_log->write("CZarvoAdmin::GetVersion() Null Pointer");
        return E_POINTER;
    }
    ServerState &s = server();
    std::u16string lib, run;
    // The two versions are copied together under the mutex, so they belong to the same session;
    // allocating and logging then happen after its release. If the wait fails, the caller's
    // pointers are left unwritten.
    if (s.sessionMutex.wait(kMutexWait) != 0)
        return E_UNEXPECTED;
    lib = s.libVersion;
    run = s.runVersion;
    s.sessionMutex.release();
    *pbszLibVersion = new_bstr(lib);
    *pbszRunVersion = new_bstr(run);
    // Cuts each character to one byte for the trace line; the strings returned to the client keep
    // their full characters.
    std::string narrowLib(lib.begin(), lib.end()), narrowRun(run.begin(), run.end());
    m_log->writef("CZarvoAdmin::GetVersion(): %s %s", narrowLib.c_str(), narrowRun.c_str());
    return S_OK;
}

HRESULT CZarvoAdmin::GetDriverPollTime(int32_t *plPollTime, int32_t *plNumClients)
{
    m_log->write("CZarvoAdmin::GetDriverPollTime()");
    if (plPollTime == nullptr && plNumClients == nullptr)
        return E_POINTER;
    record_activity();
    ServerState &s = server();
    // The period is kept in milliseconds and reported in whole seconds, so 1500 would be reported
    // as 1.
    if (plPollTime != nullptr)
        *plPollTime = static_cast<int32_t>(s.refreshPeriod.load() / 1000);
    if (plNumClients != nullptr)
        *plNumClients = s.instanceCount.load();
    return S_OK;
}

HRESULT CZarvoAdmin::SetDriverPollTime(int32_t lPollTime)
{
    m_log->write("CZarvoAdmin::SetDriverPollTime()");
    if (!caller_may_write())
        return E_ACCESSDENIED;
    // The range also keeps the product below in bounds: 3600 * 1000 is 3600000, which fits a
    // uint32_t.
    if (lPollTime < 1 || lPollTime > 3600)
        return E_INVALIDARG;
    server().refreshPeriod = static_cast<uint32_t>(lPollTime) * 1000;
    HKEY key = nullptr;
    // Stores the seconds, not the milliseconds, for later reading. The new period already applies
    // to this process, so a key that cannot be opened or written does not change the S_OK result.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        DWORD value = static_cast<DWORD>(lPollTime);
        RegSetValueExA(key, "EventCycle", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
        RegCloseKey(key);
    }
    return S_OK;
}

HRESULT CZarvoAdmin::GetNotification(int32_t *pbSound, int32_t *pbRestore, int32_t *pbFlash)
{
    record_activity();
    if (pbSound == nullptr || pbRestore == nullptr || pbFlash == nullptr)
        return E_POINTER;
    uint32_t beep = 0, flash = 0, pop = 0;
    // All three entries must exist before anything is returned; if one is missing, the caller's
    // variables stay as they were.
    if (!read_dword(kServiceKey, "Beep", beep) || !read_dword(kServiceKey, "Flash", flash) ||
        !read_dword(kServiceKey, "Pop", pop))
        return E_FAIL;
    *pbSound = beep == 1;
    *pbRestore = pop == 1;
    *pbFlash = flash == 1;
    return S_OK;
}

// The array modules are managed by the product service: both calls change
// nothing, and tell a caller who may not change anything so.
HRESULT CZarvoAdmin::ManageDevice(BSTR)
{
    return caller_may_write() ? S_OK : E_ACCESSDENIED;
}

HRESULT CZarvoAdmin::UnmanageDevice(BSTR, BSTR, int32_t)
{
    return caller_may_write() ? S_OK : E_ACCESSDENIED;
}

HRESULT CZarvoAdmin::SetNotification(int32_t bSound, int32_t bRestore, int32_t bFlash)
{
    if (!caller_may_write())
        return E_ACCESSDENIED;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return E_FAIL;
    // Only the value 1 counts as on, so a flag of -1 is stored as 0. The restore flag is the entry
    // named Pop, as in GetNotification.
    const std::pair<const char *, DWORD> values[] = {
        {"Beep", bSound == 1}, {"Flash", bFlash == 1}, {"Pop", bRestore == 1}};
    HRESULT hr = S_OK;
    for (const auto &[name, value] : values)
        if (RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value) !=
            ERROR_SUCCESS) {
            // Stops at the first failure without undoing earlier writes: if Flash fails, Beep
            // already has its new value and Pop keeps the old one.
            hr = E_FAIL;
            break;
        }
    RegCloseKey(key);
    return hr;
}

HRESULT CZarvoAdmin::FindConnectionPoint(REFIID iid, IConnectionPoint **point)
{
    // The object has one event source; another would be added to this list to be found by its
    // identifier.
    qvcom::ComConnectionPoint *points[] = {&m_events};
    return qvcom::find_connection_point(points, iid, point);
}

HRESULT CZarvoAdmin::GetClassInfo(ITypeInfo **info)
{
    if (info == nullptr)
        return E_POINTER;
    *info = qvcom::create_type_info(admin_library().interfaces[0]);
    return *info != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZarvoAdmin::GetGUID(uint32_t kind, GUID *guid)
{
    if (guid == nullptr)
        return E_POINTER;
    // Only the default event interface can be asked for. The answer is the identifier m_events was
    // built with, so a client can pass it straight to FindConnectionPoint.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
        return E_INVALIDARG;
    *guid = DIID__IZarvoAdminEvents;
    return S_OK;
}

} // namespace qvadmin
