// Client activation: the activator names the server process, the server's
// socket root creates the object, and this process's proxies give the
// interfaces asked for.
//
// Connections to servers are kept per server (its pid here, its machine
// and pid for another machine's) while they stay open, so that every object
// a process has of one server shares one connection.
#include "qvcom/activation.h"

#include "activator_link.h"
#include "com_security.h"
#include "remote_link.h"

#include "qvcom/activator_protocol.h"
#include "qvcom/objbase.h"
#include "qvcom/connection.h"
#include "qvcom/proxy.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace qvcom
{

namespace
{

// An open connection to a server, and for another machine's the target it
// was authenticated for.
struct Server {
    std::shared_ptr<ComConnection> connection;
    RemoteTarget target;
};

// Guards s_servers: the open connections by server.
std::mutex s_lock;
std::map<std::string, Server> s_servers;

void drop_closed()
{
    std::erase_if(s_servers, [](const auto &entry) { return entry.second.connection->closed(); });
}

// The number of times an activation is retried when the server named
// suspended its class objects before the request reached it.
constexpr int kActivationTries = 3;

std::shared_ptr<ComConnection> local_connection(uint32_t pid, HRESULT &hr)
{
    std::string path = server_socket(pid);
    std::lock_guard<std::mutex> hold(s_lock);
    drop_closed();
    auto found = s_servers.find(path);
    if (found != s_servers.end()) {
        hr = S_OK;
        return found->second.connection;
    }
    std::shared_ptr<ComConnection> connection = ComConnection::connect(path, hr);
    if (connection != nullptr)
        s_servers[path] = {connection, {}};
    return connection;
}

// The activator's answer for `clsid`: the server's pid.
HRESULT ask_activator(REFCLSID clsid, uint32_t &pid)
{
    HRESULT hr;
    std::unique_ptr<ActivatorLink> link = ActivatorLink::open(hr);
    if (link == nullptr)
        return hr;
    activator::ClassRequest request{};
    class_text(clsid, request.clsid);
    std::string reply;
    activator::ActivateReply r{};
    if (!link->request(activator::kActivate, &request, sizeof request, reply) || reply.size() != sizeof r)
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    std::memcpy(&r, reply.data(), sizeof r);
    pid = r.pid;
    return r.hr;
}

BSTR text_of(REFGUID guid)
{
    std::string text = guid_text(guid);
    std::u16string wide(text.begin(), text.end());
    return SysAllocString(wide.c_str());
}

// Asks the server's root for an object of `clsid` answering `iid`.
HRESULT create_on(ComConnection &connection, REFCLSID clsid, REFIID iid, IDispatch **object)
{
    *object = nullptr;
    IDispatch *root = connection.proxy(1);
    if (root == nullptr)
        return E_OUTOFMEMORY;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR; // the class, first parameter
    args[1].bstrVal = text_of(clsid);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = text_of(iid);
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = root->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    root->Release();
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    if (SUCCEEDED(hr)) {
        if (result.vt == VT_UNKNOWN && result.punkVal != nullptr)
            hr = result.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(object));
        else
            hr = E_UNEXPECTED;
    }
    VariantClear(&result);
    return hr;
}

HRESULT activate_local(REFCLSID clsid, REFIID iid, IDispatch **object)
{
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kActivationTries; ++attempt) {
        uint32_t pid = 0;
        hr = ask_activator(clsid, pid);
        if (FAILED(hr))
            return hr;
        std::shared_ptr<ComConnection> connection = local_connection(pid, hr);
        if (connection == nullptr)
            continue; // it ended between the answer and the connect
        hr = create_on(*connection, clsid, iid, object);
        if (hr != CO_E_OBJNOTREG && hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) &&
            hr != HRESULT_FROM_WIN32(RPC_S_CALL_FAILED))
            return hr;
    }
    return hr == CO_E_OBJNOTREG ? CO_E_SERVER_EXEC_FAILURE : hr;
}

HRESULT activate_remote(const RemoteTarget &target, REFCLSID clsid, REFIID iid, IDispatch **object)
{
    HRESULT hr;
    std::shared_ptr<ComConnection> connection = remote_connection(target, clsid, hr);
    if (connection == nullptr)
        return hr;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        drop_closed();
        // Each remote activation has a connection of its own, authenticated
        // for it; kept while it is open.
        s_servers["remote:" + std::to_string(reinterpret_cast<uintptr_t>(connection.get()))] = {connection,
                                                                                                target};
    }
    return create_on(*connection, clsid, iid, object);
}

} // namespace

} // namespace qvcom

using namespace qvcom;

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown *outer, uint32_t context, COSERVERINFO *server,
                           uint32_t count, MULTI_QI *results)
{
    if (count == 0 || results == nullptr)
        return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
        if (results[i].pIID == nullptr)
            return E_INVALIDARG;
        results[i].pItf = nullptr;
        results[i].hr = E_NOINTERFACE;
    }
    if (!QvComThreadInitialized())
        return CO_E_NOTINITIALIZED;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    if ((context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) == 0)
        return REGDB_E_CLASSNOTREG; // no in-process servers here
    // Interfaces this process cannot call across are refused before any
    // server starts.
    uint32_t usable = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (proxy_known(*results[i].pIID))
            ++usable;
        else
            results[i].hr = REGDB_E_IIDNOTREG;
    }
    if (usable == 0)
        return REGDB_E_IIDNOTREG;
    const IID *first = nullptr;
    for (uint32_t i = 0; i < count && first == nullptr; ++i)
        if (results[i].hr != REGDB_E_IIDNOTREG)
            first = results[i].pIID;

    IDispatch *object = nullptr;
    RemoteTarget target;
    HRESULT hr = S_OK;
    if (server != nullptr && server->pwszName != nullptr && server->pwszName[0] != 0)
        hr = find_remote_target(server, target);
    if (FAILED(hr))
        return hr;
    if (target.remote) {
        if ((context & CLSCTX_REMOTE_SERVER) == 0)
            return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        hr = activate_remote(target, clsid, *first, &object);
    } else {
        if ((context & CLSCTX_LOCAL_SERVER) == 0)
            return REGDB_E_CLASSNOTREG;
        hr = activate_local(clsid, *first, &object);
    }
    if (FAILED(hr))
        return hr;
    uint32_t had = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (results[i].hr == REGDB_E_IIDNOTREG)
            continue;
        void *itf = nullptr;
        // The first interface was checked by the server's creation; the
        // others are asked of the object.
        results[i].hr = results[i].pIID == first ? create_proxy(object, *first, &itf)
                                                 : object->QueryInterface(*results[i].pIID, &itf);
        results[i].pItf = static_cast<IUnknown *>(itf);
        had += SUCCEEDED(results[i].hr);
    }
    object->Release();
    if (had == count)
        return S_OK;
    return had == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, uint32_t context, REFIID iid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    MULTI_QI one{&iid, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(clsid, outer, context, nullptr, 1, &one);
    if (FAILED(hr))
        return hr;
    *object = one.pItf;
    return one.hr;
}

HRESULT CoSetProxyBlanket(IUnknown *proxy, uint32_t, uint32_t, LPOLESTR, uint32_t authnLevel,
                          uint32_t impLevel, void *authInfo, uint32_t)
{
    if (proxy == nullptr || authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || impLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    bool found = false;
    RemoteTarget target;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        drop_closed();
        for (const auto &[name, server] : s_servers) {
            if (server.connection->holds_proxy(proxy)) {
                found = true;
                target = server.target;
                break;
            }
        }
    }
    if (!found)
        return E_NOINTERFACE; // not a proxy: an object of this process has no blanket
    if (!target.remote || authInfo == nullptr)
        return S_OK;
    // Another machine's: the identity must be one its activator admits, as
    // the connection's was when it opened.
    take_identity(static_cast<const COAUTHIDENTITY *>(authInfo), target);
    return check_identity(target);
}
