// Windows Sockets start-up over the POSIX sockets, and the host name.
#include "qvwin/winsock2.h"

#include "qvwin/winbase.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace
{

std::atomic<int> g_starts{0};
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
    if (!name || length < 0 || static_cast<size_t>(length) <= std::strlen(computer)) {
        t_startError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    std::memcpy(name, computer, std::strlen(computer) + 1);
    return 0;
}
