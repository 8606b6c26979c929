// The adapters' addresses over the host's interfaces.
#include "qvwin/iphlpapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace
{

// Asks for the host's IPv4 adapters twice, first without a buffer to learn the size and then into
// a buffer of that size, and walks the returned chain. The walk leaves its last entry behind,
// which must be the loopback adapter with the address 127.0.0.1. A second test passes a missing
// size, an unknown family and AF_UNSPEC, each of which must be refused.
TEST(GetAdaptersAddresses, TheSizeComesFirstAndTheLoopbackAdapterLast)
{
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
    std::vector<uint8_t> buffer(size);
    auto *list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_DNS_SERVER, nullptr, list, &size),
              static_cast<ULONG>(ERROR_SUCCESS));
    PIP_ADAPTER_ADDRESSES last = nullptr;
    bool loopbackSeen = false;
    for (PIP_ADAPTER_ADDRESSES a = list; a; a = a->Next) {
        // The flag still holds the answer for the previous adapter here, so this fails as soon as
        // one follows the loopback entry.
        EXPECT_FALSE(loopbackSeen) << "an adapter after the loopback one";
        loopbackSeen = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        ASSERT_NE(a->AdapterName, nullptr);
        ASSERT_NE(a->FirstUnicastAddress, nullptr) << a->AdapterName;
        for (PIP_ADAPTER_UNICAST_ADDRESS u = a->FirstUnicastAddress; u; u = u->Next)
            EXPECT_EQ(u->Address.lpSockaddr->sa_family, AF_INET);
        last = a;
    }
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->IfType, static_cast<DWORD>(IF_TYPE_SOFTWARE_LOOPBACK));
    char text[64];
    const auto *in = reinterpret_cast<const sockaddr_in *>(last->FirstUnicastAddress->Address.lpSockaddr);
    ASSERT_NE(inet_ntop(AF_INET, &in->sin_addr, text, sizeof text), nullptr);
    EXPECT_EQ(std::string(text), "127.0.0.1");
    EXPECT_EQ(last->FriendlyName[0], static_cast<WCHAR>(last->AdapterName[0]));
}

TEST(GetAdaptersAddresses, RefusesOtherFamiliesAndMissingPlaces)
{
    ULONG size = 16;
    IP_ADAPTER_ADDRESSES one;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, &one, nullptr),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    // The size of 16 is too small for even one entry, yet the answer is an invalid parameter and
    // not an overflow: the family is judged before the size.
    EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, &one, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

} // namespace
