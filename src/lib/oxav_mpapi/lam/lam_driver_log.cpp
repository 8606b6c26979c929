// The logging entry of the drivers' portable routines that user mode
// compiles in: their lines become the library's event-log entries (levels 0
// and 1 errors, 2 warnings, 3 information; higher levels are not written).
#include "mpx_helpers.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdarg.h>
#include <stdio.h>

int OxavLogEvent(uint32_t level, const char *module, uint64_t, const void *, const char *format, ...)
{
    if (!format || level > OXAV_EVENT_INFO)
        return 0;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, level == 0 ? OXAV_EVENT_ERROR : (int)level,
                       module ? module : "Mpx", 0, 0, "%s", text);
    return 0;
}
