// Windows Sockets start-up and the host name. The sockets themselves are the
// POSIX ones: a program written against Winsock calls socket, connect, send
// and recv as it would on Windows, and closes a socket with closesocket;
// gethostname answers with the machine's name, not the Linux host's.
#pragma once

#include "qvwin/wintypes.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAEFAULT 10014L
#define WSAENETDOWN 10050L

typedef struct WSAData {
    WORD wVersion;     // the version the caller is to use
    WORD wHighVersion; // the highest version this layer supports
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

#ifdef __cplusplus
extern "C" {
#endif

// Starts the sockets library for the caller: 0 and the version granted
// (the requested one, up to 2.2), WSAVERNOTSUPPORTED for a request below
// 1.1, WSAEFAULT for a null record. Every successful start is matched by one
// WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when no start is outstanding.
int WSACleanup(void);
// The thread's last sockets error (errno of the last failing call, or the
// code of the last start-up failure).
int WSAGetLastError(void);
int closesocket(SOCKET s);
// The machine's host name (its active computer name) into `length` bytes:
// 0, or SOCKET_ERROR with WSAEFAULT when the name and its terminator do not
// fit (or `name` is null) and WSAENETDOWN when the machine has no name.
int QvWinsockGetHostName(char *name, int length);
// getaddrinfo as the machine answers it: the machine's own computer name
// (compared without regard to case) resolves to the first address of the
// first interface that is up and not a loopback (its family as `hints`
// asks); every other node goes to the host's resolver. The list is freed
// with freeaddrinfo. EAI_NONAME when the machine has no such address.
int QvWinsockGetAddrInfo(const char *node, const char *service, const struct addrinfo *hints,
                         struct addrinfo **result);

#ifdef __cplusplus
}
#endif

// Winsock's gethostname in place of the POSIX one for every program that
// includes this header.
#define gethostname QvWinsockGetHostName

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
