// The adapters' addresses over the host's interfaces (getifaddrs).
#include "qvwin/iphlpapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace
{

// One host interface with the addresses gathered for it. Each inner vector holds the raw bytes of
// one socket address, so its size also tells the IPv4 form from the IPv6 one.
struct Interface {
    std::string name;
    unsigned index = 0;
    bool loopback = false;
    bool up = false;
    std::vector<std::vector<uint8_t>> addresses; // sockaddr_in or sockaddr_in6
};

// getifaddrs reports one entry per address, so entries with the same name are merged into one
// Interface. `failed` separates a failed call from a host with no matching address, since both
// return an empty list.
std::vector<Interface> list_interfaces(ULONG family, bool &failed)
{
    std::vector<Interface> found;
    ifaddrs *all = nullptr;
    failed = ::getifaddrs(&all) != 0;
    if (failed)
        return found;
    for (ifaddrs *a = all; a; a = a->ifa_next) {
        // An entry may carry no address; an interface with none of the wanted family is therefore
        // left out of the list.
        if (!a->ifa_addr || !a->ifa_name)
            continue;
        int f = a->ifa_addr->sa_family;
        if ((f != AF_INET && f != AF_INET6) || (family != AF_UNSPEC && int(family) != f))
            continue;
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const Interface &i) { return i.name == a->ifa_name; });
        if (it == found.end()) {
            Interface i;
            i.name = a->ifa_name;
            i.index = ::if_nametoindex(a->ifa_name);
            i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            i.up = (a->ifa_flags & IFF_UP) != 0;
            found.push_back(std::move(i));
            // push_back may move the elements, so the iterator is taken again.
            it = found.end() - 1;
        }
        size_t length = f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const auto *bytes = reinterpret_cast<const uint8_t *>(a->ifa_addr);
        it->addresses.emplace_back(bytes, bytes + length);
    }
    ::freeifaddrs(all);
    // Loopback interfaces go last, the others by ascending index.
    std::stable_sort(found.begin(), found.end(), [](const Interface &x, const Interface &y) {
        if (x.loopback != y.loopback)
            return !x.loopback;
        return x.index < y.index;
    });
    return found;
}

constexpr size_t align8(size_t n)
{
    // Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 stays 16.
    return (n + 7) & ~size_t(7);
}

// Room for the text as WCHARs with its terminator: "eth0" takes 5 * 2 = 10 bytes, rounded to 16.
size_t wide_bytes(const std::string &s)
{
    return align8((s.size() + 1) * sizeof(WCHAR));
}

// An upper bound on what GetAdaptersAddresses carves, which must grow with every new take() there.
// It ignores the flags and counts three full-length names, though the DNS suffix is empty and
// takes only 8 bytes.
size_t bytes_needed(const std::vector<Interface> &list)
{
    size_t total = 0;
    for (const Interface &i : list) {
        total += align8(sizeof(IP_ADAPTER_ADDRESSES)) + align8(i.name.size() + 1) + 3 * wide_bytes(i.name);
        for (const auto &a : i.addresses)
            total += align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + align8(a.size());
    }
    return total;
}

// Carves the caller's buffer from the front.
struct Carver {
    uint8_t *at;
    // Checks no bounds: the caller must have compared the buffer with bytes_needed first. The
    // zeroing ends strings and leaves unset fields and Next links null.
    void *take(size_t n)
    {
        void *p = at;
        std::memset(p, 0, align8(n));
        at += align8(n);
        return p;
    }
    PWCHAR wide(const std::string &s)
    {
        auto *w = static_cast<PWCHAR>(take((s.size() + 1) * sizeof(WCHAR)));
        // Widens byte by byte without decoding; the unsigned cast keeps bytes above 0x7F from
        // being sign-extended.
        for (size_t k = 0; k < s.size(); ++k)
            w[k] = static_cast<WCHAR>(static_cast<unsigned char>(s[k]));
        return w;
    }
};

} // namespace

extern "C" ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES addresses,
                                      PULONG size)
{
    // A null buffer is accepted only with a size of 0, which asks for the size needed.
    if (!size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) || (*size && !addresses))
        return ERROR_INVALID_PARAMETER;
    bool failed = false;
    std::vector<Interface> list = list_interfaces(family, failed);
    if (failed)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (list.empty())
        return ERROR_NO_DATA;
    size_t needed = bytes_needed(list);
    // The interfaces are listed anew on each call, so a retry with the reported size can overflow
    // again if addresses were added meanwhile.
    if (*size < needed) {
        *size = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    Carver carve{reinterpret_cast<uint8_t *>(addresses)};
    PIP_ADAPTER_ADDRESSES previous = nullptr;
    for (const Interface &i : list) {
        auto *adapter = static_cast<PIP_ADAPTER_ADDRESSES>(carve.take(sizeof(IP_ADAPTER_ADDRESSES)));
        adapter->Length = sizeof *adapter;
        adapter->IfIndex = i.index;
        adapter->IfType = i.loopback ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
        adapter->OperStatus = i.up ? IF_OPER_STATUS_UP : IF_OPER_STATUS_DOWN;
        adapter->Mtu = 1500;
        adapter->AdapterName = static_cast<PCHAR>(carve.take(i.name.size() + 1));
        std::memcpy(adapter->AdapterName, i.name.c_str(), i.name.size() + 1);
        adapter->DnsSuffix = carve.wide("");
        adapter->Description = carve.wide(i.name);
        // Skipping the friendly name yields an empty string, not a null pointer.
        adapter->FriendlyName = carve.wide((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? "" : i.name);
        PIP_ADAPTER_UNICAST_ADDRESS last = nullptr;
        if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
            for (const auto &a : i.addresses) {
                auto *u =
                    static_cast<PIP_ADAPTER_UNICAST_ADDRESS>(carve.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
                u->Length = sizeof *u;
                // The socket address is carved right behind its record, within the caller's
                // buffer, so nothing needs freeing separately.
                u->Address.lpSockaddr = static_cast<sockaddr *>(carve.take(a.size()));
                std::memcpy(u->Address.lpSockaddr, a.data(), a.size());
                u->Address.iSockaddrLength = static_cast<INT>(a.size());
                (last ? last->Next : adapter->FirstUnicastAddress) = u;
                last = u;
            }
        }
        // The first adapter lies at the start of the caller's buffer.
        if (previous)
            previous->Next = adapter;
        previous = adapter;
    }
    return ERROR_SUCCESS;
}
