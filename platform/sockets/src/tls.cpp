// The TLS server side of a connection: one context per name and process,
// the certificate and key read per connection from PEM files through the
// platform's file calls and parsed in memory, and a non-blocking handshake
// stepped by the handler's rounds.
#include "qv/sockets/tcp_socket.h"

#include "qvwin/crtio.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>

namespace qv::sockets
{

namespace
{

// The process's contexts by name, freed at exit.
struct Contexts {
    std::mutex mutex; // guards byName
    std::map<std::string, SSL_CTX *> byName;
    ~Contexts()
    {
        for (auto &entry : byName)
            SSL_CTX_free(entry.second);
    }
};

Contexts &contexts()
{
    // The library is started first, so that its own clean-up at exit runs
    // after the contexts are freed.
    OPENSSL_init_ssl(0, nullptr);
    static Contexts all;
    return all;
}

// The named server context, made on first use: TLS 1.2 and later, the
// name as session-id context.
SSL_CTX *server_context(const std::string &name)
{
    Contexts &all = contexts();
    std::lock_guard<std::mutex> hold(all.mutex);
    auto it = all.byName.find(name);
    if (it != all.byName.end())
        return it->second;
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_session_id_context(
        context, reinterpret_cast<const unsigned char *>(name.data()),
        static_cast<unsigned>(std::min<size_t>(name.size(), SSL_MAX_SID_CTX_LENGTH)));
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    all.byName[name] = context;
    return context;
}

// The whole file, through the platform's path mapping; false when it
// cannot be read.
bool read_file(const std::string &path, std::string &text)
{
    FILE *file = QvCrtFopen(path.c_str(), "rb");
    if (!file)
        return false;
    text.clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio(const std::string &text)
{
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

} // namespace

void TcpSocket::InitializeContext(const std::string &name, const std::string &certificateFile,
                                  const std::string &keyFile, const std::string &password)
{
    context_ = server_context(name);
    certificateFile_ = certificateFile;
    keyFile_ = keyFile;
    password_ = password;
}

bool TcpSocket::StartTls()
{
    if (!context_) {
        Handler().Log(this, "InitSSLServer", -1, "no TLS context", LogLevel::error);
        return false;
    }
    ssl_ = SSL_new(context_);
    if (!ssl_ || SSL_set_fd(ssl_, GetSocket()) != 1) {
        ReportTls("SSL_new", 0);
        return false;
    }
    std::string pem;
    X509 *certificate = nullptr;
    if (read_file(certificateFile_, pem)) {
        Bio bio = memory_bio(pem);
        certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    bool certificateOk = certificate && SSL_use_certificate(ssl_, certificate) == 1;
    X509_free(certificate);
    if (!certificateOk) {
        ERR_clear_error();
        Handler().Log(this, "SSL_use_certificate", -1, "Couldn't read certificate file " + certificateFile_,
                      LogLevel::fatal);
        return false;
    }
    EVP_PKEY *key = nullptr;
    if (read_file(keyFile_, pem)) {
        Bio bio = memory_bio(pem);
        key =
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(password_.c_str()))
                : nullptr;
    }
    bool keyOk = key && SSL_use_PrivateKey(ssl_, key) == 1;
    EVP_PKEY_free(key);
    if (!keyOk) {
        ERR_clear_error();
        Handler().Log(this, "SSL_use_PrivateKey", -1, "Couldn't read private key file " + keyFile_,
                      LogLevel::fatal);
        return false;
    }
    SSL_set_accept_state(ssl_);
    handshaking_ = true;
    return true;
}

void TcpSocket::StepHandshake()
{
    tlsWantsWrite_ = false;
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        handshaking_ = false;
        ConnectionAccepted();
        // Application data may have come with the handshake's last flight
        // and already sit in the library's buffer, where no wait sees it.
        if (!CloseAndDelete())
            ReadTls();
        return;
    }
    int e = SSL_get_error(ssl_, result);
    if (e == SSL_ERROR_WANT_READ)
        return;
    if (e == SSL_ERROR_WANT_WRITE) {
        tlsWantsWrite_ = true;
        return;
    }
    ReportTls("SSL_accept", result);
    SetCloseAndDelete();
}

void TcpSocket::ReadTls()
{
    char buffer[16384];
    for (;;) {
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            Received(buffer, static_cast<size_t>(n));
            if (CloseAndDelete())
                return;
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ)
            return;
        if (e == SSL_ERROR_WANT_WRITE) {
            tlsWantsWrite_ = true;
            return;
        }
        if (e != SSL_ERROR_ZERO_RETURN)
            ReportTls("SSL_read", n);
        SetCloseAndDelete();
        return;
    }
}

// A failed TLS call, at information level: the peer's doing, not ours.
void TcpSocket::ReportTls(const char *call, int result)
{
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    Handler().Log(this, call, result, text, LogLevel::info);
}

} // namespace qv::sockets
