// The drivers' log modules: their current settings through the control
// devices, their persistent copies in the services' Parameters keys, the
// base driver's module-specific and platform masks and the performance-path
// switch.
#include "tracectl.h"

#include "oxav_mpapi/iocmd.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads and changes the logging settings of the Quorvanel drivers, both in the running drivers and
// in the registry values that persist them. A name is looked up in the module table, which gives
// the driver's own module name, the service whose Parameters key is used and the value names
// there; null means the module has no such value. Driver traffic goes through TraceDriverCommand,
// and registry traffic through ParametersKey and the read and write helpers. The command line uses
// TraceApplySettings and TraceShowModule, while the dialog loads into shared state arrays, edits
// them and saves what is flagged. Settings must be read before they are set, because the whole
// record is sent back.
const TraceModule TraceModuleTable[TRACE_MODULES] = {
    {"Default", "", nullptr, nullptr, nullptr, nullptr},
    {"OxavBase", "oxav", "OxavBase", "MaximumLogLevel", nullptr, nullptr},
    {"MPIO", "mpio", "OxavMpx", "MaximumLogLevel", "PlatformLogMask", nullptr},
    {"OxavMpx", "Mpx", "OxavMpx", nullptr, "*SbLogMask", "MbLogMask"},
    {"OxavGpx", "GPX", "OxavBase", "GpxLogLevel", "GpxLogMask", nullptr},
    {"OxavDm", "DM", "OxavDm", "DmLogLevel", "DmLogMask", nullptr},
};

// Accepts either the display name or the driver's module name, so "OxavMpx" and "Mpx" both find
// the same entry. The first match in table order wins, and the result points into the static
// table, so the caller must not free it.
const TraceModule *TraceFindModule(const char *name)
{
    for (const TraceModule &m : TraceModuleTable)
        if (CliStrICmp(name, m.displayName) == 0 || CliStrICmp(name, m.moduleName) == 0)
            return &m;
    // Callers differ on null: TraceShowModule refuses the name, while TraceApplySettings still
    // asks the driver about it.
    return nullptr;
}

// ---- mask names --------------------------------------------------------------------------

namespace
{

// The row with value 0 and an empty name ends the list. TraceMaskTables is given just the address
// of each array, without a length, so every rows array needs this last row.
const TraceMaskRow oxavRows[] = {
    {0x1, "OXAV_EVENT_LOG_MESSAGE"},
    {0x2, "OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED"},
    {0x4, "OXAV_EVENT_BASE_INQUIRY_DATA_CHANGED"},
    {0, ""},
};

const TraceMaskRow oxavModuleRows[] = {
    {0x2, "ZARVO_LOG_DEVTREE"},
    {0x4, "ZARVO_LOG_OPEN"},
    {0x8, "ZARVO_LOG_DEVICE"},
    {0x10, "ZARVO_LOG_IO"},
    {0x20, "ZARVO_LOG_IOCTL"},
    {0x40, "ZARVO_LOG_SIZE"},
    {0x80, "ZARVO_LOG_DISPATCH"},
    {0x100, "ZARVO_LOG_PIRP"},
    {0x200, "ZARVO_LOG_SCSI"},
    {0x400, "ZARVO_LOG_IOCMD"},
    {0, ""},
};

// The highest row is 0x40000, so these values fit the 32-bit platform mask, which is printed with
// 8 hexadecimal digits.
const TraceMaskRow oxavPlatformRows[] = {
    {0x2, "PLATFORM_LOG_QUEUE_EVENTS"},
    {0x4, "PLATFORM_LOG_POWER_EVENTS"},
    {0x8, "PLATFORM_LOG_PNP_EVENTS"},
    {0x10, "PLATFORM_LOG_IOCTL_INFO"},
    {0x20, "PLATFORM_LOG_TIME_REQUEST"},
    {0x40, "PLATFORM_LOG_IRP_EVENTS"},
    {0x80, "PLATFORM_LOG_PIRP_EVENTS"},
    {0x100, "PLATFORM_LOG_DAEMON_EVENTS"},
    {0x200, "PLATFORM_LOG_BOTTOM_EVENTS"},
    {0x400, "PLATFORM_LOG_SLEEP_WAKEUP"},
    {0x800, "PLATFORM_LOG_REMOVE_LOCK"},
    {0x1000, "PLATFORM_LOG_CONFIG_DEV"},
    {0x2000, "PLATFORM_LOG_IO_ERRORS"},
    {0x4000, "PLATFORM_LOG_WMI"},
    {0x8000, "PLATFORM_LOG_CLUSTER_EVENTS"},
    {0x10000, "PLATFORM_LOG_ENTRYPOINTS"},
    {0x20000, "PLATFORM_LOG_IOCMD_INFO"},
    {0x40000, "PLATFORM_LOG_PIRP_DETAILS"},
    {0, ""},
};

// Some names also appear in oxavPlatformRows with other values: PLATFORM_LOG_PIRP_DETAILS is 0x400
// here and 0x40000 there, and 0x200 is IRP_DETAILS here but BOTTOM_EVENTS there. Rows must
// therefore not be shared or copied between the two tables.
const TraceMaskRow mpioRows[] = {
    {0x2, "PLATFORM_LOG_DSM_REGISTER"},
    {0x8, "PLATFORM_LOG_PNP_EVENTS"},
    {0x10, "PLATFORM_LOG_IOCTL_INFO"},
    {0x20, "PLATFORM_LOG_TIME_REQUEST"},
    {0x40, "PLATFORM_LOG_IRP_EVENTS"},
    {0x80, "PLATFORM_LOG_PIRP_EVENTS"},
    {0x100, "PLATFORM_LOG_DAEMON_EVENTS"},
    {0x200, "PLATFORM_LOG_IRP_DETAILS"},
    {0x400, "PLATFORM_LOG_PIRP_DETAILS"},
    {0x800, "PLATFORM_LOG_REMOVE_LOCK"},
    {0x1000, "PLATFORM_LOG_PATH_EVENTS"},
    {0x2000, "PLATFORM_LOG_IO_ERRORS"},
    {0x4000, "PLATFORM_LOG_WMI"},
    {0x8000, "PLATFORM_LOG_CLUSTER_EVENTS"},
    {0x10000, "PLATFORM_LOG_ENTRYPOINTS"},
    {0x20000, "PLATFORM_LOG_DISPATCH"},
    {0x40000, "PLATFORM_LOG_IODONE"},
    {0x80000, "PLATFORM_LOG_PICK_PATH"},
    {0x100000, "PLATFORM_LOG_IO_STATS"},
    {0x200000, "PLATFORM_LOG_SUSPEND_IO"},
    {0x400000, "PLATFORM_LOG_AUTO_STANDBY"},
    {0, ""},
};

// The rows written in hexadecimal are single bits, but the decimal ones, such as 3, 5 or 31, have
// several bits set: 3 covers the same bits as 0x1 and 0x2 together. Code that uses this table
// cannot treat each row as an independent bit. The last three rows lie above bit 31 and need a
// 64-bit value.
const TraceMaskRow mpxRows[] = {
    {0x2, "OXAV_EVENT_MP_PATH_IS_DEAD"},
    {3, "OXAV_EVENT_MP_VOL_STATE_CHANGE"},
    {0x8, "OXAV_EVENT_MP_VOL_IS_DEAD"},
    {0x4, "OXAV_EVENT_MP_PATH_IS_ALIVE"},
    {5, "OXAV_EVENT_MP_PATH_CONFIG"},
    {6, "OXAV_EVENT_MP_PATH_PROBE"},
    {7, "OXAV_EVENT_MP_PATH_LB"},
    {9, "OXAV_EVENT_LOG_DISPATCH"},
    {10, "OXAV_EVENT_LOG_IO_RETRY"},
    {11, "OXAV_EVENT_LOG_IO_DONE"},
    {12, "OXAV_EVENT_MP_CLUSTER"},
    {13, "OXAV_EVENT_LOG_IOCMD"},
    {14, "OXAV_EVENT_MP_SUSPEND_RESUME"},
    {15, "OXAV_EVENT_MP_VOL_ADDED"},
    {0x10, "OXAV_EVENT_MP_VOL_IS_ALIVE"},
    {17, "OXAV_EVENT_MP_VOL_DELETED"},
    {18, "OXAV_EVENT_MP_VOL_SETTING_CHANGE"},
    {19, "OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE"},
    {20, "OXAV_EVENT_MP_STREAMIO_THRESHOLD_CHANGE"},
    {21, "OXAV_EVENT_MP_LATENCY_MONITOR_THRESHOLD_CHANGE"},
    {22, "OXAV_EVENT_MP_PERFMON_SETTING_CHANGE"},
    {24, "OXAV_EVENT_MP_BUS_ADDED"},
    {25, "OXAV_EVENT_MP_BUS_DELETED"},
    {26, "OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY"},
    {27, "OXAV_EVENT_MP_PATH_IS_MANUAL_ACTIVE"},
    {28, "OXAV_EVENT_MP_SCSI_CMD_FAILED"},
    {29, "OXAV_EVENT_MP_ELM_MOUNT_STAT_RPT"},
    {30, "OXAV_EVENT_MP_ELM_PERF_STAT"},
    {31, "OXAV_EVENT_MP_ELM_IO_TAG"},
    {0x20, "OXAV_EVENT_MP_ALL_PATHS_DEAD"},
    {0x40, "OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD"},
    {0x80, "OXAV_EVENT_MP_BUS_IS_DEAD"},
    {0x100, "OXAV_EVENT_MP_PATH_IS_DEFERRED"},
    {0x200, "OXAV_EVENT_MP_VOL_IS_UNBOUND"},
    {0x400, "OXAV_EVENT_MP_VOL_RESTORED"},
    {0x800, "OXAV_EVENT_MP_VOL_RESTORED_FAILED"},
    {0x1000, "OXAV_EVENT_MP_VOL_FOLLOWED_OVER"},
    {0x2000, "OXAV_EVENT_MP_VOL_FOLLOWED_OVER_FAILED"},
    {0x4000, "OXAV_EVENT_MP_VOL_TRESPASS"},
    {0x8000, "OXAV_EVENT_MP_CMD_NOT_SUPPORTED"},
    {0x10000, "OXAV_EVENT_MP_VOL_LOGGING"},
    {0x20000, "OXAV_EVENT_MP_DISABLE_ENABLE_PORT"},
    {0x40000, "OXAV_EVENT_MP_DISABLE_ENABLE_HBA"},
    {0x80000, "OXAV_EVENT_MP_PATH_LATENCY_MAX_EXCEEDED"},
    {0x100000, "OXAV_EVENT_MP_BUS_IS_ALIVE"},
    {0x1000000, "OXAV_EVENT_LOG_MIXED_ALUA"},
    {0x2000000, "OXAV_EVENT_MP_PATH_ADDED"},
    {0x4000000, "OXAV_EVENT_MP_PATH_DELETED"},
    {0x8000000, "OXAV_EVENT_MP_PNR_DEVICE_FOUND"},
    {0x10000000, "OXAV_EVENT_MP_PATH_NOT_PREFERRED"},
    {0x20000000, "OXAV_EVENT_MP_PATH_PREFERRED"},
    {0x40000000, "OXAV_EVENT_MP_PATH_IS_IOPF_AUTOSTANDBY"},
    {0x80000000, "OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE"},
    {0x100000000, "OXAV_EVENT_MP_SET_NON_PREF_FRAME_TO_PROX_ASB"},
    {0x200000000, "OXAV_EVENT_MP_LOG_PREFERRED_FRAME"},
    {0x400000000, "OXAV_EVENT_MP_LOG_MIN_LATENCY_FOR_FRAME"},
    {0, ""},
};

// The macro ends with the terminating zero row, so it must come last in an initializer; rows
// placed after it would lie beyond the end mark.
#define GPX_ROWS                                                                                             \
    {0x1, "GPX_EVENT_IO"}, {0x2, "GPX_EVENT_IOCMD"}, {0x4, "GPX_EVENT_START_STOP"},                          \
        {0x8, "GPX_EVENT_MANAGE"}, {0x10, "GPX_EVENT_RECOGNIZE"}, {0x20, "GPX_EVENT_UNRECOGNIZE_ERROR"},     \
        {0x40, "GPX_EVENT_INIT"}, {0x80, "GPX_EVENT_ATTACH"},                                                \
    {                                                                                                        \
        0, ""                                                                                                \
    }

// The extra row stands before GPX_ROWS because the macro brings the end mark with it.
const TraceMaskRow dmRows[] = {{0x10000, "DM_EVENT_SKIPPED_COPY"}, GPX_ROWS};
const TraceMaskRow gpxRows[] = {GPX_ROWS};

// Each row is a single bit, from 0x2 up to 0x80000000, so the whole list fits a 32-bit mask.
const TraceMaskRow mpxOlderRows[] = {
    {0x2, "MP_LOG_SCSI_ERROR"},
    {0x4, "MP_LOG_VOL_BECOMES_NOT_READY"},
    {0x8, "MP_LOG_VOL_BECOMES_READY"},
    {0x10, "MP_LOG_IODONE_UP_ERROR"},
    {0x20, "MP_LOG_PATH_DEAD_TO_ALIVE"},
    {0x40, "MP_LOG_PATH_ALIVE_TO_DEAD"},
    {0x80, "MP_LOG_CHANGE_IN_PATH_DEFERRED"},
    {0x100, "MP_LOG_RECOGNIZE"},
    {0x200, "MP_LOG_RECOGNIZE_DETAILS"},
    {0x400, "MP_LOG_ADD_DELETE"},
    {0x800, "MP_LOG_TEST_PATH"},
    {0x1000, "MP_LOG_TEST_PATH_DETAILS"},
    {0x2000, "MP_LOG_SWAP_GROUPS"},
    {0x4000, "MP_LOG_RESERVE"},
    {0x8000, "MP_LOG_SUSPEND"},
    {0x10000, "MP_LOG_REACTIVE_AUTO_RESTORE"},
    {0x20000, "MP_LOG_TEST_DAEMON_CALLOUT"},
    {0x40000, "MP_LOG_TEST_DAEMON_CALLOUT_DETAILS"},
    {0x80000, "MP_LOG_OPEN_CLOSE"},
    {0x100000, "MP_LOG_OPEN_CLOSE_DETAILS"},
    {0x200000, "MP_LOG_IOCMD"},
    {0x400000, "MP_LOG_IOCMD_DETAILS"},
    {0x800000, "MP_LOG_PERIODIC_CALLOUT_DETAILS"},
    {0x1000000, "MP_LOG_DISPATCH"},
    {0x2000000, "MP_LOG_IODONE"},
    {0x4000000, "MP_LOG_IODONE_DETAILS"},
    {0x8000000, "MP_LOG_PICK_PATH"},
    {0x10000000, "MP_LOG_PICK_PATH_DETAILS"},
    {0x20000000, "MP_LOG_CONSIDER"},
    {0x40000000, "MP_LOG_CONSIDER_DETAILS"},
    {0x80000000, "MP_LOG_3B3C"},
    {0, ""},
};

} // namespace

// The null name in the last entry stops the search in TraceFindMaskTable. A new table must be
// added above it.
const TraceMaskTable TraceMaskTables[] = {
    {"oxav", oxavRows},
    {"oxavmodule", oxavModuleRows},
    {"oxavplatform", oxavPlatformRows},
    {"mpio", mpioRows},
    {"mpx", mpxRows},
    {"dm", dmRows},
    {"gpx", gpxRows},
    {"mpxolder", mpxOlderRows},
    {nullptr, nullptr},
};

// Returns a pointer into the static list, or null when no table has the name. The comparison uses
// the same CliStrICmp as the module lookup.
const TraceMaskTable *TraceFindMaskTable(const char *name)
{
    for (const TraceMaskTable *t = TraceMaskTables; t->name; ++t)
        if (CliStrICmp(name, t->name) == 0)
            return t;
    return nullptr;
}

// ---- driver commands ---------------------------------------------------------------------

void TraceDriverCommand(const char *devicePath, const char *module, uint32_t command, void *buffer,
                        uint32_t length)
{
    // The device is opened afresh for each command and without the overlapped flag, so
    // DeviceIoControl returns only when the driver has finished. The caller's buffer therefore
    // needs to live no longer than this call.
    HANDLE device = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A missing device name means that the driver is not loaded, which gets a message of its
        // own; other failures, such as denied access, are reported with their code.
        if (error == ERROR_FILE_NOT_FOUND)
            throw EXCEPTION("Quorvanel driver is not detected");
        throw EXCEPTION_WITH_CODE("Cannot open Quorvanel control device", error);
    }
    // The request names the driver module and the command and carries the address and length of
    // the payload, not the payload itself. What the driver returns in the payload lands directly
    // in the caller's buffer. Zeroing the block first keeps stray stack contents out of the fields
    // not set here.
    IocmdRequest block{};
    snprintf(block.module, sizeof block.module, "%s", module);
    block.command = command;
    block.data = reinterpret_cast<uintptr_t>(buffer);
    block.length = static_cast<int32_t>(length);
    DWORD returned = 0;
    // The same block is input and output, because the driver's own result comes back in its status
    // field.
    BOOL sent = DeviceIoControl(device, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block,
                                &returned, nullptr);
    // The error is fetched before CloseHandle, which could overwrite it, and the handle is closed
    // before the throws below, so no path leaks it.
    DWORD error = sent ? 0 : GetLastError();
    CloseHandle(device);
    if (!sent)
        throw EXCEPTION_WITH_CODE("Failed to send command to Quorvanel driver", error);
    // A successful DeviceIoControl only shows that the request was delivered. The command can
    // still have failed inside the driver, and then status is not 0.
    if (block.status != 0)
        throw EXCEPTION_WITH_CODE("Quorvanel driver failed to execute the command", block.status);
}

namespace
{

// The older drivers' 40-byte record.
struct OlderLogSettings {
    // The fields add up to 16 + 4 + 4 + 8 + 8 = 40 bytes with no padding, since logMask starts at
    // offset 24, a multiple of 8. Reordering them would change the layout sent to the driver.
    char moduleName[16];
    uint32_t level;
    uint32_t reserved;
    uint64_t logMask;
    uint64_t unused; // sent as 0, ignored on return
};
static_assert(sizeof(OlderLogSettings) == 40, "the older record is 40 bytes");
// Both record sizes are sent as the payload length and so belong to the driver interface. A field
// added to either structure stops the build here.
static_assert(sizeof(ModuleLogSettings) == 64, "the record is 64 bytes");

// Decides which control device serves a module: "mpio" and "Mpx" belong to the multipath driver,
// and other names, including GPX and DM, go to the base driver.
bool goes_to_multipath(const char *name)
{
    return CliStrICmp(name, "mpio") == 0 || CliStrICmp(name, "Mpx") == 0;
}

// Sends one record and leaves the driver's answer in it. Two names are involved: the request is
// addressed to "mpio" or "oxav", while the name inside the record selects the module whose
// settings are meant. For "GPX" the request goes to Zarvo2 under "oxav"; for "Mpx" it goes to
// OxavDsm under "mpio".
void module_log_command(ModuleLogSettings &record, uint32_t command)
{
    // The route is chosen before the call because the driver may return the record with an empty
    // name.
    const bool mp = goes_to_multipath(record.moduleName);
    const char *device = mp ? "\\\\.\\OxavDsm" : "\\\\.\\Zarvo2";
    const char *module = mp ? "mpio" : "oxav";
    if (tracectlVersion.currentFormat) {
        TraceDriverCommand(device, module, command, &record, sizeof record);
        return;
    }
    // Older drivers take the 40-byte record, so the settings are copied into it and the answer is
    // copied back. The multi-bit mask and the performance switch have no place in it and keep the
    // values the caller had in the record.
    OlderLogSettings older{};
    // Each of the two name copies takes the size of its destination, so the name arrays of both
    // records must have the same length.
    memcpy(older.moduleName, record.moduleName, sizeof older.moduleName);
    older.level = record.settings.level;
    older.logMask = record.settings.logMask;
    TraceDriverCommand(device, module, command, &older, sizeof older);
    memcpy(record.moduleName, older.moduleName, sizeof record.moduleName);
    record.settings.level = older.level;
    record.settings.logMask = older.logMask;
}

} // namespace

// The record must arrive with its module name filled in, normally by name_record. On return its
// name can be empty, which is how the driver reports a module it does not know.
void TraceGetModuleLog(ModuleLogSettings &record)
{
    module_log_command(record, OXS_IOCMD_GET_LOG_SETTINGS);
}

// Sends the complete record, not a change to one field. Callers first fill it with
// TraceGetModuleLog, or the fields they did not mean to touch would be overwritten with zeros.
void TraceSetModuleLog(ModuleLogSettings &record)
{
    module_log_command(record, OXS_IOCMD_SET_LOG_SETTINGS);
}

namespace
{

// One command both reads and writes, depending on the record's operation field: callers leave it 0
// to fetch the masks and set it to 1 to store them.
void base_masks(LogLevelsRecord &record)
{
    TraceDriverCommand("\\\\.\\Zarvo2", "oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record);
}

// Callers pass 72 to read the mask and 73 to set it. Unlike the module records, this request is
// addressed to "Mpx" itself and its payload is a bare 32-bit value.
void older_mpx_mask(uint32_t command, uint32_t &mask)
{
    TraceDriverCommand("\\\\.\\OxavDsm", "Mpx", command, &mask, sizeof mask);
}

// ---- persistent values -------------------------------------------------------------------

class ParametersKey
{
public:
    ParametersKey() = default;
    // The object owns its registry handle, and a copy would close the same handle a second time.
    ParametersKey(const ParametersKey &) = delete;
    ParametersKey &operator=(const ParametersKey &) = delete;
    ~ParametersKey() { close(); }
    // Fails when the key does not exist, without creating it, so merely showing the settings
    // leaves the registry unchanged.
    bool open_for_query(const char *service) { return open(service, false) == ERROR_SUCCESS; }
    // Creates the key if it is missing. The handle has only the right to set values, so the read
    // helpers cannot be used with it.
    bool open_for_setting(const char *service) { return open(service, true) == ERROR_SUCCESS; }
    void close()
    {
        if (key_)
            RegCloseKey(key_);
        // Clearing the handle makes a second close harmless; the destructor runs after an explicit
        // close in TraceApplySettings.
        key_ = nullptr;
    }
    HKEY get() const { return key_; }

private:
    // Replaces the handle without closing an earlier one, so an object must be closed before it is
    // opened again.
    LSTATUS open(const char *service, bool create)
    {
        char path[300];
        snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters", service);
        if (create)
            return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key_, nullptr);
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key_);
    }
    HKEY key_ = nullptr;
};

// Accepts a value only if it is a REG_DWORD of 4 bytes. The data is read straight into value
// before the type is checked, so a short value of another type can change it even though the
// result is false. Callers that keep the variable reset it on failure.
bool read_dword(HKEY key, const char *name, uint32_t &value)
{
    DWORD type = 0, size = sizeof value;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value;
}

// Joins two DWORD values into a 64-bit mask: the stem "SbLogMask" reads SbLogMaskLow and
// SbLogMaskHigh, and Low 1 with High 2 gives 0x200000001. If either half is missing, the result is
// false and value stays as it was.
bool read_pair(HKEY key, const char *stem, uint64_t &value)
{
    char low[128], high[128];
    snprintf(low, sizeof low, "%sLow", stem);
    snprintf(high, sizeof high, "%sHigh", stem);
    uint32_t l = 0, h = 0;
    if (!read_dword(key, low, l) || !read_dword(key, high, h))
        return false;
    value = (uint64_t{h} << 32) | l;
    return true;
}

// Hides how a mask is stored. A name that begins with '*' is the stem of a Low and High pair; any
// other name is one value, either a DWORD or a QWORD. On failure value is left unchanged.
bool read_mask(HKEY key, const char *name, uint64_t &value)
{
    if (name[0] == '*')
        return read_pair(key, name + 1, value);
    // The first query passes no data buffer, so it returns just the type, which decides how the
    // value is then read.
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    if (type == REG_DWORD) {
        uint32_t v = 0;
        if (!read_dword(key, name, v))
            return false;
        value = v;
        return true;
    }
    if (type == REG_QWORD) {
        uint64_t v = 0;
        // The first query left the stored size here. It is set again to the room available, and
        // afterwards a value of any other length than 8 bytes is refused.
        size = sizeof v;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) !=
                ERROR_SUCCESS ||
            size != sizeof v)
            return false;
        value = v;
        return true;
    }
    return false;
}

LSTATUS write_dword(HKEY key, const char *name, uint32_t value)
{
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
}

// The reverse of read_pair: 0x200000001 is stored as Low 1 and High 2. The low half goes first,
// and if that fails the high half is not attempted. If only the high half fails, the new low half
// remains stored.
LSTATUS write_pair(HKEY key, const char *stem, uint64_t value)
{
    char low[128], high[128];
    snprintf(low, sizeof low, "%sLow", stem);
    snprintf(high, sizeof high, "%sHigh", stem);
    LSTATUS st = write_dword(key, low, static_cast<uint32_t>(value));
    return st != ERROR_SUCCESS ? st : write_dword(key, high, static_cast<uint32_t>(value >> 32));
}

// A plain name is stored as a DWORD, which keeps the lower 32 bits: 0x100000002 becomes 2. Only
// names with '*' keep all 64 bits. Failure is thrown, and each caller decides whether that is a
// warning or an error.
void write_mask(HKEY key, const char *name, uint64_t value)
{
    LSTATUS st = name[0] == '*' ? write_pair(key, name + 1, value)
                                : write_dword(key, name, static_cast<uint32_t>(value));
    if (st != ERROR_SUCCESS)
        throw EXCEPTION_WITH_CODE("Failed to set persistent log mask", static_cast<uint32_t>(st));
}

// Builds the stem with the index, then stores a pair: "MbLogMask" becomes MbLogMaskIndex0Low and
// MbLogMaskIndex0High. The readers build the same stem, so the format must be changed in all
// places together.
void write_multi_bit(HKEY key, const char *name, uint64_t value)
{
    char stem[128];
    snprintf(stem, sizeof stem, "%sIndex%d", name, 0);
    LSTATUS st = write_pair(key, stem, value);
    if (st != ERROR_SUCCESS)
        throw EXCEPTION_WITH_CODE("Failed to set persistent multibit event log mask",
                                  static_cast<uint32_t>(st));
}

// ---- validation --------------------------------------------------------------------------

// A hexadecimal text of at most `digits` digits, without sign, converted
// whole and not the conversion's overflow value `allOnes`.
bool parse_hex(const char *text, size_t digits, uint64_t allOnes, uint64_t &value)
{
    // The length limit counts every character, including a "0x" prefix, which strtoull accepts in
    // base 16. Null, an option without a value, is refused.
    if (!text || strlen(text) > digits || text[0] == '+' || text[0] == '-')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise look like a failure here.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 16);
    // With 8 digits and UINT32_MAX, "FFFFFFFE" is accepted and "FFFFFFFF" is refused. Text with
    // trailing characters, such as "12G", fails because end does not reach the terminator.
    if (*end != '\0' || errno == ERANGE || v == allOnes || v > allOnes)
        return false;
    value = v;
    return true;
}

// An unsigned decimal text converted whole (an empty text is 0).
bool parse_decimal(const char *text, uint64_t &value)
{
    // The sign is refused beforehand because strtoull would turn "-1" into a huge positive number
    // rather than fail. Range limits are left to the caller.
    if (!text || text[0] == '+' || text[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return false;
    value = v;
    return true;
}

// Prepares a record for TraceGetModuleLog. Callers declare it uninitialized, so the zeroing
// matters: fields an older driver does not return then read as 0. Names longer than the field are
// cut but stay terminated.
void name_record(ModuleLogSettings &record, const char *name)
{
    memset(&record, 0, sizeof record);
    snprintf(record.moduleName, sizeof record.moduleName, "%s", name);
}

} // namespace

// ---- show ----------------------------------------------------------------------------------

void TraceShowModule(const char *name)
{
    const TraceModule *m = TraceFindModule(name);
    if (!m) {
        char text[1024];
        snprintf(text, sizeof text, "Module %s is not supported", name);
        throw EXCEPTION(text);
    }
    ModuleLogSettings record;
    name_record(record, m->moduleName);
    TraceGetModuleLog(record);
    // The name was written by the driver, so its end is forced before it is printed as a string.
    record.moduleName[sizeof record.moduleName - 1] = '\0';
    printf("Extension name: %s\n", record.moduleName[0] ? record.moduleName : "NULL");
    printf("  Log level: %u\n", record.settings.level);
    printf("  Log mask: %016" PRIX64 "\n", record.settings.logMask);
    if (tracectlVersion.currentFormat)
        printf("  Multi-bit mask (index %d): %016" PRIX64 "\n", 0, record.settings.multiBitLogMask);
    // Two modules have a further mask outside their log record: the base driver, and Mpx on older
    // drivers. Each is fetched with its own command.
    const bool base = CliStrICmp(m->moduleName, "oxav") == 0;
    const bool olderMpx = !tracectlVersion.currentFormat && CliStrICmp(m->moduleName, "Mpx") == 0;
    if (base) {
        LogLevelsRecord masks{};
        base_masks(masks);
        printf("  Module-specific log mask: %016" PRIX64 "\n", masks.zarvoLogMask);
        printf("  Platform-specific log mask: %08X\n", masks.platformLogMask);
    } else if (olderMpx) {
        uint32_t mask = 0;
        older_mpx_mask(72, mask);
        printf("  Module-specific log mask: %08X\n", mask);
    }
    ParametersKey key;
    // Persistent values are optional. A module without a service, or one whose key cannot be
    // opened, ends the display here without a message.
    if (!m->service || !key.open_for_query(m->service))
        return;
    uint32_t level = 0, dword = 0;
    uint64_t mask = 0;
    // A value that is absent or has the wrong type prints no line, so the output shows whether a
    // setting is stored at all.
    if (m->levelValue && read_dword(key.get(), m->levelValue, level))
        printf("  Persistent log level: %u\n", level);
    if (m->maskValue && read_mask(key.get(), m->maskValue, mask))
        printf("  Persistent log mask: %016" PRIX64 "\n", mask);
    if (tracectlVersion.currentFormat && m->multiBitValue) {
        char stem[128];
        snprintf(stem, sizeof stem, "%sIndex%d", m->multiBitValue, 0);
        uint64_t multi = 0;
        // Unlike the values above, a missing multi-bit mask is printed, as zero.
        if (!read_pair(key.get(), stem, multi))
            multi = 0;
        printf("  Persistent multi-bit mask (index %d): %016" PRIX64 "\n", 0, multi);
    }
    if (base) {
        // The driver returns this mask with 64 bits, but it persists as a DWORD, hence the 8
        // digits here against 16 above.
        if (read_dword(key.get(), "ZarvoLogMask", dword))
            printf("  Persistent module-specific log mask: %08X\n", dword);
        if (read_dword(key.get(), "PlatformLogMask", dword))
            printf("  Persistent platform-specific log mask: %08X\n", dword);
    } else if (olderMpx && read_dword(key.get(), "MpxLogMask", dword)) {
        printf("  Persistent module-specific log mask: %08X\n", dword);
    }
}

// ---- apply ---------------------------------------------------------------------------------

void TraceApplySettings(const char *name)
{
    const TraceModule *m = TraceFindModule(name);
    // A name that is not in the table goes to the driver as typed. From here on m may be null.
    const char *moduleName = m ? m->moduleName : name;
    const bool isMpx = CliStrICmp(moduleName, "Mpx") == 0;
    // Options the connected driver version cannot honour are refused before anything is read or
    // written.
    if (!tracectlVersion.currentFormat && TracectlPresent(TRACECTL_MBLM))
        throw EXCEPTION("Multi-bit event ID masks are not supported  by current version verion of Quorvanel");
    if (tracectlVersion.currentFormat && isMpx && TracectlPresent(TRACECTL_MS))
        throw EXCEPTION(
            "Mpx module specific mask (MpxLogMask) is not supported by current version of Quorvanel");

    ModuleLogSettings record;
    name_record(record, moduleName);
    // The current settings are the starting point, so options that were not given keep their
    // present values when the record is sent back.
    TraceGetModuleLog(record);
    // An empty name in the answer means that the driver does not know the module, and its settings
    // are then the default ones. Default itself is exempt, since an empty name is normal for it.
    if (record.moduleName[0] == '\0' && CliStrICmp(name, "Default") != 0) {
        char text[1024];
        snprintf(text, sizeof text, "Cannot set logging mode on the unregistered module %s", name);
        throw EXCEPTION(text);
    }

    // Requires a table entry, because the service and value names come from there. keyOpen can
    // therefore be true only when m is not null, which is why the blocks below use m without
    // testing it again.
    const bool persistent = TracectlPresent(TRACECTL_PERSISTENT) && m;
    ParametersKey key;
    bool keyOpen = false;
    if (persistent) {
        if (m->service) {
            keyOpen = key.open_for_setting(m->service);
            // Trouble with the persistent copy is only a warning; the running driver is still
            // changed.
            if (!keyOpen)
                printf("WARNING: Failed to set persistent parameters\n");
        } else {
            printf("WARNING: Module %s does not support persistent logging parameters\n", m->displayName);
        }
    }

    if (TracectlPresent(TRACECTL_LEVEL)) {
        uint64_t level = 0;
        // The five levels 0 to 4 match the names in TraceLevelName.
        if (!parse_decimal(TracectlValue(TRACECTL_LEVEL), level) || level > 4)
            throw EXCEPTION("Log level value must be a decimal number in the range from 0 to 4");
        record.settings.level = static_cast<uint32_t>(level);
        // Each persistent value is written as soon as its option is parsed, before the driver is
        // called. An exception from a later option leaves the values already written in the
        // registry.
        if (keyOpen) {
            if (!m->levelValue)
                printf("WARNING: Module %s does not support persistent log level\n", m->displayName);
            else if (write_dword(key.get(), m->levelValue, static_cast<uint32_t>(level)) != ERROR_SUCCESS)
                printf("WARNING: Failed to set persistent log level\n");
        }
    }

    if (TracectlPresent(TRACECTL_MASK)) {
        uint64_t mask = 0;
        if (!parse_hex(TracectlValue(TRACECTL_MASK), 16, UINT64_MAX, mask))
            throw EXCEPTION("Log mask value must be a hexadecimal number of up to 16 digits");
        record.settings.logMask = mask;
        if (keyOpen) {
            if (!m->maskValue) {
                printf("WARNING: Module %s does not support persistent log mask\n", m->displayName);
            } else {
                // A single value holds 32 bits: 0x100000001 persists as 1, while the driver still
                // receives the full mask. Names with '*' are stored as a pair and lose nothing.
                if (m->maskValue[0] != '*' && mask > UINT32_MAX)
                    printf("WARNING: Only lower 32 bits will be retained from 64 bit persistent log mask\n");
                // write_mask throws on failure. Here that must not prevent the driver from being
                // set, so it is reduced to a warning.
                try {
                    write_mask(key.get(), m->maskValue, mask);
                } catch (const EXCEPTION &) {
                    printf("WARNING: Failed to set persistent log mask\n");
                }
            }
        }
    }

    // An index without a mask is refused, whereas a mask without an index uses index 0.
    if (tracectlVersion.currentFormat && (TracectlPresent(TRACECTL_MBLM) || TracectlPresent(TRACECTL_MBI))) {
        if (!TracectlPresent(TRACECTL_MBLM))
            throw EXCEPTION("Multi-bit log mask is not specified");
        uint64_t index = 0;
        // The range test comes after the parse in the same condition, so index is compared only
        // once it holds a converted value.
        if (TracectlPresent(TRACECTL_MBI) &&
            (!parse_decimal(TracectlValue(TRACECTL_MBI), index) || index != 0))
            throw EXCEPTION("Only value 0 is supported for multi-bit array index value");
        uint64_t multi = 0;
        if (!parse_hex(TracectlValue(TRACECTL_MBLM), 16, UINT64_MAX, multi))
            throw EXCEPTION("Multi-bit event log mask value must be a hexadecimal number of up to 16 digits");
        record.settings.multiBitLogMask = multi;
        if (keyOpen) {
            if (!m->multiBitValue) {
                printf("WARNING: Module %s does not support persistent multibit event log masks\n",
                       m->displayName);
            } else {
                try {
                    write_multi_bit(key.get(), m->multiBitValue, multi);
                } catch (const EXCEPTION &) {
                    printf("WARNING: Failed to set persistent multibit event log mask\n");
                }
            }
        }
    }

    // One call carries level, mask and multi-bit mask together. The masks handled below are not
    // part of this record and need commands of their own.
    TraceSetModuleLog(record);

    if (CliStrICmp(moduleName, "oxav") == 0) {
        LogLevelsRecord masks{};
        // Reads both masks first, because they are written back together: with only one option
        // given, the other mask keeps its present value.
        base_masks(masks);
        const bool ms = TracectlPresent(TRACECTL_MS), mp = TracectlPresent(TRACECTL_MP);
        if (ms) {
            uint64_t value = 0;
            if (!parse_hex(TracectlValue(TRACECTL_MS), 16, UINT64_MAX, value))
                throw EXCEPTION(
                    "Module-specific log mask value must be a hexadecimal number of up to 16 digits");
            masks.zarvoLogMask = value;
            // Turns the next base_masks call from a read into a write. Without it the new masks
            // would not be stored.
            masks.operation = 1;
            if (keyOpen) {
                if (value > UINT32_MAX)
                    printf(
                        "WARNING: Only lower 32 bits will be retained from 64 bit persistent module-specific "
                        "log mask\n");
                if (write_dword(key.get(), "ZarvoLogMask", static_cast<uint32_t>(value)) != ERROR_SUCCESS)
                    printf("WARNING: Failed to set persistent module-specific log mask\n");
            }
        }
        if (mp) {
            uint64_t value = 0;
            // The platform mask has 32 bits in the driver as well, so at most 8 digits are allowed
            // and nothing is cut when it is persisted.
            if (!parse_hex(TracectlValue(TRACECTL_MP), 8, UINT32_MAX, value))
                throw EXCEPTION(
                    "Platform-specific log mask value must be a hexadecimal number of up to 8 digits");
            masks.platformLogMask = static_cast<uint32_t>(value);
            masks.operation = 1;
            if (keyOpen &&
                write_dword(key.get(), "PlatformLogMask", static_cast<uint32_t>(value)) != ERROR_SUCCESS)
                printf("WARNING: Failed to set persistent platform-specific log mask\n");
        }
        // A single write covers both options, and without either of them the masks were just read.
        if (ms || mp)
            base_masks(masks);
    } else if (!tracectlVersion.currentFormat && isMpx && TracectlPresent(TRACECTL_MS)) {
        uint64_t value = 0;
        if (!parse_hex(TracectlValue(TRACECTL_MS), 8, UINT32_MAX, value))
            throw EXCEPTION("Module-specific log mask value must be a hexadecimal number of up to 8 digits");
        uint32_t mask = static_cast<uint32_t>(value);
        older_mpx_mask(73, mask);
        if (keyOpen && write_dword(key.get(), "MpxLogMask", mask) != ERROR_SUCCESS)
            printf("WARNING: Failed to set persistent module-specific log mask\n");
    }

    // Closed before the display, which opens the key itself with the right to read.
    key.close();
    printf("Settings have been successfully applied to %s\n", name);
    TraceShowModule(name);
}

// ---- the settings dialog's working state ------------------------------------------------

TraceModuleState TraceModuleStates[TRACE_MODULES];
// The masks that have one owner and so do not belong in the per-module array: the base driver's
// two masks and the older Mpx mask. They are loaded and saved along with the owning module.
TraceSharedState TraceSharedStates;

// Level 0 gives "panic" and 4 gives "debug"; a level outside the list is shown as its number, so 7
// gives "7".
std::string TraceLevelName(uint32_t level)
{
    static const char *const names[] = {"panic", "error", "warning", "info", "debug"};
    return level < 5 ? names[level] : std::to_string(level);
}

namespace
{

bool is_base(const TraceModule &m)
{
    return CliStrICmp(m.moduleName, "oxav") == 0;
}

bool is_older_mpx(const TraceModule &m)
{
    return !tracectlVersion.currentFormat && CliStrICmp(m.moduleName, "Mpx") == 0;
}

} // namespace

// Fills the dialog's state for one module, discarding unsaved edits to it. The index is used
// unchecked and must be a valid row of the table. Driver errors are thrown, while missing registry
// values become defaults.
void TraceLoadModuleState(int index)
{
    const TraceModule &m = TraceModuleTable[index];
    TraceModuleState &s = TraceModuleStates[index];
    TraceSharedState &shared = TraceSharedStates;
    s = TraceModuleState{};
    name_record(s.current, m.moduleName);
    TraceGetModuleLog(s.current);
    // The shared masks are reset only when their owner is loaded, so loading another module does
    // not lose edits made to them.
    if (is_base(m)) {
        shared.baseMasks = LogLevelsRecord{};
        base_masks(shared.baseMasks);
        // In this state the operation field also serves as the change mark: TraceSaveModuleState
        // writes the base masks only when it is 1. Clearing it after the read makes the loaded
        // state count as unchanged.
        shared.baseMasks.operation = 0;
        shared.zarvoLogMask = shared.platformLogMask = 0;
        shared.zarvoChanged = shared.platformChanged = false;
    }
    if (is_older_mpx(m)) {
        shared.mpxMask = shared.persistentMpxMask = 0;
        shared.mpxChanged = shared.persistentMpxChanged = false;
        // Asks for the running mask; the persistent one is read further down, once the key is
        // open.
        older_mpx_mask(72, shared.mpxMask);
    }
    // A module that keeps no persistent level (OxavMpx) shows under the
    // persistent settings the level it runs at: there is no other to show,
    // and none is ever written for it.
    if (!m.levelValue)
        s.persistentLevel = s.current.settings.level;
    ParametersKey key;
    // Without a key the persistent fields keep the values set above, zero for the masks.
    if (!m.service || !key.open_for_query(m.service))
        return;
    // The reset is needed because read_dword can leave partial or foreign data in the variable
    // when it fails.
    if (m.levelValue && !read_dword(key.get(), m.levelValue, s.persistentLevel))
        s.persistentLevel = 0;
    if (m.maskValue && !read_mask(key.get(), m.maskValue, s.persistentMask))
        s.persistentMask = 0;
    if (m.multiBitValue) {
        char stem[128];
        snprintf(stem, sizeof stem, "%sIndex%d", m.multiBitValue, 0);
        if (!read_pair(key.get(), stem, s.persistentMultiBit))
            s.persistentMultiBit = 0;
    }
    if (is_base(m)) {
        if (!read_dword(key.get(), "ZarvoLogMask", shared.zarvoLogMask))
            shared.zarvoLogMask = 0;
        if (!read_dword(key.get(), "PlatformLogMask", shared.platformLogMask))
            shared.platformLogMask = 0;
    }
    if (is_older_mpx(m) && !read_dword(key.get(), "MpxLogMask", shared.persistentMpxMask))
        shared.persistentMpxMask = 0;
}

// Writes only what is marked as changed, first to the driver and then to the registry. Each mark
// is cleared after its own write succeeds, so after an exception the marks still set show what is
// left, and another save continues from there.
void TraceSaveModuleState(int index)
{
    const TraceModule &m = TraceModuleTable[index];
    TraceModuleState &s = TraceModuleStates[index];
    TraceSharedState &shared = TraceSharedStates;
    const bool base = is_base(m), olderMpx = is_older_mpx(m);
    if (s.currentChanged) {
        // The driver answers an unregistered module with the default
        // settings and an empty name; the record goes back under the
        // module's own name, so that it never becomes the default's.
        snprintf(s.current.moduleName, sizeof s.current.moduleName, "%s", m.moduleName);
        TraceSetModuleLog(s.current);
        s.currentChanged = false;
    }
    // The record holds both base masks, so one write covers an edit to either. The mark is then
    // cleared by hand, as the driver call fills the record but does not decide whether it counts
    // as changed.
    if (base && shared.baseMasks.operation == 1) {
        base_masks(shared.baseMasks);
        shared.baseMasks.operation = 0;
    }
    if (olderMpx && shared.mpxChanged) {
        older_mpx_mask(73, shared.mpxMask);
        shared.mpxChanged = false;
    }
    // Worked out before the key is opened, because opening it for setting would create a missing
    // key even with nothing to store.
    const bool changed = s.levelChanged || s.maskChanged || s.multiBitChanged ||
                         (base && (shared.zarvoChanged || shared.platformChanged)) ||
                         (olderMpx && shared.persistentMpxChanged);
    if (!m.service || !changed)
        return;
    ParametersKey key;
    if (!key.open_for_setting(m.service))
        throw EXCEPTION("Failed to set persistent settings");
    // Takes the change mark by reference and clears it after the write; a failure throws first and
    // leaves it set.
    auto dword = [&](const char *name, uint32_t value, bool &flag, const char *failure) {
        LSTATUS st = write_dword(key.get(), name, value);
        if (st != ERROR_SUCCESS)
            throw EXCEPTION_WITH_CODE(failure, static_cast<uint32_t>(st));
        flag = false;
    };
    if (s.levelChanged && m.levelValue)
        dword(m.levelValue, s.persistentLevel, s.levelChanged, "Failed to set persistent log level");
    if (s.maskChanged && m.maskValue) {
        // write_mask throws by itself, so the next line is reached only after a successful write.
        write_mask(key.get(), m.maskValue, s.persistentMask);
        s.maskChanged = false;
    }
    if (s.multiBitChanged && m.multiBitValue) {
        write_multi_bit(key.get(), m.multiBitValue, s.persistentMultiBit);
        s.multiBitChanged = false;
    }
    if (base && shared.zarvoChanged)
        dword("ZarvoLogMask", shared.zarvoLogMask, shared.zarvoChanged,
              "Failed to set persistent module-specific log mask");
    if (base && shared.platformChanged)
        dword("PlatformLogMask", shared.platformLogMask, shared.platformChanged,
              "Failed to set persistent platform-specific log mask");
    if (olderMpx && shared.persistentMpxChanged)
        dword("MpxLogMask", shared.persistentMpxMask, shared.persistentMpxChanged,
              "Failed to set persistent module-specific log mask");
}

// ---- performance path ----------------------------------------------------------------------

void TraceSetPerfLog(bool on)
{
    // The switch is kept by both the base driver and the multipath module, and each is read,
    // changed in this one field and written back. If the second fails, the first has already been
    // switched.
    for (const char *name : {"oxav", "Mpx"}) {
        ModuleLogSettings record;
        name_record(record, name);
        TraceGetModuleLog(record);
        // This field travels only in the 64-byte record; the older format has no place for it.
        record.enablePerfLog = on ? 1 : 0;
        TraceSetModuleLog(record);
    }
}

bool TraceGetPerfLog()
{
    bool on = false;
    for (const char *name : {"oxav", "Mpx"}) {
        ModuleLogSettings record;
        name_record(record, name);
        TraceGetModuleLog(record);
        // On if either module has it on. Both are queried even when the first answers yes, so an
        // error from either one is still thrown. With older drivers the field stays at the zero
        // from name_record and the result is false.
        on = on || record.enablePerfLog != 0;
    }
    return on;
}
