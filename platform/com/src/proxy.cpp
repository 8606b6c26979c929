// The process's table of client proxies, the typed call, and the proxies
// and server stubs of the connection-point interfaces, which are not
// dispatch interfaces and so cross by a fixed numbering of their methods.
#include "qvcom/proxy.h"

#include "builtin_stubs.h"

#include "qvcom/errorinfo.h"
#include "qvcom/ocidl.h"
#include "qvcom/wire.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace qvcom
{

namespace
{

// Lets a client call a remote object through typed interfaces by turning each call into Invoke on
// its IDispatch. create_proxy looks up the interface id in a mutex-guarded table and returns
// either a typed proxy or the remote itself. Proxies of registered interfaces can use
// proxy_invoke, which packs the arguments from the method's description. The two connection-point
// interfaces have hand-written proxies here, and serve_builtin unpacks their calls on the server
// side. Both halves must agree on member numbers and argument types.
struct ProxyEntry {
    IID iid;
    ComProxyFactory factory; // null for a dispinterface
};

struct ProxyTable {
    std::mutex lock; // guards entries
    std::vector<ProxyEntry> entries;
};

// Function-local: proxies register from static initialisers of any module.
ProxyTable &table()
{
    static ProxyTable t;
    return t;
}

// Registering an id again replaces its factory instead of adding a second entry, so the last
// registration counts.
bool add(const IID &iid, ComProxyFactory factory)
{
    ProxyTable &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (ProxyEntry &e : t.entries) {
        if (IsEqualIID(e.iid, iid)) {
            e.factory = factory;
            return true;
        }
    }
    t.entries.push_back({iid, factory});
    return true;
}

// Returns true for a dispinterface as well, with `factory` null; callers must tell that apart from
// an unknown id.
bool find(REFIID iid, ComProxyFactory &factory)
{
    ProxyTable &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    for (const ProxyEntry &e : t.entries) {
        if (IsEqualIID(e.iid, iid)) {
            factory = e.factory;
            return true;
        }
    }
    return false;
}

// The connection-point interfaces' methods as they cross.
enum : DISPID {
    // Numbers are per interface, so this 1 and kAdvise's 1 do not clash: the iid sent with the
    // call separates them. Changing a number breaks calls to a peer built with the old one.
    kFindConnectionPoint = 1,
    kAdvise = 1,
    kUnadvise = 2,
    kGetConnectionInterface = 3,
    kGetConnectionPointContainer = 4,
};

// The caller owns the returned string. 40 characters are enough for the 39 that StringFromGUID2
// writes.
BSTR iid_text(REFIID iid)
{
    OLECHAR text[40];
    StringFromGUID2(iid, text, 40);
    return SysAllocString(text);
}

// A call of a built-in interface on `remote` with up to one argument.
HRESULT call_remote(IDispatch *remote, REFIID iid, DISPID member, VARIANT *arg, VARIANT *result)
{
    // The interface id travels in Invoke's riid argument, which is how the serving side tells the
    // built-in interfaces apart.
    DISPPARAMS params{arg, nullptr, arg != nullptr ? 1u : 0u, 0};
    return remote->Invoke(member, iid, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

// An interface from a call's result: the proxy of the object it names.
template <typename T> HRESULT result_interface(VARIANT &result, REFIID iid, T **out)
{
    HRESULT hr = E_UNEXPECTED;
    // The query takes its own reference before VariantClear drops the result's. `out` is not
    // written when the type is wrong, so callers set it to null first.
    if (result.vt == VT_UNKNOWN && result.punkVal != nullptr)
        hr = result.punkVal->QueryInterface(iid, reinterpret_cast<void **>(out));
    VariantClear(&result);
    return hr;
}

class ConnectionPointProxy final : public ComProxyUnknown<IConnectionPoint>
{
public:
    explicit ConnectionPointProxy(IDispatch *remote) : ComProxyUnknown(remote, IID_IConnectionPoint) {}
    HRESULT GetConnectionInterface(IID *iid) override
    {
        if (iid == nullptr)
            return E_POINTER;
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = call_remote(remote(), IID_IConnectionPoint, kGetConnectionInterface, nullptr, &result);
        // The id comes back as text, as serve_point sends it; another result type is an error.
        if (SUCCEEDED(hr))
            hr = result.vt == VT_BSTR ? IIDFromString(result.bstrVal, iid) : E_UNEXPECTED;
        VariantClear(&result);
        return hr;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) override
    {
        if (container == nullptr)
            return E_POINTER;
        *container = nullptr;
        VARIANT result;
        VariantInit(&result);
        HRESULT hr =
            call_remote(remote(), IID_IConnectionPoint, kGetConnectionPointContainer, nullptr, &result);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;
        }
        return result_interface(result, IID_IConnectionPointContainer, container);
    }
    HRESULT Advise(IUnknown *sink, uint32_t *cookie) override
    {
        if (sink == nullptr || cookie == nullptr)
            return E_POINTER;
        *cookie = 0;
        VARIANT arg, result;
        VariantInit(&arg);
        VariantInit(&result);
        arg.vt = VT_UNKNOWN;
        // The sink is lent for the call without an AddRef, so `arg` must not be cleared: that
        // would release the caller's reference.
        arg.punkVal = sink;
        HRESULT hr = call_remote(remote(), IID_IConnectionPoint, kAdvise, &arg, &result);
        if (SUCCEEDED(hr) && result.vt == VT_UI4)
            *cookie = result.ulVal;
        VariantClear(&result);
        return hr;
    }
    HRESULT Unadvise(uint32_t cookie) override
    {
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_UI4;
        arg.ulVal = cookie;
        // No result is requested; serve_point writes none for this member.
        return call_remote(remote(), IID_IConnectionPoint, kUnadvise, &arg, nullptr);
    }
};

class ContainerProxy final : public ComProxyUnknown<IConnectionPointContainer>
{
public:
    explicit ContainerProxy(IDispatch *remote) : ComProxyUnknown(remote, IID_IConnectionPointContainer) {}
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) override
    {
        if (point == nullptr)
            return E_POINTER;
        *point = nullptr;
        VARIANT arg, result;
        VariantInit(&arg);
        VariantInit(&result);
        arg.vt = VT_BSTR;
        arg.bstrVal = iid_text(iid);
        HRESULT hr =
            call_remote(remote(), IID_IConnectionPointContainer, kFindConnectionPoint, &arg, &result);
        // Frees the id text made above, whether or not the call succeeded.
        VariantClear(&arg);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;
        }
        return result_interface(result, IID_IConnectionPoint, point);
    }
};

// Registers both built-in proxies during static initialisation. A factory that runs out of memory
// returns null, which create_proxy reports as E_OUTOFMEMORY.
[[maybe_unused]] const bool s_builtins =
    add(IID_IConnectionPointContainer,
        [](IDispatch *remote) -> IUnknown * { return new (std::nothrow) ContainerProxy(remote); }) &&
    add(IID_IConnectionPoint,
        [](IDispatch *remote) -> IUnknown * { return new (std::nothrow) ConnectionPointProxy(remote); });

// The argument of a one-argument stub call, of type `vt`; null when the
// call does not carry exactly that.
VARIANT *only_arg(DISPPARAMS *params, VARTYPE vt)
{
    // The type must match exactly: a VT_BSTR passed by reference carries VT_BYREF as well and is
    // refused.
    if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != vt)
        return nullptr;
    return &params->rgvarg[0];
}

HRESULT serve_container(IConnectionPointContainer *container, DISPID member, DISPPARAMS *params,
                        VARIANT *result)
{
    VARIANT *arg = only_arg(params, VT_BSTR);
    // Tested before the argument, so an unknown member is reported as such even when its argument
    // is bad too.
    if (member != kFindConnectionPoint)
        return DISP_E_MEMBERNOTFOUND;
    IID iid;
    if (arg == nullptr || FAILED(IIDFromString(arg->bstrVal, &iid)))
        return DISP_E_TYPEMISMATCH;
    IConnectionPoint *point = nullptr;
    HRESULT hr = container->FindConnectionPoint(iid, &point);
    if (SUCCEEDED(hr)) {
        // The reference from FindConnectionPoint moves into the result; clearing the result
        // releases it.
        result->vt = VT_UNKNOWN;
        result->punkVal = point;
    }
    return hr;
}

HRESULT serve_point(IConnectionPoint *point, DISPID member, DISPPARAMS *params, VARIANT *result)
{
    switch (member) {
    case kAdvise: {
        VARIANT *arg = only_arg(params, VT_UNKNOWN);
        if (arg == nullptr)
            return DISP_E_TYPEMISMATCH;
        uint32_t cookie = 0;
        // only_arg checks the type, not the pointer, so a null sink gets as far as Advise, which
        // has to answer for it.
        HRESULT hr = point->Advise(arg->punkVal, &cookie);
        result->vt = VT_UI4;
        result->ulVal = cookie;
        return hr;
    }
    case kUnadvise: {
        VARIANT *arg = only_arg(params, VT_UI4);
        return arg != nullptr ? point->Unadvise(arg->ulVal) : DISP_E_TYPEMISMATCH;
    }
    case kGetConnectionInterface: {
        IID iid;
        HRESULT hr = point->GetConnectionInterface(&iid);
        if (SUCCEEDED(hr)) {
            result->vt = VT_BSTR;
            result->bstrVal = iid_text(iid);
        }
        return hr;
    }
    case kGetConnectionPointContainer: {
        IConnectionPointContainer *container = nullptr;
        HRESULT hr = point->GetConnectionPointContainer(&container);
        if (SUCCEEDED(hr)) {
            // As in serve_container, the result takes over the reference, so there is no Release
            // here.
            result->vt = VT_UNKNOWN;
            result->punkVal = container;
        }
        return hr;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

} // namespace

bool register_proxy(const IID &iid, ComProxyFactory factory)
{
    // Null is refused because in the table it marks a dispinterface; register_dispinterface is the
    // way to store that.
    return factory != nullptr && add(iid, factory);
}

bool register_dispinterface(const IID &iid)
{
    return add(iid, nullptr);
}

bool proxy_known(REFIID iid)
{
    // Only needed as find's output; whether the entry has a factory does not matter here.
    ComProxyFactory factory = nullptr;
    return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || find(iid, factory);
}

HRESULT create_proxy(IDispatch *remote, REFIID iid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    ComProxyFactory factory = nullptr;
    // These two need no table entry: the remote already is an IDispatch, so it is returned with a
    // new reference.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        remote->AddRef();
        *object = remote;
        return S_OK;
    }
    if (!find(iid, factory))
        return REGDB_E_IIDNOTREG;
    // A dispinterface has no typed methods to wrap, so the caller uses the remote's own Invoke.
    if (factory == nullptr) {
        remote->AddRef();
        *object = remote;
        return S_OK;
    }
    *object = factory(remote);
    return *object != nullptr ? S_OK : E_OUTOFMEMORY;
}

// `args` follows the declared parameter order, with the retval counted as one of them. The
// arguments are checked before anything is sent, so a bad one costs no remote call.
HRESULT proxy_invoke(IDispatch *remote, REFIID iid, const ComInterface &iface, DISPID member,
                     const ComProxyArg *args, size_t count)
{
    const ComMethod *method = iface.method(member);
    if (method == nullptr || method->params.size() != count)
        return E_INVALIDARG;
    std::vector<VARIANT> values; // rgvarg order: the last parameter first
    void *retval = nullptr;
    VARTYPE retvalType = VT_EMPTY;
    // Walks backwards to build rgvarg order. For (a, b, retval r), r sets `retval`, then b and a
    // are pushed, giving rgvarg[0] = b and cArgs = 2. With a count of 0 the body does not run.
    for (size_t i = count; i-- > 0;) {
        const ComParam &p = method->params[i];
        const ComProxyArg &a = args[i];
        if (p.flags & (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) {
            // For an output, a.at holds the address of the caller's pointer variable, so the
            // argument must be pointer-sized and is read once to get the target.
            if (a.size != sizeof(void *))
                return E_INVALIDARG;
            void *target = nullptr;
            std::memcpy(&target, a.at, sizeof target);
            if (target == nullptr)
                return E_POINTER;
            // The retval is not sent as an argument; it is filled from Invoke's result after the
            // call.
            if (p.flags & PARAMFLAG_FRETVAL) {
                retval = target;
                retvalType = p.vt;
                continue;
            }
            VARIANT v;
            VariantInit(&v);
            // A VT_I4 output goes out as VT_BYREF | VT_I4, pointing straight at the caller's
            // variable. A parameter marked both in and out takes this path too.
            v.vt = static_cast<VARTYPE>(VT_BYREF | p.vt);
            v.byref = target;
            values.push_back(v);
        } else {
            if (a.size != wire::value_bytes(p.vt))
                return E_INVALIDARG;
            VARIANT v;
            VariantInit(&v);
            if (p.vt == VT_VARIANT) {
                // A bitwise copy: strings and interfaces inside stay the caller's. That is why
                // `values` is never passed to VariantClear.
                std::memcpy(&v, a.at, sizeof v);
            } else {
                v.vt = p.vt;
                // The members of the VARIANT's union share one address, so copying to lVal fills
                // whichever member p.vt selects. The size check above bounds the copy.
                std::memcpy(&v.lVal, a.at, a.size);
            }
            values.push_back(v);
        }
    }
    // Checked whole: the retval is touched only by a call that goes out.
    if (retval != nullptr)
        std::memset(retval, 0, wire::value_bytes(retvalType));
    DISPPARAMS params{values.data(), nullptr, static_cast<uint32_t>(values.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    uint32_t argError = 0;
    HRESULT hr = remote->Invoke(member, iid, 0, DISPATCH_METHOD, &params, &result, &exception, &argError);
    if (retval != nullptr) {
        if (retvalType == VT_VARIANT) {
            std::memcpy(retval, &result, sizeof result);
            // The contents now belong to the caller. Resetting the result keeps the VariantClear
            // below from freeing, say, a string just handed over.
            VariantInit(&result);
        } else if (result.vt == retvalType) {
            // Copies just the value's bytes, since the caller's target is a plain variable and not
            // a VARIANT.
            std::memcpy(retval, &result.lVal, wire::value_bytes(retvalType));
            VariantInit(&result);
        }
    }
    VariantClear(&result);
    // A typed method has no exception record: the text waits for the
    // caller's GetErrorInfo.
    set_error_text(FAILED(hr) ? exception.bstrDescription : nullptr);
    // Freed only now because set_error_text copies the description from this record.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}

// The return value says whether `iid` is one of the built-in interfaces; `hr` carries the outcome.
// An object that lacks the interface still gives true, with the failed query in `hr`. On false,
// `hr` is left unset.
bool serve_builtin(IUnknown *object, REFIID iid, DISPID member, DISPPARAMS *params, VARIANT *result,
                   HRESULT &hr)
{
    if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
        IConnectionPointContainer *container = nullptr;
        hr = object->QueryInterface(iid, reinterpret_cast<void **>(&container));
        if (SUCCEEDED(hr)) {
            hr = serve_container(container, member, params, result);
            // Drops the reference from the query above; an interface placed in the result has its
            // own.
            container->Release();
        }
        return true;
    }
    if (IsEqualIID(iid, IID_IConnectionPoint)) {
        IConnectionPoint *point = nullptr;
        hr = object->QueryInterface(iid, reinterpret_cast<void **>(&point));
        if (SUCCEEDED(hr)) {
            hr = serve_point(point, member, params, result);
            point->Release();
        }
        return true;
    }
    return false;
}

} // namespace qvcom
