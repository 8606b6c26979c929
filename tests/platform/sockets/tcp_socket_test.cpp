// Line mode, the line limit and queued sends of a connection.
#include "sockets_fixture.h"

namespace tcp_socket_test
{

namespace
{

using namespace socketstest;

// These tests check how bytes become lines and how queued output leaves. The first two send raw
// text from a client and compare the echoes with the record; the last two act on the server's
// connection directly, holding the handler's mutex while they search its sockets.
class TcpSocket : public HandlerFixture
{
};

TEST_F(TcpSocket, EachLineEndGivesOneLine)
{
    // In "\r\r\n" the first CR ends one empty line and the CR LF pair ends a second. Text without
    // an end yields no line.
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},       {"a\r\nb\r\n", {"a", "b"}}, {"a\rb\r", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}}, {"\r\r\n", {"", ""}},       {"no end", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        {
            std::lock_guard<std::mutex> hold(seen_.mutex);
            // The record is shared by the connections of all cases, so each case starts it empty.
            seen_.lines.clear();
        }
        Client client(port_);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.input));
        std::string want;
        for (const auto &l : c.lines)
            want += "echo:" + l + "\n";
        if (want.empty()) {
            EXPECT_EQ(client.read(1, std::chrono::milliseconds(300)), "");
        } else {
            // Waiting for all echoes first makes the comparison below sound. For "a\n\nb\n" that
            // is 7 + 6 + 7 = 20 bytes.
            EXPECT_EQ(client.read(want.size()), want);
        }
        std::lock_guard<std::mutex> hold(seen_.mutex);
        EXPECT_EQ(seen_.lines, c.lines);
    }
}

TEST_F(TcpSocket, ALineThatReaches8192BytesClosesTheConnection)
{
    Client shorter(port_);
    ASSERT_TRUE(shorter.send(std::string(8191, 'x') + "\n"));
    // The echo is 5 bytes of prefix, 8191 of text and a line feed, 8197 in all.
    EXPECT_EQ(shorter.read(8197).size(), 8197u) << "8191 bytes and the end are a line";

    Client longer(port_);
    ASSERT_TRUE(longer.send(std::string(8192, 'y')));
    EXPECT_TRUE(longer.closed());
    EXPECT_TRUE(eventually([&] { return sink_.has("maximum tcp_line_size exceeded, connection closed"); }));
    for (const Report &r : sink_.reports())
        if (r.message.find("tcp_line_size") != std::string::npos) {
            EXPECT_TRUE(r.withSocket);
            EXPECT_EQ(r.level, qv::sockets::LogLevel::error);
        }
    EXPECT_EQ(count_lines(std::string(8192, 'y')), 0);
}

TEST_F(TcpSocket, ASendQueuedByAnotherThreadWakesTheRound)
{
    Client client(port_);
    ASSERT_TRUE(client.send("hello\n"));
    ASSERT_EQ(client.read(11), "echo:hello\n");
    // The round now waits up to a second; a queued send ends the wait.
    auto begin = std::chrono::steady_clock::now();
    {
        qv::sockets::Lock hold(mutex_);
        // The cast skips the listener, which is held among the same sockets.
        for (const auto &s : handler_->Sockets())
            if (auto *c = dynamic_cast<EchoConnection *>(s.get())) {
                c->Send("first ");
                c->Send("second\n");
            }
    }
    EXPECT_EQ(client.read(13), "first second\n");
    // Well under the one-second round, so a send that merely waited for the round to run out would
    // usually fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(700));
}

TEST_F(TcpSocket, AConnectionMarkedForClosingWritesWhatIsQueuedFirst)
{
    Client client(port_);
    ASSERT_TRUE(client.send("x\n"));
    ASSERT_EQ(client.read(7), "echo:x\n");
    std::string big(1 << 20, 'z');
    {
        qv::sockets::Lock hold(mutex_);
        for (const auto &s : handler_->Sockets())
            if (auto *c = dynamic_cast<EchoConnection *>(s.get())) {
                c->Send(big);
                c->SetCloseAndDelete();
            }
    }
    // Asks for one byte more than was queued, so the read goes on to the close and a surplus byte
    // would show in the size.
    EXPECT_EQ(client.read(big.size() + 1).size(), big.size());
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        return seen_.deleted == 1;
    }));
}

} // namespace

} // namespace tcp_socket_test
