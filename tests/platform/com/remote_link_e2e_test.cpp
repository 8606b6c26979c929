// Activation from another machine: a second machine, with the first in its
// hosts table, creates the test server there with an account's identity.
// An administrator account works (also through a relay that never sees
// the password); another account, a wrong password or no identity are
// refused E_ACCESSDENIED and start nothing; an unknown host cannot be
// reached; the machine's own name is this machine.
#include "com_machine.h"
#include "testsrv/test_server.h"

#include "qvcom/accounts.h"
#include "qvcom/activation.h"
#include "qvcom/activator_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace remote_link_e2e_test
{

namespace
{

using namespace qvcomtest;

// Runs two machines side by side and activates the test server on one from the other, with the
// test process bound to the client. The fixture starts the server machine with one administrator
// and one ordinary account, then a client whose hosts file points at the server's directory. The
// tests go through create_on, which builds the identity and the activation request, and look at
// the server machine's processes to see what was started. Both machines are shared by the whole
// suite, so a test that starts a server waits for it to end before the next one counts processes.
constexpr const char *kServerHost = "COMSRV1";
constexpr const char *kClientHost = "COMCLI2";
constexpr const char *kAdminPassword = "Opal-Lantern-42";
constexpr const char *kViewerPassword = "Quiet-Harbor-7";

// `simctl machine account add` with the password on standard input.
bool add_account(const std::string &dir, const std::string &name, const std::string &password, bool admin)
{
    // The shell reports the status of the last command in a pipe, so the result is that of simctl
    // and not of printf. Password and directory stand between single quotes and must not contain
    // one themselves; the name is not quoted at all.
    std::string command = "printf '%s\\n' '" + password + "' | '" SIMCTL_PATH "' machine account add " +
                          name + (admin ? " --administrator " : " ") + "'" + dir + "' >/dev/null";
    return std::system(command.c_str()) == 0;
}

std::u16string wide(const std::string &text)
{
    // Turns each char into one UTF-16 unit, which is right for the ASCII hosts, names and
    // passwords used here but would not decode UTF-8.
    return std::u16string(text.begin(), text.end());
}

// An identity over `user` and `password`, which must outlive it.
COAUTHIDENTITY identity_of(std::u16string &user, std::u16string &password)
{
    // The lengths count UTF-16 units without a terminator, and the flag at the end says that the
    // strings are UTF-16. The domain is left null with length 0.
    return {reinterpret_cast<uint16_t *>(user.data()),
            static_cast<uint32_t>(user.size()),
            nullptr,
            0,
            reinterpret_cast<uint16_t *>(password.data()),
            static_cast<uint32_t>(password.size()),
            SEC_WINNT_AUTH_IDENTITY_UNICODE};
}

class RemoteMachines : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Without root both pointers stay null. The reset in TearDownTestSuite accepts that, and
        // SetUp has its own root check before it dereferences them.
        if (!qvtest::is_root())
            return;
        server_ = std::make_unique<e2e::Machine>();
        client_ = std::make_unique<e2e::Machine>();
        server_->start({.create = {"--no-fabric", "--host", kServerHost, "--no-product"},
                        .prepare = [](const std::string &dir) {
                            return commachine::install_server(dir) &&
                                   add_account(dir, "opsadmin", kAdminPassword, true) &&
                                   add_account(dir, "viewer", kViewerPassword, false);
                        }});
        // The server is started first because the client's hosts line needs its directory. The
        // closure takes its own copy of the path.
        std::string serverDir = server_->dir;
        client_->start({.create = {"--no-fabric", "--host", kClientHost, "--no-product"},
                        .prepare = [serverDir](const std::string &dir) {
                            std::ofstream hosts(dir + "/hosts");
                            hosts << kServerHost << " " << serverDir << "\n";
                            return bool(hosts);
                        }});
    }
    static void TearDownTestSuite()
    {
        client_.reset();
        server_.reset();
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machines and their accounts are an administrator's");
        ASSERT_TRUE(server_->running() && client_->running());
        client_->bind();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped the test, so the same root check keeps
        // CoUninitialize from running without a matching CoInitializeEx.
        if (qvtest::is_root())
            CoUninitialize();
    }

    static std::vector<pid_t> servers()
    {
        // Finds processes by the server image inside the server machine's directory, so a copy
        // started from another directory would not be counted.
        return commachine::processes_with(commachine::server_image(server_->dir));
    }

    // Creates the test server on `host` as `user` (none when empty) and, with
    // `blanket`, sets the same identity as the proxy's blanket.
    static HRESULT create_on(const std::string &host, const std::string &user, const std::string &password,
                             ITestServer **server, bool blanket = false)
    {
        // The request is a chain of pointers: info to auth, auth to identity, identity to the two
        // strings. All of them are locals of this function, so they stay valid until both COM
        // calls have returned.
        std::u16string name = wide(host), u = wide(user), p = wide(password);
        COAUTHIDENTITY identity = identity_of(u, p);
        // An empty user leaves the identity pointer null, which is how a test asks for activation
        // without any identity.
        COAUTHINFO auth{RPC_C_AUTHN_WINNT,
                        RPC_C_AUTHZ_NONE,
                        nullptr,
                        RPC_C_AUTHN_LEVEL_CONNECT,
                        RPC_C_IMP_LEVEL_IMPERSONATE,
                        user.empty() ? nullptr : &identity,
                        EOAC_NONE};
        COSERVERINFO info{0, name.data(), &auth, 0};
        // The interface pointer starts as null and is handed to the caller on failure too, so a
        // test can check that a refused activation gave it nothing.
        MULTI_QI qi{&IID_ITestServer, nullptr, S_OK};
        HRESULT hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                        &info, 1, &qi);
        *server = static_cast<ITestServer *>(qi.pItf);
        if (blanket && SUCCEEDED(hr))
            hr = CoSetProxyBlanket(qi.pItf, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, &identity,
                                   EOAC_NONE);
        // A failure of the activation or of the blanket comes first. Otherwise the result recorded
        // for the single requested interface counts, because CoCreateInstanceEx reports each
        // interface separately.
        return SUCCEEDED(hr) ? qi.hr : hr;
    }

    static inline std::unique_ptr<e2e::Machine> server_, client_;
};

TEST_F(RemoteMachines, AnAdministratorAccountWorks)
{
    ITestServer *server = nullptr;
    ASSERT_EQ(create_on(kServerHost, "opsadmin", kAdminPassword, &server, true), S_OK);
    int32_t sum = 0, pid = 0;
    EXPECT_EQ(server->Sum(20, 22, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    ASSERT_EQ(server->Pid(&pid), S_OK);
    // Exactly one server process runs, and its pid is the one the object itself returned, so the
    // call was answered on the server machine and not by a local copy.
    EXPECT_EQ(servers(), std::vector<pid_t>{pid});
    server->Release();
    // Releasing the last reference lets the server end by itself. It lingers for a moment first,
    // hence the wait instead of an immediate check.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, std::chrono::seconds(10)));
    // The accounts file is root's alone and holds no password.
    struct stat st {
    };
    ASSERT_EQ(stat((server_->dir + "/" + qvcom::activator::kAccountsPath).c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner and nothing
    // to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(server_->dir + "/accounts").find(kAdminPassword), std::string::npos);
}

TEST_F(RemoteMachines, OtherIdentitiesAreRefusedAndStartNothing)
{
    struct Case {
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"viewer", kViewerPassword},   // not an administrator
        {"opsadmin", kViewerPassword}, // a wrong password
        {"nobody", kAdminPassword},    // no such account
        {"", ""},                      // no identity
    };
    for (const Case &c : cases) {
        ITestServer *server = nullptr;
        EXPECT_EQ(create_on(kServerHost, c.user, c.password, &server), E_ACCESSDENIED) << c.user;
        EXPECT_EQ(server, nullptr);
        // This holds only if earlier tests waited for their servers to end; one left over would
        // look like a process started by the refused call.
        EXPECT_TRUE(servers().empty()) << c.user;
    }
}

TEST_F(RemoteMachines, AnUnknownHostCannotBeReachedAndTheOwnNameIsThisMachine)
{
    ITestServer *server = nullptr;
    EXPECT_EQ(create_on("NOSUCHHOST", "opsadmin", kAdminPassword, &server),
              static_cast<HRESULT>(0x800706BAu));
    // This machine has no such class registered.
    EXPECT_EQ(create_on(kClientHost, "opsadmin", kAdminPassword, &server), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(server, nullptr);
}

// A relay between the client and the server machine's activator that keeps
// every byte it passes.
class Relay
{
public:
    // Listens on a loopback port and starts a thread that serves one connection. If any step of
    // the setup fails, port stays 0 and no thread runs, so a user checks port before relying on
    // the relay.
    explicit Relay(int targetPort)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address asks for port 0, so the system picks a free one; getsockname then reads back
        // which port it was.
        if (bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, targetPort] {
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(targetPort));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(target, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
                char buffer[4096];
                // Ends when one side closes, when passing bytes on fails, or when neither side
                // sends anything for 10 seconds.
                for (bool open = true; open && poll(p, 2, 10000) > 0;) {
                    for (int i = 0; i < 2 && open; ++i) {
                        // A hang-up is handled like data, because the read that follows then
                        // returns 0 and ends the loop.
                        if (!(p[i].revents & (POLLIN | POLLHUP)))
                            continue;
                        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                        // The peer of entry i is entry 1 - i: what the client sends (0) goes to
                        // the target (1), and the other way round.
                        open = n > 0 && qv::write_all(p[1 - i].fd, buffer, static_cast<size_t>(n));
                        if (open) {
                            std::lock_guard<std::mutex> hold(lock_);
                            seen_.append(buffer, static_cast<size_t>(n));
                        }
                    }
                }
            }
            close(target);
            close(client);
        });
    }
    ~Relay()
    {
        // Shutting down the listening socket wakes a thread still blocked in accept4; without it
        // the join would never return if no client had connected. The descriptor is closed after
        // the join, so the thread cannot use a number that was given out again.
        shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(listen_);
    }
    std::string seen()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    int port = 0;

private:
    int listen_ = -1;
    std::thread thread_;
    // Guards seen_, which the relay thread appends to while a test may read it.
    std::mutex lock_;
    // Holds both directions in one string, in the order in which the bytes were passed on.
    std::string seen_;
};

TEST_F(RemoteMachines, ARelayNeverSeesThePassword)
{
    std::string portFile = server_->dir + "/" + qvcom::activator::kPortPath;
    int realPort = 0;
    std::ifstream(portFile) >> realPort;
    ASSERT_GT(realPort, 0);
    std::string seen;
    {
        Relay relay(realPort);
        ASSERT_GT(relay.port, 0);
        // The client takes the activator's port from this file, so putting the relay's port there
        // sends the next activation through the relay.
        std::ofstream(portFile) << relay.port << "\n";
        ITestServer *server = nullptr;
        HRESULT hr = create_on(kServerHost, "opsadmin", kAdminPassword, &server);
        // The real port goes back before the result is asserted, because a failed ASSERT leaves
        // the test at once and later tests need the file intact.
        std::ofstream(portFile) << realPort << "\n";
        ASSERT_EQ(hr, S_OK);
        int32_t sum = 0;
        EXPECT_EQ(server->Sum(1, 2, &sum), S_OK);
        EXPECT_EQ(sum, 3);
        server->Release();
        EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
        seen = relay.seen();
    }
    // Without this check the password search below would also succeed on a relay that nothing had
    // passed through.
    EXPECT_NE(seen.find("opsadmin"), std::string::npos) << "the relay saw no activation";
    // Searches for the password as plain bytes and as UTF-16. The second form needs its explicit
    // length: half the bytes of ASCII text in UTF-16 are zero, and a copy up to the first zero
    // would hold a single character.
    for (const std::string &form : {std::string(kAdminPassword),
                                    std::string(reinterpret_cast<const char *>(wide(kAdminPassword).data()),
                                                wide(kAdminPassword).size() * 2)})
        EXPECT_EQ(seen.find(form), std::string::npos);
}

TEST_F(RemoteMachines, ABlanketWithAnotherIdentityIsRefused)
{
    ITestServer *server = nullptr;
    ASSERT_EQ(create_on(kServerHost, "opsadmin", kAdminPassword, &server), S_OK);
    std::u16string user = wide("viewer"), password = wide(kViewerPassword);
    COAUTHIDENTITY viewer = identity_of(user, password);
    // The proxy was opened as opsadmin, so a valid account with its correct password is still
    // refused when it differs from the one the connection uses.
    EXPECT_EQ(CoSetProxyBlanket(server, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, &viewer, EOAC_NONE),
              E_ACCESSDENIED);
    // The connection keeps the identity it was opened with.
    int32_t sum = 0;
    EXPECT_EQ(server->Sum(2, 2, &sum), S_OK);
    server->Release();
    EXPECT_TRUE(eventually([] { return servers().empty(); }, std::chrono::seconds(10)));
}

} // namespace

} // namespace remote_link_e2e_test
