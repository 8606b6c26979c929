// Connection points (outgoing interfaces: a client's sink is advised to an
// object's source and called when the object fires an event) and the class
// information a coclass object offers.
#pragma once

#include "qvcom/oaidl.h"

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID *iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer **container) = 0;
    // Holds a reference on `sink` (queried for the point's interface:
    // CONNECT_E_CANNOTCONNECT when it lacks it) and returns a cookie.
    virtual HRESULT Advise(IUnknown *sink, uint32_t *cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie this point did not hand out.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    // CONNECT_E_NOCONNECTION for an interface the object does not source.
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo **info) = 0;

protected:
    ~IProvideClassInfo() = default;
};

struct IProvideClassInfo2 : IProvideClassInfo {
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the coclass's default source.
    virtual HRESULT GetGUID(uint32_t kind, GUID *guid) = 0;

protected:
    ~IProvideClassInfo2() = default;
};

extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IProvideClassInfo;
extern const IID IID_IProvideClassInfo2;
