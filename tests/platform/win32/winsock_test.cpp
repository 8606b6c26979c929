// Windows Sockets start-up and the host name.
#include "qvwin/winsock2.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

TEST(WSAStartup, GrantsTheRequestedVersionUpTo22AndPairsWithCleanup)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(GetHostName, IsTheMachinesNameNotTheHosts)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-hostname-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(pattern, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
                                "ActiveComputerName",
                                "ComputerName", "QVHOST9"),
                  qv::reg::Status::ok);
        r->flush();
    }
    qv::set_machine_dir(pattern);
    char name[16];
    EXPECT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "QVHOST9");
    EXPECT_EQ(gethostname(name, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

} // namespace
