// The small core services the array modules call: the driver-wide switches
// they read, the buffer dump of their log lines and the trespass
// confirmation.
#include <cstdio>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "zarvo_log.h"

MpxDriverSwitches mpxDriverSwitches;

#define MPX_DUMP_LINE 16u

void MpxLogDump(uint32_t level, const char *prefix, const uint8_t *buffer, uint32_t length)
{
    // Lines of event 0 are filtered by level alone: a dump the level hides
    // is not formatted (a report under the configuration lock dumps 28 KiB).
    if (buffer == nullptr || level > mpxLogSettings.level)
        return;
    for (uint32_t at = 0; at < length; at += MPX_DUMP_LINE) {
        // "%s[%02x]" and up to sixteen " %02x": room for a prefix of the
        // line length the log keeps.
        char line[ZX_LOG_TEXT_LEN];
        int used = snprintf(line, sizeof line, "%s[%02x]", prefix != nullptr ? prefix : "", at);
        for (uint32_t i = at; i < length && i < at + MPX_DUMP_LINE && used > 0 && (size_t)used < sizeof line;
             i++)
            used += snprintf(line + used, sizeof line - (size_t)used, " %02x", buffer[i]);
        OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr, "%s", line);
    }
}

static int32_t ConfirmAtOnce(MpxDevice *path)
{
    (void)path;
    return 1;
}

int32_t (*MpxTrespassConfirmHook)(MpxDevice *path) = ConfirmAtOnce;
