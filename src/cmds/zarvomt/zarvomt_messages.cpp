// How zarvomt talks to its user: the printer, the debug lines, the error
// texts and reporter, the display settings of the environment and the class
// and system codes.
#include "zarvomt.h"

#include "qvcli_status.h"
#include "zarvomt_helpers.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Carries what the program tells its user and holds the settings and code tables behind it.
// Ordinary output goes through ZarvomtPrint to stdout, while failures end in ZarvomtReportError,
// which picks a text, stores it with ZarvomtSetError and writes it to stderr. The display settings
// start from the defaults here, and ZarvomtReadDisplayEnv overrides them from the environment, so
// it has to run before output that depends on them.
ZarvomtDisplaySettings zarvomtDisplay = {80, 0, 0, 1, 1, 1, 0};
int zarvomtDebugCell;

// The position is the class code: lamType 2 prints as malvine and ZarvomtClassIndex turns malvine
// back into 2, so reordering entries changes both directions.
const char *const ZarvomtClassKeyword[ZARVOMT_CLASS_COUNT] = {
    "kald",    "vortagen", "malvine", "hitachi", "hpxp",    "ess",   "hphsx",
    "generic", "dorva",    "zep",     "netapp",  "fenquil", "quend", "bv",
};

namespace
{

char g_errorText[1025];

// 1 on, 0 off, -1 for a value that leaves the setting as it was.
int env_switch(const char *value)
{
    if (!value)
        return -1;
    if (strcasecmp(value, "TRUE") == 0 || strcmp(value, "1") == 0)
        return 1;
    if (strcasecmp(value, "FALSE") == 0 || strcmp(value, "0") == 0)
        return 0;
    return -1;
}

// An unset variable or an unrecognised value such as "yes" gives -1 and keeps the current setting.
void read_switch(const char *variable, int32_t *setting)
{
    int on = env_switch(getenv(variable));
    if (on >= 0)
        *setting = on;
}

} // namespace

void ZarvomtSetError(OxavLibError_t *error, int32_t status, uint32_t code, const char *message,
                     const char *module, int line)
{
    if (!error)
        return;
    // Clears the previous error first, so message must not point into *error, whose text would be
    // gone before the copy.
    memset(error, 0, sizeof *error);
    error->errStatus = status;
    error->errCode = code;
    snprintf(error->errMsg, sizeof error->errMsg, "%s", message ? message : "");
    snprintf(error->pErrExtra.errXtrModule, sizeof error->pErrExtra.errXtrModule, "%s", module ? module : "");
    error->pErrExtra.errXtrLine = line;
}

// message must not be null: ZarvomtSetError accepts that, but fputs gets the pointer directly. The
// text is printed even when error is null.
void ZarvomtFailWith(OxavLibError_t *error, int32_t status, uint32_t code, const char *message,
                     const char *module, int line)
{
    ZarvomtSetError(error, status, code, message, module, line);
    fputs(message, stderr);
}

// A null or unknown name gives ZARVOMT_CLASS_COUNT, one past the last valid index, so compare the
// result before indexing with it. Matching is case-sensitive.
int ZarvomtClassIndex(const char *name)
{
    if (!name)
        return ZARVOMT_CLASS_COUNT;
    for (int i = 0; i < ZARVOMT_CLASS_COUNT; ++i)
        if (strcmp(name, ZarvomtClassKeyword[i]) == 0)
            return i;
    return ZARVOMT_CLASS_COUNT;
}

int ZarvomtOsType(const char *name)
{
    // The order defines the codes: ESX gives 1, the value cmdManageMp tests zarvomtOsCode against.
    static const char *const kNames[] = {"HPUX", "ESX", "SUN", "AIX", "WINDOWS", "LINUX"};
    if (name)
        for (int i = 0; i < 6; ++i)
            if (strcmp(name, kNames[i]) == 0)
                return i;
    return -1;
}

void ZarvomtReadDisplayEnv(void)
{
    if (const char *width = getenv("QV_DISPLAY_WIDTH")) {
        long value = strtol(width, nullptr, 10);
        // A width outside 80 to 160 is ignored rather than clamped, so 200 keeps the earlier
        // width.
        if (value >= 80 && value <= 160)
            zarvomtDisplay.width = static_cast<int32_t>(value);
    }
    if (const char *stamp = getenv("QV_DISPLAY_TIME_STAMP")) {
        if (strcasecmp(stamp, "TIME_SECONDS") == 0) {
            zarvomtDisplay.timeStamps = 1;
            zarvomtDisplay.verboseTime = 0;
        } else if (strcasecmp(stamp, "TIME_VERBOSE") == 0) {
            zarvomtDisplay.timeStamps = 1;
            zarvomtDisplay.verboseTime = 1;
        } else {
            // A plain on/off value switches the stamps but leaves verboseTime as it was.
            read_switch("QV_DISPLAY_TIME_STAMP", &zarvomtDisplay.timeStamps);
        }
    }
    read_switch("QV_SHOW_ALUA_FAILOVER_MODE", &zarvomtDisplay.showAluaFailoverMode);
    read_switch("QV_SHOW_VORT_LUN_NAMES", &zarvomtDisplay.showVortLunNames);
    read_switch("QV_SHOW_VORT_OWNING_SP", &zarvomtDisplay.showVortOwningSp);
    read_switch("QV_SHOW_VORT_ALU_NUMBER", &zarvomtDisplay.showVortAluNumber);
}

int zarvomtQuietOutput = 0;

int ZarvomtPrint(const char *format, ...)
{
    if (zarvomtQuietOutput)
        return 0;
    char local[512];
    char *text = local;
    size_t size = sizeof local;
    char *heap = nullptr;
    // Each pass formats from scratch, restarting va_list because vsnprintf consumes it. A text of
    // 1300 characters fails at 512 and 1024 bytes and fits at 2048.
    for (;;) {
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text, size, format, args);
        va_end(args);
        if (n < 0) {
            free(heap);
            return -1;
        }
        // n excludes the terminator, so n equal to size means the text was cut.
        if (static_cast<size_t>(n) < size) {
            fputs(text, stdout);
            free(heap);
            return n;
        }
        size *= 2;
        // heap is null the first time, so realloc allocates and the stack buffer is never passed
        // to it. On failure the old block survives and still needs freeing.
        char *grown = static_cast<char *>(realloc(heap, size));
        if (!grown) {
            free(heap);
            return -1;
        }
        heap = text = grown;
    }
}

void ZarvomtDebugPrint(const char *variable, int *cell, FILE *stream, const char *format, ...)
{
    if (!variable || !cell || !stream)
        return;
    // The cell caches the lookup: 0 undecided, 1 on, -1 off. Any set value turns output on, even
    // an empty one, and later environment changes go unnoticed. Different variables need separate
    // cells.
    if (*cell == 0)
        *cell = getenv(variable) ? 1 : -1;
    if (*cell != 1)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fflush(stream);
}

void ZarvomtHexDump(const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; bytes && i < count; ++i) {
        ZarvomtPrint("%02x ", bytes[i]);
        if ((i + 1) % 16 == 0)
            ZarvomtPrint("\n");
    }
    ZarvomtPrint("\n\n");
}

// Returns a shared static buffer that the next call overwrites, including calls made by
// ZarvomtReportError.
const char *ZarvomtErrorText(int32_t code, uint32_t number)
{
    snprintf(g_errorText, sizeof g_errorText, "%s", QvCliStatusText(code, number));
    return g_errorText;
}

int ZarvomtReportError(int32_t code, uint32_t number, const char *message, OxavLibError_t *error)
{
    if (code == 0)
        return 0;
    // Pushes out buffered normal output so that it appears ahead of the error on stderr.
    fflush(stdout);
    char text[8 + 1024 + 1];
    snprintf(text, sizeof text, "%s", code == 8 ? "" : "\nERROR: ");
    size_t used = strlen(text);
    bool carriesMessage = code == 7 || code == 8 || code == 9 || code == -11;
    // A null message with one of these codes falls through to the text lookup below.
    if (carriesMessage && message) {
        snprintf(text + used, sizeof text - used, "%s", message);
    } else if (code == -2 && number == MPAPI_ERR_INVALID_ARG) {
        snprintf(text + used, sizeof text - used, "%s", "Internal library error.");
    } else {
        const char *known = ZarvomtErrorText(code, number);
        if (strncmp(known, "Unknown error", 13) != 0) {
            snprintf(text + used, sizeof text - used, "%.1024s", known);
        } else {
            // Writes from the start of text, replacing the ERROR prefix already there.
            snprintf(text, sizeof text, "%s", "\nCommand failed.");
            ZarvomtTrace("QVMT Unknown return code %d; unknown error code %x.\n", code, number);
        }
    }
    if (error) {
        ZarvomtSetError(error, code, number, text, "zarvomt", __LINE__);
        fputs(text, stderr);
    }
    fputs("\n\n", stderr);
    return 2;
}
