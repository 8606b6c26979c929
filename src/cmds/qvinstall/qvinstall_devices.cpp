// qvinstall's device commands: reinstall, remove, restart, enable, disable,
// rescan and deviceinfo over the devices a query selects, the rescan of the
// whole tree, the wait for pending installations and the preparation of the
// pseudo bus for its removal.
#include "qvinstall.h"

#include "oxav_mpapi/dsm_access.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <stdlib.h>
#include <string.h>

// Command number that QvInstallPrepareOxsBusRemoval sends to the base driver through
// QvInstallBaseCommand.
#define OXS_IOCMD_WIN_INVALIDATE_DEVICE_STATE 0x4120u
// Bit of a device's ConfigFlags registry property that asks Windows to install the device again.
// It shares the property with other flags, so it must be merged in and not written alone.
#define CONFIGFLAG_REINSTALL 0x00000020u

namespace
{

// State carried through one enumeration by device_step. The caller sets command. error and restart
// only go from 0 to 1, so one failing or reboot-needing device marks the whole run. code keeps the
// status of the latest failure and means something only while error is 1.
struct StepContext {
    int command;
    int error;
    uint32_t code;
    int restart;
};

// Texts of one command. ask, skip and heading are format strings that take the instance id;
// failure takes the 32-bit status code. A replacement text must keep the same single conversion.
struct Step {
    const char *ask, *skip, *heading, *failure;
};

// By command id 3 to 8.
const Step kSteps[] = {
    {"Do you want to continue Reinstalling %s\n", "Skipped Reinstalling driver: %s.\n",
     "Reinstalling device: %s.\n", "OxavWinInstallReinstallDevice failed (0x%x).\n"},
    {"Do you want to continue Removing %s\n", "Skipped Removing driver: %s.\n", "Removing device: %s.\n",
     "OxavWinInstallRemoveDevice failed (0x%x).\n"},
    {"Do you want to continue Restarting %s\n", "Skipped Restarting driver: %s.\n",
     "Restarting device: %s.\n", "OxavWinInstallRestartDevice failed (0x%x).\n"},
    {"Do you want to continue Enabling %s\n", "Skipped Enabling driver: %s.\n", "Enabling device: %s.\n",
     "OxavWinInstallEnableDevice failed (0x%x).\n"},
    {"Do you want to continue Disabling %s\n", "Skipped Disabling driver: %s.\n", "Disabling device: %s.\n",
     "OxavWinInstallDisableDevice failed (0x%x).\n"},
    {"Do you want to continue Rescan %s\n", "Skipped Rescanning driver: %s.\n", "Rescanning device: %s.\n",
     "OxavWinInstallReenumerateDevice failed (0x%x).\n"},
};

// Installs nothing itself: it reads the device's ConfigFlags, adds the reinstall bit, writes the
// value back and reports that a reboot is needed. Returns 0 or OXAVWI_WINDOWS with the Windows
// error in *code; *reboot is set only after the write succeeded.
int reinstall(OxavWinInstallDevice *device, int *reboot, uint32_t *code)
{
    DWORD flags = 0;
    // ERROR_INVALID_DATA means that the device has no ConfigFlags value yet. That is no failure:
    // flags stays 0 and the write below creates the value. Other errors end the step before
    // anything is written.
    if (!SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, SPDRP_CONFIGFLAGS, nullptr,
                                           reinterpret_cast<BYTE *>(&flags), sizeof flags, nullptr) &&
        GetLastError() != ERROR_INVALID_DATA) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    // Merging keeps the flags already stored: 0x1 becomes 0x21, and a missing value becomes 0x20.
    flags |= CONFIGFLAG_REINSTALL;
    if (!SetupDiSetDeviceRegistryPropertyA(device->set, &device->data, SPDRP_CONFIGFLAGS,
                                           reinterpret_cast<const BYTE *>(&flags), sizeof flags)) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    *reboot = 1;
    *code = 0;
    return 0;
}

// Enumeration callback that runs one command on one device. Returns 1 when the step succeeded or
// the user skipped the device, and 0 when it failed; the details of a failure travel in the
// StepContext, from where enumeration_result gets them.
int device_step(OxavWinInstallDevice *device, void *context)
{
    StepContext *c = static_cast<StepContext *>(context);
    // The table starts at QVC_REINSTALL, so QVC_RESTART (5) picks entry 5 - 3 = 2. The command
    // must lie between QVC_REINSTALL and QVC_RESCAN, and a change to the order of the command ids
    // must be repeated in kSteps.
    const Step &s = kSteps[c->command - QVC_REINSTALL];
    // Without -interactive the question answers 1 and the step goes ahead. A skipped device counts
    // as handled: it sets neither error nor restart.
    if (!QvInstallAsk(s.ask, device->instanceId)) {
        QvInstallPrint(QVI_INFO | QVI_COLOUR(8), s.skip, device->instanceId);
        return 1;
    }
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), s.heading, device->instanceId);
    QvInstallIndentIn();
    int reboot = 0;
    uint32_t code = 0;
    int status;
    switch (c->command) {
    case QVC_REINSTALL:
        status = reinstall(device, &reboot, &code);
        break;
    case QVC_REMOVE:
        status = OxavWinInstallRemoveDevice(device, 1, 1, &reboot, &code);
        break;
    case QVC_RESTART:
        status = OxavWinInstallRestartDevice(device, &reboot, &code);
        break;
    case QVC_ENABLE:
        status = OxavWinInstallEnableDevice(device, &reboot, &code);
        break;
    case QVC_DISABLE:
        status = OxavWinInstallDisableDevice(device, &reboot, &code);
        break;
    // Reached for QVC_RESCAN. The rescan call has no reboot output, so reboot stays 0 here.
    default:
        status = OxavWinInstallReenumerateDevice(device, &code);
        break;
    }
    if (status != 0)
        QvInstallPrint(QVI_ERROR, s.failure, code);
    // Undone before the returns below, so that success and failure both leave the process-wide
    // indentation as it was for the next device.
    QvInstallIndentOut();
    // Recorded before the status is tested, so a reboot request from a step that failed is kept as
    // well. enumeration_result still lets the error win over it.
    if (reboot)
        c->restart = 1;
    if (status != 0) {
        c->error = 1;
        c->code = code;
        return 0;
    }
    return 1;
}

// True when the query carries no device filter at all: a zero class GUID, null lists and no
// presence condition. QvInstallDeviceCommand uses this to tell a rescan of the whole tree from a
// rescan of selected devices. A new filter field in DeviceQuery has to be tested here too, or a
// query using it alone would rescan everything.
bool selects_nothing(const DeviceQuery &q)
{
    static const GUID zero = {};
    return memcmp(&q.classGuid, &zero, sizeof zero) == 0 && !q.hardwareIds && !q.excludedHardwareIds &&
           !q.enumerators && !q.excludedEnumerators && !q.instanceIds && !q.excludedInstanceIds &&
           q.present == 0;
}

// The result of an enumeration over the devices.
int enumeration_result(int status, uint32_t code, int stepError, uint32_t stepCode, int restart)
{
    // Tested before the general failure, because an empty selection has its own exit code,
    // QVI_NO_ENTRIES, and is reported as information. Both values must match: the same number from
    // another error kind means something else.
    if (status == OXAVWI_LIBRARY && code == OXAVWI_E_NO_MATCH) {
        QvInstallPrint(QVI_INFO, "No matching devices found.\n");
        return QVI_NO_ENTRIES;
    }
    // A failed step makes the run fail even if the enumeration itself reports success. The step's
    // code is printed in preference, since it comes from the device operation that failed.
    if (status != 0 || stepError) {
        QvInstallPrint(QVI_ERROR, "OxavWinInstallEnumerateDevices failed (0x%x).\n",
                       stepError ? stepCode : code);
        return QVI_FAILURE;
    }
    // A reboot request is reported only when there was no error.
    return restart ? QVI_REBOOT : QVI_SUCCESS;
}

// Prints a list of consecutive NUL-terminated strings that ends with an empty string, one entry
// per line below the heading. The caller must guarantee the final empty string, as no length is
// passed.
void print_list(const char *heading, const char *list, bool quoted)
{
    // An empty list prints nothing, not even its heading.
    if (!list || !*list)
        return;
    QvInstallPrint(QVI_INFO, "%s", heading);
    QvInstallIndentIn();
    // Each step skips one string and its terminator. For "a\0bc\0\0" the offsets are 0, then 2,
    // then 5, where the empty string ends the loop.
    for (const char *e = list; *e; e += strlen(e) + 1)
        QvInstallPrint(QVI_INFO, quoted ? "\"%s\"\n" : "%s\n", e);
    QvInstallIndentOut();
}

// Prints the upper and lower filter drivers of the device's class and then of the device itself.
// Class filters are read from the class's registry key, device filters through device properties.
// A kind that can't be read gives a warning and the loop goes on with the next.
void show_filters(OxavWinInstallDevice *device)
{
    static const struct {
        const char *heading, *value;
        DWORD property;
        bool classList;
    } kinds[] = {
        {"Upper class filters:\n", "UpperFilters", 0, true},
        {"Lower class filters:\n", "LowerFilters", 0, true},
        {"Upper device filters:\n", nullptr, SPDRP_UPPERFILTERS, false},
        {"Lower device filters:\n", nullptr, SPDRP_LOWERFILTERS, false},
    };
    for (const auto &k : kinds) {
        // Zeroed afresh for each kind and larger than the sizes given to the reads (8190 and 8192
        // bytes). At least two zero bytes therefore stay at the end, so print_list stops even if
        // the stored data lacks its terminators.
        char list[8194] = {};
        uint32_t code = 0;
        if (k.classList) {
            HKEY key = static_cast<HKEY>(SetupDiOpenClassRegKeyExA(&device->data.ClassGuid, KEY_READ,
                                                                   DIOCR_INSTALLER, nullptr, nullptr));
            // SetupDiOpenClassRegKeyExA reports failure with INVALID_HANDLE_VALUE and not with
            // null, so a plain null test would let a bad handle through.
            if (!key || key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, GetLastError(),
                                  "Failed to get device \"%s\" class registry key.", device->instanceId);
                QvInstallPrint(QVI_WARNING, "%s failed (0x%x).\n", "OxavWinInstallGetDeviceClassFilterList",
                               static_cast<unsigned>(GetLastError()));
                continue;
            }
            DWORD type = 0, size = 8190;
            LONG status =
                RegQueryValueExA(key, k.value, nullptr, &type, reinterpret_cast<BYTE *>(list), &size);
            // Closed before the status is examined, so the early exits below can't leak the key.
            RegCloseKey(key);
            // A missing value means that the class has no such filters, which is normal and stays
            // silent.
            if (status == ERROR_FILE_NOT_FOUND)
                continue;
            // Reduces the outcome to one code: an oversized value becomes OXAVWI_E_BUFFER, other
            // registry errors keep their number, and a value that was read but is not REG_MULTI_SZ
            // becomes OXAVWI_E_WRONG_TYPE, since print_list could not walk it.
            code = status == ERROR_MORE_DATA ? OXAVWI_E_BUFFER
                   : status != ERROR_SUCCESS ? static_cast<uint32_t>(status)
                   : type != REG_MULTI_SZ    ? OXAVWI_E_WRONG_TYPE
                                             : 0;
            if (code) {
                OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, code,
                                  "Failed to query device \"%s\" class filters registry value.",
                                  device->instanceId);
                QvInstallPrint(QVI_WARNING, "%s failed (0x%x).\n", "OxavWinInstallGetDeviceClassFilterList",
                               code);
                continue;
            }
        } else if (!SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, k.property, nullptr,
                                                      reinterpret_cast<BYTE *>(list), 8192, nullptr)) {
            DWORD error = GetLastError();
            // The property doesn't exist, so the device has no such filters; no warning is due.
            if (error == ERROR_INVALID_DATA)
                continue;
            QvInstallPrint(QVI_WARNING, "%s failed (0x%x).\n", "OxavWinInstallGetDeviceFilterList",
                           error == ERROR_INSUFFICIENT_BUFFER ? OXAVWI_E_BUFFER
                                                              : static_cast<unsigned>(error));
            continue;
        }
        print_list(k.heading, list, true);
    }
}

// Prints the instance ids related to the device, one list per relation kind. Each kind is queried
// by size first and content second; a failure is logged and warned about, and the next kind
// follows.
void show_relations(OxavWinInstallDevice *device)
{
    static const struct {
        const char *heading;
        ULONG flag;
    } kinds[] = {
        {"Bus relations:\n", CM_GETIDLIST_FILTER_BUSRELATIONS},
        {"Removal relations:\n", CM_GETIDLIST_FILTER_REMOVALRELATIONS},
        {"Ejection relations:\n", CM_GETIDLIST_FILTER_EJECTRELATIONS},
        {"Power relations:\n", CM_GETIDLIST_FILTER_POWERRELATIONS},
    };
    for (const auto &k : kinds) {
        ULONG length = 0;
        CONFIGRET cr = CM_Get_Device_ID_List_SizeA(&length, device->instanceId, k.flag);
        if (cr != CR_SUCCESS) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr,
                              "Failed to get size of device \"%s\" relations", device->instanceId);
            QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceRelationList failed (0x%x).\n", cr);
            continue;
        }
        // length counts characters including the terminators. The check must come before the read,
        // which is given length as the capacity of the 8194-byte buffer.
        if (length > 8192) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_BUFFER,
                              "Failed to get device \"%s\" relations due to insufficient buffer",
                              device->instanceId);
            QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceRelationList failed (0x%x).\n",
                           OXAVWI_E_BUFFER);
            continue;
        }
        char list[8194] = {};
        // A length of 1 or less leaves room for the closing NUL only, so there is nothing to
        // fetch. The list stays empty and print_list prints nothing.
        if (length > 1 &&
            (cr = CM_Get_Device_ID_ListA(device->instanceId, list, length, k.flag)) != CR_SUCCESS) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_CONFIGRET, cr, "Failed to get device \"%s\" relations",
                              device->instanceId);
            QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceRelationList failed (0x%x).\n", cr);
            continue;
        }
        print_list(k.heading, list, false);
    }
}

} // namespace

// Enumeration callback of deviceinfo. Each query stands alone: one that fails prints a warning and
// the report continues, so the function returns 1 in all cases. Besides printing, it counts the
// device and notes in the context whether a restart is pending or a problem is flagged.
int QvInstallShowDevice(OxavWinInstallDevice *device, void *context)
{
    QvInstallShowContext *c = static_cast<QvInstallShowContext *>(context);
    ++c->count;
    QvInstallPrint(QVI_INFO | QVI_COLOUR(11), "Querying device: %s.\n", device->instanceId);
    QvInstallIndentIn();
    DEVINST node = 0;
    CONFIGRET cr = CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_NORMAL);
    if (cr == CR_SUCCESS) {
        QvInstallPrint(QVI_INFO, "Device is %spresent in the system%s.\n", "", "");
    } else if (cr == CR_NO_SUCH_DEVNODE) {
        // A normal lookup finds only devices in the current tree. The phantom lookup also finds a
        // device that Windows remembers from the registry but that isn't there now.
        if (CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_PHANTOM) == CR_SUCCESS)
            QvInstallPrint(QVI_INFO, "Device is %spresent in the system%s.\n", "", " (phantom)");
        else
            QvInstallPrint(QVI_WARNING, "OxavWinInstallIsDevicePresent failed (0x%x).\n", CR_NO_SUCH_DEVNODE);
    } else {
        QvInstallPrint(QVI_INFO, "Device is %spresent in the system%s.\n", "not ", "");
    }
    // One byte more than the size passed to the read, so the zeroed last byte terminates the name.
    char service[257] = {};
    if (SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, SPDRP_SERVICE, nullptr,
                                          reinterpret_cast<BYTE *>(service), 256, nullptr))
        QvInstallPrint(QVI_INFO, "Device service is \"%s\".\n", service);
    else
        QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceServiceName failed (0x%x).\n",
                       static_cast<unsigned>(GetLastError()));
    show_filters(device);
    show_relations(device);
    SP_DRVINFO_DATA_A driver{};
    uint32_t code = 0;
    if (OxavWinInstallGetDeviceInstalledDriver(device, &driver, &code) == 0) {
        QvInstallPrint(QVI_INFO, "Device installed driver is \"%s\"\n", driver.Description);
        QvInstallIndentIn();
        QvInstallPrint(QVI_INFO, "Provider: \"%s\"\n", driver.ProviderName);
        QvInstallPrint(QVI_INFO, "Manufacturer: \"%s\"\n", driver.MfgName);
        // The date as a FILETIME: days since 1601 turned into a calendar date.
        uint64_t days = driver.DriverDate / 864000000000ull;
        int64_t z = static_cast<int64_t>(days) - 135140 + 719468; // to days since 0000-03-01
        // Splits the day number z into 400-year eras of 146097 days, after which the Gregorian
        // calendar repeats, and the day within the era.
        int64_t era = z / 146097, doe = z - era * 146097;
        // Year within the era, 0 to 399. The corrections take out the leap days before dividing by
        // 365.
        int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        // Day of a year that starts on 1 March, which puts the leap day last, and the month
        // counted from March as 0. Day 306 gives mp = 1532 / 153 = 10.
        int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
        // Takes off the days before month mp. For day 306 and mp 10 that is 1532 / 5 = 306, so day
        // is 1, and the next line makes the month 10 - 9 = 1: 1 January.
        short day = static_cast<short>(doy - (153 * mp + 2) / 5 + 1);
        short month = static_cast<short>(mp < 10 ? mp + 3 : mp - 9);
        // January and February belong to the March-based year that began in the previous calendar
        // year, hence the added 1.
        short year = static_cast<short>(yoe + era * 400 + (month <= 2));
        // The version packs four 16-bit parts, the highest first: 0x001F000F00010002 prints as
        // 31.15.1.2.
        QvInstallPrint(QVI_INFO, "Version: %02hd/%02hd/%hd, %d.%d.%d.%d.\n", month, day, year,
                       static_cast<int>(driver.DriverVersion >> 48),
                       static_cast<int>((driver.DriverVersion >> 32) & 0xFFFF),
                       static_cast<int>((driver.DriverVersion >> 16) & 0xFFFF),
                       static_cast<int>(driver.DriverVersion & 0xFFFF));
        QvInstallIndentOut();
    } else if (code == static_cast<uint32_t>(ERROR_NO_DRIVER_SELECTED)) {
        QvInstallPrint(QVI_INFO, "Device has no driver installed.\n");
    } else {
        QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceInstalledDriver failed (0x%x).\n", code);
    }
    DWORD state = 0;
    if (SetupDiGetDeviceRegistryPropertyA(device->set, &device->data, SPDRP_INSTALL_STATE, nullptr,
                                          reinterpret_cast<BYTE *>(&state), sizeof state, nullptr)) {
        const char *name = state == 0   ? "installed"
                           : state == 1 ? "need reinstall"
                           : state == 2 ? "failed install"
                           : state == 3 ? "finish install (not yet complete)"
                                        : "unknown";
        // A device marked for reinstallation counts as waiting for a restart.
        if (state == 1)
            c->restart = 1;
        QvInstallPrint(QVI_INFO, "Device is in %s state.\n", name);
    } else {
        QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceInstallState failed (0x%x).\n",
                       static_cast<unsigned>(GetLastError()));
    }
    ULONG status = 0, problem = 0;
    // Located again with the normal flag, because node may hold a phantom from the lookup above. A
    // phantom has no live status and ends in the warning below.
    cr = CM_Locate_DevNodeA(&node, device->instanceId, CM_LOCATE_DEVNODE_NORMAL);
    if (cr == CR_SUCCESS)
        cr = CM_Get_DevNode_Status(&status, &problem, node, 0);
    if (cr != CR_SUCCESS) {
        QvInstallPrint(QVI_WARNING, "OxavWinInstallGetDeviceStatus failed (0x%x).\n", cr);
    } else {
        bool complete = true;
        // Takes the status word apart from bit 0 to bit 31 and prints one line for each set bit
        // that the flag table knows.
        for (int bit = 0; bit < 32 && complete; ++bit) {
            uint32_t value = 1u << bit;
            if (!(status & value))
                continue;
            const char *name = nullptr, *description = nullptr;
            if (QvInstallLookupDeviceFlag(value, &name, &description) != 0) {
                QvInstallPrint(QVI_WARNING,
                               "OxavWinInstallLookupDeviceFlagDescByValue failed, deviceFlag=0x%x.\n", value);
                // A bit outside the table ends the walk. Higher bits are then not shown, and the
                // problem lookup below is left out as well.
                complete = false;
                break;
            }
            // These three flags call for action and are printed as information; the rest appear
            // only with -verbose.
            bool notable = value == DN_NEED_RESTART || value == DN_WILL_BE_REMOVED || value == DN_HAS_PROBLEM;
            if (value == DN_NEED_RESTART || value == DN_WILL_BE_REMOVED)
                c->restart = 1;
            if (value == DN_HAS_PROBLEM)
                c->problem = 1;
            QvInstallPrint(notable ? QVI_INFO : QVI_VERBOSE, "Device has flag %s - %s\n", name,
                           *description ? description : "<n/a>");
        }
        // The problem code has a meaning only while DN_HAS_PROBLEM is set.
        if (complete && (status & DN_HAS_PROBLEM)) {
            const char *name = nullptr, *description = nullptr;
            if (QvInstallLookupDeviceProblem(problem, &name, &description) == 0)
                QvInstallPrint(QVI_INFO, "Device has problem %s - %s\n", name,
                               *description ? description : "<n/a>");
            else
                QvInstallPrint(QVI_WARNING,
                               "OxavWinInstallLookupDeviceProblemDescByValue failed, deviceProblem=0x%x.\n",
                               static_cast<unsigned>(problem));
        }
    }
    QvInstallIndentOut();
    return 1;
}

// Runs reinstall, remove, restart, enable, disable or rescan on the devices chosen by the options.
// A query that can't be built returns its exit code before any device is touched.
int QvInstallDeviceCommand(int command)
{
    DeviceQuery query;
    // About 20 KB, kept off the stack. A single static copy is enough because the process runs one
    // command on one thread.
    static QvInstallDeviceQueryBuffers buffers;
    if (int status = QvInstallBuildDeviceQuery(&query, &buffers))
        return status;
    // A rescan without filters makes one call with a null device, which covers the whole tree, and
    // doesn't visit devices one by one. The other commands have no such shortcut and go through
    // the enumeration even with an empty query.
    if (command == QVC_RESCAN && selects_nothing(query)) {
        QvInstallPrint(QVI_VERBOSE, "Rescanning the entire device tree.\n");
        uint32_t code = 0;
        if (OxavWinInstallReenumerateDevice(nullptr, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "OxavWinInstallReenumerateDevice failed (0x%x).\n", code);
            return QVI_FAILURE;
        }
        return QVI_SUCCESS;
    }
    StepContext context{command, 0, 0, 0};
    uint32_t code = 0;
    int status = OxavWinInstallEnumerateDevices(&query, device_step, &context, &code);
    return enumeration_result(status, code, context.error, context.code,
                              command == QVC_RESCAN ? 0 : context.restart);
}

int QvInstallDeviceInfo(void)
{
    DeviceQuery query;
    static QvInstallDeviceQueryBuffers buffers;
    if (int status = QvInstallBuildDeviceQuery(&query, &buffers))
        return status;
    QvInstallShowContext context{};
    uint32_t code = 0;
    int status = OxavWinInstallEnumerateDevices(&query, QvInstallShowDevice, &context, &code);
    // The exit code tells only whether the enumeration worked and found devices. Restart and
    // problem marks collected in the context don't change it.
    return enumeration_result(status, code, 0, 0, 0);
}

// Waits until Windows has no device installation pending, up to the given time. A timeout also
// returns QVI_SUCCESS, so only the printed text tells the two outcomes apart.
int QvInstallWaitNoPendingInstall(void)
{
    // Without -timeout the wait is 0, which checks the state once and returns immediately.
    DWORD wait = 0;
    if (QvInstallOption(QVO_TIMEOUT))
        wait = qvOptionTimeout < 0 ? INFINITE : static_cast<DWORD>(qvOptionTimeout) * 1000u;
    DWORD result = CMP_WaitNoPendingInstallEvents(wait);
    if (result == WAIT_OBJECT_0) {
        QvInstallPrint(QVI_INFO, "There are no pending device installation activities.\n");
        return QVI_SUCCESS;
    }
    if (result == WAIT_TIMEOUT) {
        QvInstallPrint(QVI_INFO, "Device installation activities are still pending.\n");
        return QVI_SUCCESS;
    }
    QvInstallPrint(QVI_ERROR, "OxavWinInstallIsDeviceInstallInProgress failed (0x%x).\n",
                   static_cast<unsigned>(GetLastError()));
    return QVI_FAILURE;
}

// Opens the DSM handle, has the base driver invalidate the device state, and closes the handle
// again. The command is sent only if the open succeeded, and the handle stays open while it runs.
int QvInstallPrepareOxsBusRemoval(void)
{
    DsmHandle handle;
    uint32_t status = 0;
    int result = DsmOpen(&handle, &status);
    // Starts with the status of the open, so a failed open is reported with its own code; the base
    // command may replace it.
    uint32_t code = status;
    if (result == 0)
        result = QvInstallBaseCommand(OXS_IOCMD_WIN_INVALIDATE_DEVICE_STATE, &code);
    // Runs after a failed open too. Its status goes into status and not into code, so closing
    // can't overwrite the code printed below.
    DsmClose(&handle, nullptr, &status);
    if (result != 0) {
        QvInstallPrint(QVI_ERROR, "Failed to configure OXS pseudo bus for uninstallation (0x%x).\n", code);
        return QVI_FAILURE;
    }
    return QVI_SUCCESS;
}
