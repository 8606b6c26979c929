// Late-bound calls: IDispatch, its argument block and exception record, and
// the class information a coclass object offers.
#pragma once

#include "qvcom/oleauto.h"
#include "qvcom/unknwn.h"

typedef int32_t DISPID;
typedef uint32_t LCID;

#define DISPID_UNKNOWN ((DISPID)-1)
#define DISPID_VALUE ((DISPID)0)
#define DISPID_PROPERTYPUT ((DISPID)-3)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4

// Arguments in reverse order: rgvarg[0] is the last parameter.
struct DISPPARAMS {
    VARIANTARG *rgvarg;
    DISPID *rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

// Filled when a call fails with DISP_E_EXCEPTION; the caller frees the
// strings.
struct EXCEPINFO {
    uint16_t wCode;
    uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    uint32_t dwHelpContext;
    void *pvReserved;
    void *pfnDeferredFillIn;
    SCODE scode;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(uint32_t *count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo **info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID reserved, LPOLESTR *names, uint32_t count, LCID locale,
                                  DISPID *ids) = 0;
    // `argError` receives the index (in rgvarg) of the argument that caused
    // DISP_E_TYPEMISMATCH or DISP_E_PARAMNOTFOUND.
    virtual HRESULT Invoke(DISPID member, REFIID reserved, LCID locale, uint16_t flags, DISPPARAMS *params,
                           VARIANT *result, EXCEPINFO *exception, uint32_t *argError) = 0;

protected:
    ~IDispatch() = default;
};

extern const IID IID_IDispatch;
