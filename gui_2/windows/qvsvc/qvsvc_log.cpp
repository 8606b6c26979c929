// The product service's event-log writer (see qvsvc_log.h).
#include "qvsvc_log.h"

#include "qvwin/winevt.h"
#include "qvwin/windows.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

// Event ids by type: the message file renders the insertion string alone.
constexpr DWORD kEventIds[] = {0xC0000001u, 0x80000002u, 0x40000003u};
// Runs parallel to kEventIds, both indexed by QvsvcLogType: a warning, value 1, gets id 0x80000002
// and the warning type. A new type needs an entry in both.
constexpr WORD kEventTypes[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE};

} // namespace

const char *QvsvcCategoryText(int category)
{
    static const char *const kTexts[] = {"",
                                         "Quorvanel service",
                                         "Host autoregistration",
                                         "LUNZ rescan",
                                         "App Fingerprint",
                                         "OxaQuorvanelManagementComponent"};
    // The bounds keep the index within the table, whose first element only fills the unused 0.
    return category >= 1 && category <= QVSVC_CAT_MGMT ? kTexts[category] : "";
}

// Text beyond 1023 characters is cut off, and an entry is dropped silently when the event source
// cannot be opened.
void QvsvcLog(QvsvcLogType type, QvsvcLogCategory category, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Debug output must return here, because its value 3 lies past the end of both tables.
    if (type == QVSVC_LOG_DEBUG) {
        if (getenv("QVSVC_DEBUG"))
            printf("%s\n", text);
        return;
    }
    HANDLE log = RegisterEventSourceA(nullptr, QVSVC_EVENT_SOURCE);
    if (!log)
        return;
    const char *strings[1] = {text};
    ReportEventA(log, kEventTypes[type], static_cast<WORD>(category), kEventIds[type], nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(log);
}
