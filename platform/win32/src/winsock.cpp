// Windows Sockets start-up over the POSIX sockets, and the host name.
#include "qvwin/winsock2.h"

#include "qvwin/winbase.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>

namespace
{

// Balances WSAStartup against WSACleanup across all threads; closesocket and the name functions
// below do not look at it.
std::atomic<int> g_starts{0};
// A Winsock error with no errno behind it, kept per thread as errno is, until WSAGetLastError
// collects it.
thread_local int t_startError = 0;

} // namespace

extern "C" int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    if (!data) {
        t_startError = WSAEFAULT;
        return WSAEFAULT;
    }
    BYTE major = LOBYTE(versionRequested), minor = HIBYTE(versionRequested);
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    if (major < 1 || (major == 1 && minor < 1)) {
        data->wVersion = MAKEWORD(2, 2);
        t_startError = WSAVERNOTSUPPORTED;
        return WSAVERNOTSUPPORTED;
    }
    // The version granted is the one asked for, capped at 2.2: a request for 1.1 gets 1.1 and one
    // for 3.0 gets 2.2. Anything below 1.1 was refused above and is not counted as a start.
    data->wVersion = major > 2 || (major == 2 && minor > 2) ? MAKEWORD(2, 2) : versionRequested;
    std::strcpy(data->szDescription, "POSIX sockets");
    std::strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    ++g_starts;
    return 0;
}

extern "C" int WSACleanup(void)
{
    // compare_exchange_weak reloads n whenever it fails, so the count never drops below zero. On
    // success n keeps the old value, so n <= 0 afterwards means there was no start to undo.
    int n = g_starts.load();
    while (n > 0 && !g_starts.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        t_startError = WSANOTINITIALISED;
        return SOCKET_ERROR;
    }
    return 0;
}

extern "C" int WSAGetLastError(void)
{
    // A pending start error wins over errno and is cleared by the read, so a second call falls
    // through to errno.
    if (t_startError) {
        int e = t_startError;
        t_startError = 0;
        return e;
    }
    return errno;
}

extern "C" int closesocket(SOCKET s)
{
    return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

extern "C" int QvWinsockGetHostName(char *name, int length)
{
    char computer[256];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size)) {
        t_startError = WSAENETDOWN;
        return SOCKET_ERROR;
    }
    // The terminator needs room too: a name of 7 characters needs a length of at least 8. A short
    // buffer is refused and the name is not cut.
    if (!name || length < 0 || static_cast<size_t>(length) <= std::strlen(computer)) {
        t_startError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    std::memcpy(name, computer, std::strlen(computer) + 1);
    return 0;
}

namespace
{

// The first address of an up, non-loopback interface of `family`
// (AF_UNSPEC: either), as numeric text.
bool first_interface_address(int family, char *text, size_t size)
{
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (ifaddrs *a = all; a && !found; a = a->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test must come before
        // sa_family is read.
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
            continue;
        int f = a->ifa_addr->sa_family;
        if ((f != AF_INET && f != AF_INET6) || (family != AF_UNSPEC && family != f))
            continue;
        const void *address =
            f == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr);
        found = ::inet_ntop(f, address, text, static_cast<socklen_t>(size)) != nullptr;
    }
    ::freeifaddrs(all);
    return found;
}

} // namespace

extern "C" int QvWinsockGetAddrInfo(const char *node, const char *service, const struct addrinfo *hints,
                                    struct addrinfo **result)
{
    char computer[256];
    DWORD size = sizeof computer;
    // Only the machine's own name, in any letter case, is answered from its interfaces; the rest,
    // a null node included, goes to the system resolver.
    if (!node || !GetComputerNameA(computer, &size) || ::strcasecmp(node, computer) != 0)
        return ::getaddrinfo(node, service, hints, result);
    char text[INET6_ADDRSTRLEN];
    if (!first_interface_address(hints ? hints->ai_family : AF_UNSPEC, text, sizeof text))
        return EAI_NONAME;
    // Resolved as a numeric host, the list is the resolver's own and frees
    // with freeaddrinfo.
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    // The copy keeps the caller's family, socket type and flags; the added flag stops the text
    // from being looked up as a name.
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(text, service, &numeric, result);
}
