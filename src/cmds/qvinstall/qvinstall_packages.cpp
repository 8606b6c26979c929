// qvinstall's package commands: preinstall, install (with its root device),
// uninstall (with clean-up), driverinfo and deleteservice, each over the
// packages a query selects, one indentation level per package.
#include "qvinstall.h"

#include "qvwin/difxapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// The value hresult_of gives for 0xE000023C. Uninstall compares against it to let a package that
// isn't an OEM INF pass as already removed.
#define NOT_AN_OEM_INF_HRESULT 0x800F023Cu

namespace
{

// Handles one INF path and returns a QVI_ code, which combine folds into the command's result.
typedef int (*PackageFn)(const char *inf);

// The HRESULT form of a library code (SetupAPI errors as facility 15).
uint32_t hresult_of(uint32_t code)
{
    // For 0xE000023C the low half 0x023C is joined to 0x800F0000, giving 0x800F023C. A code
    // already in that form lies below 0xE0000000 and passes unchanged, so both spellings compare
    // equal.
    return code >= 0xE0000000u ? (0x800F0000u | (code & 0xFFFFu)) : code;
}

// Result combining over the packages: 0, 1 and 9 count as success.
void combine(int &command, int package)
{
    // Neither code changes what earlier packages left in command, so a success never clears a
    // failure.
    if (package == QVI_SUCCESS || package == QVI_NO_ENTRIES)
        return;
    if (package == QVI_REBOOT) {
        // A reboot request replaces only success: failure followed by reboot stays a failure,
        // while reboot followed by failure ends as the failure.
        if (command == QVI_SUCCESS)
            command = QVI_REBOOT;
        return;
    }
    // With several failing packages, the last failure is the one the command returns.
    command = package;
}

// Runs handle on the packages of the enumerated list in order and carries on after a failing one.
// A null ask means no prompt. Otherwise ask is both the prompt's format string and the text
// searched to choose the "Skipped" message.
int for_each_package(PackageFn handle, const char *ask)
{
    DriverPackageQuery query;
    // Static, so all calls share one set of buffers and the function must not be entered again
    // while it runs.
    static QvInstallPackageQueryBuffers buffers;
    if (int status = QvInstallBuildPackageQuery(&query, &buffers))
        return status;
    char *list = nullptr;
    uint32_t code = 0;
    int status = OxavWinInstallEnumerateDriverPackages(&query, &list, &code);
    // Only a failure without a list ends the command. If a list came back along with an error
    // status, its packages are still handled.
    if (status != 0 && !list) {
        if (status == OXAVWI_LIBRARY && code == OXAVWI_E_NOT_FOUND) {
            QvInstallPrint(QVI_ERROR, "No matching drivers found.\n");
            return QVI_NO_ENTRIES;
        }
        QvInstallPrint(QVI_ERROR, "OxavWinInstallEnumerateDriverPackages failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    int result = QVI_SUCCESS;
    // The list holds NUL-terminated paths back to back and ends at an empty string. For "a.inf",
    // "b.inf", "" the pointer moves 6 bytes each time and stops on the empty entry. A null list
    // runs no iteration and gives QVI_SUCCESS.
    for (const char *inf = list; inf && *inf; inf += strlen(inf) + 1) {
        // A declined package leaves result alone, so declining them all returns QVI_SUCCESS. The
        // words matched below must stay in step with the prompts passed by the command functions.
        if (ask && !QvInstallAsk(ask, inf)) {
            if (strstr(ask, "PreInstalling"))
                QvInstallPrint(QVI_INFO | QVI_COLOUR(8), "Skipped Preinstalling driver: %s.\n", inf);
            else
                QvInstallPrint(QVI_INFO | QVI_COLOUR(8), "Skipped %s driver: %s.\n",
                               strstr(ask, "Uninstalling") ? "Uninstalling" : "Installing", inf);
            continue;
        }
        combine(result, handle(inf));
    }
    // Handlers get pointers into this block, so none may keep its path after returning.
    free(list);
    return result;
}

// Shared by the preinstall command and by the repair step that install runs for a package already
// in the driver store, so a change here affects both.
uint32_t preinstall_flags()
{
    return OXAVWI_SETUP_REPAIR | (QvInstallOption(QVO_FORCE) ? OXAVWI_SETUP_LEGACY : 0);
}

// Sets up a single package and turns the library's outcome into a QVI_ code. The reboot flag
// counts only when the call succeeded.
int preinstall_one(const char *inf)
{
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), "Preinstalling driver: %s.\n", inf);
    QvInstallIndentIn();
    int reboot = 0;
    uint32_t code = 0;
    int result = QVI_SUCCESS;
    if (OxavWinInstallSetupDriver(inf, preinstall_flags(), 0, &reboot, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallSetupDriver failed (0x%x).\n", code);
        result = QVI_FAILURE;
    } else if (reboot) {
        result = QVI_REBOOT;
    }
    QvInstallIndentOut();
    return result;
}

// The -rootdevice name ("default" or empty: the class name); 0 or a code.
int root_name(const char *className, char *out, size_t size)
{
    const char *value = QvInstallOptionValue(QVO_ROOTDEVICE);
    // A missing, empty or "default" value, in any letter case, falls back to the class name read
    // from the INF.
    if (!value || !*value || strcasecmp(value, "default") == 0)
        value = className;
    // At most 259 characters plus the terminator, which just fills the callers' 260-byte arrays;
    // the second test covers a smaller out. root_query is stricter and takes no more than 250
    // characters.
    if (strlen(value) > 259 || strlen(value) + 1 > size) {
        QvInstallPrint(QVI_ERROR, "Failed to get RootDevice, buffer too small\n");
        return QVI_BUFFER_TOO_SMALL;
    }
    memcpy(out, value, strlen(value) + 1);
    return 0;
}

// The root device's query: class, enumerator ROOT, hardware id, instance id.
bool root_query(DeviceQuery &q, const GUID *classGuid, const char *hardwareId, const char *name, char *ids,
                char *deviceIds)
{
    // Fields not set below stay zero, including classGuid when the caller passes none.
    memset(&q, 0, sizeof q);
    // 255 characters fill bytes 0 to 254 of ids, leaving bytes 255 to 257 zero. The id therefore
    // reads as a list of one entry closed by an empty string.
    if (strlen(hardwareId) > 255) {
        QvInstallPrint(QVI_ERROR, "StringCchCopy(hardwareIdList) failed.\n");
        return false;
    }
    // The 5 is the length of the "ROOT\" prefix, so the longest name accepted has 250 characters.
    // A name of 251 to 255 gets the Cat message, a longer one the Copy message.
    if (strlen(name) + 5 > 255) {
        QvInstallPrint(QVI_ERROR, "%s",
                       strlen(name) > 255 ? "StringCchCopy(deviceIdList) failed.\n"
                                          : "StringCchCat(deviceIdList) failed.\n");
        return false;
    }
    memset(ids, 0, 258);
    memcpy(ids, hardwareId, strlen(hardwareId));
    // Clears the whole 262 bytes, so callers must pass an array at least that large. The zeros
    // after the string close the list.
    memset(deviceIds, 0, 262);
    snprintf(deviceIds, 260, "ROOT\\%s", name);
    // The explicit NUL plus the literal's own terminator make a one-entry list. It is static
    // because q keeps the pointer after this function returns; ids and deviceIds must likewise
    // outlive the query.
    static const char root[] = "ROOT\0";
    q.enumerators = root;
    q.hardwareIds = ids;
    q.instanceIds = deviceIds;
    if (classGuid)
        q.classGuid = *classGuid;
    return true;
}

// Fills the class GUID, class name and hardware id from the INF; returns 0 or QVI_FAILURE, after
// which the outputs must not be used. className needs 256 bytes and hardwareId at least 257.
int class_and_id(const char *inf, GUID *guid, char *className, char *hardwareId)
{
    if (!SetupDiGetINFClassA(inf, guid, className, 256, nullptr)) {
        QvInstallPrint(QVI_ERROR, "SetupDiGetINFClass failed (0x%x).\n",
                       static_cast<unsigned>(GetLastError()));
        return QVI_FAILURE;
    }
    uint32_t code = 0;
    if (OxavWinInstallGetInfHardwareId(inf, hardwareId, 257, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id from INF \"%s\".\n", inf);
        return QVI_FAILURE;
    }
    return 0;
}

} // namespace

// Makes sure the package's root device exists; 0 or 2.
int QvInstallEnsureRootDevice(const GUID *classGuid, const char *hardwareId, const char *name, int dryRun)
{
    DeviceQuery q;
    char ids[262], deviceIds[262];
    // No class goes into this query, whereas QvInstallDeleteRootDevice passes its GUID. classGuid
    // is used here only when a device has to be created.
    if (!root_query(q, nullptr, hardwareId, name, ids, deviceIds))
        return QVI_FAILURE;
    OxavWinInstallDevice *device = nullptr;
    uint32_t code = 0;
    int status = OxavWinInstallSelectFirstDevice(&q, &device, &code);
    if (status == 0 && device) {
        QvInstallPrint(QVI_VERBOSE, "Root device already exists.\n");
        DEVINST node = 0;
        ULONG flags = 0, problem = 0;
        // An existing device is accepted only if its node can be located and isn't waiting to be
        // removed. Whichever of the two calls fails leaves its code in cr for the message below.
        CONFIGRET cr = CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_NORMAL);
        if (cr == CR_SUCCESS)
            cr = CM_Get_DevNode_Status(&flags, &problem, node, 0);
        int result = 0;
        if (cr != CR_SUCCESS) {
            QvInstallPrint(QVI_ERROR, "OxavWinInstallGetDeviceStatus failed (0x%x).\n", cr);
            result = QVI_FAILURE;
        } else if (flags & DN_WILL_BE_REMOVED) {
            QvInstallPrint(QVI_ERROR, "Root device \"%s\" is marked for deletion.\n", device->instanceId);
            result = QVI_FAILURE;
        }
        // Reached on both the good and the failed check, so the device is released exactly once.
        OxavWinInstallRelease(device);
        return result;
    }
    // Only a clear "no match" leads on to creation. Other errors, and a success without a device,
    // stop here so that a failed lookup can't produce a second root device.
    if (!(status == OXAVWI_LIBRARY && code == OXAVWI_E_NO_MATCH)) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallSelectFirstDevice failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    QvInstallPrint(QVI_VERBOSE, "Root device doesn't exist.\n");
    // A dry run reports the missing device but still returns 0, letting the caller finish its own
    // checks.
    if (dryRun)
        return 0;
    QvInstallPrint(QVI_VERBOSE, "Creating root device...\n");
    if (OxavWinInstallCreateDevice(classGuid, hardwareId, name, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallCreateDevice failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    QvInstallPrint(QVI_VERBOSE, "Root device has been created successfully.\n");
    return 0;
}

// Looks the device up with the same query fields as QvInstallEnsureRootDevice plus the class, then
// removes it. Returns 0 or QVI_FAILURE; a reboot request comes back through reboot, which the
// caller must set to 0 first.
int QvInstallDeleteRootDevice(const GUID *classGuid, const char *hardwareId, const char *name, int *reboot)
{
    DeviceQuery q;
    char ids[262], deviceIds[262];
    if (!root_query(q, classGuid, hardwareId, name, ids, deviceIds))
        return QVI_FAILURE;
    OxavWinInstallDevice *device = nullptr;
    uint32_t code = 0;
    int status = OxavWinInstallSelectFirstDevice(&q, &device, &code);
    // An absent device counts as deleted, so uninstalling with the root device option works even
    // if it was never created.
    if (status == OXAVWI_LIBRARY && code == OXAVWI_E_NO_MATCH) {
        QvInstallPrint(QVI_VERBOSE, "Root device doesn't exist.\n");
        return 0;
    }
    if (status != 0 || !device) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallSelectFirstDevice failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    status = OxavWinInstallRemoveDevice(device, 1, 1, reboot, &code);
    // Released before status is examined, so the failure return below doesn't leak it.
    OxavWinInstallRelease(device);
    if (status != 0) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallRemoveDevice failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    QvInstallPrint(QVI_VERBOSE, "Root device has been deleted successfully.\n");
    return 0;
}

// Runs the checks first: store entry, service list, service states, then the root device. Only
// after those does it touch the driver itself, so a package that fails a check is never set up.
int QvInstallInstallPackage(const char *inf)
{
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), "%s driver: %s.\n", "Installing", inf);
    QvInstallIndentIn();
    int result = QVI_SUCCESS;
    uint32_t flags = (QvInstallOption(QVO_SILENT) ? OXAVWI_SETUP_SILENT : 0) |
                     (QvInstallOption(QVO_FORCE) ? (OXAVWI_SETUP_FORCE | OXAVWI_SETUP_LEGACY) : 0) |
                     (QvInstallOption(QVO_NDU) ? OXAVWI_SETUP_NDU : 0);
    bool limited = OxavWinInstallIsLimitedMode();
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Getting driver package INF path \"%s\", mode: %s", inf,
                      limited ? "LIMITED" : "NORMAL");
    bool inStore = false;
    char services[8192];
    uint32_t code = 0;
    // A single-pass loop: each break skips the remaining steps but still reaches
    // QvInstallIndentOut, keeping the indentation balanced for the next package.
    do {
        // The store lookup is left out in limited mode, so inStore stays false and the repair step
        // is skipped too.
        if (!limited) {
            char path[MAX_PATH];
            DWORD count = sizeof path;
            DWORD error = DriverPackageGetPathA(inf, path, &count);
            if (error == 0) {
                QvInstallPrint(QVI_VERBOSE, "Found driver store entry \"%s\".\n", path);
                // A package that isn't in the store is normal for a first install and leaves this
                // false; any other lookup error ends the package.
                inStore = true;
            } else if (error != static_cast<DWORD>(ERROR_DRIVER_PACKAGE_NOT_IN_STORE)) {
                QvInstallPrint(QVI_ERROR, "Failed to get driver store path for INF \"%s\".\n", inf);
                result = QVI_FAILURE;
                break;
            }
        }
        if (OxavWinInstallGetInfServiceList(inf, services, sizeof services, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "Failed to get service list from INF \"%s\".\n", inf);
            result = QVI_FAILURE;
            break;
        }
        // Stops at the first service that can't be queried or is marked for deletion, since result
        // is part of the loop condition.
        for (const char *s = services; *s && result == QVI_SUCCESS; s += strlen(s) + 1) {
            int state = 0;
            if (OxavWinInstallGetServiceState(s, &state, &code) != 0) {
                QvInstallPrint(QVI_ERROR, "Failed to get service \"%s\" state.\n", s);
                result = QVI_FAILURE;
            } else if (state == OXAVWI_SERVICE_MARKED) {
                QvInstallPrint(QVI_ERROR, "Service \"%s\" is marked for deletion.\n", s);
                result = QVI_FAILURE;
            }
        }
        if (result != QVI_SUCCESS)
            break;
        if (QvInstallOption(QVO_ROOTDEVICE)) {
            GUID guid;
            char className[256], hardwareId[260], name[260];
            // The helper's own code is returned, so an overlong root name reaches the command as
            // QVI_BUFFER_TOO_SMALL. Uninstall folds the same error into QVI_FAILURE.
            if ((result = class_and_id(inf, &guid, className, hardwareId)) != 0)
                break;
            if ((result = root_name(className, name, sizeof name)) != 0)
                break;
            if (QvInstallEnsureRootDevice(&guid, hardwareId, name, QvInstallOption(QVO_DRYRUN)) != 0) {
                result = QVI_FAILURE;
                break;
            }
        }
        // The checks have passed and nothing has been changed, so a dry run ends with QVI_SUCCESS.
        if (QvInstallOption(QVO_DRYRUN))
            break;
        int reboot = 0;
        // A package already in the store is repaired first; when that fails
        // the install still runs.
        if (inStore && OxavWinInstallSetupDriver(inf, preinstall_flags(), 0, &reboot, &code) != 0)
            QvInstallPrint(QVI_ERROR, "OxavWinInstallSetupDriver failed (0x%x).\n", code);
        // Drops the flag from the repair, so only the install call below decides between
        // QVI_REBOOT and QVI_SUCCESS.
        reboot = 0;
        if (OxavWinInstallSetupDriver(inf, flags | OXAVWI_SETUP_ONLY_IF_PRESENT, 1, &reboot, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "OxavWinInstallSetupDriver failed (0x%x).\n", code);
            // ERROR_NO_MORE_ITEMS gets its own result instead of a plain failure. combine has no
            // special case for QVI_ALREADY_EXIST.
            result = code == static_cast<uint32_t>(ERROR_NO_MORE_ITEMS) ? QVI_ALREADY_EXIST : QVI_FAILURE;
        } else if (reboot) {
            result = QVI_REBOOT;
        }
    } while (false);
    QvInstallIndentOut();
    return result;
}

// Removes the root device if asked, then the driver package, and with the clean option finally
// processes a section of the INF from a temporary copy. A failing step skips the later ones, apart
// from driver removal in clean mode.
int QvInstallUninstallPackage(const char *inf)
{
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), "%s driver: %s.\n", "Uninstalling", inf);
    QvInstallIndentIn();
    int result = QVI_SUCCESS, reboot = 0, removed = 0;
    // Stays empty until a temporary file name exists; the code after the loop relies on that to
    // know whether there is a file to delete.
    char copy[MAX_PATH] = {};
    bool clean = QvInstallOption(QVO_CLEAN);
    uint32_t code = 0;
    do {
        if (QvInstallOption(QVO_ROOTDEVICE)) {
            GUID guid;
            char className[256], hardwareId[260], name[260];
            // The calls run left to right and stop at the first failure, as the deletion needs the
            // GUID, hardware id and name that the earlier two fill in.
            if (class_and_id(inf, &guid, className, hardwareId) != 0 ||
                root_name(className, name, sizeof name) != 0 ||
                QvInstallDeleteRootDevice(&guid, hardwareId, name, &reboot) != 0) {
                result = QVI_FAILURE;
                break;
            }
        }
        // The copy is made before removal because the clean-up reads the INF afterwards, when the
        // original may no longer be there.
        if (clean) {
            char folder[MAX_PATH];
            DWORD n = GetTempPathA(sizeof folder, folder);
            // GetTempPathA returns 0 on error and the needed size when the buffer is too small,
            // hence the upper bound. GetTempFileNameA with 0 creates the file itself, which
            // CopyFileExA then overwrites.
            if (n == 0 || n > 259 || GetTempFileNameA(folder, "qvinstall", 0, copy) == 0 ||
                !CopyFileExA(inf, copy, nullptr, nullptr, nullptr, 0)) {
                QvInstallPrint(QVI_ERROR, "Failed to copy INF \"%s\" -> \"%s\" (0x%x).\n", inf, copy,
                               static_cast<unsigned>(GetLastError()));
                result = QVI_FAILURE;
                break;
            }
            QvInstallPrint(QVI_VERBOSE, "Copied INF \"%s\" -> \"%s\".\n", inf, copy);
        }
        OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Uninstalling driver package \"%s\", mode: %s", inf,
                          OxavWinInstallIsLimitedMode() ? "LIMITED" : "NORMAL");
        int status = OxavWinInstallRemoveDriver(inf, QvInstallOption(QVO_FORCE), QvInstallOption(QVO_SILENT),
                                                QvInstallOption(QVO_NDU), &removed, &code);
        // Without the clean option a removal error ends the package, unless the INF simply isn't
        // an OEM one. With it, the clean-up below runs whatever the removal returned.
        if (status != 0 && !clean && hresult_of(code) != NOT_AN_OEM_INF_HRESULT) {
            QvInstallPrint(QVI_ERROR, "OxavWinInstallRemoveDriver failed (0x%x).\n", code);
            result = QVI_FAILURE;
            break;
        }
        if (clean) {
            status = OxavWinInstallProcessHinfSection(copy, &code);
            // Deleted before status is tested, so the file goes whether or not the section was
            // processed.
            DeleteFileA(copy);
            if (status != 0) {
                QvInstallPrint(QVI_ERROR, "OxavWinInstallProcessHinfSection failed (0x%x).\n", code);
                result = QVI_FAILURE;
                break;
            }
        }
        // Either the root device or the driver removal can ask for the restart; one of them is
        // enough.
        result = reboot || removed ? QVI_REBOOT : QVI_SUCCESS;
    } while (false);
    // Covers the breaks taken after the temporary file was created but before the clean-up, such
    // as a failed CopyFileExA.
    if (result != QVI_SUCCESS && copy[0])
        DeleteFileA(copy);
    QvInstallIndentOut();
    return result;
}

// Prints what is known about the package without changing it. An unreadable version section or a
// missing OEM INF is only printed; failures in the service, hardware id or device queries set the
// result.
int QvInstallShowPackage(const char *inf)
{
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), "Querying driver: %s.\n", inf);
    QvInstallIndentIn();
    InfVersionInfo info;
    uint32_t code = 0;
    if (OxavWinInstallGetInfVersionSection(inf, &info, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "Failed to read INF version section.\n");
    } else {
        QvInstallPrint(QVI_INFO, "INF Version section:\n");
        QvInstallIndentIn();
        QvInstallPrint(QVI_INFO, "Signature: \"%s\".\n", info.signature);
        QvInstallPrint(QVI_INFO, "Class: \"%s\".\n", info.className);
        QvInstallPrint(QVI_INFO, "ClassGuid: \"%s\".\n", info.classGuid);
        QvInstallPrint(QVI_INFO, "Provider: \"%s\".\n", info.provider);
        QvInstallPrint(QVI_INFO, "CatalogFile: \"%s\".\n", info.catalogFile);
        QvInstallPrint(QVI_INFO, "DriverVer: \"%s, %s\".\n", info.driverDate, info.driverVersion);
        QvInstallIndentOut();
    }
    char oem[MAX_PATH];
    if (OxavWinInstallFindOemInf(inf, oem, &code) == 0)
        QvInstallPrint(QVI_INFO, "Found OEM INF \"%s\".\n", oem);
    else
        QvInstallPrint(QVI_INFO, "OEM INF not found.\n");
    int result = QVI_SUCCESS, reboot = 0;
    char services[8192];
    char ids[262] = {};
    do {
        if (OxavWinInstallGetInfServiceList(inf, services, sizeof services, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "Failed to get service list from INF \"%s\".\n", inf);
            result = QVI_FAILURE;
            break;
        }
        for (const char *s = services; *s; s += strlen(s) + 1) {
            int state = 0;
            if (OxavWinInstallGetServiceState(s, &state, &code) != 0) {
                QvInstallPrint(QVI_ERROR, "Failed to get service \"%s\" state.\n", s);
                result = QVI_FAILURE;
                break;
            }
            // Install refuses a service in this state; here it only turns the final result into
            // QVI_REBOOT.
            if (state == OXAVWI_SERVICE_MARKED)
                reboot = 1;
            QvInstallPrint(QVI_INFO, "Driver service \"%s\" is in %s state.\n", s,
                           state == 0   ? "installed"
                           : state == 1 ? "not installed"
                           : state == 2 ? "transitive"
                                        : "unknown");
        }
        // The break inside the service loop leaves just that loop, so the failure has to be tested
        // again to skip the device query.
        if (result != QVI_SUCCESS)
            break;
        // Only 257 bytes of the zeroed 262-byte array are offered, so the zeros behind them close
        // the id as a one-entry list for the device query.
        if (OxavWinInstallGetInfHardwareId(inf, ids, 257, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id from INF \"%s\".\n", inf);
            result = QVI_FAILURE;
            break;
        }
        QvInstallPrint(QVI_INFO, "Hardware Id: \"%s\".\n", ids);
        DeviceQuery q{};
        q.hardwareIds = ids;
        QvInstallShowContext context{};
        // QvInstallShowDevice is the callback for the matching devices and gets context, whose
        // restart and problem flags are read once the enumeration is over.
        int status = OxavWinInstallEnumerateDevices(&q, QvInstallShowDevice, &context, &code);
        // Having no device for the driver is a valid answer, so the result can still be success.
        if (status == OXAVWI_LIBRARY && code == OXAVWI_E_NO_MATCH) {
            QvInstallPrint(QVI_INFO, "No matching devices found.\n");
        } else if (status != 0) {
            QvInstallPrint(QVI_ERROR, "OxavWinInstallEnumerateDevices failed (0x%x).\n", code);
            result = QVI_FAILURE;
            break;
        }
        if (context.restart) {
            QvInstallPrint(QVI_INFO, "Some of driver matching devices need to be restarted.\n");
            reboot = 1;
        }
        // A device problem is only reported; unlike a needed restart it doesn't affect the result.
        if (context.problem)
            QvInstallPrint(QVI_INFO, "Some of driver matching devices have problems.\n");
        result = reboot ? QVI_REBOOT : QVI_SUCCESS;
    } while (false);
    QvInstallIndentOut();
    return result;
}

// The word "PreInstalling" in the prompt selects the matching skip message in for_each_package, so
// rewording it changes that output as well.
int QvInstallPreinstall(void)
{
    return for_each_package(preinstall_one, "Do you want to continue with PreInstalling %s\n");
}

int QvInstallInstall(void)
{
    return for_each_package(QvInstallInstallPackage, "Do you want to continue Installing %s\n");
}

int QvInstallUninstall(void)
{
    return for_each_package(QvInstallUninstallPackage, "Do you want to continue Uninstalling %s\n");
}

// Passes no prompt, since showing a package changes nothing that would need consent.
int QvInstallDriverInfo(void)
{
    return for_each_package(QvInstallShowPackage, nullptr);
}

// Works on a service name directly, without going through for_each_package. The buffer is used as
// a plain string, so only the text up to its first NUL is shown, removed and queried.
int QvInstallDeleteService(void)
{
    char services[262] = {};
    if (int status = QvInstallGetServiceList(0, 0, services, sizeof services))
        return status;
    if (!QvInstallAsk("Do you want to continue Deleting service %s\n", services)) {
        QvInstallPrint(QVI_INFO | QVI_COLOUR(8), "Skipped Deleting service %s.\n", services);
        return QVI_SUCCESS;
    }
    uint32_t code = 0;
    if (OxavWinInstallRemoveService(services, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallRemoveService failed (0x%x).\n", code);
        return QVI_FAILURE;
    }
    // Removal can succeed while the service is merely marked for deletion, so its state is read
    // again to tell whether a restart is needed to finish the job.
    int state = 0;
    if (OxavWinInstallGetServiceState(services, &state, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "Failed to get service \"%s\" state.\n", services);
        return QVI_FAILURE;
    }
    return state == OXAVWI_SERVICE_MARKED ? QVI_REBOOT : QVI_SUCCESS;
}
