// An IDispatch whose reference count the test reads: the copies and clears of
// automation values must add and release exactly one reference each.
#pragma once

#include "qvcom/oaidl.h"

#include <atomic>

namespace qvcomtest
{

struct CountedObject : IDispatch {
    std::atomic<uint32_t> refs{1};
    const IID *alsoAnswers = nullptr; // a dispinterface the object serves, if any

    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || (alsoAnswers != nullptr && iid == *alsoAnswers)) {
            *object = static_cast<IDispatch *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, uint32_t, LCID, DISPID *) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, EXCEPINFO *, uint32_t *) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
};

} // namespace qvcomtest
