// Option values into the library's queries: the package query, the device
// query, and the getters they share (comma lists, services, hardware ids
// with their registry and supported-device-list forms, the class GUID, the
// device flags and the device state), with the device flag table.
#include "qvinstall.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace
{

// Turns option text into the package and device queries that the library searches with. Each
// builder clears the query and its buffers, then lets the getters write into those buffers and
// points the query fields at them, so the buffers must live as long as the query. Lists are
// strings placed end to end with an empty string after the last. A getter reports an absent option
// as QVI_MISSING_OPTION, which leaves the field null; other failures stop the build. Services,
// hardware ids and the class GUID can also be taken from the -inf file where the caller allows it.
struct FlagName {
    uint32_t value;
    const char *name;
    const char *description;
};

// Each value is a single bit, so QvInstallGetDevFlags can OR entries together. It compares names
// exactly, so the spelling here is the one a user has to type, DN_NOT_FIRST_TIMEE included.
const FlagName kDeviceFlags[] = {
    {0x1, "DN_ROOT_ENUMERATED", "Was enumerated by ROOT"},
    {0x2, "DN_DRIVER_LOADED", "Has Register_Device_Driver"},
    {0x4, "DN_ENUM_LOADED", "Has Register_Enumerator"},
    {0x8, "DN_STARTED", "Is currently configured"},
    {0x10, "DN_MANUAL", "Manually installed"},
    {0x20, "DN_NEED_TO_ENUM", "May need reenumeration"},
    {0x40, "DN_DRIVER_BLOCKED", "One or more drivers are blocked from loading for this Devnode"},
    {0x80, "DN_HARDWARE_ENUM", "Enum generates hardware ID"},
    {0x100, "DN_NEED_RESTART", "System needs to be restarted for this Devnode to work properly"},
    {0x200, "DN_CHILD_WITH_INVALID_ID", "One or more children have invalid ID(s)"},
    {0x400, "DN_HAS_PROBLEM", "Need device installer"},
    {0x800, "DN_FILTERED", "Is filtered"},
    {0x1000, "DN_LEGACY_DRIVER", "This device is using a legacy driver"},
    {0x2000, "DN_DISABLEABLE", "Can be disabled"},
    {0x4000, "DN_REMOVABLE", "Can be removed"},
    {0x8000, "DN_PRIVATE_PROBLEM", "Has a private problem"},
    {0x10000, "DN_MF_PARENT", "Multi function parent"},
    {0x20000, "DN_MF_CHILD", "Multi function child"},
    {0x40000, "DN_WILL_BE_REMOVED", "DevInst is being removed"},
    {0x80000, "DN_NOT_FIRST_TIMEE", "Has received a config enumerate"},
    {0x100000, "DN_STOP_FREE_RES", "When child is stopped, free resources"},
    {0x200000, "DN_REBAL_CANDIDATE", "Don't skip during rebalance"},
    {0x400000, "DN_BAD_PARTIAL", "This devnode's log_confs do not have same resources"},
    {0x800000, "DN_NT_ENUMERATOR", "This devnode's is an NT enumerator"},
    {0x1000000, "DN_NT_DRIVER", "This devnode's is an NT driver"},
    {0x2000000, "DN_NEEDS_LOCKING", "Devnode need lock resume processing"},
    {0x4000000, "DN_ARM_WAKEUP", "Devnode can be the wakeup device"},
    {0x8000000, "DN_APM_ENUMERATOR", "APM aware enumerator"},
    {0x10000000, "DN_APM_DRIVER", "APM aware driver"},
    {0x20000000, "DN_SILENT_INSTALL", "Silent install"},
    {0x40000000, "DN_NO_SHOW_IN_DM", "No show in device manager"},
    {0x80000000, "DN_BOOT_LOG_PROB", "Had a problem during preassignment of boot log conf"},
};

// These are plain codes and not bits, so they are looked up whole and cannot be combined. There is
// no entry for 0x14, and some descriptions are empty, which still counts as found.
const FlagName kProblems[] = {
    {0x01, "CM_PROB_NOT_CONFIGURED", "No config for device"},
    {0x02, "CM_PROB_DEVLOADER_FAILED", "Service load failed"},
    {0x03, "CM_PROB_OUT_OF_MEMORY", "Out of memory"},
    {0x04, "CM_PROB_ENTRY_IS_WRONG_TYPE", ""},
    {0x05, "CM_PROB_LACKED_ARBITRATOR", ""},
    {0x06, "CM_PROB_BOOT_CONFIG_CONFLICT", "Boot config conflict"},
    {0x07, "CM_PROB_FAILED_FILTER", ""},
    {0x08, "CM_PROB_DEVLOADER_NOT_FOUND", "Devloader not found"},
    {0x09, "CM_PROB_INVALID_DATA", "Invalid ID"},
    {0x0A, "CM_PROB_FAILED_START", ""},
    {0x0B, "CM_PROB_LIAR", ""},
    {0x0C, "CM_PROB_NORMAL_CONFLICT", "Config conflict"},
    {0x0D, "CM_PROB_NOT_VERIFIED", ""},
    {0x0E, "CM_PROB_NEED_RESTART", "Requires restart"},
    {0x0F, "CM_PROB_REENUMERATION", ""},
    {0x10, "CM_PROB_PARTIAL_LOG_CONF", ""},
    {0x11, "CM_PROB_UNKNOWN_RESOURCE", "Unknown res type"},
    {0x12, "CM_PROB_REINSTALL", ""},
    {0x13, "CM_PROB_REGISTRY", ""},
    {0x15, "CM_PROB_WILL_BE_REMOVED", "Devinst will remove"},
    {0x16, "CM_PROB_DISABLED", "Devinst is disabled"},
    {0x17, "CM_PROB_DEVLOADER_NOT_READY", "Devloader not ready"},
    {0x18, "CM_PROB_DEVICE_NOT_THERE", "Device doesn't exist"},
    {0x19, "CM_PROB_MOVED", ""},
    {0x1A, "CM_PROB_TOO_EARLY", ""},
    {0x1B, "CM_PROB_NO_VALID_LOG_CONF", "No valid log config"},
    {0x1C, "CM_PROB_FAILED_INSTALL", "Install failed"},
    {0x1D, "CM_PROB_HARDWARE_DISABLED", "Device disabled"},
    {0x1E, "CM_PROB_CANT_SHARE_IRQ", "Can't share IRQ"},
    {0x1F, "CM_PROB_FAILED_ADD", "Driver failed add"},
    {0x20, "CM_PROB_DISABLED_SERVICE", "Service's Start = 4"},
    {0x21, "CM_PROB_TRANSLATION_FAILED", "Resource translation failed"},
    {0x22, "CM_PROB_NO_SOFTCONFIG", "No soft config"},
    {0x23, "CM_PROB_BIOS_TABLE", "Device missing in BIOS table"},
    {0x24, "CM_PROB_IRQ_TRANSLATION_FAILED", "IRQ translator failed"},
    {0x25, "CM_PROB_FAILED_DRIVER_ENTRY", "DriverEntry() failed"},
    {0x26, "CM_PROB_DRIVER_FAILED_PRIOR_UNLOAD", "Driver should have unloaded"},
    {0x27, "CM_PROB_DRIVER_FAILED_LOAD", "Driver load unsuccessful"},
    {0x28, "CM_PROB_DRIVER_SERVICE_KEY_INVALID", "Error accessing driver's service key"},
    {0x29, "CM_PROB_LEGACY_SERVICE_NO_DEVICES", "Loaded legacy service created no devices"},
    {0x2A, "CM_PROB_DUPLICATE_DEVICE", "Two devices were discovered with the same name"},
    {0x2B, "CM_PROB_FAILED_POST_START", "The drivers set the device state to failed"},
    {0x2C, "CM_PROB_HALTED", "This device was failed post start via usermode"},
    {0x2D, "CM_PROB_PHANTOM", "The devinst currently exists only in the registry"},
    {0x2E, "CM_PROB_SYSTEM_SHUTDOWN", "The system is shutting down"},
    {0x2F, "CM_PROB_HELD_FOR_EJECT", "The device is offline awaiting removal"},
    {0x30, "CM_PROB_DRIVER_BLOCKED", "One or more drivers is blocked from loading"},
    {0x31, "CM_PROB_REGISTRY_TOO_LARGE", "System hive has grown too large"},
    {0x32, "CM_PROB_SETPROPERTIES_FAILED", "This device was failed post start via usermode"},
};

int lookup(const FlagName *table, size_t n, uint32_t value, const char **name, const char **description)
{
    // The whole value must match: 0x8 finds DN_STARTED, but 0x9 finds nothing, so device flags
    // have to be looked up bit by bit. On a miss the result is -1 and the two outputs are left as
    // they were.
    for (size_t i = 0; i < n; ++i)
        if (table[i].value == value) {
            *name = table[i].name;
            *description = table[i].description;
            return 0;
        }
    return -1;
}

// The full path of the -inf file, tested to be a file: 0 or an exit code.
int inf_path(char *out, size_t size)
{
    const char *inf = QvInstallOptionValue(QVO_INF);
    // Resolves a relative name against the current directory. It works on the text alone, which is
    // why the file is tested separately below.
    DWORD n = GetFullPathNameA(inf, static_cast<DWORD>(size), out, nullptr);
    if (n == 0) {
        QvInstallPrint(QVI_ERROR, "Failed to get INF path, error: 0x%x.\n",
                       static_cast<unsigned>(GetLastError()));
        return QVI_FAILURE;
    }
    // On success the call returns the length without the NUL, and when the buffer is too small the
    // size it needs, so n equal to size or above means that out holds no usable path.
    if (n >= size) {
        QvInstallPrint(QVI_ERROR, "Failed to get INF path, buffer too small.\n");
        return QVI_BUFFER_TOO_SMALL;
    }
    DWORD attributes = GetFileAttributesA(out);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        QvInstallPrint(QVI_ERROR, "Failed to stat INF file.\n");
        return QVI_BAD_PARAMETER;
    }
    return 0;
}

// Commas become string ends; the list ends with an empty string.
int comma_list(int record, const char *value, char *buffer, size_t size)
{
    size_t n = strlen(value);
    // Two bytes beyond the text are needed, one NUL to close the last entry and one to end the
    // list. "a,b" has n = 3, takes 5 bytes and becomes a, NUL, b, NUL, NUL. An empty value gives
    // an empty list, which is still a success. Entries must not be empty, since readers stop at
    // the first empty string.
    if (n + 2 > size) {
        QvInstallPrint(QVI_ERROR, "Failed to get MultiSz option %d, buffer too small\n", record);
        return QVI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i)
        buffer[i] = value[i] == ',' ? '\0' : value[i];
    buffer[n] = buffer[n + 1] = '\0';
    return 0;
}

// The list's length with its final NUL.
size_t list_size(const char *list)
{
    // Steps from entry to entry until it meets the empty string. For a, NUL, b, NUL, NUL the
    // pointer goes 0, 2, 4 and the result is 5; an empty list gives 1.
    const char *e = list;
    while (*e)
        e += strlen(e) + 1;
    return static_cast<size_t>(e - list) + 1;
}

int convert_entries(const char *from, size_t fromSize, char *out, size_t size)
{
    // Rewrites VID\PID entries as fixed ids of 24 characters, with the vendor at 0 and the product
    // at 8. "VEN\DISK\1" becomes VEN, 5 blanks, DISK, 12 blanks; the part after the second
    // backslash is dropped. QvInstallGetHardwareIdList later turns the blanks into underscores.
    // One bad entry fails the whole list.
    size_t used = 0;
    for (size_t at = 0; at < fromSize && from[at];) {
        const char *entry = from + at;
        // The length is bounded by the bytes left, because registry data need not end in a NUL.
        size_t n = strnlen(entry, fromSize - at);
        at += n + 1;
        char copy[260];
        // The copy holds 259 characters and a NUL.
        if (n > 259) {
            QvInstallPrint(QVI_ERROR, "Failed to copy Hardware Id List entry \"%s\"\n", entry);
            return QVI_FAILURE;
        }
        // The byte after the entry is copied as its NUL. It exists even for an unterminated last
        // entry, since registry_list reads at most 8192 bytes into a zeroed buffer of 8194.
        memcpy(copy, entry, n + 1);
        char *cut = strchr(copy, '\\');
        if (!cut) {
            QvInstallPrint(QVI_ERROR, "Failed to get PID from Hardware Id List entry \"%s\"\n", entry);
            return QVI_FAILURE;
        }
        *cut = '\0';
        // Both parts point into the copy that is being cut up, so entry stays whole for the
        // messages.
        const char *vid = copy, *pid = cut + 1;
        char *end = strchr(cut + 1, '\\');
        if (end)
            *end = '\0';
        if (!*vid) {
            QvInstallPrint(QVI_ERROR, "Failed to get VID from Hardware Id List entry \"%s\"\n", entry);
            return QVI_FAILURE;
        }
        if (strlen(vid) > 8) {
            QvInstallPrint(QVI_ERROR, "Invalid VID length %d in Hardware Id List entry \"%s\"\n",
                           static_cast<int>(strlen(vid)), entry);
            return QVI_FAILURE;
        }
        if (!*pid) {
            QvInstallPrint(QVI_ERROR, "Failed to get PID from Hardware Id List entry \"%s\"\n", entry);
            return QVI_FAILURE;
        }
        if (strlen(pid) > 16) {
            QvInstallPrint(QVI_ERROR, "Invalid PID length %d in Hardware Id List entry \"%s\"\n",
                           static_cast<int>(strlen(pid)), entry);
            return QVI_FAILURE;
        }
        // Asks for 24 characters, their NUL and the list's final NUL. An entry moves used by just
        // 25, so the closing write after the loop has its byte reserved.
        if (used + 24 + 2 > size) {
            QvInstallPrint(QVI_ERROR, "Failed to convert Hardware Id List entry \"%s\"\n", entry);
            return QVI_FAILURE;
        }
        // Vendor padded to 8, product to 16 (both checked above).
        memset(out + used, ' ', 24);
        memcpy(out + used, vid, strlen(vid));
        memcpy(out + used + 8, pid, strlen(pid));
        out[used + 24] = '\0';
        QvInstallPrint(QVI_VERBOSE, "Support Device List entry \"%s\" -> \"%s\"\n", entry, out + used);
        used += 25;
    }
    out[used] = '\0';
    return 0;
}

// #ROOT,KEY,VALUE (##: converted from the classic form).
int registry_list(int exclude, int noInfFallback, const char *value, char *buffer, size_t size)
{
    // The caller has already seen the first '#'. "##HKLM,SYSTEM\Foo,List" sets convert and skips
    // two characters, leaving root HKLM, key SYSTEM\Foo and value List; with a single '#' the
    // value's strings are copied unchanged.
    bool convert = value[1] == '#';
    char text[1024];
    snprintf(text, sizeof text, "%s", value + (convert ? 2 : 1));
    // The text is split in place at its first two commas, so a further comma belongs to the value
    // name. Missing parts stay null and are refused further down, just before they are needed.
    char *root = text, *key = strchr(text, ',');
    if (key)
        *key++ = '\0';
    char *name = key ? strchr(key, ',') : nullptr;
    if (name)
        *name++ = '\0';
    if (!*root) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id List registry root\n");
        return QVI_BAD_PARAMETER;
    }
    struct {
        const char *name;
        HKEY key;
    } roots[] = {{"HKCR", HKEY_CLASSES_ROOT},
                 {"HKCU", HKEY_CURRENT_USER},
                 {"HKLM", HKEY_LOCAL_MACHINE},
                 {"HKU", HKEY_USERS},
                 {"HKR", HKEY_LOCAL_MACHINE}};
    // Stays null when no root name matches. HKR opens the same hive as HKLM but marks the key as
    // relative to a service, whose path is put in front below.
    HKEY base = nullptr;
    bool relative = false;
    for (const auto &r : roots)
        if (strcasecmp(root, r.name) == 0)
            base = r.key, relative = strcasecmp(root, "HKR") == 0;
    if (!base) {
        QvInstallPrint(QVI_ERROR, "Unrecognized Hardware Id List registry root \"%s\"\n", root);
        return QVI_BAD_PARAMETER;
    }
    char path[1024];
    path[0] = '\0';
    if (relative) {
        char services[512];
        // The service comes from -service, or from the INF if the caller allows that; for the
        // excluded ids it comes from -noservice.
        int status = QvInstallGetServiceList(exclude, noInfFallback, services, sizeof services);
        if (status != 0) {
            QvInstallPrint(
                QVI_ERROR,
                "Failed to construct registry path to Hardware Id List. Service name is missing.\n");
            return status;
        }
        snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\services\\%s\\", services);
    }
    if (!key || !*key) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id List registry key\n");
        return QVI_BAD_PARAMETER;
    }
    // Path and key together may have at most 259 characters, which also keeps the strcat inside
    // path. For the other roots path is empty here and the key is the whole path.
    if (strlen(path) + strlen(key) >= 260) {
        QvInstallPrint(QVI_ERROR, "Failed to construct Hardware Id List registry path\n");
        return QVI_BUFFER_TOO_SMALL;
    }
    strcat(path, key);
    if (!name || !*name) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id List registry value\n");
        return QVI_BAD_PARAMETER;
    }
    HKEY k = nullptr;
    if (RegOpenKeyExA(base, path, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
        QvInstallPrint(QVI_ERROR, "Failed to open registry key \"%s\"\n", path);
        return QVI_FAILURE;
    }
    char data[8194] = {};
    // Two bytes less than the zeroed buffer, so whatever is read is followed by two NULs even if
    // the stored value lacks its own.
    DWORD bytes = 8192, type = 0;
    LONG status = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(data), &bytes);
    RegCloseKey(k);
    if (status == ERROR_MORE_DATA && !convert) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id List, buffer too small.\n");
        return QVI_BUFFER_TOO_SMALL;
    }
    if (status != ERROR_SUCCESS) {
        QvInstallPrint(QVI_ERROR, "Failed to query registry value \"%s\\%s\"\n", path, name);
        return QVI_FAILURE;
    }
    if (convert)
        return convert_entries(data, bytes, buffer, size);
    // Room for the data and two more NULs. They end the list when the value was stored without an
    // end and do no harm when it has one, since readers stop at the first empty string.
    if (bytes + 2 > size) {
        QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id List, buffer too small.\n");
        return QVI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, data, bytes);
    buffer[bytes] = buffer[bytes + 1] = '\0';
    return 0;
}

// RPC_S_INVALID_STRING_UUID: the text is no GUID.
constexpr uint32_t kInvalidStringUuid = 1705;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal.
bool parse_guid(const char *text, GUID *guid)
{
    // The length and each position are checked first, because sscanf alone would take blanks,
    // signs and short fields. A valid text is 32 hexadecimal digits with dashes at 8, 13, 18 and
    // 23.
    if (strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    unsigned long data1 = 0;
    unsigned data2 = 0, data3 = 0, b[8] = {};
    // Eleven conversions are three numbers and eight single bytes. The fourth group already
    // belongs to Data4: "1234" there gives b[0] = 0x12 and b[1] = 0x34. The parts go through wider
    // variables because %x and %lx store unsigned int and unsigned long.
    if (sscanf(text, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &data1, &data2, &data3, &b[0], &b[1], &b[2],
               &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    guid->Data1 = static_cast<uint32_t>(data1);
    guid->Data2 = static_cast<uint16_t>(data2);
    guid->Data3 = static_cast<uint16_t>(data3);
    for (int i = 0; i < 8; ++i)
        guid->Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// An optional field: set from its buffer when the getter gave a list, left
// empty when the option is absent; any other result is the command's.
int optional(int status, const char **field, const char *buffer)
{
    if (status == 0)
        *field = buffer;
    return status == QVI_MISSING_OPTION ? 0 : status;
}

// One row of work for option_lists: the record to read, the buffer that receives its list, and the
// query field to point at that buffer if the option was given.
struct OptionList {
    int record;
    char *buffer;
    size_t size;
    const char **field;
};

int option_lists(const OptionList *lists, size_t n)
{
    // Ends at the first real failure. Fields of absent options are not written, so they keep the
    // null that the builder's memset gave them.
    for (size_t i = 0; i < n; ++i)
        if (int status = optional(QvInstallGetOptionList(lists[i].record, lists[i].buffer, lists[i].size),
                                  lists[i].field, lists[i].buffer))
            return status;
    return 0;
}

// Both hardware-id fields of a query.
int hardware_id_fields(int noInfFallback, char *ids, size_t idsSize, const char **idsField, char *excluded,
                       size_t excludedSize, const char **excludedField)
{
    // The fallback flag goes to both calls, but the getters ignore the INF for exclusions, so
    // excluded ids come from their option or not at all.
    if (int status = optional(QvInstallGetHardwareIdList(0, noInfFallback, ids, idsSize), idsField, ids))
        return status;
    return optional(QvInstallGetHardwareIdList(1, noInfFallback, excluded, excludedSize), excludedField,
                    excluded);
}

} // namespace

int QvInstallLookupDeviceFlag(uint32_t value, const char **name, const char **description)
{
    return lookup(kDeviceFlags, sizeof kDeviceFlags / sizeof *kDeviceFlags, value, name, description);
}

int QvInstallLookupDeviceProblem(uint32_t value, const char **name, const char **description)
{
    return lookup(kProblems, sizeof kProblems / sizeof *kProblems, value, name, description);
}

int QvInstallGetOptionList(int record, char *buffer, size_t size)
{
    // A null value is how an absent option shows; callers depend on QVI_MISSING_OPTION to tell it
    // from a real failure.
    const char *value = QvInstallOptionValue(record);
    if (!value)
        return QVI_MISSING_OPTION;
    return comma_list(record, value, buffer, size);
}

int QvInstallGetServiceList(int exclude, int noInfFallback, char *buffer, size_t size)
{
    int record = exclude ? QVO_NOSERVICE : QVO_SERVICE;
    // A service option on the command line wins over the INF, which is not opened then.
    if (QvInstallOption(record))
        return QvInstallGetOptionList(record, buffer, size);
    // An INF names what to include, so it does not serve as a source for exclusions. The package
    // query also stays away from it by reading the service option directly.
    if (exclude || noInfFallback || !QvInstallOption(QVO_INF))
        return QVI_MISSING_OPTION;
    char path[261];
    if (int status = inf_path(path, sizeof path))
        return status;
    uint32_t code = 0;
    if (OxavWinInstallGetInfServiceList(path, buffer, size, &code) != 0) {
        QvInstallPrint(QVI_ERROR, "Failed to get Service from INF \"%s\".\n", path);
        return QVI_FAILURE;
    }
    // An INF that yields no service is an error of its own. QVI_MISSING_OPTION here would read as
    // an option not given.
    return buffer[0] ? 0 : QVI_BAD_PARAMETER;
}

int QvInstallGetHardwareIdList(int exclude, int noInfFallback, char *buffer, size_t size)
{
    int record = exclude ? QVO_NOHARDWAREID : QVO_HARDWAREID;
    const char *value = QvInstallOptionValue(record);
    int status = 0;
    if (!value) {
        if (exclude || noInfFallback || !QvInstallOption(QVO_INF))
            return QVI_MISSING_OPTION;
        char path[261];
        if ((status = inf_path(path, sizeof path)) != 0)
            return status;
        uint32_t code = 0;
        // The size test comes first so that size - 1 cannot wrap. The byte held back is for the
        // second NUL written below, which turns the one id into a list.
        if (size < 2 || OxavWinInstallGetInfHardwareId(path, buffer, size - 1, &code) != 0) {
            QvInstallPrint(QVI_ERROR, "Failed to get Hardware Id from INF \"%s\".\n", path);
            return QVI_FAILURE;
        }
        buffer[strlen(buffer) + 1] = '\0';
    } else if (value[0] == '#') {
        // A leading '#' names a registry value and "$sdl" in either case the built-in list; other
        // text is a comma list.
        status = registry_list(exclude, noInfFallback, value, buffer, size);
    } else if (strcasecmp(value, "$sdl") == 0) {
        if (BuiltinMpdevSdlSize > size) {
            QvInstallPrint(QVI_ERROR, "Failed to get MultiSz option %d, buffer too small\n", record);
            return QVI_BUFFER_TOO_SMALL;
        }
        // Copied whole, so the built-in array has to carry its own list end.
        memcpy(buffer, BuiltinMpdevSdl, BuiltinMpdevSdlSize);
    } else {
        status = comma_list(record, value, buffer, size);
    }
    // The INF, the registry, the built-in list and typed text all meet here, so the blank rule
    // below holds for each source. The loop writes over blanks alone, which leaves the NULs
    // between entries and the list's shape intact.
    if (status != 0)
        return status;
    // Entries compare with hardware ids, which carry underscores for blanks.
    for (size_t i = 0, n = list_size(buffer); i + 1 < n; ++i)
        if (buffer[i] == ' ')
            buffer[i] = '_';
    return 0;
}

int QvInstallGetClassGuid(GUID *guid)
{
    // Cleared first, so that "null" and the case with neither -classguid nor -inf both succeed
    // with a zero GUID, the same value a cleared query holds.
    memset(guid, 0, sizeof *guid);
    const char *text = QvInstallOptionValue(QVO_CLASSGUID);
    if (text) {
        if (strcasecmp(text, "null") == 0)
            return 0;
        char braced[64];
        snprintf(braced, sizeof braced, "%s", text);
        size_t n = strlen(braced);
        // A GUID in braces has 38 characters; the 36 inside move to the front and the NUL goes to
        // index 36. Text of 64 characters or more was cut by snprintf and then fails the length
        // test in parse_guid.
        if (n > 2 && braced[0] == '{' && braced[n - 1] == '}') {
            memmove(braced, braced + 1, n - 2);
            braced[n - 2] = '\0';
        }
        // The message shows the user's original text, braces included, and a fixed code, 1705,
        // printed in hexadecimal as 6a9.
        if (!parse_guid(braced, guid)) {
            QvInstallPrint(QVI_ERROR, "Failed to convert \"%s\" to GUID, error: %x\n", text,
                           static_cast<unsigned>(kInvalidStringUuid));
            return QVI_FAILURE;
        }
        return 0;
    }
    // Reached when no class was typed: the INF then supplies it, and having no INF either is not
    // an error.
    if (!QvInstallOption(QVO_INF))
        return 0;
    char path[261];
    if (int status = inf_path(path, sizeof path))
        return status;
    char className[256];
    // The class name is fetched because the call takes a buffer for it; just the GUID is used.
    if (!SetupDiGetINFClassA(path, guid, className, sizeof className, nullptr)) {
        QvInstallPrint(QVI_ERROR, "Failed to get ClassGuid from INF \"%s\".\n", path);
        return QVI_FAILURE;
    }
    return 0;
}

int QvInstallGetDevFlags(int record, uint32_t *flags)
{
    *flags = 0;
    // Room for 1024 characters of names and the two NULs that comma_list adds.
    char list[1026];
    int status = QvInstallGetOptionList(record, list, sizeof list);
    // An absent option means no flags and succeeds, since *flags is already 0.
    if (status != 0)
        return status == QVI_MISSING_OPTION ? 0 : status;
    // "DN_STARTED,DN_DISABLEABLE" gives 0x8 | 0x2000 = 0x2008. The match is exact, so lower case
    // names are not found.
    for (const char *e = list; *e; e += strlen(e) + 1) {
        bool known = false;
        for (const FlagName &f : kDeviceFlags)
            if (strcmp(f.name, e) == 0)
                *flags |= f.value, known = true;
        // One unknown name fails the option. Bits from earlier names are already in *flags by
        // then, so the value counts only when the result is 0.
        if (!known)
            return QVI_BAD_PARAMETER;
    }
    return 0;
}

int QvInstallBuildPackageQuery(DriverPackageQuery *q, QvInstallPackageQueryBuffers *b)
{
    // Clearing both is part of the method: fields that are not set below stay null, and the folder
    // copied without a NUL gets its end from the zeroed buffer.
    memset(q, 0, sizeof *q);
    memset(b, 0, sizeof *b);
    if (const char *inf = QvInstallOptionValue(QVO_INF)) {
        // In this query -inf is a search pattern, cut at its last backslash. "C:\drv\*.inf" gives
        // the folder C:\drv and the pattern *.inf; a value without a backslash has no folder and
        // leaves q->directory null.
        const char *cut = strrchr(inf, '\\');
        const char *pattern = cut ? cut + 1 : inf;
        size_t folder = cut ? static_cast<size_t>(cut - inf) : 0;
        if (folder > 260) {
            QvInstallPrint(QVI_ERROR, "Failed to copy Inf directory from \"%s\"\n", inf);
            return QVI_BUFFER_TOO_SMALL;
        }
        if (strlen(pattern) > 260) {
            QvInstallPrint(QVI_ERROR, "Failed to copy Inf file name \"%s\"\n", inf);
            return QVI_BUFFER_TOO_SMALL;
        }
        memcpy(b->directory, inf, folder);
        // A doubled backslash before the pattern: the search goes down.
        if (folder > 0 && b->directory[folder - 1] == '\\') {
            b->directory[folder - 1] = '\0';
            q->recursive = 1;
        }
        memcpy(b->pattern, pattern, strlen(pattern) + 1);
        q->directory = b->directory[0] ? b->directory : nullptr;
        // A value that ends in a backslash has an empty pattern, which is passed on as null.
        q->namePattern = b->pattern[0] ? b->pattern : nullptr;
    }
    if (const char *excluded = QvInstallOptionValue(QVO_NOINF)) {
        // Unlike the pattern above, the excluded INF must be one existing file, and it is kept as
        // a full path. The query field is set only after the checks below have passed.
        DWORD n = GetFullPathNameA(excluded, sizeof b->excludedInf, b->excludedInf, nullptr);
        if (n == 0) {
            QvInstallPrint(QVI_ERROR, "Failed to get INF path, error: 0x%x.\n",
                           static_cast<unsigned>(GetLastError()));
            return QVI_FAILURE;
        }
        if (n >= sizeof b->excludedInf) {
            QvInstallPrint(QVI_ERROR, "Failed to get INF path, buffer too small.\n");
            return QVI_BUFFER_TOO_SMALL;
        }
        DWORD attributes = GetFileAttributesA(b->excludedInf);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            QvInstallPrint(QVI_ERROR, "Failed to stat INF file.\n");
            return QVI_BAD_PARAMETER;
        }
        q->excludedInf = b->excludedInf;
    }
    if (const char *text = QvInstallOptionValue(QVO_CLASSGUID)) {
        // The getter is called only for a typed GUID. Without the option it would fall back to
        // reading -inf as a file, and here -inf may be a pattern. "null" keeps the zero GUID from
        // the memset.
        if (strcasecmp(text, "null") != 0) {
            if (int status = QvInstallGetClassGuid(&q->classGuid))
                return status;
        }
    }
    // The services are read as a plain option list and not through QvInstallGetServiceList, which
    // again keeps the -inf pattern from being opened as a file.
    const OptionList lists[] = {
        {QVO_PROVIDER, b->providers, sizeof b->providers, &q->providers},
        {QVO_NOPROVIDER, b->excludedProviders, sizeof b->excludedProviders, &q->excludedProviders},
        {QVO_DRIVERVER, b->versions, sizeof b->versions, &q->driverVersions},
        {QVO_NODRIVERVER, b->excludedVersions, sizeof b->excludedVersions, &q->excludedDriverVersions},
        {QVO_SERVICE, b->services, sizeof b->services, &q->services},
        {QVO_NOSERVICE, b->excludedServices, sizeof b->excludedServices, &q->excludedServices},
    };
    if (int status = option_lists(lists, sizeof lists / sizeof *lists))
        return status;
    // The 1 turns the INF fallback off for the same reason, so packages are filtered by hardware
    // id only when an id option was given.
    return hardware_id_fields(1, b->hardwareIds, sizeof b->hardwareIds, &q->hardwareIds,
                              b->excludedHardwareIds, sizeof b->excludedHardwareIds, &q->excludedHardwareIds);
}

int QvInstallBuildDeviceQuery(DeviceQuery *q, QvInstallDeviceQueryBuffers *b)
{
    memset(q, 0, sizeof *q);
    memset(b, 0, sizeof *b);
    // Here 0 allows the fallback: for devices -inf names a real file, and without -hardwareid the
    // id found in it selects the devices.
    int status =
        hardware_id_fields(0, b->hardwareIds, sizeof b->hardwareIds, &q->hardwareIds, b->excludedHardwareIds,
                           sizeof b->excludedHardwareIds, &q->excludedHardwareIds);
    if (status != 0)
        return status;
    const OptionList lists[] = {
        {QVO_ENUMERATOR, b->enumerators, sizeof b->enumerators, &q->enumerators},
        {QVO_NOENUMERATOR, b->excludedEnumerators, sizeof b->excludedEnumerators, &q->excludedEnumerators},
        {QVO_DEVINSTID, b->instanceIds, sizeof b->instanceIds, &q->instanceIds},
        {QVO_NODEVINSTID, b->excludedInstanceIds, sizeof b->excludedInstanceIds, &q->excludedInstanceIds},
    };
    if ((status = option_lists(lists, sizeof lists / sizeof *lists)) != 0)
        return status;
    // Called without a test for the option, so -inf alone also narrows the devices to the INF's
    // class. Giving "null" as the class GUID avoids that, because the getter then returns before
    // it looks at the INF.
    if ((status = QvInstallGetClassGuid(&q->classGuid)) != 0)
        return status;
    // Without the option present stays 0. The two known words set 1 and 2 in either case, and
    // other text is refused instead of being ignored.
    if (const char *state = QvInstallOptionValue(QVO_DEVSTATE)) {
        if (strcasecmp(state, "present") == 0)
            q->present = 1;
        else if (strcasecmp(state, "phantom") == 0)
            q->present = 2;
        else
            return QVI_BAD_PARAMETER;
    }
    // Wanted and excluded flags go into separate masks, each built from its own option. A name
    // unknown in either one makes the whole query fail.
    if ((status = QvInstallGetDevFlags(QVO_DEVFLAG, &q->deviceFlags)) != 0)
        return status;
    return QvInstallGetDevFlags(QVO_NODEVFLAG, &q->excludedDeviceFlags);
}
