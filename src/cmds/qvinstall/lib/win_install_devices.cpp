// The library's device side: device handles, the device query and its
// enumeration, creating, removing, changing and re-enumerating device nodes,
// a device's installed driver, and holding devices open during a
// non-disruptive update.
#include "oxavwininstall.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/stringapiset.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#ifndef FILE_GENERIC_READ
// Read data, attributes and extended attributes, plus the standard read right and synchronize;
// defined here only if the headers have not done so.
#define FILE_GENERIC_READ 0x00120089
#endif

namespace
{

// An all-zero class GUID in a query stands for every class, so this test decides whether the
// enumeration filters by class.
bool zero_guid(const GUID &g)
{
    static const GUID zero = {};
    return memcmp(&g, &zero, sizeof g) == 0;
}

// A multi-string property of the device, grown to its size; null (with the
// last error) when it cannot be read. The caller frees it.
char *read_multi(OxavWinInstallDevice *device, DWORD property)
{
    // The two bytes beyond `size` stay zero, so the result ends as a double-NUL list whatever was
    // stored. A single-string property such as the enumerator name thereby becomes a list of one
    // entry.
    DWORD size = 8192, required = 0;
    char *buffer = static_cast<char *>(calloc(size + 2, 1));
    if (!buffer)
        return nullptr;
    if (!SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, property, nullptr,
                                           reinterpret_cast<BYTE *>(buffer), size, &required)) {
        // Only a short buffer is worth a second try; other errors mean the property cannot be had.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            free(buffer);
            return nullptr;
        }
        free(buffer);
        // `required` now holds the full size in bytes. The second read is the last: if it fails as
        // well, the function gives up.
        size = required;
        buffer = static_cast<char *>(calloc(size + 2, 1));
        if (!buffer ||
            !SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, property, nullptr,
                                               reinterpret_cast<BYTE *>(buffer), size, &required)) {
            free(buffer);
            return nullptr;
        }
    }
    return buffer;
}

// Whether the lists admit the values: an excluded entry rejects on any match;
// an include list, when given, must match.
bool admits(const char *include, const char *exclude, const char *values)
{
    // Exclusion is tested first, so a value found in both lists is rejected. With an empty
    // `values` nothing can match: an exclude list alone then admits the device, an include list
    // turns it away.
    if (exclude && OxavWinInstallListMatchesAny(exclude, values))
        return false;
    return !include || OxavWinInstallListMatchesAny(include, values);
}

// Enumeration callback that stores the device in the pointer behind `context`. The extra reference
// keeps it alive after the enumerator drops its own, and returning 0 ends the enumeration at this
// first match.
int select_first(OxavWinInstallDevice *device, void *context)
{
    OxavWinInstallAddRef(device);
    *static_cast<OxavWinInstallDevice **>(context) = device;
    return 0;
}

// Sets *reboot when the device's install flags ask for a reboot or restart and never clears it, so
// one flag gathers the answer over a whole recursive removal; the caller sets it to 0 beforehand.
// The result is 0 even if the flags cannot be read, because the operation itself has already
// succeeded by then.
int reboot_of(OxavWinInstallDevice *device, int *reboot)
{
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    if (SetupDiGetDeviceInstallParamsA(device->set, &device->data, &params) &&
        (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)))
        *reboot = 1;
    return 0;
}

// Opens the device of an instance id (also a phantom's) as a handle; 1 when
// it vanished.
int open_id(const char *id, OxavWinInstallDevice **device, uint32_t *code)
{
    DEVINST instance = 0;
    CONFIGRET cr = CM_Locate_DevNodeA(&instance, const_cast<char *>(id), CM_LOCATE_DEVNODE_NORMAL);
    // The normal lookup finds only nodes in the running tree; a device that is installed but not
    // there needs the phantom lookup.
    if (cr == CR_NO_SUCH_DEVNODE)
        cr = CM_Locate_DevNodeA(&instance, const_cast<char *>(id), CM_LOCATE_DEVNODE_PHANTOM);
    if (cr != CR_SUCCESS) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                          "Failed to locate device node for device \"%s\", cr= 0x%lx", id,
                          static_cast<unsigned long>(cr));
        // Returning 1 leaves *code alone. It is neither success nor an error kind, and the removal
        // loops take it as a cue to skip this id.
        if (cr == CR_NO_SUCH_DEVNODE)
            return 1;
        *code = cr;
        return OXAVWI_CONFIGRET;
    }
    int status = OxavWinInstallCreateDeviceHandle(instance, device, code);
    // The device can also disappear between the lookup and the opening of its handle; that counts
    // as vanished as well.
    if (status == OXAVWI_WINDOWS && *code == static_cast<uint32_t>(ERROR_NO_SUCH_DEVINST))
        return 1;
    return status;
}

} // namespace

int OxavWinInstallListMatches(const char *list, const char *value)
{
    if (!list || !value)
        return 0;
    // An empty entry ends the list, so a zero-length prefix, which would match everything, is
    // never compared. The entry PCI\VEN_1234 matches the value pci\ven_1234&dev_0001, but the
    // longer entry does not match a shorter value.
    for (const char *e = list; *e; e += strlen(e) + 1)
        if (strncasecmp(value, e, strlen(e)) == 0)
            return 1;
    return 0;
}

int OxavWinInstallListMatchesAny(const char *list, const char *values)
{
    // A null or empty `values` gives 0, as does a null `list`.
    for (const char *v = values; v && *v; v += strlen(v) + 1)
        if (OxavWinInstallListMatches(list, v))
            return 1;
    return 0;
}

// Builds a handle owning its own one-device set, so it outlives the set or node it was found
// through. On success the caller holds the single reference and must release it; on failure
// *device stays null and *code tells why.
int OxavWinInstallCreateDeviceHandle(DEVINST instance, OxavWinInstallDevice **device, uint32_t *code)
{
    *device = nullptr;
    OxavWinInstallDevice *d = static_cast<OxavWinInstallDevice *>(calloc(1, sizeof *d));
    if (!d) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return OXAVWI_WINDOWS;
    }
    d->references = 1;
    // INVALID_HANDLE_VALUE means "not held open"; both the release and the hold callback test for
    // it, so the zero from calloc would not do.
    d->pdo = INVALID_HANDLE_VALUE;
    d->data.cbSize = sizeof d->data;
    // Without a class GUID the set accepts a device of whatever class.
    d->set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    int status = 0;
    if (d->set == INVALID_DEVINFO_HANDLE_VALUE) {
        *code = GetLastError();
        status = OXAVWI_WINDOWS;
    } else if (CONFIGRET cr = CM_Get_Device_IDA(instance, d->instanceId, sizeof d->instanceId - 1, 0)) {
        *code = cr;
        status = OXAVWI_CONFIGRET;
    } else {
        // 201 units are enough: the id has at most 200 bytes plus its terminator, and UTF-8 never
        // turns into more UTF-16 units than it has bytes.
        WCHAR wide[201];
        MultiByteToWideChar(CP_UTF8, 0, d->instanceId, -1, wide, 201);
        // Adds the device to the set and fills d->data, the element later SetupAPI calls need; its
        // cbSize had to be set before.
        if (!SetupDiOpenDeviceInfoW(d->set, wide, nullptr, 0, &d->data)) {
            *code = GetLastError();
            status = OXAVWI_WINDOWS;
        }
    }
    if (status != 0) {
        // Logged before the release, since the id printed here lives in the handle that the
        // release frees.
        OxavWinInstallLog(OXAVWI_LOG_ERROR, status, *code, "Failed to create device handle for device \"%s\"",
                          d->instanceId);
        d->references = 1;
        OxavWinInstallRelease(d);
        return status;
    }
    *device = d;
    *code = 0;
    return 0;
}

void OxavWinInstallAddRef(OxavWinInstallDevice *device)
{
    // Pair each added reference with one release. The count is atomic, but the other fields of the
    // handle have no such protection.
    __atomic_add_fetch(&device->references, 1, __ATOMIC_SEQ_CST);
}

void OxavWinInstallRelease(OxavWinInstallDevice *device)
{
    // The subtraction yields the new count, so just the caller that brings it to 0 goes on to the
    // cleanup. A null device is accepted.
    if (!device || __atomic_sub_fetch(&device->references, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    if (device->set && device->set != INVALID_DEVINFO_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(device->set);
    // Closing the physical device object here is what ends the hold placed during a non-disruptive
    // update, so the hold lasts as long as the last reference.
    if (device->pdo && device->pdo != INVALID_HANDLE_VALUE)
        NtClose(device->pdo);
    free(device);
}

// Walks the devices of the class, makes a handle for each, applies the query's filters from cheap
// to costly, and passes the survivors to the callback. A nonzero return from the callback goes on
// to the next device, 0 stops. The handle is released after the callback, so a callback that wants
// to keep it must add a reference.
int OxavWinInstallEnumerateDevices(const DeviceQuery *query, OxavWinInstallDeviceCallback callback,
                                   void *context, uint32_t *code)
{
    *code = 0;
    bool all = zero_guid(query->classGuid);
    // DIGCF_PRESENT is set only for "present only". For "any" and "phantom only" the set must
    // contain absent devices too; the latter drops the present ones further down.
    DWORD flags = (all ? DIGCF_ALLCLASSES : 0) | (query->present == 1 ? DIGCF_PRESENT : 0);
    HDEVINFO list = SetupDiGetClassDevsA(all ? nullptr : &query->classGuid, nullptr, nullptr, flags);
    if (list == INVALID_DEVINFO_HANDLE_VALUE) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    int result = 0;
    bool matched = false;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list, index, &data); ++index) {
        // Cleared per element, so a property or status failure on one device is logged but does
        // not decide the outcome once another device has been examined.
        result = 0;
        OxavWinInstallDevice *device = nullptr;
        uint32_t handleCode = 0;
        // The list's element names the device by its instance id; its node
        // (a phantom's too) makes the handle.
        char listed[201] = {};
        DEVINST instance = 0;
        if (SetupDiGetDeviceInstanceIdA(list, &data, listed, sizeof listed - 1, nullptr) &&
            CM_Locate_DevNodeA(&instance, listed, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
            CM_Locate_DevNodeA(&instance, listed, CM_LOCATE_DEVNODE_PHANTOM);
        // No handle was made, so there is nothing to release; the walk goes on with the next
        // element.
        if (OxavWinInstallCreateDeviceHandle(instance, &device, &handleCode) != 0) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, handleCode,
                              "Failed to enumerate devices. Error getting device handle");
            continue;
        }
        bool keep = true;
        // Presence: a node that is not there is located again as a phantom.
        DEVINST node = 0;
        // Besides `present`, this lookup supplies `node`, which the status query below needs.
        bool present = true;
        CONFIGRET cr = CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_NORMAL);
        if (cr == CR_NO_SUCH_DEVNODE) {
            present = false;
            // The phantom lookup confirms that the absent device is still known; if even that
            // fails, it is dropped from the results.
            cr = CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_PHANTOM);
            if (cr != CR_SUCCESS) {
                OxavWinInstallLog(
                    OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                    "Failed to enumerate devices. OxavWinInstallIsDevicePresent failed for the device "
                    "\"%s\"",
                    device->instanceId);
                keep = false;
            }
        }
        // An unknown value rejects each device it is tested on, so the call ends with
        // OXAVWI_E_NO_MATCH and not with an argument error.
        if (keep && query->present != 0 && query->present != 1 && query->present != 2) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, 0, 0,
                              "Failed to enumerate devices. Invalid DeviceQuery->Present value %d",
                              query->present);
            keep = false;
        }
        if (keep && ((query->present == 1 && !present) || (query->present == 2 && present)))
            keep = false;
        if (keep) {
            // A one-entry list for admits(): the id takes at most 200 of the 202 zeroed bytes,
            // which leaves the two NULs that end it.
            char id[202] = {};
            memcpy(id, device->instanceId, strlen(device->instanceId));
            keep = admits(query->instanceIds, query->excludedInstanceIds, id);
        }
        // Both property filters run through the same loop; a row names its lists, the property to
        // read and the text logged on failure.
        const struct {
            const char *include, *exclude;
            DWORD property;
            const char *failure;
        } lists[] = {
            {query->hardwareIds, query->excludedHardwareIds, SPDRP_HARDWAREID,
             "Failed to enumerate devices. Error getting SPDRP_HARDWAREID property for the device \"%s\""},
            {query->enumerators, query->excludedEnumerators, SPDRP_ENUMERATOR_NAME,
             "Failed to enumerate devices. Error getting SPDRP_ENUMERATOR_NAME property for the device "
             "\"%s\""},
        };
        for (const auto &l : lists) {
            // Skips the property read when the device is already rejected or the query has neither
            // list for it.
            if (!keep || (!l.include && !l.exclude))
                continue;
            char *values = read_multi(device, l.property);
            if (!values) {
                DWORD error = GetLastError();
                keep = false;
                // ERROR_INVALID_DATA is how SetupAPI reports a property the device does not have.
                // Such a device is left out quietly, even if only an exclude list was given; other
                // errors are logged and returned.
                if (error != ERROR_INVALID_DATA) {
                    *code = error;
                    result = OXAVWI_WINDOWS;
                    OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, error, l.failure, device->instanceId);
                }
                continue;
            }
            keep = admits(l.include, l.exclude, values);
            free(values);
        }
        // Status flags exist only for a running node, so a phantom fails any flag filter. One
        // excluded bit is enough to reject, and one wanted bit is enough to keep: with deviceFlags
        // 0x0A, a status of 0x02 passes and 0x04 does not.
        if (keep && (query->deviceFlags || query->excludedDeviceFlags)) {
            ULONG status = 0, problem = 0;
            if (!present) {
                keep = false;
            } else if ((cr = CM_Get_DevNode_Status(&status, &problem, node, 0)) != CR_SUCCESS) {
                OxavWinInstallLog(
                    OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                    "Failed to enumerate devices. Error getting device node flags for the device \"%s\"",
                    device->instanceId);
                *code = cr;
                result = OXAVWI_CONFIGRET;
                keep = false;
            } else if ((status & query->excludedDeviceFlags) ||
                       (query->deviceFlags && !(status & query->deviceFlags))) {
                keep = false;
            }
        }
        bool go_on = true;
        if (keep) {
            matched = true;
            // With a null callback the walk stops at the first match and returns 0, which makes
            // the call a plain test for existence.
            go_on = callback && callback(device, context) != 0;
        }
        OxavWinInstallRelease(device);
        if (!go_on)
            break;
    }
    SetupDiDestroyDeviceInfoList(list);
    // "No match" has its own library code, so callers can tell an empty outcome from a failure; a
    // pending error takes precedence over it.
    if (result == 0 && !matched) {
        *code = OXAVWI_E_NO_MATCH;
        return OXAVWI_LIBRARY;
    }
    return result;
}

int OxavWinInstallSelectFirstDevice(const DeviceQuery *query, OxavWinInstallDevice **device, uint32_t *code)
{
    *device = nullptr;
    // A match leaves one reference in *device for the caller; without a match the pointer stays
    // null.
    return OxavWinInstallEnumerateDevices(query, select_first, device, code);
}

// Creates a root-enumerated device node in four dependent steps: a set of the class, an element in
// it, its hardware id, and the registration that makes the device known to the system. No driver
// is installed here.
int OxavWinInstallCreateDevice(const GUID *classGuid, const char *hardwareId, const char *name,
                               uint32_t *code)
{
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Creating %sdevice \"%s\", hardwareId \"%s\"",
                      "root-enumerated ", name, hardwareId);
    if (strlen(hardwareId) > 256) {
        *code = ERROR_INSUFFICIENT_BUFFER;
        return OXAVWI_WINDOWS;
    }
    // At most 256 characters in 260 zeroed bytes leave room for the double NUL that a multi-string
    // needs; the length passed below, strlen + 2, includes both.
    char ids[260] = {};
    memcpy(ids, hardwareId, strlen(hardwareId));
    const char *failed = nullptr;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    HDEVINFO set = SetupDiCreateDeviceInfoList(classGuid, nullptr);
    // Each step runs only if those before it succeeded, and `failed` keeps the text of the one
    // that did not. DICD_GENERATE_ID makes `name` just the device part of the id, with Windows
    // choosing a free instance: DEMO becomes ROOT\DEMO\0000 if that is unused.
    if (set == INVALID_DEVINFO_HANDLE_VALUE)
        failed = "SetupDiCreateDeviceInfoList failed";
    else if (!SetupDiCreateDeviceInfoA(set, name, classGuid, nullptr, nullptr, DICD_GENERATE_ID, &data))
        failed = "SetupDiCreateDeviceInfo failed";
    else if (!SetupDiSetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE *>(ids),
                                                static_cast<DWORD>(strlen(hardwareId) + 2)))
        failed = "SetupDiSetDeviceRegistryProperty failed";
    else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data))
        failed = "SetupDiCallClassInstaller failed";
    *code = failed ? GetLastError() : 0;
    // The last error was saved into *code just above, before the log and the destruction of the
    // set could replace it.
    if (failed)
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Error creating device \"%s\". %s.", name,
                          failed);
    if (set != INVALID_DEVINFO_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(set);
    return failed ? OXAVWI_WINDOWS : 0;
}

// Removes the devices of the node's removal relations (each with its own
// relations, and its children when asked); a vanished one is passed over.
int OxavWinInstallRemoveRelations(OxavWinInstallDevice *device, int withChildren, int *reboot, uint32_t *code)
{
    ULONG length = 0;
    CONFIGRET cr =
        CM_Get_Device_ID_List_SizeA(&length, device->instanceId, CM_GETIDLIST_FILTER_REMOVALRELATIONS);
    if (cr != CR_SUCCESS) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                          "Failed to get size of removal relations list for device \"%s\", cr= 0x%lx",
                          device->instanceId, static_cast<unsigned long>(cr));
        *code = cr;
        return OXAVWI_CONFIGRET;
    }
    // Two zeroed bytes past the reported length end the list even if it comes back empty.
    char *list = static_cast<char *>(calloc(length + 2, 1));
    if (!list) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return OXAVWI_WINDOWS;
    }
    // A length of 1 is the list's closing NUL alone, so there is nothing to fetch and the loop
    // below does not run.
    cr = length > 1
             ? CM_Get_Device_ID_ListA(device->instanceId, list, length, CM_GETIDLIST_FILTER_REMOVALRELATIONS)
             : CR_SUCCESS;
    if (cr != CR_SUCCESS) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                          "Failed to get removal relations list for device \"%s\", cr= 0x%lx",
                          device->instanceId, static_cast<unsigned long>(cr));
        free(list);
        *code = cr;
        return OXAVWI_CONFIGRET;
    }
    for (const char *id = list; *id; id += strlen(id) + 1) {
        OxavWinInstallDevice *r = nullptr;
        int status = open_id(id, &r, code);
        if (status == 1)
            continue;
        if (status == 0) {
            // Passing 1 for the relations makes this mutually recursive with the device removal: a
            // related device takes its own relations with it.
            status = OxavWinInstallRemoveDevice(r, withChildren, 1, reboot, code);
            OxavWinInstallRelease(r);
        }
        // The first failure ends the walk; devices removed up to then stay removed, and *code
        // holds the failing device's code.
        if (status != 0) {
            free(list);
            return status;
        }
    }
    free(list);
    return 0;
}

// Removes from the bottom up: the children if asked, then the removal relations, then the device
// itself. A failure in an earlier stage returns before the device is touched. *reboot is only ever
// set, so initialise it before the outermost call.
int OxavWinInstallRemoveDevice(OxavWinInstallDevice *device, int withChildren, int withRelations, int *reboot,
                               uint32_t *code)
{
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Removing device \"%s\"", device->instanceId);
    *code = 0;
    DEVINST node = 0, child = 0;
    // Children are reached through the running tree, so for a phantom this block is skipped and
    // the removal goes on with the device alone.
    if (withChildren &&
        CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) {
        // The children's ids first: removing one changes the siblings' links.
        char ids[8192] = {};
        size_t used = 0;
        // `child` is both the current node and the start for its next sibling; the loop ends when
        // there is no further one.
        for (CONFIGRET cr = CM_Get_Child(&child, node, 0); cr == CR_SUCCESS;
             cr = CM_Get_Sibling(&child, child, 0)) {
            char id[201] = {};
            if (CM_Get_Device_IDA(child, id, sizeof id - 1, 0) == CR_SUCCESS &&
                used + strlen(id) + 2 < sizeof ids) {
                memcpy(ids + used, id, strlen(id) + 1);
                used += strlen(id) + 1;
            }
        }
        for (const char *id = ids; *id; id += strlen(id) + 1) {
            OxavWinInstallDevice *c = nullptr;
            int status = open_id(id, &c, code);
            if (status == 1)
                continue; // it vanished
            if (status != 0)
                return status;
            // A child always goes with its own children, so the whole subtree is removed depth
            // first; the relations setting is handed down unchanged.
            status = OxavWinInstallRemoveDevice(c, 1, withRelations, reboot, code);
            OxavWinInstallRelease(c);
            if (status != 0)
                return status;
        }
    }
    if (withRelations) {
        int status = OxavWinInstallRemoveRelations(device, withChildren, reboot, code);
        if (status != 0)
            return status;
    }
    // Class-install parameters must be attached to the element before the class installer is
    // called with the same function code. cbSize covers just the header, while the call is given
    // the size of the whole structure. Global scope removes the device from all hardware profiles.
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    if (!SetupDiSetClassInstallParamsA(device->set, &device->data, &params.ClassInstallHeader,
                                       sizeof params) ||
        !SetupDiCallClassInstaller(DIF_REMOVE, device->set, &device->data)) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    return reboot_of(device, reboot);
}

// Shared by enable, disable and restart: attaches a property change to the device and has the
// class installer carry it out. *reboot is set if the device asks for one.
int OxavWinInstallChangeDeviceState(OxavWinInstallDevice *device, DWORD stateChange, int *reboot,
                                    uint32_t *code)
{
    *code = 0;
    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = stateChange;
    // Enabling needs two passes, because a device disabled globally stays off when only the
    // current profile is enabled. The result of this global pass is ignored; the profile pass
    // below decides success.
    if (stateChange == DICS_ENABLE) {
        params.Scope = DICS_FLAG_GLOBAL;
        if (SetupDiSetClassInstallParamsA(device->set, &device->data, &params.ClassInstallHeader,
                                          sizeof params))
            SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, device->set, &device->data);
    }
    // The same structure is used again for the profile pass; profile 0 is the current one.
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsA(device->set, &device->data, &params.ClassInstallHeader,
                                       sizeof params) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, device->set, &device->data)) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    return reboot_of(device, reboot);
}

int OxavWinInstallEnableDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code)
{
    return OxavWinInstallChangeDeviceState(device, DICS_ENABLE, reboot, code);
}

int OxavWinInstallDisableDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code)
{
    return OxavWinInstallChangeDeviceState(device, DICS_DISABLE, reboot, code);
}

int OxavWinInstallRestartDevice(OxavWinInstallDevice *device, int *reboot, uint32_t *code)
{
    // DICS_PROPCHANGE stops and starts the device again, so that it picks up changed settings.
    return OxavWinInstallChangeDeviceState(device, DICS_PROPCHANGE, reboot, code);
}

int OxavWinInstallReenumerateDevice(OxavWinInstallDevice *device, uint32_t *code)
{
    char root[] = "";
    // The root id is a local array because the lookup takes a non-const pointer. Only running
    // nodes are looked for, so a phantom device fails here.
    char *id = device ? device->instanceId : root;
    DEVINST node = 0;
    CONFIGRET cr = CM_Locate_DevNodeA(&node, id, CM_LOCATE_DEVNODE_NORMAL);
    if (cr != CR_SUCCESS) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr, "Failed to locate device node \"%s\".", id);
        *code = cr;
        return OXAVWI_WINDOWS;
    }
    cr = CM_Reenumerate_DevNode(node, CM_REENUMERATE_NORMAL);
    if (cr != CR_SUCCESS) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr, "Failed to reenumerate device node \"%s\".",
                          id);
        *code = cr;
        return OXAVWI_WINDOWS;
    }
    *code = 0;
    return 0;
}

// Fills `driver` with the installed driver's entry. The work is done on a fresh handle, so the
// search flags and the driver list never touch the caller's device.
int OxavWinInstallGetDeviceInstalledDriver(OxavWinInstallDevice *device, SP_DRVINFO_DATA_A *driver,
                                           uint32_t *code)
{
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0, "Getting installed driver for device \"%s\"",
                      device->instanceId);
    DEVINST node = 0;
    OxavWinInstallDevice *fresh = nullptr;
    // The phantom flag finds the node whether or not the device is present, so absent devices can
    // be queried too.
    if (CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_PHANTOM) != CR_SUCCESS ||
        OxavWinInstallCreateDeviceHandle(node, &fresh, code) != 0) {
        if (!*code)
            *code = ERROR_NO_SUCH_DEVINST;
        return OXAVWI_WINDOWS;
    }
    const char *failed = nullptr;
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof params;
    char key[256];
    *code = 0;
    if (!SetupDiGetDeviceInstallParamsA(fresh->set, &fresh->data, &params)) {
        failed = "Failed to get install params for device \"%s\".";
    } else {
        // Limits the driver list to the driver now in use, including one its INF excludes from
        // selection. The flags must be stored before the list is built, as they steer that search.
        params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER | DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
        if (!SetupDiSetDeviceInstallParamsA(fresh->set, &fresh->data, &params))
            failed = "Failed to set install params for device \"%s\".";
    }
    // The installed driver: a device without a driver key has none.
    if (!failed && !SetupDiGetDeviceRegistryPropertyA(fresh->set, &fresh->data, SPDRP_DRIVER, nullptr,
                                                      reinterpret_cast<BYTE *>(key), sizeof key, nullptr)) {
        *code = static_cast<uint32_t>(ERROR_NO_DRIVER_SELECTED);
        failed = "Failed to get driver info for device \"%s\".";
    }
    // After this succeeds the list belongs to the element and is destroyed below, whether or not
    // an entry could be read.
    if (!failed && !SetupDiBuildDriverInfoList(fresh->set, &fresh->data, SPDIT_CLASSDRIVER))
        failed = "Failed to build driver info list for device \"%s\".";
    if (!failed) {
        // SetupAPI checks cbSize to tell the structure's version, so set it before the call. Index
        // 0 suffices because the list is limited to the installed driver.
        driver->cbSize = sizeof *driver;
        if (!SetupDiEnumDriverInfoA(fresh->set, &fresh->data, SPDIT_CLASSDRIVER, 0, driver)) {
            *code = GetLastError() == ERROR_NO_MORE_ITEMS ? static_cast<uint32_t>(ERROR_NO_DRIVER_SELECTED)
                                                          : GetLastError();
            failed = "Failed to get driver info for device \"%s\".";
        }
        SetupDiDestroyDriverInfoList(fresh->set, &fresh->data, SPDIT_CLASSDRIVER);
    }
    if (failed) {
        // Steps with a code of their own have set it already; for the others the last error still
        // stems from the call that failed.
        if (!*code)
            *code = GetLastError();
        // `failed` serves as the format string, so each of its texts must contain exactly one %s
        // for the instance id.
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, failed, device->instanceId);
    }
    OxavWinInstallRelease(fresh);
    return failed ? OXAVWI_WINDOWS : 0;
}

int OxavWinInstallOpenPdo(OxavWinInstallDevice *device, HANDLE *handle, uint32_t *code)
{
    char name[261] = {};
    DWORD required = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME,
                                           nullptr, reinterpret_cast<BYTE *>(name), sizeof name - 1,
                                           &required)) {
        // A name too long for the buffer is reported as the library's own OXAVWI_E_BUFFER;
        // anything else keeps its Windows error.
        int kind = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? OXAVWI_LIBRARY : OXAVWI_WINDOWS;
        *code = kind == OXAVWI_LIBRARY ? OXAVWI_E_BUFFER : GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, kind, *code, "Failed to get PDO name for the device \"%s\"",
                          device->instanceId);
        return kind;
    }
    // ntdll is loaded in every Windows process, so asking for the existing module is enough and
    // leaves no reference to free.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to load ntdll.dll");
        return OXAVWI_WINDOWS;
    }
    typedef NTSTATUS (*OpenFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
    OpenFn open = reinterpret_cast<OpenFn>(GetProcAddress(ntdll, "NtOpenFile"));
    if (!open) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                          "Failed to get NtOpenFile proc address in ntdll.dll");
        return OXAVWI_WINDOWS;
    }
    WCHAR wide[261];
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 261);
    UNICODE_STRING text;
    // The string only points at `wide`, and the attributes point at the string, so both must live
    // until the open call returns.
    RtlInitUnicodeString(&text, wide);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, 0, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // Full sharing lets other openers keep reading, writing and deleting while this handle exists.
    NTSTATUS status = open(&h, FILE_GENERIC_READ, &attributes, &io,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    // Stricter than the usual sign test: only a status of 0 counts as opened. The NTSTATUS is
    // passed on unchanged in *code.
    if (status != 0) {
        *code = static_cast<uint32_t>(status);
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, *code, "Failed to open PDO \"%s\"", name);
        return OXAVWI_CONFIGRET;
    }
    // The device owns the handle from here on and closes it with its last reference; *handle is a
    // copy the caller must not close.
    device->pdo = h;
    *handle = h;
    *code = 0;
    return 0;
}

// Enumeration callback that adds the device to the QvNduList in `context` and tries to open its
// physical device object. It returns 1 to go on, and 0 only when the list cannot grow.
int OxavWinInstallHoldDevice(OxavWinInstallDevice *device, void *context)
{
    QvNduList *list = static_cast<QvNduList *>(context);
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Setting query remove veto \"%s\"", device->instanceId);
    if (list->count == list->capacity) {
        // Kept in a separate pointer because a failed realloc leaves the old array valid, and its
        // entries still have to be released.
        OxavWinInstallDevice **grown = static_cast<OxavWinInstallDevice **>(
            realloc(list->devices, (list->capacity + 256) * sizeof *grown));
        if (!grown) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_NO_MEMORY,
                              "Failed to allocate NDU device list.");
            for (size_t i = 0; i < list->count; ++i)
                OxavWinInstallRelease(list->devices[i]);
            // With the count at 0 the later release of the list cannot drop these references
            // twice; the array itself is still freed there. Returning 0 then ends the enumeration.
            list->count = 0;
            return 0;
        }
        list->devices = grown;
        list->capacity += 256;
    }
    // The list's own reference; the enumerator gives up its one right after this callback.
    OxavWinInstallAddRef(device);
    list->devices[list->count++] = device;
    HANDLE pdo = nullptr;
    // Reported only if the device already has an open object; otherwise the open call sets the
    // code.
    uint32_t code = OXAVWI_E_HELD;
    int status =
        device->pdo != INVALID_HANDLE_VALUE ? OXAVWI_LIBRARY : OxavWinInstallOpenPdo(device, &pdo, &code);
    // A failed hold is logged and no more: the device stays listed without an open object, and the
    // other devices still get their turn.
    if (status != 0)
        OxavWinInstallLog(OXAVWI_LOG_ERROR, status, code, "Failed to set query remove veto \"%s\"",
                          device->instanceId);
    return 1;
}

// Holds open the present devices whose hardware ids match the INF's. Returns null when the id
// cannot be read, memory runs out or the enumeration fails; otherwise the caller passes the list
// to OxavWinInstallReleaseNdu.
QvNduList *OxavWinInstallPrepareNdu(const char *infPath)
{
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Preparing driver matching devices for NDU");
    // The buffer is zeroed and larger than the 257 bytes offered below, so the id is followed by
    // the NULs that make it a one-entry list.
    char hardwareId[260] = {};
    uint32_t code = 0;
    if (OxavWinInstallGetInfHardwareId(infPath, hardwareId, 257, &code) != 0) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, code, "Failed to get Hardware Id from INF \"%s\"",
                          infPath);
        return nullptr;
    }
    QvNduList *list = static_cast<QvNduList *>(calloc(1, sizeof *list));
    if (!list)
        return nullptr;
    DeviceQuery query{};
    query.hardwareIds = hardwareId; // one entry: the id, then the list's end
    query.present = 1;
    int status = OxavWinInstallEnumerateDevices(&query, OxavWinInstallHoldDevice, list, &code);
    // No matching device is a normal outcome and gives an empty list, so null is left to mean
    // failure.
    if (status != 0 && !(status == OXAVWI_LIBRARY && code == OXAVWI_E_NO_MATCH)) {
        OxavWinInstallReleaseNdu(list);
        return nullptr;
    }
    return list;
}

void OxavWinInstallReleaseNdu(QvNduList *list)
{
    if (!list)
        return;
    // Drops only the list's references; a device that someone else still refers to keeps its
    // object open until that reference goes too.
    for (size_t i = 0; i < list->count; ++i)
        OxavWinInstallRelease(list->devices[i]);
    free(list->devices);
    free(list);
}
