// qvadminsvr: the administration COM server. "RegServer" and "UnregServer"
// (after '-' or '/', the rest of the command line, any case) register and
// remove its class, application id and type library and exit with the
// HRESULT; otherwise it serves ZarvoAdmin until 100 ms after its last object
// and server lock are gone.
#include "exe_module.h"
#include "zarvo_admin.h"

#include "qvcom/class_objects.h"
#include "qvcom/message_queue.h"
#include "qvcom/objbase.h"
#include "qvwin/shlobj.h"

#include <string>

namespace
{

using namespace qvadmin;

CExeModule s_module;

// The class factory: an instance whose registration fails is no instance.
class CZarvoAdminFactory final : public IClassFactory, public qvcom::ComObjectBase
{
public:
    explicit CZarvoAdminFactory(qvcom::ComModule &module) : ComObjectBase(nullptr), m_module(module) {}
    QV_COM_IUNKNOWN
    HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        CZarvoAdmin *made = nullptr;
        HRESULT hr = CZarvoAdmin::create(m_module, outer, &made);
        if (FAILED(hr))
            return hr;
        if (outer != nullptr) {
            *object = made->inner_unknown();
            return S_OK;
        }
        hr = made->QueryInterface(iid, object);
        made->Release();
        return hr;
    }
    HRESULT LockServer(int32_t lock) override
    {
        if (lock)
            m_module.lock();
        else
            m_module.unlock();
        return S_OK;
    }

private:
    std::span<const qvcom::ComInterfaceEntry> interfaces() override
    {
        static const qvcom::ComInterfaceEntry table[] = {
            qvcom::com_entry<CZarvoAdminFactory, IClassFactory>(IID_IClassFactory)};
        return table;
    }
    qvcom::ComModule &m_module;
};

std::string command_line(int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    return line;
}

} // namespace

int main(int argc, char **argv)
{
    // The program asks to run elevated; a start without the rights ends here.
    if (!IsUserAnAdmin())
        return static_cast<int>(E_ACCESSDENIED);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    s_module.init(GetCurrentThreadId());
    switch (registration_switch(command_line(argc, argv))) {
    case Switch::reg:
        return static_cast<int>(register_server(true));
    case Switch::unreg:
        return static_cast<int>(register_server(false));
    case Switch::none:
        break;
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue the monitor posts WM_QUIT to
    s_module.start_monitor();
    auto *factory = new CZarvoAdminFactory(s_module.com());
    uint32_t cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_ZarvoAdmin, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr)) {
        // Nothing could ever reach a server without its class: it ends now.
        factory->Release();
        CoUninitialize();
        return static_cast<int>(hr);
    }
    CoResumeClassObjects();
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
    CoRevokeClassObject(cookie);
    factory->Release();
    // A worker still sleeping out its cycle is ended, not cut off with the
    // process: it closes its library session first.
    qvadmin::stop_worker();
    Sleep(100);
    s_module.term();
    CoUninitialize();
    return 0;
}
