// Activation on a booted machine: the first client starts the registered
// test server, a second shares it; values, HRESULTs and error texts cross;
// a killed client's object is released and the server ends after its last
// release; the refusals (an unknown class, a server that never registers or
// quits, a client or server that is not an administrator); events reach a
// client's sink; a malformed frame ends only its own connection; and the
// machine's shutdown ends its servers.
#include "com_machine.h"
#include "counted_object.h"
#include "testsrv/test_server.h"

#include "qvcom/activation.h"
#include "qvcom/activator_protocol.h"

#include <sys/socket.h>

namespace activation_e2e_test
{

namespace
{

using namespace qvcomtest;

constexpr const char *kHost = "COMHOST";

// The whole suite shares one booted machine, so a server started by one test can still be ending
// when the next begins. Tests that count processes therefore call no_server_left first. Each
// test's thread joins the multithreaded apartment in SetUp and leaves it in TearDown.
class ActivationMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.create = {"--no-fabric", "--host", kHost, "--no-product"},
                              .prepare = commachine::install_server,
                              .bootEnv = {{"QV_COM_SERVER_WAIT_MS", "1500"}}});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's COM servers are an administrator's");
        e2e::SuiteMachine::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp skipped or failed, so the root check is repeated
        // here. Without it, CoUninitialize would run with no CoInitializeEx to match.
        if (qvtest::is_root())
            CoUninitialize();
    }

    static std::vector<pid_t> servers()
    {
        // The image path lies inside this machine's own directory, so a server of a machine in
        // another directory does not match.
        return commachine::processes_with(commachine::server_image(machine_));
    }

    static ITestServer *create(HRESULT &hr)
    {
        ITestServer *server = nullptr;
        // The caller owns the reference it gets and must release it, because a server ends only
        // after its last object goes.
        hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                              reinterpret_cast<void **>(&server));
        return server;
    }

    // A new object and its server's pid.
    static ITestServer *create_served(int32_t &pid)
    {
        HRESULT hr;
        ITestServer *server = create(hr);
        EXPECT_EQ(hr, S_OK);
        // Zeroed first, so a failed creation gives 0 and not a stale pid. ASSERT_* needs a
        // function returning void, so failures are only recorded here and callers assert on the
        // pointer.
        pid = 0;
        if (server != nullptr) {
            EXPECT_EQ(server->Pid(&pid), S_OK);
        }
        return server;
    }

    // Waits for servers of earlier tests to end: each test starts from none.
    static void no_server_left()
    {
        // A server ends some time after its last release, not during it, hence the polling for up
        // to ten seconds.
        EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
    }
};

TEST_F(ActivationMachine, FirstCreationStartsTheServerAndASecondClientSharesIt)
{
    // The exact comparison of servers() below would fail if a server of an earlier test were still
    // running.
    no_server_left();
    int32_t pid = 0;
    ITestServer *server = create_served(pid);
    ASSERT_NE(server, nullptr);
    // A pid other than the test's own shows that the object lives in another process and is
    // reached through a proxy.
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(servers(), std::vector<pid_t>{pid});
    // Started by the machine, root's, with "-Embedding".
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates arguments with NULs. Reading through stream iterators keeps them, and
    // std::string::find searches past them.
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(args.find(std::string("-Embedding")), std::string::npos);

    // This client is a process of its own. It prints the HRESULT in hex and then the server's pid,
    // so the same pid means a shared server. run_program waits for it to end, which leaves the
    // reference held here as the last one.
    commachine::ProgramRun other = commachine::run_program(machine_, {QVCOMTESTCLI_PATH, "pid"});
    EXPECT_EQ(other.out, "00000000 " + std::to_string(pid));
    server->Release();
    // The server ends after its last release.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, std::chrono::seconds(10)));
}

TEST_F(ActivationMachine, ValuesHresultsAndTheFailureTextCross)
{
    HRESULT hr;
    ITestServer *server = create(hr);
    ASSERT_EQ(hr, S_OK);

    // Only five units are passed on: p, a, NUL, t, h. Code on the way that stopped at a NUL would
    // return two.
    const char16_t withNul[] = u"pa\0th";
    BSTR text = SysAllocStringLen(withNul, 5);
    BSTR echoed = nullptr;
    ASSERT_EQ(server->Echo(text, &echoed), S_OK);
    ASSERT_NE(echoed, nullptr);
    EXPECT_EQ(std::u16string(echoed, SysStringLen(echoed)), std::u16string(withNul, 5));
    SysFreeString(echoed);

    int32_t sum = 0;
    EXPECT_EQ(server->Sum(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    SAFEARRAY *strings = nullptr;
    // 8192 strings of 300 two-byte units make 4,915,200 bytes of text, so this also exercises a
    // large reply.
    ASSERT_EQ(server->Strings(8192, 300, &strings), S_OK);
    ASSERT_NE(strings, nullptr);
    int32_t low = -1, high = -1;
    SafeArrayGetLBound(strings, 1, &low);
    SafeArrayGetUBound(strings, 1, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 8191);
    // The first, the last and one between are sampled. Element i starts with 'a' + i % 26, so 0
    // gives 'a', 25 gives 'z' and 8191 gives 'b' (26 * 315 = 8190, remainder 1).
    for (int32_t index : {0, 25, 8191}) {
        VARIANT v;
        VariantInit(&v);
        // SafeArrayGetElement copies the string into v, so each round must clear v; the array
        // keeps its own copy until SafeArrayDestroy.
        ASSERT_EQ(SafeArrayGetElement(strings, &index, &v), S_OK);
        ASSERT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(SysStringLen(v.bstrVal), 300u);
        EXPECT_EQ(v.bstrVal[0], static_cast<char16_t>(u'a' + index % 26));
        VariantClear(&v);
    }
    SafeArrayDestroy(strings);

    // The typed call has the HRESULT and leaves the text for GetErrorInfo; a
    // late-bound one has it in its exception record.
    EXPECT_EQ(server->Fail(text), E_FAIL);
    IErrorInfo *error = nullptr;
    // GetErrorInfo takes the error object from the thread and clears it, so it is read right after
    // the failing call, before another call can replace it.
    ASSERT_EQ(GetErrorInfo(0, &error), S_OK);
    BSTR description = nullptr;
    EXPECT_EQ(error->GetDescription(&description), S_OK);
    EXPECT_EQ(std::u16string(description, SysStringLen(description)), std::u16string(withNul, 5));
    SysFreeString(description);
    error->Release();
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    // The variant only borrows the string. It is not cleared afterwards, because text is freed
    // once at the end.
    arg.bstrVal = text;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXCEPINFO exception{};
    // Invoke returns the method's own E_FAIL and not DISP_E_EXCEPTION, although it fills in the
    // exception record.
    EXPECT_EQ(
        server->Invoke(kFail, IID_ITestServer, 0, DISPATCH_METHOD, &params, nullptr, &exception, nullptr),
        E_FAIL);
    ASSERT_NE(exception.bstrDescription, nullptr);
    EXPECT_EQ(std::u16string(exception.bstrDescription, SysStringLen(exception.bstrDescription)),
              std::u16string(withNul, 5));
    // Strings in an EXCEPINFO belong to the caller of Invoke.
    SysFreeString(exception.bstrDescription);
    SysFreeString(text);
    server->Release();
}

TEST_F(ActivationMachine, AKilledClientsObjectIsReleased)
{
    HRESULT hr;
    ITestServer *server = create(hr);
    ASSERT_EQ(hr, S_OK);
    commachine::Started holder = commachine::start_program(machine_, {QVCOMTESTCLI_PATH, "hold"});
    // The line arrives once the client has its object. Counting objects before reading it would
    // race with the client's start.
    std::string line = commachine::read_line(holder.out, std::chrono::seconds(20));
    close(holder.out);
    int32_t pid = 0, objects = 0;
    ASSERT_EQ(server->Pid(&pid), S_OK);
    EXPECT_EQ(line, "00000000 " + std::to_string(pid));
    EXPECT_EQ(server->Objects(&objects), S_OK);
    // One object is the test's and one the holder's, both in the same server.
    EXPECT_EQ(objects, 2);
    // SIGKILL cannot be caught, so the client gets no chance to release anything. The server has
    // to notice the loss by itself.
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    // The clean-up happens in the server's own time, so the count is polled. It stops at 1 because
    // the test still holds its object, which also keeps the server alive to answer.
    EXPECT_TRUE(eventually([&] { return server->Objects(&objects) == S_OK && objects == 1; }));
    server->Release();
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, std::chrono::seconds(10)));
}

TEST_F(ActivationMachine, ClassesThatCannotBeServedAreRefused)
{
    no_server_left();
    struct Case {
        const CLSID *clsid;
        HRESULT expected;
        const char *image; // the server's arguments, which must not be left running
    };
    const Case cases[] = {
        {&CLSID_Unregistered, REGDB_E_CLASSNOTREG, ""},
        {&CLSID_QuitServer, CO_E_SERVER_EXEC_FAILURE, " /quit"},
        {&CLSID_HangServer, CO_E_SERVER_EXEC_FAILURE, " /hang"},
        {&CLSID_SuspendedServer, CO_E_SERVER_EXEC_FAILURE, " /suspended"}, // never handed out
    };
    for (const Case &c : cases) {
        IUnknown *object = nullptr;
        EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                   reinterpret_cast<void **>(&object)),
                  c.expected)
            << qvcom::guid_text(*c.clsid);
        EXPECT_EQ(object, nullptr);
        // processes_with turns the NULs between arguments into spaces, so the image path followed
        // by " /hang" matches a server with that first argument. For the unregistered class the
        // suffix is empty, and any server of this machine would match.
        EXPECT_TRUE(commachine::processes_with(commachine::server_image(machine_) + c.image).empty())
            << c.image;
    }
}

TEST_F(ActivationMachine, OtherUsersAreRefusedAndStartNothing)
{
    // The client's path must be reachable for the other user, or the run would fail before it
    // asked for any activation.
    QV_REQUIRE_OTHER_USER_REACHES(QVCOMTESTCLI_PATH);
    no_server_left();
    commachine::ProgramRun client = commachine::run_program(machine_, {QVCOMTESTCLI_PATH, "create"}, true);
    // 80070005 is E_ACCESSDENIED.
    EXPECT_EQ(client.out, "80070005 0");
    // The client has already ended here, so a server started on its behalf would have had time to
    // appear.
    EXPECT_TRUE(servers().empty());
    // Nor may they serve a class.
    commachine::ProgramRun server =
        commachine::run_program(machine_, {commachine::server_image(machine_), "/tryregister"}, true);
    // 80004015 is CO_E_WRONG_SERVER_IDENTITY, the answer CoRegisterClassObject gives a user who is
    // not an administrator.
    EXPECT_EQ(server.out, "80004015");
}

// The client's sink, counting OnPing.
struct Sink final : qvcomtest::CountedObject {
    // Atomic because the event may be delivered on a thread other than the one that reads the
    // count.
    std::atomic<int> pings{0};
    Sink() { alsoAnswers = &DIID_ITestEvents; }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                   uint32_t *) override
    {
        if (member != kOnPing)
            return DISP_E_MEMBERNOTFOUND;
        ++pings;
        return S_OK;
    }
};

TEST_F(ActivationMachine, AnAdvisedSinkGetsTheFiredEvent)
{
    HRESULT hr;
    ITestServer *server = create(hr);
    ASSERT_EQ(hr, S_OK);
    IConnectionPointContainer *container = nullptr;
    ASSERT_EQ(server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&container)),
              S_OK);
    IConnectionPoint *point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(DIID_ITestEvents, &point), S_OK);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID_ITestEvents);
    // The sink lives on the stack, so the server must have dropped its references before the test
    // returns. The wait for refs to reach 1 near the end is there for that.
    Sink sink;
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    int32_t fired = 0;
    EXPECT_EQ(server->Fire(&fired), S_OK);
    // Fire reports how many sinks it reached: 1 while advised, 0 after Unadvise.
    EXPECT_EQ(fired, 1);
    // Read with no waiting, so OnPing must have run before Fire returned.
    EXPECT_EQ(sink.pings.load(), 1);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // A cookie is good for one Unadvise; the second finds no connection.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(server->Fire(&fired), S_OK);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(sink.pings.load(), 1);
    // The server let go of the sink.
    EXPECT_TRUE(eventually([&] { return sink.refs.load() == 1; }, std::chrono::seconds(5)));
    point->Release();
    container->Release();
    server->Release();
}

TEST_F(ActivationMachine, AMalformedFrameEndsOnlyItsOwnConnection)
{
    int32_t pid = 0;
    ITestServer *server = create_served(pid);
    ASSERT_NE(server, nullptr);
    // Each server listens on a socket named after its pid, which lets the test reach it without
    // going through a proxy.
    std::string socket = machine_ + "/" + qvcom::activator::kComDir + "/" + std::to_string(pid) + ".sock";
    // The length is given explicitly because the first frame contains NULs, at which a plain
    // literal would be cut off.
    const std::string frames[] = {
        std::string("\x05\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x02", 18), // cut
        std::string(64, '\xA7'),                                                                     // random
    };
    for (const std::string &frame : frames) {
        int fd = qv::ksock::connect_unix(socket);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        // Closing the write side tells the server that no more bytes follow, so it cannot go on
        // waiting for the rest of a cut frame.
        shutdown(fd, SHUT_WR);
        char c;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        // End of file also makes a socket readable. A read of 0 means the server closed the
        // connection without sending a reply.
        EXPECT_EQ(read(fd, &c, 1), 0) << "the server did not end the connection";
        close(fd);
    }
    int32_t sum = 0;
    // This proxy was connected before the bad frames arrived, and its connection must still carry
    // calls.
    EXPECT_EQ(server->Sum(1, 2, &sum), S_OK);
    EXPECT_EQ(sum, 3);
    server->Release();
}

TEST_F(ActivationMachine, ShutdownEndsTheServersFirst)
{
    int32_t pid = 0;
    ITestServer *server = create_served(pid);
    ASSERT_NE(server, nullptr);
    // The object is still held, so the server's end comes from the shutdown and not from a last
    // release.
    SimctlRun run = harness_->shutdown();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_FALSE(alive(pid));
    int32_t sum = 0;
    // The proxy outlives its server. Calls through it fail with an error, and it still has to be
    // released.
    EXPECT_EQ(server->Sum(1, 2, &sum), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    server->Release();
    // Later tests use the same machine, so it is booted again and simhost_ is taken afresh from
    // the harness.
    EXPECT_TRUE(harness_->boot());
    simhost_ = harness_->simhost;
}

} // namespace

} // namespace activation_e2e_test
