// A console for the tests: it connects in clear text or over TLS (checking
// the agent's certificate against the file it is given), writes request
// lines and reads framed packets: the 19-byte frame, then exactly the
// length it announces.
#pragma once

#include "qvwin/crtio.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace mgmttest
{

// A request line: the frame, the packet text, and no line end.
inline std::string RequestPacket(const std::string &request, int token, int session, int requestId,
                                 int minor = 4, int major = 0, const std::string &source = "QV_GUI",
                                 const std::string &destination = "QV_HA")
{
    // The strings go in as they are, without XML escaping. The length and CRC elements stay 0; the
    // length a reader needs is in the frame that Frame puts in front.
    return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><qv_mgmt_packet><qv_mgmt_header>"
           "<protocol>QV_MGMT</protocol><version_protocol_major>0</version_protocol_major>"
           "<version_protocol_minor>1</version_protocol_minor><token>" +
           std::to_string(token) + "</token><session_id>" + std::to_string(session) +
           "</session_id><request_id>" + std::to_string(requestId) +
           "</request_id><length_in_bytes>0</length_in_bytes><msg_source>" + source +
           "</msg_source><msg_destination>" + destination +
           "</msg_destination><CRC>0</CRC></qv_mgmt_header><request>" + request +
           "</request><XMLInterfaceVersion><major>" + std::to_string(major) + "</major><minor>" +
           std::to_string(minor) + "</minor></XMLInterfaceVersion></qv_mgmt_packet>";
}

inline std::string Frame(const std::string &packet)
{
    // Nine characters of tag, nine digits padded with zeros and the closing bracket make the 19
    // bytes: a packet of 512 bytes gets "<OXAV_Len000000512>".
    char frame[32];
    snprintf(frame, sizeof frame, "<OXAV_Len%09zu>", packet.size());
    return frame + packet;
}

inline std::string Request(const std::string &request, int token, int session, int requestId, int minor = 4,
                           int major = 0)
{
    return Frame(RequestPacket(request, token, session, requestId, minor, major));
}

// The text of the first element `name` in a packet, "" when none.
inline std::string Leaf(const std::string &packet, const std::string &name)
{
    // The tag must match exactly, so an element with attributes is not found. For
    // "<token>7</token>" the text starts seven characters on, the name plus its two brackets. An
    // empty element gives "" just as a missing one does.
    size_t open = packet.find("<" + name + ">");
    if (open == std::string::npos)
        return "";
    open += name.size() + 2;
    size_t close = packet.find("</" + name + ">", open);
    return close == std::string::npos ? "" : packet.substr(open, close - open);
}

// The first line of a pass-phrase file, as the service reads it.
inline bool ReadPhraseFile(const char *path, char *phrase, size_t size)
{
    FILE *f = QvCrtFopen(path, "r");
    if (!f)
        return false;
    bool ok = fgets(phrase, static_cast<int>(size), f) != nullptr;
    fclose(f);
    phrase[strcspn(phrase, "\r\n")] = '\0';
    return ok;
}

// One connection to the loopback address. `ssl_` decides the path: null means plain send and recv,
// otherwise all bytes go through TLS. `buffer_` holds what was read beyond the last packet, and
// `closed_` stays set once a read has failed.
class Console
{
public:
    // `ca` empty: clear text.
    Console(unsigned port, const std::string &ca = "")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // In clear text `ok_` tells of the TCP connect alone; over TLS it is set again below from
        // the handshake and the certificate check.
        if (!ok_ || ca.empty())
            return;
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        timeval limit{10, 0};
        // Bounds each receive, so a silent agent cannot hang the handshake. The limit stays on the
        // socket, and a later SSL_read that runs into it reports "want read", which Fill handles.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ok_ = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
        ERR_clear_error();
    }
    ~Console()
    {
        // The TLS object goes before its context and the socket. SSL_set_fd leaves the descriptor
        // with the caller, so it is closed here.
        if (ssl_)
            SSL_free(ssl_);
        if (context_)
            SSL_CTX_free(context_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool ok() const { return ok_; }
    int tls_version() const { return ssl_ ? SSL_version(ssl_) : 0; }
    bool Write(const std::string &bytes)
    {
        if (ssl_)
            return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                   static_cast<int>(bytes.size());
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the test process.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool Line(const std::string &line) { return Write(line + "\r\n"); }

    // One packet, frame included; "" when none came within the limit or
    // the agent closed the connection.
    std::string ReadPacket(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // One deadline covers the frame and the body. With an announced length of 512, the second
        // Fill waits until 531 bytes are buffered; what follows them stays for the next call.
        auto end = std::chrono::steady_clock::now() + limit;
        if (!Fill(19, end))
            return "";
        size_t length = std::stoul(buffer_.substr(9, 9));
        if (buffer_.compare(0, 9, "<OXAV_Len") != 0 || buffer_[18] != '>' || !Fill(19 + length, end))
            return "";
        std::string packet = buffer_.substr(0, 19 + length);
        buffer_.erase(0, 19 + length);
        return packet;
    }
    // True when the agent closes the connection within the limit (packets
    // that come first are dropped).
    bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        // Asking for one byte more than is buffered makes Fill wait for new data. The loop ends
        // when the connection closes or the deadline passes, and only the first gives true.
        while (!closed_ && Fill(buffer_.size() + 1, end))
            buffer_.clear();
        return closed_;
    }
    // The bytes read and not yet taken as a packet.
    const std::string &Pending() const { return buffer_; }

private:
    // Reads until `want` bytes are buffered. False means the deadline passed, poll failed or the
    // connection ended; bytes that did arrive stay in the buffer, so a later call goes on from
    // them.
    bool Fill(size_t want, std::chrono::steady_clock::time_point end)
    {
        while (buffer_.size() < want && !closed_) {
            // Bytes that TLS has already decrypted are not visible to poll on the socket. Polling
            // while some are pending could wait out the limit with the data at hand.
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                    return false;
            }
            char chunk[65536];
            ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // The socket was readable but gave no application data, as with a TLS record of
                // the protocol's own. The connection is still open, so the loop goes round and
                // checks the deadline again.
                if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                    continue;
                closed_ = true;
                // OpenSSL keeps its error queue per thread, and an entry left there could mislead
                // SSL_get_error for another console on the same thread.
                ERR_clear_error();
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return buffer_.size() >= want;
    }

    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string buffer_;
};

} // namespace mgmttest
