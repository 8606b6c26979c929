// The "mpio" log module and the exported platform log call.
#include "dsm_log.h"

#include "dsm_exports.h"

LogSettings dsmMpioLogSettings = {DSM_MPIO_DEFAULT_LEVEL, 0, DSM_MPIO_DEFAULT_MASK, 0, 0, 0};

LogSettings *ZxDsmGetMpioLogSettings(const char *module)
{
    (void)module;
    return &dsmMpioLogSettings;
}

void DsmRegisterMpioLogModule(void)
{
    ZxRegisterModuleForLog(DSM_MPIO_LOG_MODULE, ZxDsmGetMpioLogSettings, nullptr);
}

#define DSM_PLATF_EVENT_TEXT 256 // 255 characters and the terminator

extern "C" int OxavMpxLogPlatfEvent(uint32_t level, uint64_t eventBit, const char *format, ...)
{
    if (format == nullptr)
        return 0;
    char text[DSM_PLATF_EVENT_TEXT];
    va_list args;
    va_start(args, format);
    // The formatter truncates at the buffer and always terminates.
    RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);
    return OxavLogEvent(level, DSM_MPIO_LOG_MODULE, eventBit, nullptr, "%s", text);
}
