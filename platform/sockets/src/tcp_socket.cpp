// TCP connections: line mode, queued sends, accept (see tcp_socket.h).
#include "qv/sockets/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::sockets
{

TcpSocket::TcpSocket(SocketHandler &handler) : Socket(handler) {}

// SSL_free leaves a descriptor set with SSL_set_fd open; the base destructor closes it afterwards
// if Close has not.
TcpSocket::~TcpSocket()
{
    if (ssl_)
        SSL_free(ssl_);
}

// The address is filled in before ConnectionInit, so that hook can use it, and IsSSL is asked only
// after the hook. Plain connections get ConnectionAccepted here, TLS ones from StepHandshake once
// the handshake succeeds.
void TcpSocket::Accepted(std::unique_ptr<TcpSocket> socket, int fd, const sockaddr_in &peer)
{
    TcpSocket *s = socket.get();
    s->Attach(fd);
    s->peer_ = peer;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    s->remoteAddress_ = text;
    s->ConnectionInit();
    SocketHandler &handler = s->Handler();
    // On refusal the socket is already destroyed, its descriptor with it, so s must not be
    // touched. On success the handler owns it and s stays valid.
    if (!handler.Add(std::move(socket)))
        return;
    if (!s->IsSSL()) {
        s->ConnectionAccepted();
        return;
    }
    // Must run before StartTls, which fails unless InitializeContext has set a context.
    s->InitSSLServer();
    if (s->StartTls())
        s->StepHandshake();
    else
        s->SetCloseAndDelete();
}

// A reverse lookup that may block on the name service; NI_NAMEREQD makes an unnamed address give
// "" rather than its digits.
std::string TcpSocket::GetRemoteHostname() const
{
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return host;
}

bool TcpSocket::SetTcpNodelay(bool on)
{
    int value = on ? 1 : 0;
    if (setsockopt(GetSocket(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0)
        return true;
    Handler().Log(this, "setsockopt(IPPROTO_TCP, TCP_NODELAY)", errno, strerror(errno), LogLevel::fatal);
    return false;
}

// Only queues; OnWrite does the sending in a later round. Wake ends a poll that began before this
// text was queued and so wasn't watching for writability.
void TcpSocket::Send(const std::string &text)
{
    {
        std::lock_guard<std::mutex> hold(sendMutex_);
        if (CloseAndDelete())
            return;
        out_ += text;
    }
    Handler().Wake();
}

size_t TcpSocket::Queued() const
{
    std::lock_guard<std::mutex> hold(sendMutex_);
    // written_ counts bytes sent but still at the front: 100 in out_ with 30 written leaves 70.
    return out_.size() - written_;
}

bool TcpSocket::WantRead() const
{
    // A closing connection reads no more; during the handshake, reads wait
    // for whatever the TLS library asks.
    return !CloseAndDelete() && !(handshaking_ && tlsWantsWrite_);
}

// During a handshake only the TLS library decides, so text queued early waits until it is done.
bool TcpSocket::WantWrite() const
{
    if (handshaking_ || tlsWantsWrite_)
        return tlsWantsWrite_;
    return Queued() > 0;
}

// A connection closed in mid-handshake counts as drained, as its queue could not be sent anyway.
bool TcpSocket::Drained() const
{
    return handshaking_ || Queued() == 0;
}

void TcpSocket::OnRead()
{
    if (handshaking_) {
        StepHandshake();
        return;
    }
    if (ssl_)
        ReadTls();
    else
        ReadPlain();
}

// Reads until the socket is empty, which relies on the non-blocking mode set at accept. An orderly
// end (0) closes without a log entry; an error is logged first.
void TcpSocket::ReadPlain()
{
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(GetSocket(), buffer, sizeof buffer, 0);
        if (n > 0) {
            Received(buffer, static_cast<size_t>(n));
            // The receiver may have asked to close; the rest of the input is then left unread.
            if (CloseAndDelete())
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n < 0)
            Handler().Log(this, "recv", errno, strerror(errno), LogLevel::info);
        SetCloseAndDelete();
        return;
    }
}

void TcpSocket::Received(const char *data, size_t size)
{
    RawDataReceived(data, size);
}

// Ends a line at CR, LF or CRLF. For "a\r\nb\n" the CR delivers "a", the LF after it is skipped,
// and the last LF delivers "b"; "\n\n" delivers two empty lines. skipLf_ and line_ outlive the
// call, so a line or CRLF split between two reads works.
void TcpSocket::RawDataReceived(const char *data, size_t size)
{
    if (!lineMode_)
        return;
    for (size_t i = 0; i < size && !CloseAndDelete(); ++i) {
        char c = data[i];
        if (c == '\n' && skipLf_) {
            skipLf_ = false;
            continue;
        }
        skipLf_ = c == '\r';
        if (c == '\r' || c == '\n') {
            std::string line;
            // line_ is emptied before the callback, so the next line starts clean whatever
            // LineReceived does.
            line.swap(line_);
            LineReceived(line);
            continue;
        }
        line_.push_back(c);
        // The longest line accepted is kMaxLine - 1 bytes, since reaching kMaxLine closes the
        // connection even if a line end would follow.
        if (line_.size() >= kMaxLine) {
            Handler().Log(this, "tcp_line_size", -1, "maximum tcp_line_size exceeded, connection closed",
                          LogLevel::error);
            line_.clear();
            SetCloseAndDelete();
        }
    }
}

void TcpSocket::OnWrite()
{
    if (handshaking_) {
        StepHandshake();
        return;
    }
    // Held to the end, including the log calls, so nothing called from here may call Send or
    // Queued on this socket.
    std::lock_guard<std::mutex> hold(sendMutex_);
    // Written bytes stay in front until the queue is empty: erasing each
    // record's worth from the front would move the rest every time.
    auto consumed = [&](size_t n) {
        written_ += n;
        if (written_ == out_.size()) {
            out_.clear();
            written_ = 0;
        }
    };
    while (written_ < out_.size()) {
        const char *data = out_.data() + written_;
        size_t left = out_.size() - written_;
        if (ssl_) {
            tlsWantsWrite_ = false;
            // The cap keeps the length within int. A retry may pass another address, since Send
            // can reallocate out_; the context's moving-buffer mode allows that.
            int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(left, 1 << 20)));
            if (n > 0) {
                consumed(static_cast<size_t>(n));
                continue;
            }
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                tlsWantsWrite_ = e == SSL_ERROR_WANT_WRITE;
                return;
            }
            ReportTls("SSL_write", n);
        } else {
            ssize_t n = ::send(GetSocket(), data, left, MSG_NOSIGNAL);
            if (n > 0) {
                consumed(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            Handler().Log(this, "send", errno, strerror(errno), LogLevel::info);
        }
        // The peer is gone: what is queued cannot be written.
        out_.clear();
        written_ = 0;
        SetCloseAndDelete();
        return;
    }
}

void TcpSocket::Close()
{
    // Sends the TLS close notice while the descriptor is still open; an unfinished handshake has
    // no session to end.
    if (ssl_ && !handshaking_ && GetSocket() >= 0)
        SSL_shutdown(ssl_);
    Socket::Close();
}

} // namespace qv::sockets
