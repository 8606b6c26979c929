// A TCP connection of a handler: input in line mode (or raw), output queued
// by any thread and written by the handler's thread alone as the socket
// becomes writable, and an optional TLS server side whose handshake runs in
// the handler's rounds, so a peer that says nothing stalls nobody.
#pragma once

#include "qv/sockets/socket_handler.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace qv::sockets
{

class TcpSocket : public Socket
{
public:
    // A line reaches this many bytes without its end: the connection closes.
    static constexpr size_t kMaxLine = 8192;

    explicit TcpSocket(SocketHandler &handler);
    ~TcpSocket() override;

    // Hooks, in the order a connection meets them. ConnectionInit runs
    // before the socket joins the handler; InitSSLServer before the TLS
    // handshake (it names the context); ConnectionAccepted once the
    // connection is ready (after the handshake when TLS is on).
    virtual void ConnectionInit() {}
    virtual void InitSSLServer() {}
    virtual void ConnectionAccepted() {}
    virtual void ConnectFailed() {}
    // One complete input line without its end (line mode).
    virtual void LineReceived(const std::string &line) { (void)line; }
    // Input as it comes; the base splits it into lines in line mode.
    virtual void RawDataReceived(const char *data, size_t size);

    void SetLineProtocol(bool on = true) { lineMode_ = on; }
    void EnableSSL(bool on = true) { sslEnabled_ = on; }
    bool IsSSL() const { return sslEnabled_; }

    // Queues the text; any thread. Nothing is queued once the socket is
    // closing.
    void Send(const std::string &text);
    // Bytes queued and not yet written.
    size_t Queued() const;

    // Names the TLS server context of this connection: one context per name
    // and process, whose session-id context is the name; the certificate
    // and key are read from their files for every connection (through the
    // platform's file calls) and the key opened with `password`. For use in
    // InitSSLServer.
    void InitializeContext(const std::string &name, const std::string &certificateFile,
                           const std::string &keyFile, const std::string &password);
    bool SetTcpNodelay(bool on);

    // The peer's dotted IPv4 address, and its name by reverse lookup ("" when
    // it has none).
    const std::string &GetRemoteAddress() const { return remoteAddress_; }
    std::string GetRemoteHostname() const;

protected:
    friend class ListenSocketBase;
    // Called by the listener for an accepted descriptor: hooks, joining the
    // handler, then TLS or ConnectionAccepted.
    static void Accepted(std::unique_ptr<TcpSocket> socket, int fd, const sockaddr_in &peer);

    bool WantRead() const override;
    bool WantWrite() const override;
    void OnRead() override;
    void OnWrite() override;
    bool Drained() const override;
    void Close() override;

private:
    bool StartTls();
    void StepHandshake();
    void Received(const char *data, size_t size);
    void ReadPlain();
    void ReadTls();
    void ReportTls(const char *call, int result);

    bool lineMode_ = false;
    bool sslEnabled_ = false;
    bool handshaking_ = false;
    bool tlsWantsWrite_ = false;
    bool skipLf_ = false;
    std::string line_;
    std::string remoteAddress_;
    sockaddr_in peer_{};
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string certificateFile_, keyFile_, password_;

    mutable std::mutex sendMutex_; // guards out_ and written_
    std::string out_;
    size_t written_ = 0; // bytes of out_ already written
};

} // namespace qv::sockets
