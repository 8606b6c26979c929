// CZarvoAdmin, the server's one class: every client holds an instance of its
// own, and all instances share the server-wide state below, which the first
// instance's worker keeps.
#pragma once

#include "qvadminsvr_i.h"
#include "qvadminsvr_log.h"

#include "qvcom/comobject.h"
#include "qvcom/connection_point.h"
#include "qvcom/ocidl.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace qvadmin
{

class CZarvoAdmin;

// The object's connection point of _IZarvoAdminEvents: clients advise and
// unadvise on it; the server itself never fires OnImageRefresh.
using CProxy_IZarvoAdminEvents = qvcom::ComConnectionPoint;

// Waits of the holders, in milliseconds.
inline constexpr DWORD kMutexWait = 500, kTableWaitDestroy = 1000, kTableWaitUnload = 2000;

// One per process. Each member names the mutex that guards it; the instance
// count and the activity time are also read without one (the count changes
// atomically, the time is a single store). Lock order: session; then array
// port or adapter, path, volume, array class (a list method takes its
// cache's mutex, then at most the array class's).
struct ServerState {
    CComMutex instanceCountMutex; // instanceCount changes, the worker's start and stop
    CComMutex clientTableMutex;   // clients, nextKey
    CComMutex activityMutex;      // activityTime
    CComMutex sessionMutex;       // session, the version texts
    CComMutex pathCacheMutex, volumeCacheMutex, adapterCacheMutex, arrayClassMutex, arrayPortMutex;
    CComMutex writeQueueMutex;

    std::atomic<int32_t> instanceCount{0};
    std::map<uint32_t, CZarvoAdmin *> clients;
    uint32_t nextKey = 0;

    HANDLE worker = nullptr; // the worker's thread, under instanceCountMutex
    DWORD workerId = 0;
    HANDLE wake =
        CreateEventA(nullptr, TRUE, FALSE, nullptr); // manual-reset; reset by each worker at its start
    std::atomic<bool> stopWorker{false};             // asked of the running worker by the last OnUnload

    std::atomic<uint32_t> refreshPeriod{1000}; // milliseconds
    std::atomic<uint32_t> activityTime{0};
    std::atomic<uint32_t> lastRequestTime{0};
    std::atomic<uint32_t> lastCycleTime{0};
    std::atomic<uint32_t> cycleCounter{0};
    std::atomic<bool> workerRunning{false}; // set by the worker itself from its start to its end
    DWORD (*tickCount)() = GetTickCount;    // the clock of the worker and of client activity
    std::u16string libVersion, runVersion;
};

ServerState &server();

// The worker's thread (CZarvoAdmin::EventProcess) and its exit codes.
DWORD EventProcess(LPVOID);
inline constexpr DWORD kWorkerEnded = 0x8001, kWorkerNoSession = 1, kWorkerFailed = 0x8000;
// The library version text and the product's banner for the given numbers.
void BuildVersionTexts(int major, int minor, int patch, int build, int servicePack, int hotfix,
                       std::string &library, std::string &banner);
// Asks the worker to end and waits until it has; the caller holds
// instanceCountMutex.
void stop_worker();
// Whether no worker runs (none started, or it has ended by itself).
bool worker_ended();
// Empties every cache once the worker has stopped.
void clear_caches();
inline constexpr uint32_t kActivityWindow = 10000; // milliseconds
// Whether a cycle at tick `now` refreshes the caches: the first cycle, and
// any while a client read (`activity`) or asked for a change (`request`)
// within the window.
bool ShouldRefresh(bool firstCycle, uint32_t now, uint32_t activity, uint32_t request);

// The late-bound calls of one of the four duals. A call's interface id is
// not passed to Invoke, so each dual answers its own DISPIDs through the
// base it was reached by: `which` is the interface's place in the type
// library, `self` the object seen through that interface.
HRESULT InvokeThrough(int which, void *self, DISPID member, DISPPARAMS *params, VARIANT *result,
                      uint32_t *argError);
HRESULT NamesThrough(int which, LPOLESTR *names, uint32_t count, DISPID *ids);
template <typename I, int Which> class DispatchThrough : public I
{
public:
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *names, uint32_t count, LCID, DISPID *ids) override
    {
        return NamesThrough(Which, names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *params, VARIANT *result, EXCEPINFO *,
                   uint32_t *argError) override
    {
        return InvokeThrough(Which, static_cast<I *>(this), member, params, result, argError);
    }
};

class CZarvoAdmin final : public DispatchThrough<IZarvoAdmin, 0>,
                          public DispatchThrough<IZarvoAdminANN, 1>,
                          public DispatchThrough<IZarvoAdminArray, 2>,
                          public DispatchThrough<IZarvoAdmin431, 3>,
                          public IConnectionPointContainer,
                          public IProvideClassInfo2,
                          public qvcom::ComObjectBase
{
public:
    // A new instance, or E_UNEXPECTED when the mutexes of its registration
    // were not obtained (nothing changed then).
    static HRESULT create(qvcom::ComModule &module, IUnknown *outer, CZarvoAdmin **made);

    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        return outer() != nullptr ? outer()->QueryInterface(iid, object) : query(iid, object);
    }
    uint32_t AddRef() override { return outer() != nullptr ? outer()->AddRef() : add_ref(); }
    uint32_t Release() override { return outer() != nullptr ? outer()->Release() : release(); }

    // IDispatch of the four duals: each answers from the interface it was
    // reached through, so the base of IZarvoAdmin stands for all here and
    // the others forward through their own tables.
    HRESULT GetTypeInfoCount(uint32_t *count) override;
    HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo **info) override;

    // IZarvoAdmin
    HRESULT OnLoad() override;
    HRESULT OnUnload(int32_t *plThreadRef) override;
    HRESULT GetDriverState(BSTR *pbszDriverState) override;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT GetArrayList(SAFEARRAY **ppList) override;
    HRESULT GetAdapterList(SAFEARRAY **ppList) override;
    HRESULT GetVolumeList(SAFEARRAY **ppList) override;
    HRESULT GetPathList(SAFEARRAY **ppList) override;
    HRESULT GetPathListByVolumeInstance(BSTR bszVolumeInstance, SAFEARRAY **ppList) override;
    HRESULT GetPathListByAdapterInstance(BSTR bszAdapterInstance, SAFEARRAY **ppList) override;
    HRESULT GetDriverPollTime(int32_t *plPollTime, int32_t *plNumClients) override;
    HRESULT SetDriverPollTime(int32_t lPollTime) override;
    HRESULT SetVolumeProperties(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT SetPathProperties(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT SetAdapterProperties(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT SetVolume(int32_t, int32_t, int32_t, int32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT SetPath(BSTR, int32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT SetAdapter(BSTR, int32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT LoadDriverConfig(BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT SaveDriverConfig(BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT GetAutoRestore(int32_t *, int32_t *, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetAutoRestore(_QUORVANEL_ARRAY_TYPE, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT Reserved23() override { return E_NOTIMPL; }
    HRESULT Reserved24() override { return E_NOTIMPL; }
    HRESULT Reserved25() override { return E_NOTIMPL; }
    HRESULT Reserved26() override { return E_NOTIMPL; }
    HRESULT Reserved27() override { return E_NOTIMPL; }
    HRESULT GetNotification(int32_t *pbSound, int32_t *pbRestore, int32_t *pbFlash) override;
    HRESULT SetNotification(int32_t bSound, int32_t bRestore, int32_t bFlash) override;
    HRESULT Restore(int32_t, int32_t) override { return E_NOTIMPL; }
    HRESULT RemoveDevice(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT RemovePath(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT RemoveAdapter(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT GetVersion(BSTR *pbszLibVersion, BSTR *pbszRunVersion) override;
    HRESULT GetHBAInfo(int32_t, BSTR *, BSTR *, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetAutostandbyIOPFMode(int32_t, int32_t, int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetAutostandbyProxMode(int32_t, int32_t, int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetPortMode(BSTR, int32_t) override { return E_NOTIMPL; }

    // IZarvoAdminANN
    HRESULT GetArrayListANN(SAFEARRAY **ppList) override;
    HRESULT GetVolumeListANN(SAFEARRAY **ppList) override;
    HRESULT GetPathListANN(SAFEARRAY **ppList) override;
    HRESULT UpdateANN(BSTR *) override { return E_NOTIMPL; }

    // IZarvoAdminArray
    HRESULT GetArrayOptions(SAFEARRAY **ppList) override;
    HRESULT SetAutoRestoreEx(int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT GetArrayClassList(SAFEARRAY **ppList) override;
    HRESULT GetArrayListEx(SAFEARRAY **ppList) override;
    HRESULT ManageDevice(BSTR bszDevice) override;
    HRESULT UnmanageDevice(BSTR bszDevice, BSTR bzInst, int32_t ArrayClass) override;
    HRESULT SetLatencyMonitor(int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetLatencyThreshold(int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }
    HRESULT SetPersistPathInfo(int32_t, int32_t, BSTR *) override { return E_NOTIMPL; }

    // IZarvoAdmin431
    HRESULT GetUnmanagedList(SAFEARRAY **) override { return S_OK; }
    HRESULT CheckReconfigAllPaths(BSTR *) override { return E_NOTIMPL; }
    HRESULT CheckReconfigDevice(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT CheckReconfigPath(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT CheckReconfigAdapter(BSTR, BSTR, BSTR *) override { return E_NOTIMPL; }

    // IConnectionPointContainer
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) override;

    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo **info) override;
    HRESULT GetGUID(uint32_t kind, GUID *guid) override;

private:
    CZarvoAdmin(qvcom::ComModule &module, IUnknown *outer);
    ~CZarvoAdmin() override;
    HRESULT construct();
    std::span<const qvcom::ComInterfaceEntry> interfaces() override;
    void record_activity();
    // The paths of one volume (by its id) or one adapter (by its bus id).
    HRESULT paths_of(BSTR instance, SAFEARRAY **ppList, bool byVolume);
    // The array-port lists: GetArrayList (0), GetArrayListANN (1), GetArrayListEx (2).
    HRESULT array_ports(SAFEARRAY **ppList, int form);
    // Whether this instance is in the client table; its key when it is.
    bool find_client(uint32_t &key) const;

    std::unique_ptr<CLog> m_log;
    std::unique_ptr<CEventLog> m_eventLog;
    bool m_ownsWorker = false;
    bool m_showConsole = false;
    CProxy_IZarvoAdminEvents m_events;
};

} // namespace qvadmin
