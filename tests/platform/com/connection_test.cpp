// Calls over a connection: values and HRESULTs arrive, out values and error
// texts travel back, a sink passed as an argument is called back, releases
// and closed connections release what was held, a malformed frame ends only
// its own connection.
#include "qvcom/connection.h"

#include "qvcom/wire.h"

#include "../unprivileged.h"
#include "counted_object.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace connection_test
{

using qvcom::ComConnection;
using qvcomtest::CountedObject;

// Runs calls between two ComConnection ends, over a socket pair in one process or over a
// listener's socket. A test takes proxy(1), which stands for the object the other end was started
// with, and calls it through invoke(); Server::Invoke then picks the action by DISPID. Results,
// out values and error texts come back through the same call, and a sink passed as an argument is
// called in the opposite direction. The serving end must exist before a call is made, and a proxy
// is released by the test that took it.
enum : DISPID { kEcho = 1, kSum = 2, kFail = 3, kCallBack = 4, kKeep = 5, kCaller = 6 };

// The served object: Echo(text) -> text, Sum(a, b, [out] sum), Fail() ->
// E_FAIL with a text, CallBack(sink) invokes the sink's DISPID 1,
// Keep(sink) holds the sink.
struct Server final : CountedObject {
    // Null until Keep is called; from then on it owns one reference, which the destructor gives
    // back.
    IDispatch *kept = nullptr;
    ~Server()
    {
        if (kept)
            kept->Release();
    }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *p, VARIANT *result,
                   EXCEPINFO *exception, uint32_t *) override
    {
        switch (member) {
        case kEcho:
            // The copy gives the result its own string or array, so the argument and the result
            // can be cleared independently.
            return VariantCopy(result, &p->rgvarg[0]);
        // Automation passes arguments last first: rgvarg[2] is a, rgvarg[1] is b and rgvarg[0] is
        // the out pointer.
        case kSum:
            *p->rgvarg[0].plVal = p->rgvarg[2].lVal + p->rgvarg[1].lVal;
            return S_OK;
        case kFail:
            // The string is handed over with the EXCEPINFO; whoever receives it frees it, as the
            // test does with its own copy.
            exception->bstrDescription = SysAllocString(u"no such volume");
            return E_FAIL;
        case kCallBack:
            // This runs while the client still waits for CallBack to return, so the client's end
            // has to serve a call in the middle of its own. Sink::Invoke reads no parameters,
            // hence the null DISPPARAMS.
            return p->rgvarg[0].pdispVal->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr,
                                                 nullptr);
        case kKeep:
            kept = p->rgvarg[0].pdispVal;
            // An argument belongs to the caller and is good only for the call, so keeping it needs
            // a reference of its own.
            kept->AddRef();
            return S_OK;
        // Asked from inside Invoke because the answer depends on the call being served; outside
        // one it describes the process itself.
        case kCaller: // whether the caller is an administrator
            *p->rgvarg[0].plVal = QvComCallerIsAdministrator() ? 1 : 0;
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }
};

struct Sink final : CountedObject {
    // Atomic, so that a call served on another thread may raise it while the test reads it.
    std::atomic<int> fired{0};
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                   uint32_t *) override
    {
        if (member == 1)
            ++fired;
        return S_OK;
    }
};

struct Pair {
    // Declared first so that it is destroyed last, after both connection pointers have been
    // dropped.
    Server server;
    std::shared_ptr<ComConnection> serving, client;
    Pair()
    {
        int fds[2];
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // is only recorded here.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        serving = ComConnection::start(fds[0], &server);
        // The client end serves no object of its own; what it exports are the sinks passed as
        // arguments.
        client = ComConnection::start(fds[1]);
    }
};

// Calls with positional arguments, which must be listed last first, and then frees them. The
// vector copies the VARIANT structs but not what they point to, so strings and arrays passed in
// are used up by the call and the test must not clear them again. By-reference values point into
// the test's own variables, and dispatch arguments were put in without AddRef, so clearing those
// would be wrong.
HRESULT invoke(IDispatch *object, DISPID member, std::vector<VARIANT> args, VARIANT *result = nullptr,
               EXCEPINFO *exception = nullptr)
{
    DISPPARAMS p{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
    HRESULT hr = object->Invoke(member, GUID_NULL, 0, DISPATCH_METHOD, &p, result, exception, nullptr);
    for (VARIANT &v : args)
        if (!(v.vt & VT_BYREF) && v.vt != VT_DISPATCH)
            VariantClear(&v);
    return hr;
}

using qvcomtest::i4;

TEST(Connection, ValuesOutValuesHresultsAndTextsArrive)
{
    Pair pair;
    IDispatch *server = pair.client->proxy(1);
    VARIANT text = i4(VT_BSTR, 0);
    // Six characters with a null in the middle, so the text arrives whole only if its length
    // travels with it.
    const std::u16string echo(u"zar\0vo", 6);
    text.bstrVal = SysAllocStringLen(echo.data(), 6);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(invoke(server, kEcho, {text}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal, SysStringLen(result.bstrVal)), echo);
    VariantClear(&result);

    int32_t sum = 0;
    VARIANT out = i4(VT_BYREF | VT_I4, 0);
    // The server writes through a pointer on its own side; the value has to be carried back into
    // this variable.
    out.plVal = &sum;
    // Last first, this is a = 2 and b = 40, so the sum is 42.
    ASSERT_EQ(invoke(server, kSum, {out, i4(VT_I4, 40), i4(VT_I4, 2)}), S_OK);
    EXPECT_EQ(sum, 42);

    EXCEPINFO exception{};
    EXPECT_EQ(invoke(server, kFail, {}, nullptr, &exception), E_FAIL);
    ASSERT_NE(exception.bstrDescription, nullptr);
    EXPECT_EQ(std::u16string(exception.bstrDescription), u"no such volume");
    SysFreeString(exception.bstrDescription);
    // No case handles 77, so the default branch's HRESULT must come back unchanged.
    EXPECT_EQ(invoke(server, 77, {}), DISP_E_MEMBERNOTFOUND);
    server->Release();
}

// A value of thousands of strings goes out as an argument and comes back as
// the result (read in place from the socket), whole, twice in a row.
TEST(Connection, ThousandsOfStringsCrossBothWays)
{
    Pair pair;
    IDispatch *server = pair.client->proxy(1);
    constexpr int32_t kCount = 8192;
    for (int round = 0; round < 2; ++round) {
        VARIANT array = i4(VT_ARRAY | VT_VARIANT, 0);
        array.parray = SafeArrayCreateVector(VT_VARIANT, 0, kCount);
        for (int32_t i = 0; i < kCount; ++i) {
            // Lengths run from 0 to 599 and letters cycle through the alphabet: in round 0,
            // element 27 is 27 times 'b'. Adding the round changes every length, so data left from
            // the first round would not pass in the second; there element 599 is empty.
            VARIANT v =
                qvcomtest::text(std::u16string((i + round) % 600, static_cast<char16_t>(u'a' + i % 26)));
            SafeArrayPutElement(array.parray, &i, &v);
            // SafeArrayPutElement stored a copy, so this one is freed here. The array itself is
            // freed by invoke().
            VariantClear(&v);
        }
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(invoke(server, kEcho, {array}, &result), S_OK);
        ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        int32_t upper = 0;
        SafeArrayGetUBound(result.parray, 1, &upper);
        // The lower bound is 0, so 8192 elements end at 8191.
        ASSERT_EQ(upper, kCount - 1);
        for (int32_t i = 0; i < kCount; ++i) {
            VARIANT v;
            ASSERT_EQ(SafeArrayGetElement(result.parray, &i, &v), S_OK);
            ASSERT_EQ(v.vt, VT_BSTR);
            ASSERT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)),
                      std::u16string((i + round) % 600, static_cast<char16_t>(u'a' + i % 26)))
                << i;
            VariantClear(&v);
        }
        VariantClear(&result);
    }
    server->Release();
}

TEST(Connection, ASinkPassedAsAnArgumentIsCalledBack)
{
    Pair pair;
    IDispatch *server = pair.client->proxy(1);
    Sink sink;
    VARIANT arg = i4(VT_DISPATCH, 0);
    // No reference is added: the test keeps ownership and invoke() leaves dispatch arguments
    // alone.
    arg.pdispVal = &sink;
    ASSERT_EQ(invoke(server, kCallBack, {arg}), S_OK);
    EXPECT_EQ(sink.fired, 1);
    server->Release();
}

TEST(Connection, AClosedConnectionReleasesWhatItHeldAndFailsLaterCalls)
{
    Pair pair;
    IDispatch *server = pair.client->proxy(1);
    Sink sink;
    VARIANT arg = i4(VT_DISPATCH, 0);
    arg.pdispVal = &sink;
    ASSERT_EQ(invoke(server, kKeep, {arg}), S_OK);
    EXPECT_EQ(sink.refs, 2u); // the client's connection holds it for the server
    EXPECT_EQ(pair.client->exported(), 1u);
    pair.serving->close();
    // The release may happen on another thread after close() returns, so the loop waits for it,
    // with a limit that turns a lost release into a failure rather than a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.refs != 1u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(sink.refs, 1u);
    // The proxy is still held but has nothing behind it. The empty argument list is fine only
    // because the call must fail before reaching Sum, which reads three arguments.
    EXPECT_EQ(invoke(server, kSum, {}), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    server->Release();
    HRESULT hr = S_OK;
    EXPECT_EQ(ComConnection::connect("/nonexistent/qv.sock", hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
}

TEST(Connection, AMalformedFrameEndsOnlyItsOwnConnection)
{
    Server server;
    int bad[2], good[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bad), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, good), 0);
    auto badServing = ComConnection::start(bad[0], &server);
    auto goodServing = ComConnection::start(good[0], &server);
    auto client = ComConnection::start(good[1]);
    // A call frame whose payload is cut short of its arguments.
    qvcom::wire::FrameHeader header{4, qvcom::wire::kCall, 1};
    // The header goes out as its raw bytes, and the four bytes appended next match the 4 it was
    // built with.
    std::string frame(reinterpret_cast<const char *>(&header), sizeof header);
    frame += "\x01\x02\x03\x04";
    ASSERT_EQ(::write(bad[1], frame.data(), frame.size()), ssize_t(frame.size()));
    char byte;
    // A result of 0 is end of stream. The read blocks until then, so closed() can be checked right
    // after it without polling.
    EXPECT_EQ(::read(bad[1], &byte, 1), 0); // the server closed it
    ::close(bad[1]);
    EXPECT_TRUE(badServing->closed());
    // Both connections serve the same object, so a correct sum here shows that neither the object
    // nor the other connection was harmed.
    IDispatch *proxy = client->proxy(1);
    int32_t sum = 0;
    VARIANT out = i4(VT_BYREF | VT_I4, 0);
    out.plVal = &sum;
    EXPECT_EQ(invoke(proxy, kSum, {out, i4(VT_I4, 1), i4(VT_I4, 2)}), S_OK);
    EXPECT_EQ(sum, 3);
    proxy->Release();
}

// A listener of `server` on a socket any user reaches, removed at the end.
struct OpenListener {
    OpenListener(IUnknown *server, bool admitUsers)
    {
        // mkdtemp makes a directory that only its owner may enter; 0755 lets another user reach
        // the socket inside. On failure the listener stays null, which the tests check first.
        if (::mkdtemp(dir) == nullptr || ::chmod(dir, 0755) != 0)
            return;
        path = std::string(dir) + "/server.sock";
        HRESULT hr = E_FAIL;
        listener = qvcom::ComListener::listen(path, server, hr, admitUsers);
    }
    ~OpenListener()
    {
        // rmdir removes only an empty directory, so the listener has to end, and its socket go,
        // beforehand. Left to member destruction, that would happen too late.
        listener.reset();
        ::rmdir(dir);
    }
    // Eighteen characters and the terminator; mkdtemp replaces the X's in place, so this has to be
    // a writable array.
    char dir[19] = "/tmp/qv-com-XXXXXX";
    std::string path;
    std::unique_ptr<qvcom::ComListener> listener;
};

// Calls from another user are refused, each one, and reach nothing.
TEST(Connection, AListenerAdmitsAdministratorsOnly)
{
    QV_REQUIRE_OTHER_USER();
    Server server;
    OpenListener open(&server, false);
    ASSERT_NE(open.listener, nullptr);
    const std::string &path = open.path;
    // Reports two things: the return value says whether a connection was made and the sum arrived,
    // and result holds the HRESULT of the call itself.
    auto sum_over = [&](HRESULT &result) {
        HRESULT connected = E_FAIL;
        auto client = ComConnection::connect(path, connected);
        if (!client)
            return connected;
        IDispatch *proxy = client->proxy(1);
        int32_t sum = 0;
        VARIANT out = i4(VT_BYREF | VT_I4, 0);
        out.plVal = &sum;
        result = invoke(proxy, kSum, {out, i4(VT_I4, 1), i4(VT_I4, 2)});
        proxy->Release();
        return sum == 3 ? S_OK : S_FALSE;
    };
    HRESULT result = E_FAIL;
    EXPECT_EQ(sum_over(result), S_OK);
    EXPECT_EQ(result, S_OK);
    int status = unprivileged::run([&] {
        HRESULT refused = S_OK;
        // S_FALSE means that connecting worked but the sum stayed 0, so the refusal came as the
        // answer to the call and not as a failed connect.
        return sum_over(refused) == S_FALSE && refused == E_ACCESSDENIED ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// A listener that admits users serves another user's calls, each telling
// the server who called.
TEST(Connection, AListenerThatAdmitsUsersTellsTheServerWhoCalls)
{
    QV_REQUIRE_OTHER_USER();
    Server server;
    OpenListener open(&server, true);
    ASSERT_NE(open.listener, nullptr);
    const std::string &path = open.path;
    // Gives 1 or 0 as the server's answer, -1 if no connection was made or no value came back, and
    // -2 if the call failed.
    auto caller = [&] {
        HRESULT connected = E_FAIL;
        auto client = ComConnection::connect(path, connected);
        if (!client)
            return -1;
        IDispatch *proxy = client->proxy(1);
        int32_t administrator = -1;
        VARIANT out = i4(VT_BYREF | VT_I4, 0);
        out.plVal = &administrator;
        HRESULT result = invoke(proxy, kCaller, {out});
        proxy->Release();
        return result == S_OK ? administrator : -2;
    };
    EXPECT_EQ(caller(), 1);
    EXPECT_EQ(unprivileged::run([&] { return caller() == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(QvComCallerIsAdministrator(), ::geteuid() == 0); // no call served here
}

} // namespace connection_test
