// qvcomtestsrv: the test server. "/RegServer" and "/UnregServer" register
// and remove its classes and type library; "/hang" never registers, "/quit"
// exits at once, "/suspended" registers its class suspended and never
// resumes it, "/tryregister" prints the HRESULT of registering its class
// object and exits; otherwise it serves TestServer until its last object and
// lock are gone, then exits.
#include "test_server.h"

#include "qvcom/class_objects.h"
#include "qvcom/comobject.h"
#include "qvcom/connection_point.h"
#include "qvcom/registrar.h"
#include "qvwin/windows.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace
{

using namespace qvcomtest;

// Serves TestServer objects from a process of its own, or plays one of several misbehaving servers
// chosen by a command line switch. main registers a class factory, the factory makes TestObject
// instances, and remote calls reach them through Invoke. The factory and its objects are tied to
// this module, whose count decides when the process may end: its idle callback sets s_wentIdle
// under s_idleLock and wakes main, which then shuts down in steps that allow for a late client.
// The registration switches write or remove the keys and the type library through which the server
// is found.
qvcom::ComModule s_module;
std::mutex s_idleLock;
std::condition_variable s_idle;
bool s_wentIdle = false; // guarded by s_idleLock

// The work is done in Invoke, selected by member number. The typed methods of ITestServer have to
// be defined for the class to be complete, but a direct call to one returns E_NOTIMPL.
class TestObject final : public ITestServer, public IConnectionPointContainer, public qvcom::ComObjectBase
{
public:
    explicit TestObject(qvcom::ComModule &module) : ComObjectBase(&module), m_events(this, DIID_ITestEvents)
    {
    }
    QV_COM_IUNKNOWN

    HRESULT Echo(BSTR, BSTR *) override { return E_NOTIMPL; }
    HRESULT Sum(int32_t, int32_t, int32_t *) override { return E_NOTIMPL; }
    HRESULT Strings(int32_t, int32_t, SAFEARRAY **) override { return E_NOTIMPL; }
    HRESULT Fail(BSTR) override { return E_NOTIMPL; }
    HRESULT Fire(int32_t *) override { return E_NOTIMPL; }
    HRESULT Pid(int32_t *) override { return E_NOTIMPL; }
    HRESULT Objects(int32_t *) override { return E_NOTIMPL; }

    // Reports that no type information is offered, which is why GetTypeInfo refuses any index.
    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo **) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, uint32_t, LCID, DISPID *) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    // The methods as they arrive across: arguments last first.
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *p, VARIANT *result,
                   EXCEPINFO *exception, uint32_t *) override
    {
        // Used ahead of each look into rgvarg, so that a null parameter block or a wrong count
        // ends in a type mismatch and not in a read past the arguments.
        auto args = [p](uint32_t count) { return p != nullptr && p->cArgs == count; };
        switch (member) {
        case kEcho:
            if (!args(1) || p->rgvarg[0].vt != VT_BSTR)
                return DISP_E_TYPEMISMATCH;
            // VariantCopy clears its destination first, so result must already be an initialised
            // variant.
            return VariantCopy(result, &p->rgvarg[0]);
        case kSum:
            if (!args(2) || p->rgvarg[0].vt != VT_I4 || p->rgvarg[1].vt != VT_I4)
                return DISP_E_TYPEMISMATCH;
            result->vt = VT_I4;
            result->lVal = p->rgvarg[1].lVal + p->rgvarg[0].lVal;
            return S_OK;
        case kStrings:
            if (!args(2) || p->rgvarg[0].vt != VT_I4 || p->rgvarg[1].vt != VT_I4)
                return DISP_E_TYPEMISMATCH;
            // With the last argument first, Strings(3, 5) arrives as rgvarg[1] = 3 and rgvarg[0] =
            // 5, that is count 3 and length 5.
            return strings(p->rgvarg[1].lVal, p->rgvarg[0].lVal, result);
        case kFail:
            if (!args(1) || p->rgvarg[0].vt != VT_BSTR)
                return DISP_E_TYPEMISMATCH;
            // The caller may pass no exception block. When there is one, the description is a new
            // string that the receiver has to free; copying by length keeps zeros inside the text.
            if (exception != nullptr)
                exception->bstrDescription =
                    SysAllocStringLen(p->rgvarg[0].bstrVal, SysStringLen(p->rgvarg[0].bstrVal));
            return E_FAIL;
        case kFire:
            result->vt = VT_I4;
            // Read before the event is fired, so a sink that disconnects while handling it does
            // not change the number returned.
            result->lVal = static_cast<int32_t>(m_events.connections());
            return m_events.fire_dispatch(kOnPing, nullptr);
        case kPid:
            result->vt = VT_I4;
            result->lVal = static_cast<int32_t>(::getpid());
            return S_OK;
        case kObjects:
            result->vt = VT_I4;
            result->lVal = static_cast<int32_t>(s_module.count());
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) override
    {
        qvcom::ComConnectionPoint *points[] = {&m_events};
        return qvcom::find_connection_point(points, iid, point);
    }

private:
    static HRESULT strings(int32_t count, int32_t length, VARIANT *result)
    {
        // Both numbers are converted to unsigned types below, where a negative one would turn into
        // a huge size.
        if (count < 0 || length < 0)
            return E_INVALIDARG;
        SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(count));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        std::u16string text(static_cast<size_t>(length), u'x');
        for (int32_t i = 0; i < count; ++i) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_BSTR;
            // Marks each string by its index: count 3 and length 4 give axxx, bxxx and cxxx, and
            // index 26 starts again at a.
            text[0] = static_cast<char16_t>(u'a' + i % 26);
            v.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
            int32_t index = i;
            HRESULT hr = SafeArrayPutElement(array, &index, &v);
            // The array made its own copy, so the local string is freed whether or not the element
            // was stored.
            VariantClear(&v);
            if (FAILED(hr)) {
                SafeArrayDestroy(array);
                return hr;
            }
        }
        // From here the array belongs to the receiver of result. On the failing paths result is
        // not touched and a partly filled array is destroyed.
        result->vt = VT_ARRAY | VT_VARIANT;
        result->parray = array;
        return S_OK;
    }
    std::span<const qvcom::ComInterfaceEntry> interfaces() override
    {
        // Static because the returned span refers to it after the function has ended. IDispatch is
        // answered through ITestServer, the base that brings it in.
        static const qvcom::ComInterfaceEntry table[] = {
            qvcom::com_entry<TestObject, ITestServer>(IID_ITestServer),
            qvcom::com_entry<TestObject, ITestServer>(IID_IDispatch),
            qvcom::com_entry<TestObject, IConnectionPointContainer>(IID_IConnectionPointContainer)};
        return table;
    }

    qvcom::ComConnectionPoint m_events;
};

std::vector<qvcom::ComRegistryKey> script()
{
    std::string clsid = qvcom::guid_text(CLSID_TestServer);
    std::string appid = qvcom::guid_text(APPID_TestServer);
    std::string hang = qvcom::guid_text(CLSID_HangServer);
    std::string quit = qvcom::guid_text(CLSID_QuitServer);
    std::string suspended = qvcom::guid_text(CLSID_SuspendedServer);
    // AppID and CLSID are marked as kept, so removing this server leaves the entries of other
    // classes alone. The four classes share one executable, and the switch in LocalServer32 tells
    // the started process which behaviour to show. The path is quoted where a switch follows, so
    // that spaces in it do not split the command.
    return {
        {"AppID", "", {}, true},
        {"AppID\\" + appid, "qvcomtestsrv", {}},
        {"CLSID", "", {}, true},
        {"CLSID\\" + clsid, "TestServer Class", {{"AppID", appid}}},
        {"CLSID\\" + clsid + "\\LocalServer32", "%MODULE%", {}},
        {"CLSID\\" + hang, "Hanging Class", {{"AppID", appid}}},
        {"CLSID\\" + hang + "\\LocalServer32", "\"%MODULE%\" /hang", {}},
        {"CLSID\\" + quit, "Quitting Class", {{"AppID", appid}}},
        {"CLSID\\" + quit + "\\LocalServer32", "\"%MODULE%\" /quit", {}},
        {"CLSID\\" + suspended, "Suspended Class", {{"AppID", appid}}},
        {"CLSID\\" + suspended + "\\LocalServer32", "\"%MODULE%\" /suspended", {}},
    };
}

int registration(bool add)
{
    char module[1024] = {};
    if (GetModuleFileNameA(nullptr, module, sizeof module) == 0) {
        std::fprintf(stderr, "qvcomtestsrv: not on a drive of a machine\n");
        return 1;
    }
    qvcom::ComRegistrar registrar;
    registrar.add_replacement("MODULE", module);
    // Both directions use the same script, so removal covers just what registration wrote. The
    // type library is handled second and is skipped if the keys failed.
    HRESULT hr = add ? registrar.register_keys(script()) : registrar.unregister_keys(script());
    if (SUCCEEDED(hr))
        hr = add ? qvcom::RegisterTypeLib(test_library(), module, "")
                 : qvcom::UnRegisterTypeLib(test_library());
    return SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
}

} // namespace

int main(int argc, char **argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // These switches are dealt with before the TestServer class object exists. In the hang and
    // quit modes a client waiting for the class therefore never sees it registered.
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "/RegServer") == 0 || strcasecmp(argv[i], "-RegServer") == 0)
            return registration(true);
        if (strcasecmp(argv[i], "/UnregServer") == 0 || strcasecmp(argv[i], "-UnregServer") == 0)
            return registration(false);
        if (std::strcmp(argv[i], "/quit") == 0)
            return 3;
        if (std::strcmp(argv[i], "/hang") == 0)
            for (;;)
                pause();
        if (std::strcmp(argv[i], "/suspended") == 0) {
            auto *held = new qvcom::ComClassFactory<TestObject>(s_module);
            uint32_t cookie = 0;
            if (FAILED(CoRegisterClassObject(CLSID_SuspendedServer, held, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie)))
                return 1;
            // pause returns after a handled signal, so the loop is what keeps the process alive
            // with its class still suspended.
            for (;;)
                pause();
        }
    }
    auto *factory = new qvcom::ComClassFactory<TestObject>(s_module);
    uint32_t cookie = 0;
    // Registered suspended so that no client gets in before the idle callback is set below.
    // Otherwise an object could come and go unnoticed, and the loop at the end would wait for a
    // signal that had already passed.
    HRESULT hr = CoRegisterClassObject(CLSID_TestServer, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    // A second pass over the arguments, because this switch reports the result of the registration
    // just made. The cookie is revoked only if that succeeded.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/tryregister") == 0) {
            std::printf("%08X\n", static_cast<unsigned>(hr));
            std::fflush(stdout);
            if (SUCCEEDED(hr))
                CoRevokeClassObject(cookie);
            factory->Release();
            CoUninitialize();
            return 0;
        }
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "qvcomtestsrv: registration failed: %08X\n", static_cast<unsigned>(hr));
        factory->Release();
        return 1;
    }
    s_module.set_on_idle([] {
        std::lock_guard<std::mutex> hold(s_idleLock);
        s_wentIdle = true;
        s_idle.notify_all();
    });
    CoResumeClassObjects();
    // Ends 100 ms after the last object and lock went, unless a new one came
    // meanwhile; the class objects are suspended first, so that the machine
    // starts a new server for a later client.
    for (;;) {
        std::unique_lock<std::mutex> hold(s_idleLock);
        // The flag remembers an idle moment that came before the wait began, and it also filters
        // out wake-ups without a cause.
        s_idle.wait(hold, [] { return s_wentIdle; });
        // Cleared before the pause, so that an object which comes and goes during the 100 ms sets
        // it again and the next wait returns at once.
        s_wentIdle = false;
        // The lock is given up before sleeping; the callback needs it and would otherwise be held
        // up for the whole pause.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (s_module.count() != 0)
            continue;
        CoSuspendClassObjects();
        // Counted again because a client may have created an object between the first count and
        // the suspension. In that case the class is opened again and the loop waits for the next
        // idle moment; otherwise nothing new can arrive and the process may end.
        if (s_module.count() == 0)
            break;
        CoResumeClassObjects();
    }
    CoRevokeClassObject(cookie);
    factory->Release();
    CoUninitialize();
    return 0;
}
