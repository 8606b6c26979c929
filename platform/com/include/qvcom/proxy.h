// Client proxies: an interface of an object in another process, called
// through its vtable as if it were here. A connection hands out each remote
// object as an IDispatch; a typed proxy wraps that for one interface and
// turns each method into a call by its DISPID, with the argument types its
// description (ComInterface) gives. An interface's header declares its proxy,
// a line a method:
//
//     class IEchoProxy final : public qvcom::ComProxy<IEcho>
//     {
//     public:
//         explicit IEchoProxy(IDispatch *remote) : ComProxy(remote, IID_IEcho, echo_library().interfaces[0])
//         {} HRESULT Echo(BSTR in, BSTR *out) override { return call(1, in, out); }
//     };
//     QV_COM_PROXY(IEchoProxy, IID_IEcho)
//
// A process that declares no proxy for an interface cannot use it from
// another process: activation asking for it fails REGDB_E_IIDNOTREG and a
// QueryInterface E_NOINTERFACE. A dispinterface (an event source's) needs no
// proxy of its own, only its registration: the dispatch proxy serves it.
#pragma once

#include "qvcom/typelib.h"

#include <atomic>
#include <new>

namespace qvcom
{

// One argument of a typed call: where its value lies and how big it is (an
// out parameter's value is the pointer it was given).
struct ComProxyArg {
    const void *at;
    size_t size;
};

// Calls method `member` of interface `iid` (described by `iface`) on
// `remote`, each argument converted by its parameter's type; the retval's
// pointer gets the result (null when the method left it unset). A failing
// call's text becomes the thread's error information (GetErrorInfo).
// E_INVALIDARG when the arguments do not match the description.
HRESULT proxy_invoke(IDispatch *remote, REFIID iid, const ComInterface &iface, DISPID member,
                     const ComProxyArg *args, size_t count);

// Makes a typed proxy over `remote` (adding its own reference).
using ComProxyFactory = IUnknown *(*)(IDispatch *remote);
bool register_proxy(const IID &iid, ComProxyFactory factory);
bool register_dispinterface(const IID &iid);
// Whether this process can use `iid` from another process.
bool proxy_known(REFIID iid);
// The interface `iid` over the connection's proxy `remote`: `remote` itself
// for IUnknown, IDispatch and dispinterfaces, a typed proxy otherwise;
// REGDB_E_IIDNOTREG when this process declares none.
HRESULT create_proxy(IDispatch *remote, REFIID iid, void **object);

// The IUnknown of a proxy of `Interface` over `remote`: its own count, its
// own interface, and the object's identity and other interfaces.
template <typename Interface> class ComProxyUnknown : public Interface
{
public:
    ComProxyUnknown(IDispatch *remote, const IID &iid) : m_remote(remote), m_iid(iid) { m_remote->AddRef(); }
    virtual ~ComProxyUnknown() { m_remote->Release(); }
    ComProxyUnknown(const ComProxyUnknown &) = delete;
    ComProxyUnknown &operator=(const ComProxyUnknown &) = delete;

    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, m_iid)) {
            *object = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        return m_remote->QueryInterface(iid, object);
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override
    {
        uint32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    IDispatch *remote() const { return m_remote; }
    const IID &iid() const { return m_iid; }

private:
    IDispatch *m_remote; // a reference the proxy holds
    const IID m_iid;
    std::atomic<uint32_t> m_refs{1};
};

// A proxy of a dual interface: its methods call by DISPID (call()), its
// IDispatch is the object's as this interface.
template <typename Interface> class ComProxy : public ComProxyUnknown<Interface>
{
public:
    ComProxy(IDispatch *remote, const IID &iid, const ComInterface &iface)
        : ComProxyUnknown<Interface>(remote, iid), m_iface(iface)
    {
    }

    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo **info) override
    {
        if (info == nullptr)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        *info = create_type_info(m_iface);
        return *info != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *names, uint32_t count, LCID, DISPID *ids) override
    {
        return ComDispatchImpl(m_iface, {}).get_ids_of_names(names, count, ids);
    }
    // Late-bound calls go as this interface's (the connection carries the
    // interface in the otherwise unused reserved argument).
    HRESULT Invoke(DISPID member, REFIID, LCID locale, uint16_t flags, DISPPARAMS *params, VARIANT *result,
                   EXCEPINFO *exception, uint32_t *argError) override
    {
        return this->remote()->Invoke(member, this->iid(), locale, flags, params, result, exception,
                                      argError);
    }

protected:
    template <typename... A> HRESULT call(DISPID member, const A &...args)
    {
        const ComProxyArg list[sizeof...(A) + 1] = {{&args, sizeof(A)}..., {nullptr, 0}};
        return proxy_invoke(this->remote(), this->iid(), m_iface, member, list, sizeof...(A));
    }

private:
    const ComInterface &m_iface;
};

} // namespace qvcom

// Registers `Proxy` (constructed from the remote IDispatch) as this
// process's proxy of `iid`.
#define QV_COM_PROXY(Proxy, iid)                                                                             \
    [[maybe_unused]] static const bool qv_com_proxy_##Proxy =                                                \
        ::qvcom::register_proxy(iid, [](IDispatch *remote) -> IUnknown * {                                   \
            return static_cast<IUnknown *>(new (std::nothrow) Proxy(remote));                                \
        });
