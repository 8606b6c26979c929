// The TLS server side: the handshake in the handler's rounds, the
// certificate and key read for every connection, and the failures a peer
// or a file can cause.
#include "sockets_fixture.h"
#include "test_certificate.h"

#include <openssl/err.h>

#include <filesystem>
#include <stdio.h>

namespace tls_test
{

namespace
{

using namespace socketstest;
namespace fs = std::filesystem;

// Runs the echo server over TLS with a certificate written afresh for each test. The fixture
// stores a function in g_tls that hands the file and pass phrase to a connection's context, and
// installs it before the listener starts. An OpenSSL client then trusts that same file and
// attempts a handshake, while plain clients play the silent or mistaken peer. Failures are judged
// from the client's result, the connection counters and the levels in the sink.
constexpr char kContext[] = "kit test context";
constexpr char kPhrase[] = "Abc123xyz";

// A TLS client that checks the server's certificate against `ca`.
class TlsClient
{
public:
    // Does the whole handshake here and leaves the outcome in ok(). A maxVersion of 0 keeps the
    // library's default range.
    TlsClient(unsigned port, const fs::path &ca, int maxVersion = 0) : tcp_(port)
    {
        context_ = SSL_CTX_new(TLS_client_method());
        if (maxVersion)
            SSL_CTX_set_max_proto_version(context_, maxVersion);
        // The certificate is self-signed, so the server's own file serves as the trusted root.
        SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, tcp_.fd());
        timeval limit{5, 0};
        // The socket blocks, so this bounds each receive inside SSL_connect and SSL_read to 5
        // seconds.
        setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ok_ = tcp_.connected() && SSL_connect(ssl_) == 1;
        // A failed handshake leaves entries in this thread's OpenSSL error queue, which could
        // confuse a later call on another connection.
        ERR_clear_error();
    }
    // SSL_set_fd does not hand over the descriptor; tcp_ closes it after this body has run.
    ~TlsClient()
    {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    bool ok() const { return ok_; }
    long verify() const { return SSL_get_verify_result(ssl_); }
    int version() const { return SSL_version(ssl_); }
    bool send(const std::string &text)
    {
        return SSL_write(ssl_, text.data(), int(text.size())) == int(text.size());
    }
    std::string read(size_t want)
    {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            int n = SSL_read(ssl_, buf, int(std::min(sizeof buf, want - out.size())));
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }

private:
    Client tcp_;
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    bool ok_ = false;
};

class Tls : public HandlerFixture
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("qv_tls_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        pem_ = dir_ / "server.pem";
        ASSERT_TRUE(WriteTestPem(pem_, kPhrase, "localhost"));
        use(pem_, kPhrase);
        HandlerFixture::SetUp();
    }
    void TearDown() override
    {
        // The handler stops first, since its connections may read the files until then.
        HandlerFixture::TearDown();
        fs::remove_all(dir_);
    }
    void use(const fs::path &pem, const std::string &phrase)
    {
        std::string file = pem.string();
        // Copies the strings, because connections call this long after the arguments are gone. The
        // same file is given for certificate and key.
        g_tls = [file, phrase](qv::sockets::TcpSocket &s) {
            s.InitializeContext(kContext, file, file, phrase);
        };
    }
    bool any_error_report() const
    {
        for (const Report &r : sink_.reports())
            if (r.level >= qv::sockets::LogLevel::error)
                return true;
        return false;
    }

    fs::path dir_, pem_;
};

TEST_F(Tls, TheHandshakeRunsInTheRoundsAndLinesComeBackEncrypted)
{
    TlsClient client(port_, pem_);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.verify(), X509_V_OK);
    EXPECT_GE(client.version(), TLS1_2_VERSION);
    ASSERT_TRUE(client.send("secret\n"));
    EXPECT_EQ(client.read(12), "echo:secret\n");
    EXPECT_FALSE(any_error_report());
}

TEST_F(Tls, TwelveIsTheOldestVersionServed)
{
    TlsClient twelve(port_, pem_, TLS1_2_VERSION);
    ASSERT_TRUE(twelve.ok());
    EXPECT_EQ(twelve.version(), TLS1_2_VERSION);
    TlsClient eleven(port_, pem_, TLS1_1_VERSION);
    EXPECT_FALSE(eleven.ok());
}

TEST_F(Tls, ASilentPeerStallsNobody)
{
    // Connects and sends nothing, so its handshake stays unfinished while the second client
    // completes its own.
    Client silent(port_);
    ASSERT_TRUE(silent.connected());
    auto begin = std::chrono::steady_clock::now();
    TlsClient client(port_, pem_);
    EXPECT_TRUE(client.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(Tls, ClearTextToTheTlsPortIsClosedWithoutAnErrorReport)
{
    Client clear(port_);
    ASSERT_TRUE(clear.send("<OXAV_Len000000002>hi\n"));
    EXPECT_TRUE(clear.closed());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        // Deletion is awaited first; only then does an accepted count of 0 show that a failed
        // handshake never reaches ConnectionAccepted.
        return seen_.deleted == 1;
    }));
    EXPECT_EQ(seen_.accepted, 0);
    EXPECT_FALSE(any_error_report()) << "a failed handshake is reported at information level";
}

TEST_F(Tls, AnUnreadableFileOrAWrongPhraseFailsTheHandshakeAndNamesTheFile)
{
    // The missing file fails at the certificate. The wrong phrase gets past it, since the
    // certificate is stored in clear, and fails at the encrypted key.
    struct Case {
        fs::path file;
        std::string phrase;
        std::string message;
    } cases[] = {
        {dir_ / "missing.pem", kPhrase, "Couldn't read certificate file " + (dir_ / "missing.pem").string()},
        {pem_, "wrong-one", "Couldn't read private key file " + pem_.string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        use(c.file, c.phrase);
        TlsClient client(port_, pem_);
        EXPECT_FALSE(client.ok());
        EXPECT_TRUE(eventually([&] { return sink_.has(c.message); }));
    }
    // The files are read again for the next connection.
    use(pem_, kPhrase);
    // Listener and handler are the same as in the failed cases, so success shows that those
    // failures left both working.
    TlsClient good(port_, pem_);
    EXPECT_TRUE(good.ok());
}

} // namespace

} // namespace tls_test
