// The simulator transport against a peer on 127.0.0.1: whole frames both
// ways, an early close, an over-long buffer, and host names that are refused.
#include "oxav_mpapi/dsm_access.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sim_transport_test
{

namespace
{

// Accepts one connection and runs `serve` on it.
class Peer
{
public:
    // The port in the address is left at 0, so the system picks a free one, and getsockname reads
    // it back. Listening starts before the thread, so a client can connect as soon as the
    // constructor returns, even if accept has not run yet.
    explicit Peer(std::function<void(int fd)> serve)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        listen(listen_, 1);
        // The function is copied into the thread, but what it captures by reference is not. Such
        // variables must be declared before the Peer, so that they outlive the join in its
        // destructor.
        thread_ = std::thread([this, serve] {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd);
                close(fd);
            }
        });
    }
    // The shutdown wakes an accept that is still waiting when nobody connected; without it the
    // join could wait for ever. The socket is closed only after the join, as the thread uses it
    // until then.
    ~Peer()
    {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port = 0;

private:
    int listen_ = -1;
    std::thread thread_;
};

// A stream may deliver a frame in several pieces, so it reads on until n bytes have arrived. End
// of stream or an error before that gives false.
bool read_all(int fd, uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The handle keeps the address of config, which therefore has to outlive it. That is why it is
// taken by reference and not by value.
DsmHandle handle_for(MpapiSimulatorConfig &config)
{
    DsmHandle h{};
    h.simConfig = &config;
    return h;
}

TEST(MpapiSimulatorTransport, SendsOneFrameAndCopiesBackTheReplyData)
{
    // Declared before the peer, whose thread writes into it. It can be read once the transport has
    // returned, because the peer answers only after the whole frame is in.
    std::vector<uint8_t> seen(MPAPI_SIM_FRAME_BYTES);
    Peer peer([&](int fd) {
        if (!read_all(fd, seen.data(), seen.size()))
            return;
        std::vector<uint8_t> reply(MPAPI_SIM_FRAME_BYTES);
        // Put where the request carries its command. The status word after it, at offset 4, stays
        // zero, and the call succeeds.
        uint32_t minusOne = 0xFFFFFFFFu;
        memcpy(reply.data(), &minusOne, 4);
        memcpy(reply.data() + 44, "answer", 6);
        write(fd, reply.data(), reply.size());
    });
    MpapiSimulatorConfig config{};
    strcpy(config.hostName, "127.0.0.1");
    config.port = peer.port;
    DsmHandle h = handle_for(config);
    char data[8] = "request";
    // Starts as nonzero, so that the check below proves that success writes 0.
    uint32_t status = 1;
    ASSERT_EQ(MpapiSimulatorTransport(&h, "Mpx", 12, data, sizeof data, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(memcmp(data, "answer", 6), 0);
    uint32_t command, length;
    // The frame holds the command at offset 0, the length at 8, the name at 12 and the data at 44.
    // The length is 8, as "request" is sent with its terminator.
    memcpy(&command, seen.data(), 4);
    memcpy(&length, seen.data() + 8, 4);
    EXPECT_EQ(command, 12u);
    EXPECT_EQ(length, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(seen.data() + 12), "Mpx");
    EXPECT_STREQ(reinterpret_cast<char *>(seen.data() + 44), "request");
}

TEST(MpapiSimulatorTransport, AStatusInTheReplyIsMinusThree)
{
    Peer peer([](int fd) {
        std::vector<uint8_t> frame(MPAPI_SIM_FRAME_BYTES);
        read_all(fd, frame.data(), frame.size());
        uint32_t st = 0x8190;
        // Offset 4 is the reply's status word. The rest of the frame is the request sent back
        // unchanged.
        memcpy(frame.data() + 4, &st, 4);
        write(fd, frame.data(), frame.size());
    });
    MpapiSimulatorConfig config{};
    strcpy(config.hostName, "127.0.0.1");
    config.port = peer.port;
    DsmHandle h = handle_for(config);
    uint32_t status = 0;
    EXPECT_EQ(MpapiSimulatorTransport(&h, "Mpx", 1, nullptr, 0, &status), -3);
    EXPECT_EQ(status, 0x8190u);
}

TEST(MpapiSimulatorTransport, AnEarlyCloseIs4102)
{
    Peer peer([](int fd) {
        std::vector<uint8_t> frame(MPAPI_SIM_FRAME_BYTES);
        // The request is read in full first, since closing a socket with unread input can reset
        // the connection instead of ending it in order.
        read_all(fd, frame.data(), frame.size());
        // A hundred bytes are less than a frame, so the transport is still waiting for the rest
        // when the peer closes.
        write(fd, frame.data(), 100);
    });
    MpapiSimulatorConfig config{};
    strcpy(config.hostName, "127.0.0.1");
    config.port = peer.port;
    DsmHandle h = handle_for(config);
    uint32_t status = 0;
    EXPECT_EQ(MpapiSimulatorTransport(&h, "Mpx", 1, nullptr, 0, &status), 1);
    EXPECT_EQ(status, 4102u);
}

TEST(MpapiSimulatorTransport, MoreThan65472BytesIs4101AndNothingIsSent)
{
    // Stays at -1 until the peer is done, which keeps "nothing received" apart from "not
    // finished". It is atomic because the peer's thread writes it while the test polls.
    std::atomic<long> received{-1};
    {
        Peer peer([&](int fd) {
            uint8_t b[256];
            ssize_t n, total = 0;
            // Ends when the transport closes its side, so total covers the whole connection.
            while ((n = read(fd, b, sizeof b)) > 0)
                total += n;
            received = total;
        });
        MpapiSimulatorConfig config{};
        strcpy(config.hostName, "127.0.0.1");
        config.port = peer.port;
        DsmHandle h = handle_for(config);
        // One byte over the limit of 65472.
        std::vector<uint8_t> data(65473);
        uint32_t status = 0;
        EXPECT_EQ(
            MpapiSimulatorTransport(&h, "Mpx", 1, data.data(), static_cast<uint32_t>(data.size()), &status),
            1);
        EXPECT_EQ(status, 4101u);
        // The connection was made and closed; the peer saw it end.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the peer to finish before the block ends. Otherwise its destructor could shut
        // the listening socket before the connection was accepted, and received would stay at -1.
        while (received < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(received, 0);
}

TEST(MpapiSimulatorTransport, RefusesWhatIsNotAHostName)
{
    uint32_t status = 0;
    // One name for each kind of refusal: a leading dash, a space, a semicolon and a quotation
    // mark.
    for (const char *host : {"-c1", "a b", "host;reboot", "x\"y"}) {
        MpapiSimulatorConfig config{};
        strcpy(config.hostName, host);
        DsmHandle h = handle_for(config);
        EXPECT_EQ(MpapiSimulatorTransport(&h, "Mpx", 1, nullptr, 0, &status), -2) << host;
        EXPECT_EQ(status, 0x0EBAD001u) << host;
    }
    MpapiSimulatorConfig unterminated;
    // Fills the array to its last byte and leaves no terminator, so the check of the name has to
    // stop at the array's size.
    memset(unterminated.hostName, 'a', sizeof unterminated.hostName);
    DsmHandle h = handle_for(unterminated);
    EXPECT_EQ(MpapiSimulatorTransport(&h, "Mpx", 1, nullptr, 0, &status), -2);
    EXPECT_EQ(MpapiSimulatorTransport(&h, nullptr, 1, nullptr, 0, &status), -2);
}

} // namespace
} // namespace sim_transport_test
