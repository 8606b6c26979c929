// The server half of activation. A client that the activator sent here asks
// the socket's root object for an instance of a class; the root answers
// from the registered, resumed class object, so a class suspended meanwhile
// is refused CO_E_OBJNOTREG and the client asks the activator again.
#include "class_server.h"

#include "activator_link.h"

#include "qvcom/activator_protocol.h"
#include "qvcom/class_access.h"
#include "qvcom/class_objects.h"
#include "qvcom/comobject.h"
#include "qvcom/connection.h"
#include "qvcom/oaidl.h"
#include "qvcom/typelib.h"

#include "qv/machine.h"

#include <cstring>
#include <mutex>

#include <unistd.h>

namespace qvcom
{

namespace
{

// The socket's object 1: CreateInstance(clsid, iid) -> the new object, as
// the clients of this layer call it (DISPID 1).
const ComInterface &root_interface()
{
    static const ComInterface iface = {"IComServerRoot",
                                       GUID_NULL,
                                       "",
                                       false,
                                       {{"CreateInstance",
                                         1,
                                         {{"Class", VT_BSTR, PARAMFLAG_FIN},
                                          {"Interface", VT_BSTR, PARAMFLAG_FIN},
                                          {"Object", VT_UNKNOWN, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}},
                                         ""}}};
    return iface;
}

HRESULT create_instance(BSTR clsidText, BSTR iidText, VARIANT *result)
{
    CLSID clsid;
    IID iid;
    if (FAILED(CLSIDFromString(clsidText, &clsid)) || FAILED(IIDFromString(iidText, &iid)))
        return E_INVALIDARG;
    // The listener admits every local user; only the classes whose AppID
    // admits them too are theirs to create.
    if (!QvComCallerIsAdministrator()) {
        std::shared_ptr<qv::reg::Registry> reg;
        char text[40];
        class_text(clsid, text);
        if (qv::reg::Registry::open(qv::machine_dir(), reg) != qv::reg::Status::ok ||
            !class_admits_local_users(*reg, text))
            return E_ACCESSDENIED;
    }
    IUnknown *classObject = nullptr;
    HRESULT hr = active_class_object(clsid, &classObject);
    if (FAILED(hr))
        return hr;
    IClassFactory *factory = nullptr;
    hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void **>(&factory));
    classObject->Release();
    if (FAILED(hr))
        return hr;
    void *object = nullptr;
    hr = factory->CreateInstance(nullptr, iid, &object);
    factory->Release();
    if (SUCCEEDED(hr)) {
        result->vt = VT_UNKNOWN;
        result->punkVal = static_cast<IUnknown *>(object);
    }
    return hr;
}

const ComInvokeThunk kRootThunks[] = {
    [](void *, VARIANT *const *a) { return create_instance(a[0]->bstrVal, a[1]->bstrVal, a[2]); },
};

class ServerRoot final : public IDispatch, public ComObjectBase
{
public:
    ServerRoot() : m_dispatch(root_interface(), kRootThunks) {}
    QV_COM_IUNKNOWN
    QV_COM_IDISPATCH(m_dispatch)

private:
    std::span<const ComInterfaceEntry> interfaces() override
    {
        static const ComInterfaceEntry table[] = {com_entry<ServerRoot, IDispatch>(IID_IDispatch)};
        return table;
    }
    ComDispatchImpl m_dispatch;
};

// Guards the link and the listener. Taken after the class table's lock is
// let go: announcing talks to simhost.
std::mutex s_lock;
std::unique_ptr<ActivatorLink> s_link;
std::unique_ptr<ComListener> s_listener;

HRESULT send(uint32_t type, const void *data, size_t size)
{
    std::string reply;
    if (s_link == nullptr)
        return S_OK; // a process of no running machine
    activator::Reply r{};
    if (!s_link->request(type, data, size, reply) || reply.size() != sizeof r)
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    std::memcpy(&r, reply.data(), sizeof r);
    return r.hr;
}

} // namespace

HRESULT announce_registration(REFCLSID clsid, bool suspended)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_listener == nullptr) {
        HRESULT hr;
        s_link = ActivatorLink::open(hr);
        if (s_link == nullptr)
            return S_OK;
        ServerRoot *root = new (std::nothrow) ServerRoot;
        if (root == nullptr)
            return E_OUTOFMEMORY;
        s_listener = ComListener::listen(server_socket(static_cast<uint32_t>(::getpid())), root, hr, true);
        root->Release();
        if (s_listener == nullptr) {
            s_link.reset();
            return hr;
        }
    }
    activator::RegisterRequest request{};
    class_text(clsid, request.clsid);
    request.flags = suspended ? activator::kRegisterSuspended : 0;
    return send(activator::kRegister, &request, sizeof request);
}

void announce_revocation(REFCLSID clsid, bool last)
{
    std::lock_guard<std::mutex> hold(s_lock);
    activator::ClassRequest request{};
    class_text(clsid, request.clsid);
    send(activator::kRevoke, &request, sizeof request);
    if (last) {
        s_link.reset();
        s_listener.reset();
    }
}

void announce_suspension(bool suspended)
{
    std::lock_guard<std::mutex> hold(s_lock);
    send(suspended ? activator::kSuspend : activator::kResume, nullptr, 0);
}

} // namespace qvcom
