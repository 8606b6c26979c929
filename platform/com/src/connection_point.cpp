// Advised sinks and firing.
#include "qvcom/connection_point.h"

namespace qvcom
{

// Keeps the sinks advised on one connection point and calls them when an event is fired. Advise
// stores a sink under a new cookie, Unadvise removes it by that cookie, and fire calls whatever
// was stored when it started. m_lock guards the list and the cookie counter, but firing runs its
// callbacks with the lock free. Each stored connection owns one reference, dropped by Unadvise or
// by the destructor.
ComConnectionPoint::~ComConnectionPoint()
{
    for (Connection &c : m_connections)
        c.sink->Release();
}

HRESULT ComConnectionPoint::QueryInterface(REFIID iid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
        *object = static_cast<IConnectionPoint *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ComConnectionPoint::GetConnectionInterface(IID *iid)
{
    if (iid == nullptr)
        return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

HRESULT ComConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **container)
{
    if (container == nullptr)
        return E_POINTER;
    // The caller receives its own reference to the container and has to release it.
    m_owner->AddRef();
    *container = m_owner;
    return S_OK;
}

HRESULT ComConnectionPoint::Advise(IUnknown *sink, uint32_t *cookie)
{
    if (sink == nullptr || cookie == nullptr)
        return E_POINTER;
    *cookie = 0;
    void *asInterface = nullptr;
    // Runs before the lock is taken, so the sink's code may call back into this point. The
    // reference it returns becomes the connection's.
    if (FAILED(sink->QueryInterface(m_iid, &asInterface)))
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> hold(m_lock);
    try {
        // The cookie advances only after the push succeeds, so a failed Advise uses up no number.
        m_connections.push_back({m_nextCookie, static_cast<IUnknown *>(asInterface)});
    } catch (const std::bad_alloc &) {
        static_cast<IUnknown *>(asInterface)->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = m_nextCookie++;
    return S_OK;
}

HRESULT ComConnectionPoint::Unadvise(uint32_t cookie)
{
    IUnknown *sink = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->cookie == cookie) {
                sink = it->sink;
                m_connections.erase(it);
                break;
            }
        }
    }
    if (sink == nullptr)
        return CONNECT_E_NOCONNECTION;
    // Released outside the lock: the sink's last release may call back here.
    sink->Release();
    return S_OK;
}

// A sink unadvised during the round is still called, kept alive by the snapshot's reference; one
// advised during it waits for the next round.
size_t ComConnectionPoint::fire(const std::function<void(IUnknown *sink)> &call)
{
    std::vector<IUnknown *> sinks;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // With the room reserved, no push_back below can throw after its AddRef and strand a
        // reference.
        sinks.reserve(m_connections.size());
        for (Connection &c : m_connections) {
            c.sink->AddRef();
            sinks.push_back(c.sink);
        }
    }
    for (IUnknown *sink : sinks) {
        call(sink);
        sink->Release();
    }
    return sinks.size();
}

// Invokes each sink even after a failure and returns the first failing result: S_OK, E_FAIL,
// E_ABORT gives E_FAIL. With no sinks the result is S_OK.
HRESULT ComConnectionPoint::fire_dispatch(DISPID member, DISPPARAMS *params)
{
    HRESULT first = S_OK;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    fire([&](IUnknown *sink) {
        // Advise queried the sink for the point's interface, a dispinterface
        // derived from IDispatch.
        auto *dispatch = static_cast<IDispatch *>(sink);
        HRESULT hr = dispatch->Invoke(member, GUID_NULL, 0, DISPATCH_METHOD, params ? params : &none, nullptr,
                                      nullptr, nullptr);
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    });
    return first;
}

size_t ComConnectionPoint::connections()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connections.size();
}

HRESULT find_connection_point(std::span<ComConnectionPoint *const> points, REFIID iid,
                              IConnectionPoint **point)
{
    if (point == nullptr)
        return E_POINTER;
    *point = nullptr;
    for (ComConnectionPoint *p : points) {
        if (IsEqualIID(p->iid(), iid)) {
            // The reference belongs to the caller. If two points share an iid, the earlier one
            // wins.
            p->AddRef();
            *point = p;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

} // namespace qvcom
