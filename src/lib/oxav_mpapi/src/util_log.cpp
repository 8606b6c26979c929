// Trace printing switched on by environment variables, and the event-log
// writer of the library.
#include "oxav_mpapi/oxav_util.h"

#include "qvwin/windows.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// The event-log writer's own trace area.
int g_debugLoggingCell;

// Longest text of one entry, terminator excluded.
constexpr size_t kEntryText = 5110;

} // namespace

void OxavUtilTracePrint(const char *variable, int *cell, const char *format, ...)
{
    if (!variable || !cell || !format)
        return;
    if (*cell == 0)
        *cell = getenv(variable) ? 1 : -1;
    if (*cell != 1)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

const char *OxavUtil_event_type_to_string(int type)
{
    OxavUtilTracePrint("DEBUG_LOGGING", &g_debugLoggingCell, "DBG: OxavUtil_event_type_to_string @line %d\n",
                       __LINE__);
    static const char *const kNames[] = {"Panic", "Error", "Warning", "Info", "Debug"};
    return type >= 0 && type <= OXAV_EVENT_DEBUG ? kNames[type] : "Unknown";
}

void OxavUtil_log_event(const char *source, int type, const char *module, uint64_t, uint32_t,
                        const char *format, ...)
{
    OxavUtilTracePrint("DEBUG_LOGGING", &g_debugLoggingCell, "DBG: OxavUtil_log_event @line %d\n", __LINE__);
    if (type < 0 || type > OXAV_EVENT_INFO || !source || !format)
        return;
    char head[kEntryText + 1];
    int headLength =
        snprintf(head, sizeof head, "%s: %s: ", module ? module : "", OxavUtil_event_type_to_string(type));
    if (headLength < 0 || static_cast<size_t>(headLength) + strlen(format) > kEntryText + 1)
        return;
    // The message's format follows the fixed head; the head itself is copied
    // as text so that a '%' in a module name cannot act as a directive.
    char text[kEntryText + 1];
    memcpy(text, head, static_cast<size_t>(headLength));
    va_list args;
    va_start(args, format);
    vsnprintf(text + headLength, sizeof text - static_cast<size_t>(headLength), format, args);
    va_end(args);
    text[kEntryText] = '\0';

    static const WORD kTypes[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                                  EVENTLOG_INFORMATION_TYPE};
    static const DWORD kIds[] = {OXAV_EVENT_ID_PANIC, OXAV_EVENT_ID_ERROR, OXAV_EVENT_ID_WARNING,
                                 OXAV_EVENT_ID_INFO};
    HANDLE log = RegisterEventSourceA(nullptr, source);
    if (!log)
        return;
    const char *strings[1] = {text};
    ReportEventA(log, kTypes[type], 0, kIds[type], nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

void MpapiLogError(uint32_t messageNumber, const char *text)
{
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_EVENT_MODULE, 0, messageNumber, "%s",
                       text ? text : "");
}
