// Dispatch, class information and registration from a declared type library.
#include "qvcom/typelib.h"

#include "qvcom/comobject.h"
#include "qvcom/registrar.h"

#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <cstdio>
#include <new>

// Answers Automation calls from C++ tables of interfaces, methods and parameters. ComDispatchImpl
// turns names into DISPIDs, and a DISPID with its VARIANT arguments into a call through the thunk
// at the method's position in the table. TypeInfo offers the same names, help texts and IID
// through ITypeInfo and reuses that name lookup. RegisterTypeLib writes the tables out as registry
// keys through ComRegistrar, and UnRegisterTypeLib deletes them. TypeInfo refers to its interface
// table without copying it, so the table must outlive the object.
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace qvcom
{
namespace
{

// The marshaller of automation-compatible interfaces.
constexpr const char *kAutomationProxyStub = "{00020424-0000-0000-C000-000000000046}";

// ASCII names compared without case against a UTF-16 name.
bool same_name(const std::string &name, LPCOLESTR other)
{
    size_t i = 0;
    for (; i < name.size(); ++i) {
        // Stopping at the terminator keeps the loop from reading past a shorter `other`.
        OLECHAR c = other[i];
        if (c == 0 || c > 0x7F)
            return false;
        auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(name[i])) != lower(c))
            return false;
    }
    // Every letter matched, so the other name must end here as well: "Count" equals "COUNT" but
    // not "Counter".
    return other[i] == 0;
}

BSTR to_bstr(const std::string &text)
{
    // Each byte becomes one UTF-16 unit, which holds for ASCII text.
    std::u16string wide(text.begin(), text.end());
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

class TypeInfo final : public ITypeInfo, public ComObjectBase
{
public:
    explicit TypeInfo(const ComInterface &iface) : m_iface(iface), m_names(iface, {}) {}
    QV_COM_IUNKNOWN

    HRESULT GetGuid(GUID *guid) override
    {
        if (guid == nullptr)
            return E_POINTER;
        *guid = m_iface.iid;
        return S_OK;
    }
    HRESULT GetDocumentation(DISPID member, BSTR *name, BSTR *helpString) override
    {
        const std::string *n = &m_iface.name, *h = &m_iface.help;
        // DISPID_UNKNOWN asks about the interface itself, so its own name and help stay selected.
        if (member != DISPID_UNKNOWN) {
            const ComMethod *m = m_iface.method(member);
            if (m == nullptr)
                return TYPE_E_ELEMENTNOTFOUND;
            n = &m->name;
            h = &m->help;
        }
        // Either output may be null when the caller wants only the other; the strings returned are
        // the caller's to free.
        if (name != nullptr)
            *name = to_bstr(*n);
        if (helpString != nullptr)
            *helpString = to_bstr(*h);
        return S_OK;
    }
    HRESULT GetFuncCount(uint32_t *count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<uint32_t>(m_iface.methods.size());
        return S_OK;
    }
    HRESULT GetIDsOfNames(LPOLESTR *names, uint32_t count, DISPID *ids) override
    {
        return m_names.get_ids_of_names(names, count, ids);
    }

private:
    std::span<const ComInterfaceEntry> interfaces() override
    {
        static const ComInterfaceEntry table[] = {com_entry<TypeInfo, ITypeInfo>(IID_ITypeInfo)};
        return table;
    }
    const ComInterface &m_iface;
    ComDispatchImpl m_names; // names only: it has no thunks
};

} // namespace

const ComMethod *ComInterface::method(DISPID dispid) const
{
    for (const ComMethod &m : methods)
        if (m.dispid == dispid)
            return &m;
    return nullptr;
}

const ComInterface *ComTypeLibrary::find(REFIID iid) const
{
    for (const ComInterface &i : interfaces)
        if (IsEqualIID(i.iid, iid))
            return &i;
    return nullptr;
}

const ComInterface *ComTypeLibrary::find(const std::string &name) const
{
    for (const ComInterface &i : interfaces)
        if (i.name == name)
            return &i;
    return nullptr;
}

// names[0] is a method and the rest are parameters of it. A parameter's id is its position in the
// declaration: for Add(a, b), the names {"add", "B"} give Add's DISPID and 1.
HRESULT ComDispatchImpl::get_ids_of_names(LPOLESTR *names, uint32_t count, DISPID *ids) const
{
    if (count == 0)
        return S_OK;
    if (names == nullptr || ids == nullptr)
        return E_POINTER;
    // Preset, so names without a match read as DISPID_UNKNOWN on failure too.
    for (uint32_t i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    const ComMethod *found = nullptr;
    for (const ComMethod &m : m_iface.methods)
        if (names[0] != nullptr && same_name(m.name, names[0]))
            found = &m;
    if (found == nullptr)
        return DISP_E_UNKNOWNNAME;
    ids[0] = found->dispid;
    HRESULT hr = S_OK;
    for (uint32_t i = 1; i < count; ++i) {
        for (size_t p = 0; p < found->params.size(); ++p)
            if (names[i] != nullptr && same_name(found->params[p].name, names[i]))
                ids[i] = static_cast<DISPID>(p);
        // One unknown parameter fails the call, but the loop goes on and the ids that were found
        // are still filled in.
        if (ids[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Checks the arguments against the declared parameters, puts them in declaration order and calls
// the thunk. Types must match exactly, with no conversion. Failures before the call leave `result`
// untouched.
HRESULT ComDispatchImpl::invoke(void *object, DISPID member, DISPPARAMS *params, VARIANT *result,
                                uint32_t *argError) const
{
    const ComMethod *method = nullptr;
    size_t slot = 0;
    for (; slot < m_iface.methods.size(); ++slot)
        if (m_iface.methods[slot].dispid == member) {
            method = &m_iface.methods[slot];
            break;
        }
    // Methods and thunks share one index, so both lists must keep the same order; a table without
    // a thunk for the slot cannot be invoked.
    if (method == nullptr || slot >= m_thunks.size())
        return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr)
        params = &none;
    if (params->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
    // The return value is a declared parameter that the caller does not pass in rgvarg, so it is
    // left out of the count.
    uint32_t wanted = 0;
    for (const ComParam &p : method->params)
        if (!(p.flags & PARAMFLAG_FRETVAL))
            ++wanted;
    if (params->cArgs != wanted || (wanted != 0 && params->rgvarg == nullptr))
        return DISP_E_BADPARAMCOUNT;

    constexpr size_t kMaxParams = 32;
    // `args` below has a fixed size, so this check must come before the loop fills it.
    if (method->params.size() > kMaxParams)
        return E_INVALIDARG;
    VARIANT *args[kMaxParams];
    VARIANT retval;
    VariantInit(&retval);
    uint32_t given = 0;
    for (size_t p = 0; p < method->params.size(); ++p) {
        const ComParam &param = method->params[p];
        // Points at the local variant and does not advance `given`, so the remaining parameters
        // still meet the right arguments.
        if (param.flags & PARAMFLAG_FRETVAL) {
            args[p] = &retval;
            continue;
        }
        // rgvarg holds the arguments last first.
        uint32_t index = params->cArgs - 1 - given++;
        VARIANT *arg = &params->rgvarg[index];
        bool out = (param.flags & PARAMFLAG_FOUT) != 0;
        // An out parameter of type VT_I4 must arrive as VT_BYREF | VT_I4, with an address to write
        // through.
        VARTYPE expected = out ? static_cast<VARTYPE>(VT_BYREF | param.vt) : param.vt;
        if (arg->vt != expected || (out && arg->byref == nullptr)) {
            if (argError != nullptr)
                *argError = index;
            return DISP_E_TYPEMISMATCH;
        }
        args[p] = arg;
    }
    HRESULT hr = m_thunks[slot](object, args);
    if (result != nullptr) {
        // Clears what the caller's variant held before it is overwritten, so `result` must be an
        // initialised VARIANT.
        VariantClear(result);
        *result = retval; // ownership moves to the caller
    } else {
        VariantClear(&retval);
    }
    return hr;
}

ITypeInfo *create_type_info(const ComInterface &iface)
{
    // Gives null when memory runs out, instead of throwing.
    return new (std::nothrow) TypeInfo(iface);
}

std::string guid_text(REFGUID guid)
{
    // The braced form has 38 characters and a terminator, hence 39 units; the terminator is left
    // out of the string returned.
    OLECHAR wide[39];
    StringFromGUID2(guid, wide, 39);
    return std::string(wide, wide + 38);
}

namespace
{

std::string version_text(const ComTypeLibrary &library)
{
    char text[16];
    // Both numbers are hexadecimal, so version 1.10 becomes "1.a". Registration and removal both
    // use this text, or they would miss each other's keys.
    std::snprintf(text, sizeof text, "%x.%x", library.major, library.minor);
    return text;
}

std::vector<ComRegistryKey> type_library_keys(const ComTypeLibrary &library, const std::string &path,
                                              const std::string &helpDir)
{
    std::string libid = guid_text(library.libid);
    std::string version = "TypeLib\\" + libid + "\\" + version_text(library);
    char lcid[16];
    std::snprintf(lcid, sizeof lcid, "%x", library.lcid);
    // The version key carries the help text, and the path sits under the hexadecimal locale: 0x409
    // gives the subkey "409\win64". RegCreateKeyExA creates missing parents, so the LIBID and
    // locale keys need no entries.
    std::vector<ComRegistryKey> keys = {
        {version, library.help, {}},
        {version + "\\" + lcid + "\\win64", path, {}},
        {version + "\\FLAGS", "0", {}},
        {version + "\\HELPDIR", helpDir, {}},
    };
    // Each interface names its marshaller and points back to this library and version.
    for (const ComInterface &i : library.interfaces) {
        std::string key = "Interface\\" + guid_text(i.iid);
        keys.push_back({key, i.name, {}});
        keys.push_back({key + "\\ProxyStubClsid32", kAutomationProxyStub, {}});
        keys.push_back({key + "\\TypeLib", libid, {{"Version", version_text(library)}}});
    }
    return keys;
}

} // namespace

HRESULT RegisterTypeLib(const ComTypeLibrary &library, const std::string &path, const std::string &helpDir)
{
    ComRegistrar registrar; // no replacements: paths are written as given
    std::vector<ComRegistryKey> keys = type_library_keys(library, path, helpDir);
    // With no replacements, expand would reject any %. Testing all defaults first makes the call
    // fail before a single key is written.
    for (ComRegistryKey &k : keys)
        if (k.defaultValue.find('%') != std::string::npos)
            return E_INVALIDARG;
    return registrar.register_keys(keys);
}

HRESULT UnRegisterTypeLib(const ComTypeLibrary &library)
{
    std::string libid = "TypeLib\\" + guid_text(library.libid);
    HRESULT first = delete_classes_tree(libid + "\\" + version_text(library));
    // The LIBID key itself goes once no version is left under it.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, libid.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char name[256];
        DWORD length = sizeof name;
        // Only a definite end of the list counts as empty; any other error leaves the LIBID key in
        // place, as do versions still registered.
        bool empty =
            RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS;
        RegCloseKey(key);
        if (empty)
            RegDeleteKeyA(HKEY_CLASSES_ROOT, libid.c_str());
    }
    // Interfaces are removed even if the version key failed, and the earliest error is the one
    // returned.
    for (const ComInterface &i : library.interfaces) {
        HRESULT hr = delete_classes_tree("Interface\\" + guid_text(i.iid));
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}

} // namespace qvcom
