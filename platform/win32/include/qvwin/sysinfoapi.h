// The clocks programs read (the tick count and the system time), the
// processor and the operating system's version and edition.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds since the host started (a monotonic clock), wrapping after
// about 49.7 days as a 32-bit count does.
DWORD GetTickCount(void);
// The current time in 100 ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME time);

// ---- processor and operating-system version -----------------------------------------------------

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x1
#define VER_NT_DOMAIN_CONTROLLER 0x2
#define VER_NT_SERVER 0x3

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

// Product types of GetProductInfo (the editions the machine may carry).
#define PRODUCT_UNDEFINED 0x00000000
#define PRODUCT_ULTIMATE 0x00000001
#define PRODUCT_HOME_BASIC 0x00000002
#define PRODUCT_HOME_PREMIUM 0x00000003
#define PRODUCT_ENTERPRISE 0x00000004
#define PRODUCT_BUSINESS_N 0x00000005
#define PRODUCT_BUSINESS 0x00000006
#define PRODUCT_STANDARD_SERVER 0x00000007
#define PRODUCT_DATACENTER_SERVER 0x00000008
#define PRODUCT_SMALLBUSINESS_SERVER 0x00000009
#define PRODUCT_ENTERPRISE_SERVER 0x0000000A
#define PRODUCT_STARTER 0x0000000B
#define PRODUCT_DATACENTER_SERVER_CORE 0x0000000C
#define PRODUCT_STANDARD_SERVER_CORE 0x0000000D
#define PRODUCT_ENTERPRISE_SERVER_CORE 0x0000000E
#define PRODUCT_ENTERPRISE_SERVER_IA64 0x0000000F
#define PRODUCT_WEB_SERVER 0x00000011
#define PRODUCT_CLUSTER_SERVER 0x00000012
#define PRODUCT_SMALLBUSINESS_SERVER_PREMIUM 0x00000019
#define PRODUCT_PROFESSIONAL 0x00000030

// The processor of the machine: the host's architecture, page size and
// processor count. GetNativeSystemInfo gives the same (a program runs
// natively here).
void GetSystemInfo(LPSYSTEM_INFO info);
// C:\Windows\System32, the machine's system directory: the characters
// stored without the terminator; for a buffer too small, the size it needs
// with the terminator (nothing stored).
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
void GetNativeSystemInfo(LPSYSTEM_INFO info);
// The machine's version from its registry: the major, minor and build
// numbers and the service-pack text under "SOFTWARE\Microsoft\Windows
// NT\CurrentVersion" (CurrentMajorVersionNumber, CurrentMinorVersionNumber,
// CurrentBuildNumber, CSDVersion, whose "Service Pack n" gives the
// service-pack number), the product type from
// "SYSTEM\CurrentControlSet\Control\ProductOptions" ProductType ("WinNT"
// workstation, "LanmanNT" domain controller, "ServerNT" server). The record
// is an OSVERSIONINFOA or, when its size says so, an OSVERSIONINFOEXA.
// FALSE with ERROR_INVALID_PARAMETER for another size, ERROR_FILE_NOT_FOUND
// when the machine carries no version.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
// The same record with the service-pack text in UTF-16 (an OSVERSIONINFOW).
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// The edition of the machine (CurrentVersion's EditionID, such as
// "ServerDatacenter") as a PRODUCT_ number; PRODUCT_UNDEFINED for an edition
// it does not know. FALSE, and PRODUCT_UNDEFINED, when the machine carries no
// edition or `type` is null.
BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, PDWORD type);

#ifdef __cplusplus
}
#endif
