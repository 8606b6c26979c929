// The buffered socket reader: messages that arrive together come out of one
// read, small and large reads are exact, and the end of the stream shows.
#include "qv/socket_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

class SocketReaderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    void put(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fds_[2] = {-1, -1};
};

TEST_F(SocketReaderTest, MessagesThatArriveTogetherStayBuffered)
{
    qv::SocketReader in(fds_[0], 64);
    put({1, 2, 3, 4, 5, 6});
    uint8_t first[2] = {};
    ASSERT_TRUE(in.read(first, 2));
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 2);
    EXPECT_EQ(in.buffered(), 4u); // the rest came with the first read
    ASSERT_TRUE(in.skip(1));
    uint8_t rest[3] = {};
    ASSERT_TRUE(in.read(rest, 3));
    EXPECT_EQ(rest[2], 6);
    EXPECT_EQ(in.buffered(), 0u);
}

// A split read puts the head in the buffer and the rest where it is wanted;
// bytes that turn out to belong to the next message are put back in order,
// and a tail the kernel may not write takes nothing.
TEST_F(SocketReaderTest, ASplitReadPlacesTheTailAndGivesBackWhatIsNotItsOwn)
{
    qv::SocketReader in(fds_[0], 64);
    put({1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t tail[4] = {};
    size_t inTail = 9;
    ASSERT_TRUE(in.read_split(3, tail, sizeof tail, &inTail));
    EXPECT_EQ(inTail, 4u);
    EXPECT_EQ(in.buffered(), 3u);
    EXPECT_EQ(tail[0], 4);
    EXPECT_EQ(tail[3], 7);
    // Only the first two tail bytes were the message's: the others go back
    // behind the buffered head, ahead of what the socket still holds.
    uint8_t head[3] = {};
    ASSERT_TRUE(in.read(head, 3));
    in.unread(tail + 2, 2);
    uint8_t rest[3] = {};
    ASSERT_TRUE(in.read(rest, 3));
    EXPECT_EQ(rest[0], 6);
    EXPECT_EQ(rest[1], 7);
    EXPECT_EQ(rest[2], 8);

    // Something buffered already: nothing is read.
    put({9, 10});
    uint8_t one = 0;
    ASSERT_TRUE(in.read(&one, 1));
    ASSERT_TRUE(in.read_split(1, tail, sizeof tail, &inTail));
    EXPECT_EQ(inTail, 0u);
    ASSERT_TRUE(in.read(&one, 1));
    EXPECT_EQ(one, 10);

    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    put({11, 12, 13});
    ASSERT_TRUE(in.read_split(1, page, 4096, &inTail));
    EXPECT_EQ(inTail, 0u);
    uint8_t all[3] = {};
    ASSERT_TRUE(in.read(all, 3));
    EXPECT_EQ(all[0], 11);
    EXPECT_EQ(all[2], 13);
    munmap(page, 4096);

    shutdown(fds_[1], SHUT_WR);
    EXPECT_FALSE(in.read_split(1, tail, sizeof tail, &inTail));
}

TEST_F(SocketReaderTest, ReadsLargerThanTheBufferAreExactAndEndOfStreamFails)
{
    qv::SocketReader in(fds_[0], 64);
    std::vector<uint8_t> big(100000);
    std::iota(big.begin(), big.end(), 0);
    std::thread writer([&] {
        put(big);
        put({42});
        shutdown(fds_[1], SHUT_WR);
    });
    uint8_t head[10] = {};
    ASSERT_TRUE(in.read(head, sizeof head)); // through the buffer
    std::vector<uint8_t> body(big.size() - sizeof head);
    ASSERT_TRUE(in.read(body.data(), body.size())); // partly in place
    writer.join();
    EXPECT_TRUE(std::equal(body.begin(), body.end(), big.begin() + sizeof head));
    uint8_t last[2] = {};
    EXPECT_FALSE(in.read(last, 2)); // only one byte is left before the end
}

TEST_F(SocketReaderTest, AWaitingReadEndsWithTheMessageOrTheHangUp)
{
    qv::SocketReader in(fds_[0], 64);
    std::thread writer([&] {
        // The reader is left to wait for input before anything comes.
        pollfd p{fds_[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 20), 0);
        put({7, 8});
        shutdown(fds_[1], SHUT_WR);
    });
    uint8_t got[2] = {};
    ASSERT_TRUE(in.read(got, 2));
    EXPECT_EQ(got[1], 8);
    EXPECT_FALSE(in.read(got, 1)); // the hang-up ends the next wait
    writer.join();
}

// A look finds input already there or coming within it, gives up on input
// that comes later (a wait then finds it), and leaves a hang-up to the read.
TEST_F(SocketReaderTest, ALookFindsInputThatComesWithinIt)
{
    qv::SocketReader in(fds_[0], 64);
    put({1});
    ASSERT_TRUE(in.look_for_input(std::chrono::milliseconds(10)));
    uint8_t got = 0;
    ASSERT_TRUE(in.read(&got, 1));
    EXPECT_EQ(got, 1);

    std::thread writer([&] { put({2}); });
    EXPECT_TRUE(in.look_for_input(std::chrono::seconds(10))); // comes before or during the look
    writer.join();
    ASSERT_TRUE(in.read(&got, 1));
    EXPECT_EQ(got, 2);

    EXPECT_FALSE(in.look_for_input(std::chrono::microseconds(100))); // nothing comes
    put({3});
    ASSERT_TRUE(in.wait());
    ASSERT_TRUE(in.read(&got, 1));
    EXPECT_EQ(got, 3);

    shutdown(fds_[1], SHUT_WR);
    EXPECT_TRUE(in.look_for_input(std::chrono::milliseconds(10)));
    EXPECT_FALSE(in.read(&got, 1));
}

TEST(SocketReaderDescriptors, PipesAndNonBlockingSocketsReadAsBefore)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "ab", 2), 2);
    close(pipeFds[1]);
    {
        qv::SocketReader in(pipeFds[0], 64);
        char got[2] = {};
        EXPECT_TRUE(in.read(got, 2));
        EXPECT_EQ(got[1], 'b');
        EXPECT_FALSE(in.read(got, 1));
    }
    close(pipeFds[0]);

    // A non-blocking socket with nothing in it fails at once, as read() does.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    {
        qv::SocketReader in(fds[0], 64);
        char got = 0;
        EXPECT_FALSE(in.read(&got, 1));
        EXPECT_EQ(errno, EAGAIN);
    }
    close(fds[0]);
    close(fds[1]);
}

} // namespace
