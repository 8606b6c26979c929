// Reference counts, the module lock and table-driven QueryInterface.
#include "qvcom/comobject.h"

namespace qvcom
{

void ComModule::set_on_idle(std::function<void()> onIdle)
{
    std::lock_guard<std::mutex> hold(m_hookLock);
    m_onIdle = std::move(onIdle);
}

long ComModule::lock()
{
    return ++m_count;
}

long ComModule::unlock()
{
    long left = --m_count;
    if (left == 0) {
        std::function<void()> onIdle;
        {
            // The hook is copied under the lock and run after it is let go, so a hook that calls
            // set_on_idle does not deadlock.
            std::lock_guard<std::mutex> hold(m_hookLock);
            onIdle = m_onIdle;
        }
        if (onIdle)
            onIdle();
    }
    return left;
}

ComObjectBase::ComObjectBase(ComModule *module, IUnknown *outer) : m_module(module), m_outer(outer)
{
    if (m_module != nullptr)
        m_module->lock();
}

// Runs after the derived destructor, so the idle hook this unlock may trigger finds the derived
// part already torn down.
ComObjectBase::~ComObjectBase()
{
    if (m_module != nullptr)
        m_module->unlock();
}

HRESULT ComObjectBase::query(REFIID iid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    std::span<const ComInterfaceEntry> table = interfaces();
    for (size_t i = 0; i < table.size(); ++i) {
        // IID_IUnknown matches entry 0 whatever its own IID, giving callers one stable pointer to
        // compare for identity.
        if (IsEqualIID(iid, *table[i].iid) || (i == 0 && IsEqualIID(iid, IID_IUnknown))) {
            IUnknown *found = table[i].cast(this);
            found->AddRef();
            *object = found;
            return S_OK;
        }
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ComObjectBase::Inner::QueryInterface(REFIID iid, void **object)
{
    if (object == nullptr)
        return E_POINTER;
    // When aggregated, IID_IUnknown yields this inner object rather than table entry 0; other
    // interfaces still come from the table.
    if (self->m_outer != nullptr && IsEqualIID(iid, IID_IUnknown)) {
        *object = this;
        AddRef();
        return S_OK;
    }
    return self->query(iid, object);
}

uint32_t ComObjectBase::release()
{
    // Kept in a local because m_refs is gone after the delete.
    uint32_t left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

} // namespace qvcom
