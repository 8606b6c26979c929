// Late-bound dispatch, class information and registration from a declared
// type library.
#include "qvcom/typelib.h"

#include "qvcom/comobject.h"
#include "qvwin/windows.h"

#include "../registry/temp_machine.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <string>

namespace typelib_test
{

// Differs from the library's GUID only in the last byte, 01 against 00, so the registry paths in
// the registration test end in 4401 and 4400.
const IID IID_IEcho = {0x7D4E5F60, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};

// These methods, the method list in kLibrary and the entries of kEchoThunks describe the same
// three calls. The thunks take void pointers and VARIANTs, so the compiler does not notice when
// the three drift apart; change them together.
struct IEcho : IDispatch {
    virtual HRESULT Echo(BSTR text, BSTR *echoed) = 0;
    virtual HRESULT Sum(int32_t a, int32_t b, int32_t *sum) = 0;
    virtual HRESULT Fail() = 0;

protected:
    // Protected and not virtual: nobody can delete an object through an IEcho pointer, so it has
    // to go through Release.
    ~IEcho() = default;
};

// Echo hands its result back as the retval, while Sum's Result is marked out without retval, so a
// caller must pass a reference for it as an argument. The two tests of Invoke depend on that
// difference.
const qvcom::ComTypeLibrary kLibrary = {
    "QVTESTLib",
    {0x7D4E5F60, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x00, 0x11, 0x22, 0x33, 0x44, 0x00}},
    1,
    0,
    0x409,
    "qvtest 1.0 Type Library",
    {{"IEcho",
      IID_IEcho,
      "IEcho Interface",
      false,
      {{"Echo",
        1,
        {{"Text", VT_BSTR, PARAMFLAG_FIN}, {"Echoed", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}},
        "method Echo"},
       {"Sum",
        2,
        {{"A", VT_I4, PARAMFLAG_FIN}, {"B", VT_I4, PARAMFLAG_FIN}, {"Result", VT_I4, PARAMFLAG_FOUT}},
        "method Sum"},
       {"Fail", 3, {}, "method Fail"}}}},
    {{"_QVTEST_KIND", {{"kindOne", 0}, {"kindMax", 127}}}},
    {"Echo", {}, "Echo Class", {"IEcho"}, ""},
};

// One thunk per method, in the order of the library's method list. The arguments come in declared
// order, a[0] being the first parameter, which is the reverse of the order in rgvarg.
const qvcom::ComInvokeThunk kEchoThunks[] = {
    [](void *o, VARIANT *const *a) {
        // The retval slot is a plain VARIANT and not a reference: it is tagged here, and the
        // method then writes the string straight into its bstrVal.
        a[1]->vt = VT_BSTR;
        return static_cast<IEcho *>(o)->Echo(a[0]->bstrVal, &a[1]->bstrVal);
    },
    [](void *o, VARIANT *const *a) {
        // Result is an out parameter without retval, so a[2] carries the caller's own pointer and
        // the sum lands in the caller's variable.
        return static_cast<IEcho *>(o)->Sum(a[0]->lVal, a[1]->lVal, a[2]->plVal);
    },
    [](void *o, VARIANT *const *) { return static_cast<IEcho *>(o)->Fail(); },
};

// The tests create it with new and give it up with a single Release, never with delete.
class EchoServer final : public IEcho, public qvcom::ComObjectBase
{
public:
    // The interface description and the thunk table must belong together, since a call checked
    // against the one is carried out by the other.
    EchoServer() : m_dispatch(kLibrary.interfaces[0], kEchoThunks) {}
    QV_COM_IUNKNOWN
    QV_COM_IDISPATCH(m_dispatch)
    HRESULT Echo(BSTR text, BSTR *echoed) override
    {
        *echoed = SysAllocStringLen(text, SysStringLen(text));
        return S_OK;
    }
    // Writes through sum without testing it. A late-bound call cannot bring a null here, as Invoke
    // refuses a null reference with DISP_E_TYPEMISMATCH.
    HRESULT Sum(int32_t a, int32_t b, int32_t *sum) override
    {
        *sum = a + b;
        return S_OK;
    }
    // Gives the tests a failure that comes from the method itself, to be told apart from the
    // DISP_E codes of a refused call.
    HRESULT Fail() override { return E_FAIL; }

private:
    std::span<const qvcom::ComInterfaceEntry> interfaces() override
    {
        // Static because the returned span only points at the entries and does not own them.
        static const qvcom::ComInterfaceEntry table[] = {
            qvcom::com_entry<EchoServer, IEcho>(IID_IEcho),
            qvcom::com_entry<EchoServer, IDispatch>(IID_IDispatch)};
        return table;
    }
    qvcom::ComDispatchImpl m_dispatch;
};

VARIANT i4(int32_t v)
{
    return qvcomtest::i4(VT_I4, v);
}

TEST(TypeLib, InvokeCallsTheMethodWithItsArgumentsAndRetval)
{
    // On the heap because its lifetime is counted; the Release at the end of the test gives up the
    // reference that new left.
    auto *echo = new EchoServer;
    // The length of 6 is given because of the null in the middle: without it the string would end
    // after "zar", and a dispatch that cut the text there would go unnoticed.
    const std::u16string text(u"zar\0vo", 6);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(text.data(), 6);
    // One argument although Echo declares two parameters: the retval is not counted and comes back
    // through result.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(echo->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal, SysStringLen(result.bstrVal)), text);
    VariantClear(&result);
    VariantClear(&arg);

    int32_t sum = 0;
    VARIANT args[3];
    args[0].vt = VT_BYREF | VT_I4; // Result, the last parameter, comes first
    args[0].plVal = &sum;
    // With the order reversed, args[1] is B = 40 and args[2] is A = 2.
    args[1] = i4(40);
    args[2] = i4(2);
    DISPPARAMS three{args, nullptr, 3, 0};
    // Sum has no retval, so no result VARIANT is passed; the answer arrives through args[0].
    ASSERT_EQ(echo->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &three, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(sum, 42);
    // Null parameters pass for an empty argument list. The E_FAIL is Fail's own return value,
    // handed through unchanged.
    EXPECT_EQ(echo->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    echo->Release();
}

TEST(TypeLib, InvokeRefusesWhatDoesNotMatchAndCoercesNothing)
{
    auto *echo = new EchoServer;
    int32_t sum = 0;
    VARIANT byref;
    byref.vt = VT_BYREF | VT_I4;
    byref.plVal = &sum;
    // Same bits as a VT_I4 of 2, with only the tag changed, so a refusal can come from nothing but
    // the exact comparison of types.
    VARIANT asUi4 = i4(2);
    asUi4.vt = VT_UI4;
    VARIANT asInt = i4(2);
    asInt.vt = VT_INT;
    VARIANT nullOut;
    nullOut.vt = VT_BYREF | VT_I4;
    nullOut.plVal = nullptr;
    // argError is an index into args, so it counts from the last parameter: in "ui4 for i4" the
    // offending A is at 2. Where the call is refused before its types are compared, the 99 set
    // beforehand must still be there.
    struct Case {
        const char *name;
        DISPID member;
        std::vector<VARIANT> args; // rgvarg order: last parameter first
        uint32_t named;
        HRESULT hr;
        uint32_t argError;
    } cases[] = {
        {"unknown member", 9, {}, 0, DISP_E_MEMBERNOTFOUND, 99},
        {"too few", 2, {i4(1), i4(2)}, 0, DISP_E_BADPARAMCOUNT, 99},
        {"too many", 3, {i4(1)}, 0, DISP_E_BADPARAMCOUNT, 99},
        {"named", 2, {byref, i4(1), i4(2)}, 1, DISP_E_NONAMEDARGS, 99},
        {"ui4 for i4", 2, {byref, i4(1), asUi4}, 0, DISP_E_TYPEMISMATCH, 2},
        {"int for i4", 2, {byref, asInt, i4(1)}, 0, DISP_E_TYPEMISMATCH, 1},
        {"value for out", 2, {i4(0), i4(1), i4(2)}, 0, DISP_E_TYPEMISMATCH, 0},
        {"null out", 2, {nullOut, i4(1), i4(2)}, 0, DISP_E_TYPEMISMATCH, 0},
        {"i4 for bstr", 1, {i4(1)}, 0, DISP_E_TYPEMISMATCH, 0},
    };
    for (Case &c : cases) {
        // The "named" case has the right count and types, so its one named argument is the only
        // ground for refusing it.
        DISPID named = 0;
        DISPPARAMS params{c.args.data(), c.named ? &named : nullptr, static_cast<uint32_t>(c.args.size()),
                          c.named};
        uint32_t argError = 99;
        EXPECT_EQ(echo->Invoke(c.member, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argError),
                  c.hr)
            << c.name;
        EXPECT_EQ(argError, c.argError) << c.name;
    }
    // Several refused calls carried a reference to sum; it is still 0, so none of them got as far
    // as the method.
    EXPECT_EQ(sum, 0);
    echo->Release();
}

TEST(TypeLib, NamesAndDescriptionsComeFromTheLibrary)
{
    auto *echo = new EchoServer;
    // The first name is the method and the others are its parameters, matched without regard to
    // case. A parameter's id is its position from zero: for Sum, "b" gives 1 and "Result" gives 2.
    struct Case {
        std::vector<const char16_t *> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{u"Sum"}, S_OK, {2}},
        {{u"sUM", u"b", u"Result"}, S_OK, {2, 1, 2}},
        {{u"echo"}, S_OK, {1}},
        {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Sum", u"C"}, DISP_E_UNKNOWNNAME, {2, DISPID_UNKNOWN}},
    };
    for (Case &c : cases) {
        // Filled with 77 so that an entry the call left unwritten shows up. For Sum with the
        // unknown "C", the method's id 2 is still delivered next to DISPID_UNKNOWN, even though
        // the call fails.
        std::vector<DISPID> ids(c.names.size(), 77);
        EXPECT_EQ(echo->GetIDsOfNames(GUID_NULL, const_cast<LPOLESTR *>(c.names.data()),
                                      static_cast<uint32_t>(c.names.size()), 0, ids.data()),
                  c.hr);
        EXPECT_EQ(ids, c.ids);
    }
    ITypeInfo *info = nullptr;
    ASSERT_EQ(echo->GetTypeInfo(0, 0, &info), S_OK);
    GUID iid{};
    EXPECT_EQ(info->GetGuid(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, IID_IEcho));
    BSTR name = nullptr, help = nullptr;
    // DISPID_UNKNOWN asks about the interface itself; a method's id, as below, asks about that
    // method.
    ASSERT_EQ(info->GetDocumentation(DISPID_UNKNOWN, &name, &help), S_OK);
    EXPECT_EQ(std::u16string(name), u"IEcho");
    EXPECT_EQ(std::u16string(help), u"IEcho Interface");
    SysFreeString(name);
    SysFreeString(help);
    ASSERT_EQ(info->GetDocumentation(3, &name, &help), S_OK);
    EXPECT_EQ(std::u16string(help), u"method Fail");
    SysFreeString(name);
    SysFreeString(help);
    // The declared ids run from 1 to 3, so 4 is the first that names no method.
    EXPECT_EQ(info->GetDocumentation(4, &name, &help), TYPE_E_ELEMENTNOTFOUND);
    uint32_t count = 0;
    EXPECT_EQ(info->GetFuncCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    info->Release();
    // The server describes one interface, so 0 is the only valid index.
    EXPECT_EQ(echo->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
    echo->Release();
}

// Reads a string value below HKEY_CLASSES_ROOT, or the key's default value when name is null. The
// two markers keep a missing key apart from a key without that value, which the checks after
// unregistering rely on.
std::string value_of(const std::string &path, const char *name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<no key>";
    // A value that does not fit makes the query fail and so reads as "<no value>".
    char text[512];
    DWORD size = sizeof text, type = 0;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    // Closed before the status is looked at, so that both outcomes release the key.
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(text) : "<no value>";
}

TEST(TypeLib, RegistersTheLibraryAndItsInterfacesAndRemovesThem)
{
    TempMachine machine;
    const std::string lib = "TypeLib\\{7D4E5F60-1A2B-4C3D-8E9F-001122334400}";
    const std::string iface = "Interface\\{7D4E5F60-1A2B-4C3D-8E9F-001122334401}";
    ASSERT_EQ(qvcom::RegisterTypeLib(kLibrary, "C:\\Qvtest\\echo.exe", "C:\\Qvtest"), S_OK);
    // The paths follow from kLibrary: version 1 and 0 give "1.0", and the locale 0x409 becomes the
    // key "409", in hexadecimal without a prefix.
    struct Case {
        std::string path;
        const char *name;
        const char *value;
    } cases[] = {
        {lib + "\\1.0", nullptr, "qvtest 1.0 Type Library"},
        {lib + "\\1.0\\409\\win64", nullptr, "C:\\Qvtest\\echo.exe"},
        {lib + "\\1.0\\FLAGS", nullptr, "0"},
        {lib + "\\1.0\\HELPDIR", nullptr, "C:\\Qvtest"},
        {iface, nullptr, "IEcho"},
        {iface + "\\ProxyStubClsid32", nullptr, "{00020424-0000-0000-C000-000000000046}"},
        {iface + "\\TypeLib", nullptr, "{7D4E5F60-1A2B-4C3D-8E9F-001122334400}"},
        {iface + "\\TypeLib", "Version", "1.0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value_of(c.path, c.name), c.value) << c.path;
    ASSERT_EQ(qvcom::UnRegisterTypeLib(kLibrary), S_OK);
    EXPECT_EQ(value_of(lib), "<no key>");
    EXPECT_EQ(value_of(iface), "<no key>");
    // "<no value>" and not "<no key>" is the proof: the key still opens and merely has no default
    // value.
    EXPECT_EQ(value_of("TypeLib"), "<no value>"); // the parent stays
}

} // namespace typelib_test
