// The base driver's co-installer. Installation: the device's install
// parameters get DI_DONOTCALLCONFIGMG, and after the installation the
// device is started and OxavBase put first in both class filter lists.
// Removal: the filters go first; only when both are gone is the service
// disabled, because a filter that names a disabled driver fails every disk
// stack at the next start.
#include "oxav_coinstaller.h"

#include "multi_sz.h"

#include "qvwin/debugapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/heapapi.h"
#include "qvwin/setupapi_devices.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Serves SetupAPI's two-pass calls: the first pass of an installation or removal prepares at most
// and asks for a second, which does the lasting work if the operation went well enough. That work
// is an edit of the UpperFilters or LowerFilters value of a device class: the value is read into a
// heap list, changed in memory and written back whole. The adding and removing functions share the
// helpers that open the class key and read the list, and each holds its key and list until it
// returns. Results travel up as BOOLs, while the details go to the debugger.
const GUID kDiskClass = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kScsiAdapterClass = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const char kService[] = "OxavBase";

// The header's mask is 0x10000, so 0x10000 & TRACE_INSTALL is 0 and that line is dropped; only
// TRACE_FAILURE gets through. A mask of 0x10007 would show all four kinds.
#define TRACE_INSTALL 0x1u
#define TRACE_REMOVE 0x2u
#define TRACE_OTHER 0x4u
#define TRACE_FAILURE 0x10000u

void debug(uint32_t kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

void debug(uint32_t kind, const char *format, ...)
{
    if (!(OXAV_COINST_DEBUG_MASK & kind))
        return;
    // vsnprintf cuts longer lines at 511 characters and still terminates them.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

// SetupAPI reports failure as INVALID_HANDLE_VALUE; it becomes null here so that callers need one
// plain test. The caller closes the key with RegCloseKey.
HKEY open_class(const GUID *classGuid)
{
    HKEY key = static_cast<HKEY>(SetupDiOpenClassRegKeyExA(classGuid, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                                           DIOCR_INSTALLER, nullptr, nullptr));
    return key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) ? nullptr : key;
}

const char *value_name(BOOL upper)
{
    return upper ? "UpperFilters" : "LowerFilters";
}

// First installation pass. Success is reported as ERROR_DI_POSTPROCESSING_REQUIRED, which makes
// SetupAPI call again with PostProcessing set and so leads to install_post.
DWORD install_pre(HDEVINFO set, PSP_DEVINFO_DATA data)
{
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    // The current parameters are read first so that adding one flag leaves the others as they
    // were.
    if (!SetupDiGetDeviceInstallParamsA(set, data, &params)) {
        DWORD error = GetLastError();
        debug(TRACE_FAILURE,
              "OxavCoInstaller:SetupDiGetDeviceInstallParams                                      failed "
              "with Err "
              "%08x\n",
              static_cast<unsigned>(error));
        return error;
    }
    params.Flags |= DI_DONOTCALLCONFIGMG;
    if (!SetupDiSetDeviceInstallParamsA(set, data, &params)) {
        DWORD error = GetLastError();
        debug(TRACE_FAILURE,
              "OxavCoInstaller:SetupDiSetDeviceInstallParams                                         failed "
              "with "
              "Err %08x\n",
              static_cast<unsigned>(error));
        return error;
    }
    return static_cast<DWORD>(ERROR_DI_POSTPROCESSING_REQUIRED);
}

// Second installation pass. A failed start or filter registration shows only as a debugger line;
// the result is NO_ERROR on every path.
DWORD install_post(HDEVINFO set, PSP_DEVINFO_DATA data, PCOINSTALLER_CONTEXT_DATA context)
{
    if (context->InstallResult != NO_ERROR)
        return NO_ERROR;
    SP_PROPCHANGE_PARAMS change{};
    // cbSize covers the header alone; the size of the whole structure goes in the last argument of
    // the call below.
    change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_START;
    change.Scope = DICS_FLAG_CONFIGSPECIFIC;
    change.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsA(set, data, &change.ClassInstallHeader, sizeof change))
        debug(TRACE_FAILURE,
              "OxavCoInstaller:SetupDiSetClassInstallParams                                         POST "
              "failed with "
              "Err %08x\n",
              static_cast<unsigned>(GetLastError()));
    else if (!SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, data))
        debug(TRACE_FAILURE,
              "OxavCoInstaller:SetupDiCallClassInstaller                                            failed "
              "with Err "
              "%08x\n",
              static_cast<unsigned>(GetLastError()));
    // The adapter class is touched only after the disk class has been written, so a failure of the
    // first leaves the second as it was.
    if (!AddFilterDriver(&kDiskClass, kService, FALSE))
        debug(TRACE_FAILURE, "OxavCoInstaller: AddClassFilterDriver - disk lower filter failed\n");
    else if (!AddFilterDriver(&kScsiAdapterClass, kService, TRUE))
        debug(TRACE_FAILURE, "OxavCoInstaller: AddClassFilterDriver - port upper filter failed\n");
    return NO_ERROR;
}

DWORD remove_post(PCOINSTALLER_CONTEXT_DATA context)
{
    if (context->InstallResult != NO_ERROR &&
        context->InstallResult != static_cast<DWORD>(ERROR_NOT_DISABLEABLE))
        return NO_ERROR;
    // Both removals are tried even when the first fails, so that as few references to the service
    // as possible remain.
    bool disk = RemoveClassFilterDriver(&kDiskClass, kService, FALSE);
    if (!disk)
        debug(TRACE_FAILURE, "OxavCoInstaller: RemoveClassFilterDriver - disk lower filter failed\n");
    bool port = RemoveClassFilterDriver(&kScsiAdapterClass, kService, TRUE);
    if (!port)
        debug(TRACE_FAILURE, "OxavCoInstaller: RemoveClassFilterDriver - port upper filter failed\n");
    // A filter may still be listed, so this returns before the service is disabled.
    if (!disk || !port)
        return static_cast<DWORD>(ERROR_INVALID_FILTER_DRIVER);
    DisableService(kService);
    return NO_ERROR;
}

} // namespace

// PostProcessing tells the two passes apart. Removal has nothing to prepare, so its first pass
// only asks for the second; the remaining functions are accepted without action.
extern "C" __attribute__((visibility("default"))) DWORD
OxavCoInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data, PCOINSTALLER_CONTEXT_DATA context)
{
    switch (function) {
    case DIF_INSTALLDEVICE:
        debug(TRACE_INSTALL, "OxavCoInstaller: DIF_INSTALLDEVICE\n");
        return context->PostProcessing ? install_post(set, data, context) : install_pre(set, data);
    case DIF_REMOVE:
        debug(TRACE_REMOVE, "OxavCoInstaller: DIF_REMOVE\n");
        return context->PostProcessing ? remove_post(context)
                                       : static_cast<DWORD>(ERROR_DI_POSTPROCESSING_REQUIRED);
    case DIF_SELECTDEVICE:
        debug(TRACE_OTHER, "OxavCoInstaller: DIF_SELECTDEVICE\n");
        return NO_ERROR;
    case DIF_PROPERTYCHANGE:
        debug(TRACE_OTHER, "OxavCoInstaller: DIF_PROPERTYCHANGE\n");
        return NO_ERROR;
    case DIF_REGISTERDEVICE:
        debug(TRACE_OTHER, "OxavCoInstaller: DIF_REGISTERDEVICE\n");
        return NO_ERROR;
    default:
        debug(TRACE_OTHER, "OxavCoInstaller: UNKNOWN DIF\n");
        return NO_ERROR;
    }
}

// Queries twice: first without a buffer for type and size, then for the data. A missing value
// gives null silently, because a class need not have filters; another type, a failed allocation or
// a failed read is logged as well.
extern "C" char *GetClassFilters(HKEY classKey, BOOL upper)
{
    DWORD type = 0, size = 0;
    LONG status = RegQueryValueExA(classKey, value_name(upper), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return nullptr;
    // The two extra zeroed bytes end the list even if the stored data lacks its final terminator:
    // 9 stored bytes "OxavBase" plus NUL get 11, and the list ends at byte 9.
    char *list = status == ERROR_SUCCESS && type == REG_MULTI_SZ
                     ? static_cast<char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 2))
                     : nullptr;
    if (list && RegQueryValueExA(classKey, value_name(upper), nullptr, &type, reinterpret_cast<BYTE *>(list),
                                 &size) == ERROR_SUCCESS)
        return list;
    debug(TRACE_FAILURE, "OxavCoInstaller: in GetClassFilters(): registry value error!\n\n");
    if (list)
        HeapFree(GetProcessHeap(), 0, list);
    return nullptr;
}

// On success the old list has been freed and *list owns the new one; on failure *list is unchanged
// and still the caller's to free. The old list must come from the process heap.
extern "C" BOOL PrependSzToMultiSz(const char *text, char **list)
{
    if (!text || !list || !*list)
        return FALSE;
    // The terminator is counted, so for "OxavBase" 9 bytes are copied and the old entries follow
    // from offset 9.
    size_t textLength = strlen(text) + 1;
    size_t listLength = MultiSzTotalLength(*list);
    char *fresh =
        static_cast<char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, textLength + listLength + 2));
    if (!fresh)
        return FALSE;
    memcpy(fresh, text, textLength);
    memcpy(fresh + textLength, *list, listLength);
    HeapFree(GetProcessHeap(), 0, *list);
    *list = fresh;
    return TRUE;
}

// An existing entry is taken out before the service is prepended, so a repeated installation moves
// it to the front instead of listing it twice. The registry is written once, at the end.
extern "C" BOOL AddFilterDriver(const GUID *classGuid, const char *service, BOOL upper)
{
    HKEY key = open_class(classGuid);
    if (!key) {
        debug(TRACE_FAILURE, "OxavCoInstaller: in AddFilterDriver(): couldn't open class value!\n");
        return FALSE;
    }
    char *list = GetClassFilters(key, upper);
    if (list) {
        uint64_t length = MultiSzTotalLength(list);
        MultiSzRemoveNoCase(service, list, &length);
        // On failure the list is still held here, already without the service. Dropping it keeps
        // `written` false, so the shortened list does not reach the registry.
        if (!PrependSzToMultiSz(service, &list)) {
            HeapFree(GetProcessHeap(), 0, list);
            list = nullptr;
        }
    } else {
        size_t n = strlen(service);
        // Room for the name, its terminator and the list's: 8 + 2 = 10 bytes for "OxavBase", with
        // both NULs coming from the zeroed allocation.
        list = static_cast<char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n + 2));
        if (list)
            memcpy(list, service, n);
    }
    BOOL written =
        list && RegSetValueExA(key, value_name(upper), 0, REG_MULTI_SZ, reinterpret_cast<BYTE *>(list),
                               static_cast<DWORD>(MultiSzTotalLength(list))) == ERROR_SUCCESS;
    if (!written)
        debug(TRACE_FAILURE, "OxavCoInstaller: in AddFilterDriver(): couldn't set registry value!\n");
    if (list)
        HeapFree(GetProcessHeap(), 0, list);
    RegCloseKey(key);
    return written;
}

// An absent value counts as success, since there is nothing to take out. remove_post goes on to
// disable the service only if this returns TRUE for both classes.
extern "C" BOOL RemoveClassFilterDriver(const GUID *classGuid, const char *service, BOOL upper)
{
    HKEY key = open_class(classGuid);
    if (!key)
        return FALSE;
    char *list = GetClassFilters(key, upper);
    BOOL done = TRUE;
    if (list) {
        uint64_t length = MultiSzTotalLength(list);
        MultiSzRemoveNoCase(service, list, &length);
        // Nothing left: the value goes rather than stay as an empty list.
        LONG status = list[0] == '\0' ? RegDeleteValueA(key, value_name(upper))
                                      : RegSetValueExA(key, value_name(upper), 0, REG_MULTI_SZ,
                                                       reinterpret_cast<BYTE *>(list),
                                                       static_cast<DWORD>(MultiSzTotalLength(list)));
        done = status == ERROR_SUCCESS;
        HeapFree(GetProcessHeap(), 0, list);
    }
    RegCloseKey(key);
    return done;
}

// Only the start type changes, so a driver already loaded keeps running until the next start. A
// null or empty name is refused.
extern "C" BOOL DisableService(const char *service)
{
    if (!service || !*service)
        return FALSE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        debug(TRACE_FAILURE, "OxavCoInstaller: in DisableService (): Open ScmDb failed\n");
        return FALSE;
    }
    SC_LOCK lock = LockServiceDatabase(manager);
    BOOL changed = FALSE;
    if (!lock) {
        debug(TRACE_FAILURE, "OxavCoInstaller: in DisableService (): LockDatabase Failed\n");
    } else {
        SC_HANDLE s = OpenServiceA(manager, service, SERVICE_CHANGE_CONFIG);
        if (!s) {
            debug(TRACE_FAILURE, "OxavCoInstaller: in DisableService (): ServiceOpen failed\n");
        } else {
            // SERVICE_NO_CHANGE and the null pointers leave the other settings of the service as
            // they are.
            changed = ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (!changed)
                debug(TRACE_FAILURE, "OxavCoInstaller: in DisableService(): failed to change start type\n");
            CloseServiceHandle(s);
        }
        // The lock is released before the manager handle it was taken through is closed.
        UnlockServiceDatabase(lock);
    }
    CloseServiceHandle(manager);
    return changed;
}
