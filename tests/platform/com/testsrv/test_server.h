// The test server's classes and their one dual interface with its event
// source, as a server and its clients both declare them: the type library,
// the interface, and its client proxy.
//
// ITestServer: Echo(text) -> text, Sum(a, b) -> sum, Strings(count, length)
// -> a SAFEARRAY of VARIANTs holding `count` strings of `length`
// characters, Fail(text): E_FAIL with that text, Fire() -> the number of
// sinks that got OnPing, Pid() -> the server's pid, Objects() -> its live
// objects.
#pragma once

#include "qvcom/com.h"
#include "qvcom/proxy.h"
#include "qvcom/typelib.h"

namespace qvcomtest
{

inline const CLSID CLSID_TestServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x01}};
// Its image started with "/hang": never registers.
inline const CLSID CLSID_HangServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02}};
// Its image started with "/quit": exits at once.
inline const CLSID CLSID_QuitServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x03}};
// Its image started with "/suspended": registers it suspended, never resumes.
inline const CLSID CLSID_SuspendedServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x04}};
inline const CLSID CLSID_Unregistered = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x0F}};
inline const GUID APPID_TestServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x10}};
inline const IID IID_ITestServer = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x20}};
inline const IID DIID_ITestEvents = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x21}};
// An interface no process here has a proxy of.
inline const IID IID_IUndeclared = {
    0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x2F}};

enum TestMethod : DISPID { kEcho = 1, kSum, kStrings, kFail, kFire, kPid, kObjects };
inline constexpr DISPID kOnPing = 1;

struct ITestServer : IDispatch {
    virtual HRESULT Echo(BSTR text, BSTR *echoed) = 0;
    virtual HRESULT Sum(int32_t a, int32_t b, int32_t *sum) = 0;
    virtual HRESULT Strings(int32_t count, int32_t length, SAFEARRAY **strings) = 0;
    virtual HRESULT Fail(BSTR text) = 0;
    virtual HRESULT Fire(int32_t *sinks) = 0;
    virtual HRESULT Pid(int32_t *pid) = 0;
    virtual HRESULT Objects(int32_t *count) = 0;

protected:
    ~ITestServer() = default;
};

inline const qvcom::ComTypeLibrary &test_library()
{
    constexpr uint32_t in = PARAMFLAG_FIN, retval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    static const qvcom::ComTypeLibrary library = {
        "QVCOMTESTLib",
        {0x5E1A7C00, 0x3B2D, 0x4F10, {0x9A, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x30}},
        1,
        0,
        0x409,
        "qvcomtest 1.0 Type Library",
        {{"ITestServer",
          IID_ITestServer,
          "ITestServer Interface",
          false,
          {{"Echo", kEcho, {{"Text", VT_BSTR, in}, {"Echoed", VT_BSTR, retval}}, "method Echo"},
           {"Sum", kSum, {{"A", VT_I4, in}, {"B", VT_I4, in}, {"Total", VT_I4, retval}}, "method Sum"},
           {"Strings",
            kStrings,
            {{"Count", VT_I4, in}, {"Length", VT_I4, in}, {"Values", VT_ARRAY | VT_VARIANT, retval}},
            "method Strings"},
           {"Fail", kFail, {{"Text", VT_BSTR, in}}, "method Fail"},
           {"Fire", kFire, {{"Sinks", VT_I4, retval}}, "method Fire"},
           {"Pid", kPid, {{"Pid", VT_I4, retval}}, "method Pid"},
           {"Objects", kObjects, {{"Count", VT_I4, retval}}, "method Objects"}}},
         {"_ITestEvents",
          DIID_ITestEvents,
          "_ITestEvents Interface",
          true,
          {{"OnPing", kOnPing, {}, "method OnPing"}}}},
        {},
        {"TestServer", CLSID_TestServer, "TestServer Class", {"ITestServer"}, "_ITestEvents"},
    };
    return library;
}

class ITestServerProxy final : public qvcom::ComProxy<ITestServer>
{
public:
    explicit ITestServerProxy(IDispatch *remote)
        : ComProxy(remote, IID_ITestServer, test_library().interfaces[0])
    {
    }
    HRESULT Echo(BSTR text, BSTR *echoed) override { return call(kEcho, text, echoed); }
    HRESULT Sum(int32_t a, int32_t b, int32_t *sum) override { return call(kSum, a, b, sum); }
    HRESULT Strings(int32_t count, int32_t length, SAFEARRAY **strings) override
    {
        return call(kStrings, count, length, strings);
    }
    HRESULT Fail(BSTR text) override { return call(kFail, text); }
    HRESULT Fire(int32_t *sinks) override { return call(kFire, sinks); }
    HRESULT Pid(int32_t *pid) override { return call(kPid, pid); }
    HRESULT Objects(int32_t *count) override { return call(kObjects, count); }
};
QV_COM_PROXY(ITestServerProxy, IID_ITestServer)
[[maybe_unused]] static const bool qv_com_test_events = qvcom::register_dispinterface(DIID_ITestEvents);

} // namespace qvcomtest
