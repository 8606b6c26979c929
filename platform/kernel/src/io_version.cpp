// The Windows version the machine reports, and routine lookup by name.
#include <cstring>

#include "iomgr_private.h"

namespace
{

// The defaults hold until QvkSetWindowsVersion replaces them: version 10.0, build 17763, a server.
struct Version {
    ULONG Major = 10;
    ULONG Minor = 0;
    ULONG Build = 17763;
    UCHAR ProductType = VER_NT_SERVER;
};
std::mutex versionLock;
Version version;

// Returns a copy made under the lock, so a caller never mixes fields of two versions and can fill
// its output without holding the lock.
Version current_version()
{
    std::lock_guard<std::mutex> guard(versionLock);
    return version;
}

// Name is matched exactly, including case. Address is a function pointer stored as PVOID, which
// the caller casts back to the routine's own type.
struct Routine {
    const char *Name;
    PVOID Address;
};

// The routines drivers look up at run time instead of importing them.
const Routine routines[] = {
    {"ZwQueryInformationProcess", reinterpret_cast<PVOID>(&ZwQueryInformationProcess)},
    {"ZwOpenProcess", reinterpret_cast<PVOID>(&ZwOpenProcess)},
    {"RtlGetVersion", reinterpret_cast<PVOID>(&RtlGetVersion)},
    {"PsGetVersion", reinterpret_cast<PVOID>(&PsGetVersion)},
    {"PsSetCreateProcessNotifyRoutine", reinterpret_cast<PVOID>(&PsSetCreateProcessNotifyRoutine)},
    {"PsSetCreateProcessNotifyRoutineEx", reinterpret_cast<PVOID>(&PsSetCreateProcessNotifyRoutineEx)},
    {"IoIs32bitProcess", reinterpret_cast<PVOID>(&IoIs32bitProcess)},
    {"IoCreateDeviceSecure", reinterpret_cast<PVOID>(&IoCreateDeviceSecure)},
    {"IoGetDeviceAttachmentBaseRef", reinterpret_cast<PVOID>(&IoGetDeviceAttachmentBaseRef)},
    {"IoUnregisterPlugPlayNotificationEx", reinterpret_cast<PVOID>(&IoUnregisterPlugPlayNotificationEx)},
    {"ExAllocatePoolWithTag", reinterpret_cast<PVOID>(&ExAllocatePoolWithTag)},
    {"ExFreePoolWithTag", reinterpret_cast<PVOID>(&ExFreePoolWithTag)},
    {"KeQuerySystemTimePrecise", reinterpret_cast<PVOID>(&KeQuerySystemTimePrecise)},
};

} // namespace

// Replaces all four fields under one lock. Later queries see the new version; results already
// handed out do not change.
VOID QvkSetWindowsVersion(ULONG MajorVersion, ULONG MinorVersion, ULONG BuildNumber, UCHAR ProductType)
{
    std::lock_guard<std::mutex> guard(versionLock);
    version.Major = MajorVersion;
    version.Minor = MinorVersion;
    version.Build = BuildNumber;
    version.ProductType = ProductType;
}

// The caller must set dwOSVersionInfoSize first, since it tells which of the two structures was
// passed. Any other size is refused and nothing is written.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    if (VersionInformation == NULL)
        return STATUS_INVALID_PARAMETER;
    ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    Version v = current_version();
    // Clears just the size the caller declared, which leaves the service pack text empty. This
    // wipes the size field too, so it is stored again from the local copy.
    std::memset(VersionInformation, 0, size);
    VersionInformation->dwOSVersionInfoSize = size;
    VersionInformation->dwMajorVersion = v.Major;
    VersionInformation->dwMinorVersion = v.Minor;
    VersionInformation->dwBuildNumber = v.Build;
    VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Only the larger structure has wProductType; writing it for the smaller one would run past
    // the caller's buffer.
    if (size == sizeof(RTL_OSVERSIONINFOEXW))
        reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation)->wProductType = v.ProductType;
    return STATUS_SUCCESS;
}

// Each output is optional, and NULL skips it. For CSDVersion only Length is set; its buffer is
// left alone.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion)
{
    Version v = current_version();
    if (MajorVersion != NULL)
        *MajorVersion = v.Major;
    if (MinorVersion != NULL)
        *MinorVersion = v.Minor;
    if (BuildNumber != NULL)
        *BuildNumber = v.Build;
    if (CSDVersion != NULL)
        CSDVersion->Length = 0; // no service pack
    // FALSE stands for a free build, TRUE for a checked one.
    return FALSE;
}

// Searches the table above by exact name. A NULL string or buffer is read as an empty name, which
// matches no entry, and an unknown name gives NULL, so callers must test the result before calling
// it.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
    std::string name = qv::io::to_utf8(qv::io::view(SystemRoutineName));
    for (const Routine &r : routines)
        if (name == r.Name)
            return r.Address;
    return NULL;
}
