// The source side of an outgoing interface: a connection point kept inside
// the object that fires it. Its lifetime is its owner's (AddRef and Release go
// to the owner), so the owner must not fire or be queried after destruction.
#pragma once

#include "qvcom/ocidl.h"

#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace qvcom
{

class ComConnectionPoint final : public IConnectionPoint
{
public:
    // `owner` is the object's identity and also its IConnectionPointContainer.
    ComConnectionPoint(IConnectionPointContainer *owner, const IID &iid) : m_owner(owner), m_iid(iid) {}
    ~ComConnectionPoint();
    ComConnectionPoint(const ComConnectionPoint &) = delete;
    ComConnectionPoint &operator=(const ComConnectionPoint &) = delete;

    HRESULT QueryInterface(REFIID iid, void **object) override;
    uint32_t AddRef() override { return m_owner->AddRef(); }
    uint32_t Release() override { return m_owner->Release(); }
    HRESULT GetConnectionInterface(IID *iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) override;
    HRESULT Advise(IUnknown *sink, uint32_t *cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;

    const IID &iid() const { return m_iid; }
    // Calls `call` with each advised sink (as the point's interface), outside
    // the point's lock, so a sink may unadvise or advise from its call. Returns
    // the number of sinks called.
    size_t fire(const std::function<void(IUnknown *sink)> &call);
    // Invokes `member` on every sink through IDispatch (sinks of a
    // dispinterface); the first failing HRESULT, or S_OK.
    HRESULT fire_dispatch(DISPID member, DISPPARAMS *params);
    size_t connections();

private:
    struct Connection {
        uint32_t cookie;
        IUnknown *sink; // a reference this point holds
    };
    IConnectionPointContainer *m_owner;
    IID m_iid;
    std::mutex m_lock; // guards m_connections and m_nextCookie
    std::vector<Connection> m_connections;
    uint32_t m_nextCookie = 1;
};

// FindConnectionPoint over the points an object keeps.
HRESULT find_connection_point(std::span<ComConnectionPoint *const> points, REFIID iid,
                              IConnectionPoint **point);

} // namespace qvcom
