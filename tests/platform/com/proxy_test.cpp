// Typed client proxies over a connection: calls by DISPID with the
// described types, interfaces asked of the object across, the
// connection-point pair by its fixed numbering, and the refusals (an
// interface without a proxy, arguments that do not match the description).
#include "qvcom/proxy.h"

#include "qvcom/connection.h"
#include "qvcom/connection_point.h"

#include "counted_object.h"
#include "testsrv/test_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace proxy_test
{

using namespace qvcomtest;

// The served object: ITestServer's Sum and Echo, late-bound, and a
// connection point of the event interface.
struct Served final : CountedObject, IConnectionPointContainer {
    // Takes this object as its container, so that GetConnectionPointContainer can lead back to it.
    qvcom::ComConnectionPoint events{this, DIID_ITestEvents};
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        // The pointer returned is plain IDispatch. That is enough for a caller across the
        // connection, since calls arrive through Invoke by DISPID and not through ITestServer's
        // own methods.
        if (iid == IID_ITestServer) {
            *object = static_cast<IDispatch *>(this);
            AddRef();
            return S_OK;
        }
        // This interface is the second base, at another address and with its own method table, so
        // the cast must name it.
        if (iid == IID_IConnectionPointContainer) {
            *object = static_cast<IConnectionPointContainer *>(this);
            AddRef();
            return S_OK;
        }
        return CountedObject::QueryInterface(iid, object);
    }
    // Both bases declare AddRef and Release. One override serves both, so references taken through
    // either interface land in the same count.
    uint32_t AddRef() override { return CountedObject::AddRef(); }
    uint32_t Release() override { return CountedObject::Release(); }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *p, VARIANT *result, EXCEPINFO *,
                   uint32_t *) override
    {
        // Count and types are checked before the union is read, so a call that arrives with other
        // types gets DISP_E_MEMBERNOTFOUND.
        if (member == kSum && p->cArgs == 2 && p->rgvarg[0].vt == VT_I4 && p->rgvarg[1].vt == VT_I4) {
            result->vt = VT_I4;
            // Arguments are stored last first: for Sum(50, 8), rgvarg[1] is 50 and rgvarg[0] is 8,
            // giving 42. Swapped arguments would give -42, which a real sum would hide.
            result->lVal = p->rgvarg[1].lVal - p->rgvarg[0].lVal; // order shows
            return S_OK;
        }
        if (member == kEcho && p->cArgs == 1 && p->rgvarg[0].vt == VT_BSTR)
            return VariantCopy(result, &p->rgvarg[0]);
        return DISP_E_MEMBERNOTFOUND;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **point) override
    {
        qvcom::ComConnectionPoint *points[] = {&events};
        return qvcom::find_connection_point(points, iid, point);
    }
};

struct Pair {
    Served served;
    std::shared_ptr<qvcom::ComConnection> serving, client;
    // Owns one reference to the proxy of the served object.
    IDispatch *remote = nullptr;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Served reaches IUnknown through two bases, so the cast says which one is meant.
        serving = qvcom::ComConnection::start(fds[0], static_cast<IDispatch *>(&served));
        client = qvcom::ComConnection::start(fds[1]);
        remote = client->proxy(1);
    }
    // Runs before the members are destroyed, so the proxy is released while both connection
    // pointers are still held.
    ~Pair() { remote->Release(); }
};

TEST(Proxy, ATypedProxyCallsByTheDescription)
{
    Pair pair;
    ITestServer *server = nullptr;
    // The typed proxy wraps the remote IDispatch: its methods turn into Invoke calls, following
    // the interface's description.
    ASSERT_EQ(qvcom::create_proxy(pair.remote, IID_ITestServer, reinterpret_cast<void **>(&server)), S_OK);
    int32_t difference = 0;
    EXPECT_EQ(server->Sum(50, 8, &difference), S_OK);
    EXPECT_EQ(difference, 42);
    BSTR text = SysAllocString(u"zarvo");
    BSTR echoed = nullptr;
    // The returned string belongs to the caller, separate from the one passed in, so both are
    // freed.
    EXPECT_EQ(server->Echo(text, &echoed), S_OK);
    EXPECT_EQ(std::u16string(echoed), u"zarvo");
    SysFreeString(echoed);
    SysFreeString(text);
    // A method the object lacks; its retval is left null.
    int32_t pid = 7;
    EXPECT_EQ(server->Pid(&pid), DISP_E_MEMBERNOTFOUND);
    // It was 7 before the call, so 0 shows that the out value was cleared although the call
    // failed.
    EXPECT_EQ(pid, 0);
    // Its identity is the object's.
    IUnknown *a = nullptr, *b = nullptr;
    EXPECT_EQ(server->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&a)), S_OK);
    EXPECT_EQ(pair.remote->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&b)), S_OK);
    // COM identity: asking for IUnknown through any interface of one object must give the same
    // pointer.
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    server->Release();
}

TEST(Proxy, InterfacesAreAskedOfTheObjectAndNeedAProxyHere)
{
    Pair pair;
    // Separates two questions. query is what the object across answers to QueryInterface; create
    // is whether a proxy can be built here from a description, which does not ask the object.
    struct Case {
        const IID *iid;
        HRESULT query, create;
    };
    const Case cases[] = {
        {&IID_ITestServer, S_OK, S_OK},
        {&IID_IConnectionPointContainer, S_OK, S_OK},
        {&DIID_ITestEvents, E_NOINTERFACE, S_OK},             // declared here, not answered there
        {&IID_IUndeclared, E_NOINTERFACE, REGDB_E_IIDNOTREG}, // no proxy of it here
    };
    for (const Case &c : cases) {
        void *object = nullptr;
        EXPECT_EQ(pair.remote->QueryInterface(*c.iid, &object), c.query) << qvcom::guid_text(*c.iid);
        if (object != nullptr)
            static_cast<IUnknown *>(object)->Release();
        object = nullptr;
        EXPECT_EQ(qvcom::create_proxy(pair.remote, *c.iid, &object), c.create) << qvcom::guid_text(*c.iid);
        if (object != nullptr)
            static_cast<IUnknown *>(object)->Release();
        // proxy_known must agree with create_proxy: it is true exactly for the interfaces a proxy
        // can be made of.
        EXPECT_EQ(qvcom::proxy_known(*c.iid), c.create == S_OK);
    }
}

TEST(Proxy, ArgumentsThatDoNotMatchTheDescriptionAreRefused)
{
    Pair pair;
    // The description that matches IID_ITestServer, used directly so that the arguments can be
    // made wrong in ways a typed call would not allow.
    const qvcom::ComInterface &iface = test_library().interfaces[0];
    int32_t a = 1, b = 2, total = 0;
    int32_t *out = &total;
    int64_t wide = 3;
    // Each entry is the address of an argument's value and its size. The out argument's value is
    // itself a pointer, so the entry holds the address of that pointer.
    const qvcom::ComProxyArg right[] = {{&a, 4}, {&b, 4}, {&out, sizeof out}};
    // The second argument is 8 bytes where the description has a 32-bit integer.
    const qvcom::ComProxyArg wrongSize[] = {{&a, 4}, {&wide, 8}, {&out, sizeof out}};
    // The entry itself is valid but the pointer it leads to is null, which gives E_POINTER rather
    // than E_INVALIDARG.
    int32_t *none = nullptr;
    const qvcom::ComProxyArg nullOut[] = {{&a, 4}, {&b, 4}, {&none, sizeof none}};
    struct Case {
        DISPID member;
        const qvcom::ComProxyArg *args;
        size_t count;
        HRESULT expected;
    };
    // In order: a correct call, one argument too few, a wrong size, a null out pointer, and a
    // DISPID that the description does not have.
    const Case cases[] = {
        {kSum, right, 3, S_OK},        {kSum, right, 2, E_INVALIDARG}, {kSum, wrongSize, 3, E_INVALIDARG},
        {kSum, nullOut, 3, E_POINTER}, {99, right, 3, E_INVALIDARG},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvcom::proxy_invoke(pair.remote, IID_ITestServer, iface, c.member, c.args, c.count),
                  c.expected)
            << c.member << "/" << c.count;
    // 1 - 2 from the one accepted call; the refused calls after it left the value alone.
    EXPECT_EQ(total, -1);
}

TEST(Proxy, TheConnectionPointPairCrosses)
{
    Pair pair;
    IConnectionPointContainer *container = nullptr;
    ASSERT_EQ(
        pair.remote->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&container)),
        S_OK);
    IConnectionPoint *point = nullptr;
    // The served object has no such point, and its own error code must come back through the
    // proxy.
    EXPECT_EQ(container->FindConnectionPoint(IID_IUndeclared, &point), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(DIID_ITestEvents, &point), S_OK);
    IConnectionPointContainer *back = nullptr;
    ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    // The container was returned with a reference, which is given back at once as only the call's
    // success matters.
    back->Release();
    CountedObject sink;
    // The point asks a sink for its event interface, so without this the plain CountedObject would
    // be turned down by Advise.
    sink.alsoAnswers = &DIID_ITestEvents;
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    // Read on the served object itself, not through the proxy, which proves that the Advise took
    // effect on the far side.
    EXPECT_EQ(pair.served.events.connections(), 1u);
    // A cookie that was never given out is refused and leaves the real connection in place for the
    // next call.
    EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(pair.served.events.connections(), 0u);
    point->Release();
    container->Release();
}

} // namespace proxy_test
