// Building blocks of COM classes: free-threaded reference counts, a module
// lock that says when a server may end, QueryInterface answered from a table,
// and the class factory that creates a class's objects.
#pragma once

#include "qvcom/unknwn.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <span>

namespace qvcom
{

// The server's lock count: every live object and every LockServer(TRUE).
// `on_idle` runs (outside any lock of this module) each time the count falls
// to 0; a server signals its shutdown monitor from it.
class ComModule
{
public:
    void set_on_idle(std::function<void()> onIdle);
    long lock();
    long unlock();
    long count() const { return m_count.load(); }

private:
    std::atomic<long> m_count{0};
    std::mutex m_hookLock; // guards m_onIdle
    std::function<void()> m_onIdle;
};

class ComObjectBase;

// One interface an object answers: its id and how to reach it from the object.
struct ComInterfaceEntry {
    const IID *iid;
    IUnknown *(*cast)(ComObjectBase *object);
};

template <typename Derived, typename Interface> ComInterfaceEntry com_entry(const IID &iid)
{
    return {&iid, [](ComObjectBase *object) -> IUnknown * {
                return static_cast<Interface *>(static_cast<Derived *>(object));
            }};
}

// The count and the table behind an object's IUnknown. The object is deleted
// by the Release that takes the count to 0; while it lives it holds a lock on
// its module (when it has one).
class ComObjectBase
{
public:
    ComObjectBase(const ComObjectBase &) = delete;
    ComObjectBase &operator=(const ComObjectBase &) = delete;

protected:
    explicit ComObjectBase(ComModule *module = nullptr);
    virtual ~ComObjectBase();
    // The interfaces in the object's table; the first is its identity and also
    // answers IID_IUnknown.
    virtual std::span<const ComInterfaceEntry> interfaces() = 0;

    HRESULT query(REFIID iid, void **object);
    uint32_t add_ref() { return ++m_refs; }
    uint32_t release();

private:
    std::atomic<uint32_t> m_refs{1};
    ComModule *m_module;
};

// IUnknown of a class derived from ComObjectBase and its interfaces.
#define QV_COM_IUNKNOWN                                                                                      \
    HRESULT QueryInterface(REFIID iid, void **object) override                                               \
    {                                                                                                        \
        return query(iid, object);                                                                           \
    }                                                                                                        \
    uint32_t AddRef() override                                                                               \
    {                                                                                                        \
        return add_ref();                                                                                    \
    }                                                                                                        \
    uint32_t Release() override                                                                              \
    {                                                                                                        \
        return release();                                                                                    \
    }

// Creates objects of `T` (constructed from the module) and answers them for
// the interface asked. Objects cross processes here, so an outer object
// cannot aggregate them: CLASS_E_NOAGGREGATION. The factory holds no module
// lock itself: only LockServer does.
template <typename T> class ComClassFactory final : public IClassFactory, public ComObjectBase
{
public:
    explicit ComClassFactory(ComModule &module) : ComObjectBase(nullptr), m_module(module) {}
    QV_COM_IUNKNOWN

    HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        T *instance = new (std::nothrow) T(m_module);
        if (instance == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = instance->QueryInterface(iid, object);
        instance->Release(); // the creation reference: gone unless the query added one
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
    std::span<const ComInterfaceEntry> interfaces() override
    {
        static const ComInterfaceEntry table[] = {
            com_entry<ComClassFactory, IClassFactory>(IID_IClassFactory)};
        return table;
    }
    ComModule &m_module;
};

} // namespace qvcom
