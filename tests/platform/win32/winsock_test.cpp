// Windows Sockets start-up and the host name.
#include "qvwin/winsock2.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>

namespace
{

TEST(WSAStartup, GrantsTheRequestedVersionUpTo22AndPairsWithCleanup)
{
    WSADATA data;
    // 2.0 is granted as asked, while wHighVersion still tells the caller that 2.2 is the highest
    // on offer.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // 3.1 is above the highest version, so the call does not fail but grants 2.2, and it counts as
    // a second start-up.
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    // Neither of these two refused calls counts as a start-up, so they need no clean-up of their
    // own.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
    // Two start-ups succeeded, 2.0 and 3.1, so two clean-ups succeed and the third has nothing
    // left to undo. Another successful WSAStartup above would need another WSACleanup here.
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
        // The block drops this test's hold on the registry before the process is pointed at the
        // same directory.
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
    // QVHOST9 has seven characters and needs eight bytes with its terminator, so a size of 7 is
    // one byte short.
    EXPECT_EQ(gethostname(name, 7), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // The directory is a setting of the whole process, so it is put back before the directory goes
    // and later tests run.
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

TEST(QvWinsockGetAddrInfo, TheMachinesOwnNameIsItsFirstInterfaceAddress)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-addrinfo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(pattern, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
                                "ActiveComputerName",
                                "ComputerName", "QVHOSTA"),
                  qv::reg::Status::ok);
        r->flush();
    }
    qv::set_machine_dir(pattern);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The lower-case spelling shows that the machine's name is matched without regard to case.
    for (const char *name : {"QVHOSTA", "qvhosta"}) {
        addrinfo *list = nullptr;
        ASSERT_EQ(QvWinsockGetAddrInfo(name, nullptr, &hints, &list), 0) << name;
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->ai_family == AF_INET || list->ai_family == AF_INET6);
        char text[INET6_ADDRSTRLEN] = "";
        // NI_NUMERICHOST gives the address as digits, which the two loopback forms can be compared
        // with.
        ASSERT_EQ(getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST),
                  0);
        EXPECT_STRNE(text, "127.0.0.1") << "not a loopback";
        EXPECT_STRNE(text, "::1");
        freeaddrinfo(list);
    }
    // Any other node goes to the host's resolver.
    addrinfo *numeric = nullptr;
    ASSERT_EQ(QvWinsockGetAddrInfo("127.0.0.1", "80", &hints, &numeric), 0);
    EXPECT_EQ(numeric->ai_family, AF_INET);
    freeaddrinfo(numeric);
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

} // namespace
