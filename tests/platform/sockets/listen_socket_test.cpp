// The listener: its bind and listen failures and its accepts.
#include "sockets_fixture.h"

namespace listen_socket_test
{

namespace
{

using namespace socketstest;

// These tests run a second listener beside the fixture's own and then crowd the fixture's listener
// with clients. The first provokes bind failures on a separate handler, the second waits on the
// shared accept counter before it uses a connection.
class ListenSocket : public HandlerFixture
{
};

TEST_F(ListenSocket, ATakenPortIsReportedAndRaised)
{
    // A handler and sink of its own keep the fixture's reports out, so the count of one belongs to
    // this bind alone.
    qv::sockets::Mutex mutex;
    RecordingSink sink;
    qv::sockets::SocketHandler handler(mutex, &sink);
    qv::sockets::ListenSocket<EchoConnection> second(handler);
    EXPECT_THROW(second.Bind(port_, "tcp", 10), qv::sockets::Exception);
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].call, "bind");
    EXPECT_EQ(sink.reports()[0].level, qv::sockets::LogLevel::fatal);

    qv::sockets::ListenSocket<EchoConnection> udp(handler);
    EXPECT_EQ(udp.Bind(0, "udp", 10), -1) << "only tcp is served";
}

TEST_F(ListenSocket, ConnectionsComingTogetherAreAllAccepted)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 25; ++i)
        clients.push_back(std::make_unique<Client>(port_));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        return seen_.accepted == 25;
    }));
    ASSERT_TRUE(clients[24]->send("x\n"));
    EXPECT_EQ(clients[24]->read(7), "echo:x\n");
}

} // namespace

} // namespace listen_socket_test
