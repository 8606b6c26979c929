// The library's conventions: its mode, read once from the environment, and
// its log with the sink qvinstall installs and the DIFx callback.
#include "oxavwininstall.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processenv.h"
#include "qvwin/winerror.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

int g_mode = -1;  // -1 not read yet, 1 limited, 0 normal
int g_limit = -1; // -1 not read yet
OxavWinInstallLogSinkFn g_sink;
void *g_sinkContext;

bool exists(const char *name)
{
    char probe[2];
    DWORD saved = GetLastError();
    bool found =
        GetEnvironmentVariableA(name, probe, sizeof probe) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    SetLastError(saved);
    return found;
}

} // namespace

int OxavWinInstallIsLimitedMode(void)
{
    if (g_mode < 0) {
        g_mode = 1;
        if (exists("OxavWinInstallModeLimited"))
            g_mode = 1;
        if (exists("OxavWinInstallModeNormal"))
            g_mode = 0;
    }
    return g_mode;
}

void OxavWinInstallResetMode(void)
{
    g_mode = -1;
    g_limit = -1;
}

void OxavWinInstallSetLogSink(OxavWinInstallLogSinkFn sink, void *context)
{
    g_sink = sink;
    g_sinkContext = context;
}

void OxavWinInstallLog(int level, int errorKind, uint32_t code, const char *format, ...)
{
    if (g_limit < 0)
        g_limit = exists("OxavWinInstallVerbose") ? OXAVWI_LOG_DETAIL : OXAVWI_LOG_INFO;
    if (level > g_limit || !g_sink)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DWORD saved = GetLastError();
    g_sink(level, errorKind, code, text, g_sinkContext);
    SetLastError(saved);
}

void OxavWinInstallDifxLogCallback(DIFXAPI_LOG event, DWORD error, const char *text, void *)
{
    // An event outside the four DIFx documents is logged as information.
    int level = event == DIFXAPI_SUCCESS   ? OXAVWI_LOG_SUCCESS
                : event == DIFXAPI_INFO    ? OXAVWI_LOG_INFO
                : event == DIFXAPI_WARNING ? OXAVWI_LOG_WARNING
                : event == DIFXAPI_ERROR   ? OXAVWI_LOG_ERROR
                                           : OXAVWI_LOG_INFO;
    OxavWinInstallLog(level, error ? OXAVWI_WINDOWS : 0, error, "%s", text ? text : "");
}
