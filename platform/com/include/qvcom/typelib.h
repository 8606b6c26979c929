// Type descriptions declared in code: a program states its type library (its
// interfaces with their methods in slot order, each with DISPID and typed,
// named parameters; its enumerations; its coclass), and the late-bound
// dispatch, the registration and the class information come from it.
#pragma once

#include "qvcom/oaidl.h"

#include <span>
#include <string>
#include <vector>

#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FRETVAL 0x8

// What a type description says of itself; ours, and what crosses for it
// between processes is its description, not its slots.
struct ITypeInfo : IUnknown {
    virtual HRESULT GetGuid(GUID *guid) = 0;
    // DISPID_UNKNOWN asks for the type's own name and help string.
    virtual HRESULT GetDocumentation(DISPID member, BSTR *name, BSTR *helpString) = 0;
    virtual HRESULT GetFuncCount(uint32_t *count) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR *names, uint32_t count, DISPID *ids) = 0;

protected:
    ~ITypeInfo() = default;
};

extern const IID IID_ITypeInfo;

namespace qvcom
{

struct ComParam {
    std::string name;
    VARTYPE vt;     // the value's type; out and retval parameters arrive VT_BYREF of it
    uint32_t flags; // PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL
};

struct ComMethod {
    std::string name;
    DISPID dispid;
    std::vector<ComParam> params;
    std::string help;
};

struct ComInterface {
    std::string name;
    IID iid;
    std::string help;
    bool dispinterface = false; // a pure dispinterface (an event source); else dual
    std::vector<ComMethod> methods;

    const ComMethod *method(DISPID dispid) const;
};

struct ComEnumValue {
    std::string name;
    int32_t value;
};

struct ComEnum {
    std::string name;
    std::vector<ComEnumValue> values;
};

struct ComCoclass {
    std::string name;
    CLSID clsid;
    std::string help;
    std::vector<std::string> interfaces; // the first is the default
    std::string defaultSource;           // empty: none
};

struct ComTypeLibrary {
    std::string name;
    GUID libid;
    uint16_t major = 1;
    uint16_t minor = 0;
    LCID lcid = 0;
    std::string help;
    std::vector<ComInterface> interfaces;
    std::vector<ComEnum> enums;
    ComCoclass coclass;

    const ComInterface *find(REFIID iid) const;
    const ComInterface *find(const std::string &name) const;
};

// Late-bound calls on one interface. A method's thunk gets its arguments in
// declaration order: an in parameter as its VARIANT, an out one as a
// VT_BYREF VARIANT, the retval as a VARIANT the thunk fills; it calls the
// object's method and returns its HRESULT.
using ComInvokeThunk = HRESULT (*)(void *object, VARIANT *const *args);

class ComDispatchImpl
{
public:
    // `thunks` runs parallel to `iface.methods`; both outlive this.
    ComDispatchImpl(const ComInterface &iface, std::span<const ComInvokeThunk> thunks)
        : m_iface(iface), m_thunks(thunks)
    {
    }
    // The method's DISPID for names[0] and the parameters' positions for the
    // rest, ignoring case; DISP_E_UNKNOWNNAME (that id DISPID_UNKNOWN) when
    // any is unknown.
    HRESULT get_ids_of_names(LPOLESTR *names, uint32_t count, DISPID *ids) const;
    // DISP_E_MEMBERNOTFOUND for an unknown DISPID, DISP_E_NONAMEDARGS for
    // named arguments, DISP_E_BADPARAMCOUNT unless every non-retval parameter
    // is given, DISP_E_TYPEMISMATCH (and `argError` the argument's index in
    // rgvarg) for an argument not exactly of its parameter's type: nothing is
    // coerced.
    HRESULT invoke(void *object, DISPID member, DISPPARAMS *params, VARIANT *result,
                   uint32_t *argError) const;
    const ComInterface &description() const { return m_iface; }

private:
    const ComInterface &m_iface;
    std::span<const ComInvokeThunk> m_thunks;
};

// A type description as an object (reference counted, deleted at the last
// release); the description must outlive it.
ITypeInfo *create_type_info(const ComInterface &iface);

// TypeLib\{LIBID}\<major.minor> (help string, 0\win64 = `path`, FLAGS,
// HELPDIR) and Interface\{IID} of each interface (name, ProxyStubClsid32,
// TypeLib with Version) under HKEY_CLASSES_ROOT.
HRESULT RegisterTypeLib(const ComTypeLibrary &library, const std::string &path, const std::string &helpDir);
// Removes both whole; the LIBID key goes when no other version remains.
HRESULT UnRegisterTypeLib(const ComTypeLibrary &library);

std::string guid_text(REFGUID guid);

} // namespace qvcom

// IDispatch of a dual interface's class, answered by the ComDispatchImpl
// `impl` (an expression naming it) for `this`.
#define QV_COM_IDISPATCH(impl)                                                                               \
    HRESULT GetTypeInfoCount(uint32_t *count) override                                                       \
    {                                                                                                        \
        if (count == nullptr)                                                                                \
            return E_POINTER;                                                                                \
        *count = 1;                                                                                          \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo **info) override                                     \
    {                                                                                                        \
        if (info == nullptr)                                                                                 \
            return E_POINTER;                                                                                \
        *info = nullptr;                                                                                     \
        if (index != 0)                                                                                      \
            return DISP_E_BADINDEX;                                                                          \
        *info = ::qvcom::create_type_info((impl).description());                                             \
        return *info != nullptr ? S_OK : E_OUTOFMEMORY;                                                      \
    }                                                                                                        \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *names, uint32_t count, LCID, DISPID *ids) override               \
    {                                                                                                        \
        return (impl).get_ids_of_names(names, count, ids);                                                   \
    }                                                                                                        \
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *params, VARIANT *result, EXCEPINFO *,  \
                   uint32_t *argError) override                                                              \
    {                                                                                                        \
        return (impl).invoke(this, member, params, result, argError);                                        \
    }
