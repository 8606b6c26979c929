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
#include <type_traits>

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
//
// An object made with an outer object is aggregated into it: its
// interfaces' IUnknown methods are the outer's, and the outer holds the
// object through inner_unknown(), whose QueryInterface answers from the
// table (IID_IUnknown: itself) and whose last Release deletes the object.
class ComObjectBase
{
public:
    ComObjectBase(const ComObjectBase &) = delete;
    ComObjectBase &operator=(const ComObjectBase &) = delete;
    // The non-delegating IUnknown (the object's own when not aggregated).
    IUnknown *inner_unknown() { return &m_inner; }

protected:
    explicit ComObjectBase(ComModule *module = nullptr, IUnknown *outer = nullptr);
    virtual ~ComObjectBase();
    // The interfaces in the object's table; the first is its identity and also
    // answers IID_IUnknown.
    virtual std::span<const ComInterfaceEntry> interfaces() = 0;

    HRESULT query(REFIID iid, void **object);
    uint32_t add_ref() { return ++m_refs; }
    uint32_t release();
    // The outer object, or null for an object on its own.
    IUnknown *outer() const { return m_outer; }

private:
    struct Inner final : IUnknown {
        ComObjectBase *self;
        explicit Inner(ComObjectBase *s) : self(s) {}
        HRESULT QueryInterface(REFIID iid, void **object) override;
        uint32_t AddRef() override { return self->add_ref(); }
        uint32_t Release() override { return self->release(); }
    };
    std::atomic<uint32_t> m_refs{1};
    ComModule *m_module;
    IUnknown *m_outer; // not a reference: the outer holds this object
    Inner m_inner{this};
};

// IUnknown of a class derived from ComObjectBase and its interfaces (the
// outer's when the object is aggregated).
#define QV_COM_IUNKNOWN                                                                                      \
    HRESULT QueryInterface(REFIID iid, void **object) override                                               \
    {                                                                                                        \
        return outer() != nullptr ? outer()->QueryInterface(iid, object) : query(iid, object);               \
    }                                                                                                        \
    uint32_t AddRef() override                                                                               \
    {                                                                                                        \
        return outer() != nullptr ? outer()->AddRef() : add_ref();                                           \
    }                                                                                                        \
    uint32_t Release() override                                                                              \
    {                                                                                                        \
        return outer() != nullptr ? outer()->Release() : release();                                          \
    }

// Creates objects of `T` (constructed from the module) and answers them for
// the interface asked. A class that can be aggregated (constructible from
// the module and an outer object) is, when an outer object asks for
// IID_IUnknown: it gets the inner unknown. Other classes, and an outer object
// asking for anything else, get CLASS_E_NOAGGREGATION (activation across
// processes refuses outer objects before they reach a factory). The factory
// holds no module lock itself: only LockServer does.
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
        if (outer != nullptr) {
            if constexpr (std::is_constructible_v<T, ComModule &, IUnknown *>) {
                if (!IsEqualIID(iid, IID_IUnknown))
                    return CLASS_E_NOAGGREGATION;
                T *aggregated = new (std::nothrow) T(m_module, outer);
                if (aggregated == nullptr)
                    return E_OUTOFMEMORY;
                *object = aggregated->inner_unknown(); // the creation reference
                return S_OK;
            } else {
                return CLASS_E_NOAGGREGATION;
            }
        }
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
