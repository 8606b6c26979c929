// The handler's rounds: its lock, its limit of 64 sockets and the deletion
// of what it holds.
#include "sockets_fixture.h"

namespace socket_handler_test
{

namespace
{

using namespace socketstest;

class SocketHandler : public HandlerFixture
{
};

TEST_F(SocketHandler, ItsLockIsFreeOnlyWhileTheRoundWaits)
{
    Client client(port_);
    ASSERT_TRUE(client.send("one\n"));
    ASSERT_EQ(client.read(9), "echo:one\n");
    {
        // Taken between two rounds; while it is held nothing is served.
        qv::sockets::Lock hold(mutex_);
        ASSERT_TRUE(client.send("two\n"));
        EXPECT_EQ(client.read(9, std::chrono::milliseconds(300)), "");
    }
    EXPECT_EQ(client.read(9), "echo:two\n");
}

TEST_F(SocketHandler, The65thSocketIsClosedWithAFatalReport)
{
    // The listener and 63 connections fill the handler.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 63; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connected());
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        return seen_.accepted == 63;
    }));
    Client extra(port_);
    EXPECT_TRUE(extra.closed());
    EXPECT_TRUE(sink_.has("ISocketHandler socket limit reached"));
    for (const Report &r : sink_.reports())
        if (r.message == "ISocketHandler socket limit reached") {
            EXPECT_EQ(r.level, qv::sockets::LogLevel::fatal);
        }
    // Every one of the 63 is still served.
    ASSERT_TRUE(clients.back()->send("last\n"));
    EXPECT_EQ(clients.back()->read(10), "echo:last\n");
}

TEST_F(SocketHandler, DeletingItDeletesEveryConnection)
{
    Client a(port_), b(port_);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        return seen_.accepted == 2;
    }));
    stop_ = true;
    handler_->Wake();
    thread_.reset();
    handler_.reset();
    EXPECT_EQ(seen_.deleted, 2);
    EXPECT_TRUE(a.closed());
    EXPECT_TRUE(b.closed());
}

} // namespace

} // namespace socket_handler_test
