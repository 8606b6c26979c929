// Whether anything above a pseudo disk still uses it. Windows tells only by
// trying to remove the device: the base driver is asked in advance to veto
// the removal itself, so that the attempt always stops, and what is learnt
// is who stopped it. When the base driver's own veto fired, nobody else
// holds the disk; when another component refused first, the disk is in use.
// A machine-wide mutex keeps two programs' attempts apart, so that one
// program's veto is never consumed by another program's removal.
#include "oxav_removal.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/cfgmgr32.h"
#include "qvwin/sddl.h"
#include "qvwin/setupapi.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// This is a length in characters, as CM_Query_And_Remove_SubTreeW expects, and it also sizes the
// vetoName array, so the two must change together.
constexpr size_t kVetoNameChars = 260;
// clang-format off
constexpr const char *kNotPended = "platf_OxavCoreIocmd(IOCTL_OXAV_VETO_REMOVE_DEVICE) completed without being pended, error= %d\n";
// clang-format on
constexpr DWORD kPdoNameBytes = 520;

// Makes the error pointer optional for callers. A non-null pointer comes back unchanged, so the
// exported functions here can each apply it even when they call one another. The fallback word is
// per thread, so concurrent callers that pass null do not write to the same memory.
uint32_t *error_or_local(uint32_t *error)
{
    static thread_local uint32_t unused;
    return error ? error : &unused;
}

// Keeps ASCII and turns each UTF-16 unit from 0x80 up into '?', so a character outside the basic
// plane gives two of them. Null gives an empty string. The result also locates the device node in
// platf_OxavCoreIsDeviceInUse, which works only while instance ids are plain ASCII.
std::string narrow(const WCHAR *text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// A trace whose one "%S" is a UTF-16 text.
void trace_wide(const char *format, const WCHAR *text)
{
    // The text is narrowed before printing, so the conversion in a copy of the format must become
    // "%s"; left as "%S" it would read the bytes as wide characters. Only the first "%S" is
    // changed, hence one per format. A format without any simply ignores the extra argument.
    std::string narrowFormat = format;
    size_t at = narrowFormat.find("%S");
    if (at != std::string::npos)
        narrowFormat[at + 1] = 's';
    WinCoreDebugPrint(narrowFormat.c_str(), narrow(text).c_str());
}

// The veto type is the index into the table, so the texts must stay in the numeric order of
// PNP_VETO_TYPE, starting with PNP_VetoTypeUnknown at 0. The unsigned compare drops both negative
// values and values past the last text, which are then not traced.
void trace_veto(PNP_VETO_TYPE type, const WCHAR *name)
{
    static const char *const kTexts[] = {
        "The specified operation was rejected for an unknown reason.\n",
        "The device does not support the specified PnP operation. Device: %S\n",
        "The specified operation cannot be completed because of a pending close operation.\n",
        "A Win32 application vetoed the specified operation. Application: %S\n",
        "A Win32 service vetoed the specified operation. Service: %S\n",
        "The requested operation was rejected because of outstanding open handles.\n",
        "The device supports the specified operation, but the device rejected the operation. Device: %S\n",
        "The driver supports the specified operation, but the driver rejected the operation. Driver: %S\n",
        "The device does not support the specified operation. Device: %S\n",
        "There is insufficient power to perform the requested operation. Device: %S\n",
        "The device cannot be disabled. Device: %S\n",
        "The driver does not support the specified PnP operation. Driver: %S\n",
    };
    if (static_cast<unsigned>(type) < sizeof kTexts / sizeof kTexts[0])
        trace_wide(kTexts[type], name);
}

// An exact, case-sensitive comparison of whole strings. The loop stops at the first difference or
// at the end of `a`, and the last units decide: "ab" against "abc" compares 0 with 'c' and gives
// false.
bool same_wide(const WCHAR *a, const WCHAR *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Widens byte by byte without any code page, which is right for ASCII ids. The extra zeroed
// element from calloc is the terminator, and the cast through unsigned char keeps bytes from 0x80
// up from being sign-extended. Returns null when memory runs out; the caller releases the result
// with free.
WCHAR *copy_wide(const char *text)
{
    size_t n = strlen(text);
    auto *out = static_cast<WCHAR *>(calloc(n + 1, sizeof(WCHAR)));
    for (size_t i = 0; out && i < n; ++i)
        out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

// The physical device object name of one instance id: 0 and the name, or the
// error of the lookup (the instance gone or without a name is one of
// ERROR_NO_SUCH_DEVINST and ERROR_INVALID_DATA).
DWORD pdo_name_of(const char *instance, WCHAR *name)
{
    // An empty set, not bound to a class, into which just this one instance is opened. Once it
    // exists, every path runs down to the destroy call below.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_DEVINFO_HANDLE_VALUE)
        return GetLastError();
    WCHAR *wide = copy_wide(instance);
    SP_DEVINFO_DATA data;
    memset(&data, 0, sizeof data);
    // SetupAPI checks this size to recognise the structure version and refuses the call if it is
    // not set.
    data.cbSize = sizeof data;
    DWORD error = 0;
    if (!wide)
        error = ERROR_NOT_ENOUGH_MEMORY;
    else if (!SetupDiOpenDeviceInfoW(set, wide, nullptr, 0, &data) ||
             !SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, nullptr,
                                                reinterpret_cast<PBYTE>(name), kPdoNameBytes, nullptr))
        error = GetLastError();
    // The last-error value was taken before this point because the cleanup calls may overwrite it.
    // Freeing null is fine when the copy failed.
    free(wide);
    SetupDiDestroyDeviceInfoList(set);
    return error;
}

// The machine-wide mutex of the removal test, created or opened.
HANDLE open_mutex(int *status, uint32_t *error)
{
    // Reports through `status` only on failure, so the caller must come in with 0 there. Returns
    // the handle without owning the mutex; the caller still has to wait for it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(OXAV_DEV_IN_USE_LOCK_SDDL, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        *error = GetLastError();
        *status = -1;
        return nullptr;
    }
    // The descriptor grants full access to the local system account and the administrators group
    // only, and its protected list inherits nothing. Other accounts therefore cannot open the
    // mutex and hold up the test.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    // An existing mutex of this name is opened instead of created, which is how two programs come
    // to share it. FALSE asks for no initial ownership, since that request would be ignored for a
    // mutex that already exists.
    HANDLE mutex = CreateMutexA(&attributes, FALSE, OXAV_DEV_IN_USE_LOCK_NAME);
    if (!mutex) {
        *error = GetLastError();
        *status = -1;
    }
    LocalFree(descriptor);
    return mutex;
}

// Runs `test` on the connection, or on one opened for the call when none is
// given.
template <typename Test> int on_connection(DsmHandle *connection, uint32_t *error, Test test)
{
    // A connection passed in is left open for its owner. One opened here is closed after the test,
    // with null outputs so that the close cannot replace the result or error of the test.
    if (connection)
        return test(connection);
    DsmHandle own;
    int result = DsmOpen(&own, error);
    if (result != 0)
        return result;
    result = test(&own);
    DsmClose(&own, nullptr, nullptr);
    return result;
}

// Base command 101 for the identity (user device -1: selected by identity).
int info_by_identity(DsmHandle *connection, const OxsDevIdUnion *identity, OxsDeviceIdInfo *info,
                     uint32_t *error)
{
    // The whole record is cleared first, so that apart from the identity and the all-ones user
    // device the driver sees zeros.
    memset(info, 0, sizeof *info);
    info->deviceId = *identity;
    info->userDev = 0xFFFFFFFFu;
    return platf_OxavCoreIocmd(connection, OXAV_BASE_MODULE, OXS_IOCMD_GET_DEVICE_ID_INFO, info, sizeof *info,
                               error);
}

} // namespace

// Gets the device name the base driver knows for the identity, then walks the pseudo disks listed
// by the configuration manager and returns the one whose physical device object has that name.
// *instanceId is null unless the result is 0.
int platf_OxavCoreFindPseudoDisk(DsmHandle *connection, const OxsDevIdUnion *identity, WCHAR **instanceId,
                                 uint32_t *error)
{
    error = error_or_local(error);
    if (!connection || !identity || !instanceId) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *instanceId = nullptr;
    ZarvoWinDeviceInfo info;
    memset(&info, 0, sizeof info);
    info.identity = *identity;
    // Both numbers are set to -1 because the zeros left by the memset could be taken for real
    // device and disk numbers; the identity is what selects here.
    info.userDev = -1;
    info.diskNumber = -1;
    int result = platf_OxavCoreIocmd(connection, OXAV_BASE_MODULE, OXS_IOCMD_WIN_GET_DEVICE_INFO, &info,
                                     sizeof info, error);
    // An identity the base driver has no device of has no pseudo disk
    // either.
    if (result == -3 && *error == OXS_STATUS_NOT_FOUND) {
        *error = MPAPI_ERR_NO_SUCH_DEVICE;
        return -2;
    }
    if (result != 0)
        return result;
    // Forces a terminator, because same_wide runs until it finds one.
    info.deviceName[ZARVO_WIN_DEVICE_INFO_NAME_CHARS - 1] = 0;
    // The list is fetched in two steps, first its size and then its contents. If devices appear in
    // between, the buffer can be too small; the second call then fails and the function returns
    // -5.
    ULONG length = 0;
    CONFIGRET cr =
        CM_Get_Device_ID_List_SizeA(&length, OXAV_PSEUDO_DISK_ENUMERATOR, CM_GETIDLIST_FILTER_ENUMERATOR);
    if (cr != CR_SUCCESS) {
        *error = cr;
        return -5;
    }
    // At least one zeroed byte is allocated, so that a reported length of 0 still leaves a valid
    // empty list for the loop.
    char *list = static_cast<char *>(calloc(length ? length : 1, 1));
    if (!list) {
        *error = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    cr = CM_Get_Device_ID_ListA(OXAV_PSEUDO_DISK_ENUMERATOR, list, length, CM_GETIDLIST_FILTER_ENUMERATOR);
    if (cr != CR_SUCCESS) {
        free(list);
        *error = cr;
        return -5;
    }
    // The answer if the loop finds nothing: a library error saying that there is no such device.
    result = -2;
    uint32_t found = MPAPI_ERR_NO_SUCH_DEVICE;
    // The ids lie one after another, each with its own terminator, and an empty string ends the
    // list. For "A\0BC\0\0" the loop visits "A", steps 2 bytes to "BC", steps 3 more and stops.
    for (const char *id = list; *id; id += strlen(id) + 1) {
        // The size constant counts bytes, so 520 gives 260 characters. Clearing the array for each
        // id keeps the name of the previous device from matching this one.
        WCHAR name[kPdoNameBytes / sizeof(WCHAR)];
        memset(name, 0, sizeof name);
        DWORD lookup = pdo_name_of(id, name);
        if (lookup == static_cast<DWORD>(ERROR_NO_SUCH_DEVINST) || lookup == ERROR_INVALID_DATA)
            continue; // gone meanwhile, or no name
        // A lookup error is only returned if no later id matches, since a match overwrites both
        // `result` and `found`.
        if (lookup != 0) {
            // Recorded, and the search goes on.
            result = -5;
            found = lookup;
            continue;
        }
        if (same_wide(name, reinterpret_cast<const WCHAR *>(info.deviceName))) {
            *instanceId = copy_wide(id);
            if (!*instanceId) {
                result = -2;
                found = MPAPI_ERR_NO_MEMORY;
                break;
            }
            result = 0;
            found = 0;
            break;
        }
    }
    free(list);
    *error = found;
    return result;
}

// Works in stages that each run only while `status` is 0: find the disk, locate its node, take the
// mutex, create the event, arm the veto, attempt the removal. Failures fall through to the shared
// cleanup near the end instead of returning, so the mutex, event and id are released on each path.
int platf_OxavCoreIsDeviceInUse(DsmHandle *connection, const OxsDevIdUnion *identity, int32_t *inUse,
                                uint32_t *error)
{
    error = error_or_local(error);
    WinCoreDebugPrint("Enter platf_OxavCoreIsDeviceInUse\n");
    int32_t unused = 0;
    if (!inUse)
        inUse = &unused;
    *inUse = 0;
    if (!connection || !identity) {
        *error = MPAPI_ERR_INVALID_ARG;
        WinCoreDebugPrint("Exit platf_OxavCoreIsDeviceInUse: status= %d, devInUse= %s, errCode= %d\n", -2,
                          "FALSE", static_cast<int>(*error));
        return -2;
    }
    WCHAR *instance = nullptr;
    int status = platf_OxavCoreFindPseudoDisk(connection, identity, &instance, error);
    DEVINST node = 0;
    if (status == 0) {
        trace_wide("Removing disk. Device instance ID: %S\n", instance);
        // CM_Locate_DevNodeA takes a non-const character pointer, so it gets the buffer of a local
        // string.
        std::string id = narrow(instance);
        CONFIGRET cr = CM_Locate_DevNodeA(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL);
        if (cr != CR_SUCCESS) {
            *error = cr;
            status = -5;
        }
    }
    HANDLE mutex = nullptr;
    HANDLE event = nullptr;
    CONFIGRET removal = CR_SUCCESS;
    bool removalTried = false;
    bool baseVetoSeen = false;
    if (status == 0)
        mutex = open_mutex(&status, error);
    if (status == 0) {
        // Waits without a time limit while another program runs its test. An abandoned mutex
        // counts as acquired: its last holder ended without releasing it, but ownership has passed
        // to this thread.
        DWORD waited = WaitForSingleObject(mutex, INFINITE);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            *error = GetLastError();
            status = -1;
            // The mutex is not owned here, so it is closed and cleared at once; otherwise the
            // cleanup below would try to release it.
            CloseHandle(mutex);
            mutex = nullptr;
        }
    }
    if (status == 0) {
        // Unnamed, auto-reset and not signalled at first. It belongs to the one overlapped request
        // below.
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!event) {
            *error = GetLastError();
            status = -1;
        }
    }
    if (status == 0) {
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        OxsDevIdUnion veto = *identity;
        // The veto must be armed before the removal is attempted. Being left pending is the good
        // outcome: a nonzero result together with ERROR_IO_PENDING means that the driver holds the
        // request until the veto fires or is cancelled.
        int sent = DsmDeviceIoControlOverlapped(connection, IOCTL_OXAV_VETO_REMOVE_DEVICE, &veto, sizeof veto,
                                                nullptr, 0, &overlapped, error);
        if (sent == 0 || *error != ERROR_IO_PENDING) {
            // The base driver did not pend it: its veto could not fire.
            WinCoreDebugPrint(kNotPended, sent == 0 ? 0 : static_cast<int>(*error));
            if (sent == 0)
                *error = MPAPI_ERR_INTERNAL;
            // Immediate success becomes driver status -3, as no veto is armed then, while a real
            // failure keeps its own result. Either way the removal is not attempted.
            status = sent == 0 ? -3 : sent;
        } else {
            PNP_VETO_TYPE vetoType = PNP_VetoTypeUnknown;
            WCHAR vetoName[kVetoNameChars];
            memset(vetoName, 0, sizeof vetoName);
            // The attempt itself, on the disk's node and everything below it. The type and name
            // are passed so that Windows reports the refusing party there.
            removal = CM_Query_And_Remove_SubTreeW(node, &vetoType, vetoName, kVetoNameChars, 0);
            removalTried = true;
            if (removal == CR_REMOVE_VETOED)
                trace_veto(vetoType, vetoName);
            // `cancelled` records that the veto was taken back, so that a failed completion below
            // counts as the expected answer and not as an error.
            DWORD returned = 0;
            bool cancelled = false;
            if (!HasOverlappedIoCompleted(&overlapped)) {
                // Not answered yet: the query may never have reached the
                // pseudo disk (someone above refused first). The veto is
                // taken back; the answer that then comes tells whether it
                // fired meanwhile after all.
                uint32_t cancelError = 0;
                int cancel =
                    DsmDeviceIoControlOverlapped(connection, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &veto,
                                                 sizeof veto, nullptr, 0, nullptr, &cancelError);
                if (cancel != 0)
                    WinCoreDebugPrint(
                        "platf_OxavCoreIocmd(IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE) failed, status= %d\n",
                        cancel);
                cancelled = true;
            }
            // TRUE makes this wait until the request has ended. That is essential because
            // `overlapped` lives in this block and the driver may still write to it while the
            // request is pending. Success means that the veto fired, even if a cancel was sent in
            // the meantime.
            if (GetOverlappedResult(connection->fileHandle, &overlapped, &returned, TRUE)) {
                WinCoreDebugPrint("IOCTL_OXAV_VETO_REMOVE_DEVICE succeeded\n");
                baseVetoSeen = true;
            } else if (!cancelled) {
                *error = GetLastError();
                status = -1;
            }
        }
    }
    // Released only after the veto request has ended, so that the next program cannot start its
    // removal while this veto is still armed. A non-null handle here is always owned.
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    // Three outcomes. If the removal went through, the disk is brought back and reported as in
    // use. If it was vetoed, the base driver's own veto means 0 and anyone else's means 1. Any
    // other code is a configuration manager error, returned as -5.
    if (status == 0 && removalTried) {
        if (removal == CR_SUCCESS) {
            // The disk went although it should have been vetoed: its parent
            // is asked for its children again, so that it comes back.
            DEVINST parent = 0;
            CONFIGRET cr = CM_Get_Parent(&parent, node, 0);
            // The synchronous flag makes the call return only after the parent's children have
            // been enumerated again.
            if (cr == CR_SUCCESS)
                cr = CM_Reenumerate_DevNode(parent, CM_REENUMERATE_SYNCHRONOUS);
            if (cr != CR_SUCCESS) {
                *error = cr;
                status = -5;
            }
            *inUse = 1;
        } else if (removal == CR_REMOVE_VETOED) {
            *inUse = baseVetoSeen ? 0 : 1;
            *error = 0;
        } else {
            *error = removal;
            status = -5;
        }
    }
    free(instance);
    if (event)
        CloseHandle(event);
    WinCoreDebugPrint("Exit platf_OxavCoreIsDeviceInUse: status= %d, devInUse= %s, errCode= %d\n", status,
                      *inUse ? "TRUE" : "FALSE", static_cast<int>(*error));
    return status;
}

// A null connection is allowed here, unlike in platf_OxavCoreIsDeviceInUse, because on_connection
// always hands the test an open one.
int platf_OxavCoreDeviceIdInUse(DsmHandle *connection, const OxsDevIdUnion *identity, int32_t *inUse,
                                uint32_t *error)
{
    error = error_or_local(error);
    if (!identity || !inUse) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    return on_connection(connection, error, [&](DsmHandle *use) {
        OxsDeviceIdInfo info;
        int result = info_by_identity(use, identity, &info, error);
        if (result == 0) {
            // The driver's own count first: only a device it does not count
            // as in use is put to the removal test.
            *inUse = info.inUse ? 1 : 0;
            // The removal test replaces both the flag and the result. It is skipped for a device
            // already counted as in use, so no removal is attempted on it.
            if (!info.inUse)
                result = platf_OxavCoreIsDeviceInUse(use, identity, inUse, error);
        }
        return result;
    });
}

int Oxav_GetGroupStats(DsmHandle *connection, GroupStatsHeader *group, OxsDevIdUnion *imported,
                       OxsDevIdUnion *exported, uint32_t *error)
{
    error = error_or_local(error);
    if (!connection || !group) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The three packets go in a fixed order: the header, travelling both ways, then the imported
    // and the exported array.
    IocmdPacket packets[3];
    memset(packets, 0, sizeof packets);
    packets[0].packetType = IOCMD_PACKET_INOUT;
    packets[0].address = reinterpret_cast<uintptr_t>(group);
    packets[0].length = sizeof *group;
    packets[1].packetType = IOCMD_PACKET_OUTPUT;
    packets[1].address = reinterpret_cast<uintptr_t>(imported);
    // The array size comes from the count in the header at the time of the call, so a caller must
    // fill in the counts before passing arrays. With 64 bytes a member, a count of 3 gives 192
    // bytes; a null array gives length 0.
    packets[1].length = imported ? static_cast<uint32_t>(group->importedCount) * sizeof(OxsDevIdUnion) : 0;
    packets[2].packetType = IOCMD_PACKET_OUTPUT;
    packets[2].address = reinterpret_cast<uintptr_t>(exported);
    packets[2].length = exported ? static_cast<uint32_t>(group->exportedCount) * sizeof(OxsDevIdUnion) : 0;
    return DsmPacketCommand(connection, OXAV_BASE_MODULE, OXS_PKT_GET_GROUP_STATS, packets, 3, error);
}

// *inUse must be 0 on entry: it is not cleared here, and the member loop ends as soon as it is
// set.
int platf_OxavCoreGroupInUse(DsmHandle *connection, uint64_t group, int32_t *inUse, uint32_t *error)
{
    error = error_or_local(error);
    if (!inUse) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    return on_connection(connection, error, [&](DsmHandle *use) {
        GroupStatsHeader counts;
        memset(&counts, 0, sizeof counts);
        counts.group = group;
        // The first call passes no arrays and only learns the counts, which size the arrays for
        // the second. A group without imported members ends here with the flag untouched.
        int result = Oxav_GetGroupStats(use, &counts, nullptr, nullptr, error);
        if (result != 0 || counts.importedCount <= 0)
            return result;
        // The second call works on a copy, so that the counts used for the allocation remain
        // available for the comparison below.
        GroupStatsHeader read = counts;
        auto *members = static_cast<OxsDevIdUnion *>(
            calloc(static_cast<size_t>(counts.importedCount), sizeof(OxsDevIdUnion)));
        // At least one element is allocated, so that null can only mean that memory ran out and
        // not that the group exports nothing.
        auto *exported = static_cast<OxsDevIdUnion *>(calloc(
            counts.exportedCount > 0 ? static_cast<size_t>(counts.exportedCount) : 1, sizeof(OxsDevIdUnion)));
        if (!members || !exported) {
            *error = MPAPI_ERR_NO_MEMORY;
            result = -2;
        } else {
            result =
                Oxav_GetGroupStats(use, &read, members, counts.exportedCount > 0 ? exported : nullptr, error);
        }
        free(exported);
        // The group may change between the two calls, so the smaller count is used. With 4 members
        // allocated and 6 reported, 4 are tested; with 2 reported, only those 2 were filled.
        int32_t count = read.importedCount < counts.importedCount ? read.importedCount : counts.importedCount;
        for (int32_t i = 0; result == 0 && i < count && !*inUse; ++i)
            result = platf_OxavCoreDeviceIdInUse(use, &members[i], inUse, error);
        free(members);
        return result;
    });
}

int platf_OxavCoreDeviceInUse(const OxsDevIdUnion *identity, int32_t *inUse, uint32_t *error)
{
    error = error_or_local(error);
    if (!identity || !inUse) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *inUse = 0;
    DsmHandle connection;
    int result = DsmOpen(&connection, error);
    if (result != 0)
        return result;
    // The device's own test comes first. The group is looked up only if that succeeded and found
    // the device free.
    result = platf_OxavCoreDeviceIdInUse(&connection, identity, inUse, error);
    if (result == 0 && !*inUse) {
        OxsDeviceIdInfo info;
        result = info_by_identity(&connection, identity, &info, error);
        // Group number 0 means that the device belongs to no imported group, in which case the
        // device's own answer stands.
        if (result == 0 && info.importedGroup != 0)
            result = platf_OxavCoreGroupInUse(&connection, info.importedGroup, inUse, error);
    }
    DsmClose(&connection, nullptr, nullptr);
    return result;
}
