// The adapters' addresses (IP Helper): the host's network interfaces with
// their unicast addresses, in binding order.
#pragma once

#include "qvwin/wintypes.h"

#include <sys/socket.h>

#ifndef AF_UNSPEC
#define AF_UNSPEC 0
#endif

#define GAA_FLAG_SKIP_UNICAST 0x0001
#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_MULTICAST 0x0004
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020

#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_SOFTWARE_LOOPBACK 24

#define IF_OPER_STATUS_UP 1
#define IF_OPER_STATUS_DOWN 2

typedef struct _SOCKET_ADDRESS {
    struct sockaddr *lpSockaddr;
    INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS;

typedef struct _IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    struct _IP_ADAPTER_UNICAST_ADDRESS *Next;
    SOCKET_ADDRESS Address;
} IP_ADAPTER_UNICAST_ADDRESS, *PIP_ADAPTER_UNICAST_ADDRESS;

// One adapter. The anycast, multicast and DNS-server lists are never filled
// (the machine keeps none); every pointer points into the caller's buffer.
typedef struct _IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    struct _IP_ADAPTER_ADDRESSES *Next;
    PCHAR AdapterName;
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    PVOID FirstAnycastAddress;
    PVOID FirstMulticastAddress;
    PVOID FirstDnsServerAddress;
    PWCHAR DnsSuffix;
    PWCHAR Description;
    PWCHAR FriendlyName;
    BYTE PhysicalAddress[8];
    DWORD PhysicalAddressLength;
    DWORD Flags;
    DWORD Mtu;
    DWORD IfType;
    DWORD OperStatus;
} IP_ADAPTER_ADDRESSES, *PIP_ADAPTER_ADDRESSES;

#ifdef __cplusplus
extern "C" {
#endif

// The host's interfaces that carry an address of `family` (AF_UNSPEC, AF_INET
// or AF_INET6) into the caller's buffer of *size bytes, by interface index
// with the loopback interface last. ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW
// with the size needed in *size; ERROR_NO_DATA when no interface has such an
// address; ERROR_INVALID_PARAMETER for another family, a null size or a
// buffer missing though *size is not 0; ERROR_NOT_ENOUGH_MEMORY when the
// interfaces cannot be listed.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                           PULONG size);

#ifdef __cplusplus
}
#endif
