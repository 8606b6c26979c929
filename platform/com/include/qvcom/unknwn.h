// The root interface and the class factory. Interfaces are abstract classes
// whose virtual functions are the slots of the interface in order.
#pragma once

#include "qvcom/guid.h"

struct IUnknown {
    // S_OK and an added reference for an interface the object has, else
    // E_NOINTERFACE and null; E_POINTER for a null `object`.
    virtual HRESULT QueryInterface(REFIID iid, void **object) = 0;
    // The new count, for diagnostics only.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object) = 0;
    // Holds (TRUE) or lets go (FALSE) of the server process.
    virtual HRESULT LockServer(int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
