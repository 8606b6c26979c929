// Driver logging: module registry, event-id and level filter, the convenience
// entries and the line writer.
#include "zarvo_log.h"

#include <cstring>

#include "nt/qvk_trace.h"
#include "scsi_status.h"

// Carries each log call from its level and event id to the installed output hooks. OxavLogEvent
// and ZarvoLogMessage end in log_event, which looks up the module's callbacks, gets its settings
// from them, decides output and notification separately and then calls the hooks. ZxLogLineWriter
// fits the first of those hooks and spreads one line over ring, debugger, trace and event log.
// ZarvoLogInit has to run before modules register, because earlier registrations are dropped;
// lookups made before it fall back to zxDefaultLogSettings.
ZxPlatformLogHooks zxPlatformLogHooks;
ZxLogNotifyFn zxLogNotifyHook;
ZxLogQueueLimitFn zxLogQueueLimitHook;
ZxLogEventLogFn zxLogEventLogHook;
struct _QVK_TRACE_PROVIDER *zxLogTraceProvider;

// {18F04321-B8C7-31BA-CDA7-D18FF6B187ED}
static const GUID zxLogTraceMessage = {
    0x18F04321, 0xB8C7, 0x31BA, {0xCD, 0xA7, 0xD1, 0x8F, 0xF6, 0xB1, 0x87, 0xED}};

uint64_t ZarvoLogMask;
uint64_t PlatformLogMask;
uint32_t zxEventQueueLimit = 0x800;
uint32_t zxEnablePerfLog;

// Mask 0x7 lets the single-bit ids 0x1, 0x2 and 0x4 through. Neither record starts with a
// notification bit set, so calls judged by them reach the notify hook only after a mask is
// changed.
LogSettings zarvoBaseLogSettings = {ZX_LOG_INFO, 0, 0x7, 0, 0, 0};
LogSettings zxDefaultLogSettings = {ZX_LOG_INFO, 0, 0, 0, 0, 0};

char zxLogRing[ZX_LOG_RING_SLOTS][ZX_LOG_TEXT_LEN];
volatile LONG zxLogRingCounter = -1;

namespace
{

const char baseModuleName[] = "oxav";

// Line prefixes by level; levels above 5 use the last one.
const char levelPrefixes[6][20] = {
    "ZX-%s Panic:", "ZX-%s Error:", "ZX-%s Warning:", "ZX-%s Info:", "ZX-%s Debug:", "ZX-%s:",
};
#define LINE_PREFIX_LEN 20

// Guards the module list; held only to search, insert or unlink.
ZarvoSpinLock logLock;
ZarvoLe *logModules;
// Stays 0 until the lock and list head are ready; until then lookups find nothing and
// registrations return without touching the lock.
volatile LONG logReady;

bool same_module(const char *a, const char *b)
{
    // Only the first 15 characters count, so a longer name still finds the record stored under its
    // shortened form.
    return strncmp(a, b, ZX_LOG_MODULE_NAME_LEN) == 0;
}

int match_module(void *context, void *record)
{
    return same_module(static_cast<LogModule *>(record)->name, static_cast<const char *>(context)) ? 1 : 0;
}

// The registration of `name`, under the log lock.
LogModule *find_module_locked(const char *name)
{
    // The result may be used only while the lock is held, since ZxUnregisterModuleForLog can free
    // the record afterwards.
    return static_cast<LogModule *>(
        ZarvoListLookup(logModules, offsetof(LogModule, links), match_module, const_cast<char *>(name)));
}

// The module's callbacks, copied out under the lock so they run unlocked.
bool lookup_module(const char *name, ZxLogSettingsFn *settings, ZxLogEventTableFn *eventTable)
{
    if (!logReady)
        return false;
    ZarvoPlatformLock(&logLock);
    LogModule *module = find_module_locked(name);
    if (module != nullptr) {
        *settings = module->settings;
        *eventTable = module->eventTable;
    }
    ZarvoPlatformUnlock(&logLock);
    return module != nullptr;
}

// Null and empty both select the base module; ZarvoLogMessage relies on this when it passes "".
const char *effective_module(const char *module)
{
    return module != nullptr && module[0] != '\0' ? module : baseModuleName;
}

void format_text(char *text, const char *format, va_list args)
{
    // Formatting uses up a va_list, so it works on a copy and the caller's list stays usable. Text
    // beyond 255 characters is cut but still terminated.
    va_list copy;
    va_copy(copy, args);
    RtlStringCbVPrintfA(text, ZX_LOG_TEXT_LEN, format, copy);
    va_end(copy);
}

// Bounded appends for the dump lines.
void append(char *line, size_t *used, const char *format, unsigned value)
{
    // At used = 255 only the terminator's byte is left, so further values are dropped. A very long
    // label therefore costs dump bytes and never overruns the line.
    if (*used + 1 >= ZX_LOG_TEXT_LEN)
        return;
    RtlStringCbPrintfA(line + *used, ZX_LOG_TEXT_LEN - *used, format, value);
    *used += strlen(line + *used);
}

void copy_name(char *dst, const char *src)
{
    // dst must have 16 bytes. At most 15 are filled after the clearing, which leaves the last one
    // as terminator.
    memset(dst, 0, 16);
    for (size_t i = 0; i < ZX_LOG_MODULE_NAME_LEN && src[i] != '\0'; ++i)
        dst[i] = src[i];
}

// The result is 0 on every path, so a caller cannot learn from it whether anything was output.
int log_event(uint32_t level, const char *module, uint64_t eventId, const void *argumentBlock,
              const char *format, va_list args)
{
    const char *name = effective_module(module);
    ZxLogSettingsFn settingsFn = nullptr;
    ZxLogEventTableFn tableFn = nullptr;
    LogSettings *settings = nullptr;
    ZxEventLogTable *table = nullptr;
    if (lookup_module(name, &settingsFn, &tableFn)) {
        settings = settingsFn(name);
        if (tableFn != nullptr)
            table = tableFn(name);
    }
    if (settings == nullptr)
        settings = &zxDefaultLogSettings;

    bool output;
    bool notify;
    // Id 0 skips the masks: it never notifies, and only the level can hold it back.
    if (eventId == 0) {
        output = true;
        notify = false;
    } else if ((eventId & (eventId - 1)) == 0) {
        // A power of two is itself the mask bit, so id 4 is tested against 0x4 in logMask. Other
        // ids up to 63 are bit numbers in the multi-bit masks: id 5 tests 1 << 5, or 0x20. This
        // branch comes first, so id 32 is matched as 0x20 here and not as bit 32 there.
        output = (settings->logMask & eventId) != 0;
        notify = (settings->notifyMask & eventId) != 0;
    } else if (eventId <= 63) {
        uint64_t bit = 1ull << eventId;
        output = (settings->multiBitLogMask & bit) != 0;
        notify = (settings->multiBitNotifyMask & bit) != 0;
    } else {
        // This message carries id 0 and so cannot come back to this branch.
        ZarvoLogMessage(ZX_LOG_INFO, "Invalid Event ID %x", unsigned(eventId));
        return 0;
    }
    // The level limits output only; a notification goes out whatever its level. With settings at
    // 3, ZX_LOG_INFO (3) passes and ZX_LOG_DEBUG (4) does not.
    if (level > settings->level)
        output = false;

    char text[ZX_LOG_TEXT_LEN];
    bool formatted = false;
    if (output) {
        // The local copy ensures that the pointer tested is also the pointer called, even if the
        // global hooks change in between.
        const ZxPlatformLogHooks hooks = zxPlatformLogHooks;
        va_list copy;
        if (hooks.textArgs != nullptr) {
            va_copy(copy, args);
            hooks.textArgs(level, name, table, eventId, argumentBlock, format, copy);
            va_end(copy);
        } else if (hooks.textFormatted != nullptr) {
            format_text(text, format, args);
            formatted = true;
            hooks.textFormatted(level, name, table, eventId, argumentBlock, text);
        } else if (hooks.plainArgs != nullptr) {
            va_copy(copy, args);
            hooks.plainArgs(level, name, eventId, argumentBlock, format, copy);
            va_end(copy);
        } else if (hooks.plainFormatted != nullptr) {
            format_text(text, format, args);
            formatted = true;
            hooks.plainFormatted(level, name, eventId, argumentBlock, text);
        }
    }
    if (notify) {
        ZxLogNotifyFn notifyHook = zxLogNotifyHook;
        if (notifyHook != nullptr) {
            // The text is still missing when the call was not output, or when a hook took the
            // argument list instead of finished text.
            if (!formatted)
                format_text(text, format, args);
            notifyHook(eventId, module, text, argumentBlock);
        }
    }
    return 0;
}

} // namespace

LogSettings *ZarvoBaseLogSettingsFn(const char *module)
{
    (void)module;
    return &zarvoBaseLogSettings;
}

void ZarvoLogInit(ZxLogEventTableFn eventTable)
{
    // The exchange comes last, so whoever reads logReady as 1 finds the lock and list set up. A
    // second init, even after ZarvoLogFini, keeps both and only registers the base module again.
    if (!logReady) {
        ZarvoInitializeLock(&logLock, "ZxLogLock", ZARVO_LOCK_CLASS_OBJECT);
        logModules = nullptr;
        InterlockedExchange(&logReady, 1);
    }
    ZxRegisterModuleForLog(baseModuleName, ZarvoBaseLogSettingsFn, eventTable);
}

void ZarvoLogFini(void)
{
    ZxUnregisterModuleForLog(baseModuleName);
}

int OxavLogEvent(uint32_t level, const char *module, uint64_t eventId, const void *argumentBlock,
                 const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = log_event(level, module, eventId, argumentBlock, format, args);
    va_end(args);
    return result;
}

int ZarvoLogMessage(uint32_t level, const char *format, ...)
{
    char text[ZX_LOG_TEXT_LEN];
    va_list args;
    va_start(args, format);
    RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);
    // The text goes on as an argument, never as a format.
    return OxavLogEvent(level, "", 0, nullptr, "%s", text);
}

void ZarvoLogDump(uint32_t level, const char *label, const unsigned char *bytes, uint64_t length)
{
    if (bytes == nullptr)
        return;
    if (label == nullptr)
        label = "";
    // Each message covers up to 16 bytes, with the offset in hex: 20 bytes labelled "Cdb" give a
    // "Cdb[00]" line of 16 values and a "Cdb[10]" line of 4. A length of 0 logs nothing.
    for (uint64_t offset = 0; offset < length; offset += 16) {
        uint64_t count = length - offset < 16 ? length - offset : 16;
        char line[ZX_LOG_TEXT_LEN];
        RtlStringCbPrintfA(line, sizeof line, "%s[%02x]", label, unsigned(offset));
        size_t used = strlen(line);
        for (uint64_t i = 0; i < count; ++i)
            append(line, &used, " %02x", bytes[offset + i]);
        ZarvoLogMessage(level, "%s", line);
    }
}

void ZarvoLogSCSIResults(const ZarvoSCSICdb_t *cdb, const ZarvoSCSIStatus_t *status)
{
    // The mask bit alone shows nothing at first: these messages are ZX_LOG_DEBUG (4), and the base
    // level starts at 3.
    if ((ZarvoLogMask & ZARVO_LOG_SCSI) == 0 || cdb == nullptr || status == nullptr)
        return;
    // The counts come from the caller's records: never dump past the arrays.
    int32_t cdbLength = cdb->nCommandBytes;
    if (cdbLength < 0)
        cdbLength = 0;
    if (cdbLength > ZARVO_CDB_MAX_BYTES)
        cdbLength = ZARVO_CDB_MAX_BYTES;
    ZarvoLogDump(ZX_LOG_DEBUG, "Cdb", cdb->arCommandBytes, uint64_t(cdbLength));
    ZarvoLogMessage(ZX_LOG_DEBUG, "cmdStatus %d.", int(status->cmdStatus));
    if (status->cmdStatus != 0)
        return;
    ZarvoLogMessage(ZX_LOG_DEBUG, "scsiStatus %d.", int(status->scsiStatus));
    if (status->nSenseBytesXfered == 0) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "nBytesXfered %d.", int(status->nBytesXfered));
        return;
    }
    ZarvoLogMessage(ZX_LOG_DEBUG, "nSenseBytesXfered %d.", int(status->nSenseBytesXfered));
    uint32_t senseLength = status->nSenseBytesXfered;
    if (senseLength > ZARVO_SCSI_SENSE_BYTES)
        senseLength = ZARVO_SCSI_SENSE_BYTES;
    ZarvoLogDump(ZX_LOG_DEBUG, "Sense", status->arSenseData, senseLength);
}

void ZxRegisterModuleForLog(const char *name, ZxLogSettingsFn settings, ZxLogEventTableFn eventTable)
{
    if (name == nullptr || name[0] == '\0' || settings == nullptr || !logReady)
        return;
    // Allocated before the lock is taken, because ZARVO_MALLOC_WAIT may sleep between attempts. It
    // retries until memory arrives, so the result needs no null test.
    auto *module = static_cast<LogModule *>(
        ZarvoPlatformMalloc(sizeof(LogModule), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_L));
    copy_name(module->name, name);
    module->settings = settings;
    module->eventTable = eventTable;

    ZarvoPlatformLock(&logLock);
    // The search uses the stored, shortened name, so two names that share their first 15
    // characters count as the same module.
    bool taken = find_module_locked(module->name) != nullptr;
    if (!taken)
        ZarvoEnqueue(&logModules, &module->links);
    ZarvoPlatformUnlock(&logLock);
    if (taken)
        ZarvoPlatformFree(module);
}

void ZxUnregisterModuleForLog(const char *name)
{
    if (name == nullptr || !logReady)
        return;
    ZarvoPlatformLock(&logLock);
    LogModule *module = find_module_locked(name);
    if (module != nullptr)
        ZarvoDequeueLe(&logModules, &module->links);
    ZarvoPlatformUnlock(&logLock);
    // The record is already unlinked, so no new lookup can reach it. For an unknown name this is
    // null, which ZarvoPlatformFree accepts.
    ZarvoPlatformFree(module);
}

OxsStatus ZxGetModuleLogSettings(void *record, uint32_t length)
{
    if (record == nullptr || length != sizeof(ModuleLogSettings))
        return OXS_STATUS_BAD_SIZE;
    ModuleLogSettings reply;
    memcpy(&reply, record, sizeof reply);
    // The name comes from the caller's record and may fill the whole field, so it is terminated
    // before any string use.
    reply.moduleName[ZX_LOG_MODULE_NAME_LEN] = '\0';

    LogSettings *settings = nullptr;
    ZxLogSettingsFn settingsFn = nullptr;
    ZxLogEventTableFn tableFn = nullptr;
    if (reply.moduleName[0] != '\0' && lookup_module(reply.moduleName, &settingsFn, &tableFn))
        settings = settingsFn(reply.moduleName);
    // An empty name, an unknown module and a null settings pointer all give the defaults; the
    // cleared name tells the caller that this happened.
    if (settings == nullptr) {
        settings = &zxDefaultLogSettings;
        memset(reply.moduleName, 0, sizeof reply.moduleName);
    }
    reply.settings = *settings;
    reply.eventQueueSize = zxEventQueueLimit;
    reply.enablePerfLog = zxEnablePerfLog;
    memcpy(record, &reply, sizeof reply);
    return OXS_STATUS_SUCCESS;
}

OxsStatus ZxSetModuleLogSettings(const void *record, uint32_t length)
{
    if (record == nullptr || length != sizeof(ModuleLogSettings))
        return OXS_STATUS_BAD_SIZE;
    ModuleLogSettings request;
    memcpy(&request, record, sizeof request);
    request.moduleName[ZX_LOG_MODULE_NAME_LEN] = '\0';

    // This flag and the queue limit are driver-wide and are stored before the module lookup, so
    // they stay changed when the name proves unknown.
    zxEnablePerfLog = request.enablePerfLog;
    // The signed test refuses 0 and also every value from 0x80000000 up.
    if (int32_t(request.eventQueueSize) < 1)
        return OXS_STATUS_INVALID_ARGUMENT;
    zxEventQueueLimit = request.eventQueueSize;
    ZxLogQueueLimitFn limitHook = zxLogQueueLimitHook;
    if (limitHook != nullptr)
        limitHook(request.eventQueueSize);

    if (request.moduleName[0] == '\0') {
        zxDefaultLogSettings = request.settings;
        return OXS_STATUS_SUCCESS;
    }
    ZxLogSettingsFn settingsFn = nullptr;
    ZxLogEventTableFn tableFn = nullptr;
    if (!lookup_module(request.moduleName, &settingsFn, &tableFn))
        return OXS_STATUS_UNAVAILABLE;
    // The callback returns the module's own record, so the assignment below takes effect with that
    // module's next log call.
    LogSettings *settings = settingsFn(request.moduleName);
    if (settings == nullptr)
        return OXS_STATUS_UNAVAILABLE;
    *settings = request.settings;
    return OXS_STATUS_SUCCESS;
}

void ZxLogLineWriter(uint32_t level, const char *module, ZxEventLogTable *table, uint64_t eventId,
                     const void *argumentBlock, const char *format, va_list args)
{
    (void)argumentBlock;
    char line[ZX_LOG_TEXT_LEN];
    // The prefix is limited to 20 characters to leave room for the text. A 15-character name at
    // warning level would need 27, so its prefix loses the end.
    char prefix[LINE_PREFIX_LEN + 1];
    // The prefix formats carry exactly one %s, the module name.
    RtlStringCbPrintfA(prefix, sizeof prefix, levelPrefixes[level > 5 ? 5 : level],
                       module != nullptr ? module : "");
    size_t used = strlen(prefix);
    memcpy(line, prefix, used + 1);
    va_list copy;
    va_copy(copy, args);
    // The text follows the prefix directly: module "oxav" at ZX_LOG_INFO with text "up" gives
    // "ZX-oxav Info:up". Prefix and text together are cut at 255 characters.
    RtlStringCbVPrintfA(line + used, sizeof line - used, format, copy);
    va_end(copy);

    // The interlocked increment gives each caller its own count without a lock. Masking with 15
    // keeps the slot in 0 to 15, even after the counter turns negative, and the 17th line
    // overwrites slot 0. ZX_LOG_RING_SLOTS must stay a power of two.
    LONG slot = InterlockedIncrement(&zxLogRingCounter) & (ZX_LOG_RING_SLOTS - 1);
    memcpy(zxLogRing[slot], line, strlen(line) + 1);

    DbgPrint("%s\n", line);

    if (QvkTraceEnableFlags(zxLogTraceProvider) & 1)
        QvkTraceMessage(zxLogTraceProvider, &zxLogTraceMessage, ZX_LOG_TRACE_NUMBER, line);

    ZxLogEventLogFn eventLog = zxLogEventLogHook;
    if (table != nullptr && eventId != 0 && eventLog != nullptr) {
        // The formatting above used up the first copy, so the event log gets a fresh one.
        va_copy(copy, args);
        eventLog(table, eventId, format, copy);
        va_end(copy);
    }
}
