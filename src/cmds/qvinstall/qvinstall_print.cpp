// The message writer of qvinstall: the console with its colours, the log
// file with its header and timestamps, the indentation, the library's sink
// and the names of the exit codes.
#include "qvinstall.h"

#include "qvwin/consoleapi.h"
#include "qvwin/crtio.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/format_message.h"
#include "qvwin/minwinbase.h"
#include "qvwin/processenv.h"
#include "qvwin/winerror.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

// Builds one line from the shared indentation and the formatted message, then sends it to the
// console and after that to the log. The first message opens the log with the path the options
// hold at that moment, so a path parsed later has no effect until the log has been closed and
// another message arrives. Problems while opening the log go straight to the console writer,
// because going through the print function would start a second message inside the first. Library
// events enter through the sink and take the same path.
char QvInstallIndent[2048];

namespace
{

// The log: opened on the first message of the process (once, whether or not
// that succeeds).
FILE *g_log;
int g_logTried;

const char *const kTitle = "Quorvanel Driver Installation Utility";

// Creates every missing folder of a drive path's folder part.
DWORD create_folders(const char *folder)
{
    // The caller must keep the folder within 260 characters, as open_log does; there is no length
    // check here.
    char partial[261];
    size_t n = strlen(folder);
    // Starts past the "C:\" prefix and creates one level at each backslash and one at the end:
    // "C:\logs\qv" gives "C:\logs" at 7, then the whole path at 10.
    for (size_t i = 3; i <= n; ++i) {
        if (i < n && folder[i] != '\\')
            continue;
        memcpy(partial, folder, i);
        partial[i] = '\0';
        if (!CreateDirectoryA(partial, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
    }
    return ERROR_SUCCESS;
}

void write_console(uint32_t kind, const char *line);

// The log's first step: the folder, the file and its header.
void open_log()
{
    // Set before anything can fail, so a log that can't be opened is tried once and not again on
    // the next message.
    g_logTried = 1;
    const char *path = QvInstallOptionValue(QVO_LOGFILE);
    if (!QvInstallOption(QVO_LOGFILE) || !path)
        return;
    const char *cut = strrchr(path, '\\');
    if (cut) {
        size_t length = static_cast<size_t>(cut - path);
        char folder[261];
        char text[600];
        if (length > 260) {
            snprintf(text, sizeof text, "Failed to get log directory from \"%s\".\n", path);
            write_console(QVI_ERROR, text);
        } else {
            memcpy(folder, path, length);
            folder[length] = '\0';
            // For a file directly on the drive, such as "C:\qv.log", the folder part is just "C:"
            // and there is nothing to create.
            DWORD error = length > 3 ? create_folders(folder) : ERROR_SUCCESS;
            if (error != ERROR_SUCCESS) {
                snprintf(text, sizeof text, "Failed to create log directory \"%s\" (0x%x).\n", folder,
                         static_cast<unsigned>(error));
                write_console(QVI_ERROR, text);
            }
        }
    }
    // Reached even after a folder error, since the open itself decides whether there is a log.
    // Append mode keeps the text of earlier sessions.
    g_log = QvCrtFopen(path, "ac");
    if (!g_log) {
        char text[600];
        snprintf(text, sizeof text, "Failed to open log file \"%s\".\n", path);
        write_console(QVI_ERROR, text);
        return;
    }
    fprintf(g_log, "\n[%s]\n", kTitle);
    fflush(g_log);
}

void write_console(uint32_t kind, const char *line)
{
    uint32_t type = kind & 0xFFFFFFu;
    // Holds verbose lines back from the console alone; QvInstallPrint still hands them to
    // write_log.
    if (type == QVI_VERBOSE && !QvInstallOption(QVO_VERBOSE))
        return;
    uint32_t colour = kind >> 24;
    if (!colour)
        colour = type == QVI_ERROR     ? 12
                 : type == QVI_WARNING ? 14
                 : type == QVI_INFO    ? 15
                 : type == QVI_VERBOSE ? 8
                                       : 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (colour && GetConsoleScreenBufferInfo(out, &info)) {
        // Replaces the low four bits, the text colour, and keeps the background: attributes 0x17
        // with colour 12 become 0x1C.
        SetConsoleTextAttribute(out, static_cast<WORD>((info.wAttributes & 0xFFF0u) | (colour & 0x0Fu)));
        fputs(line, stdout);
        // Must come before the attributes are restored, or text still buffered would appear in the
        // old colour.
        fflush(stdout);
        SetConsoleTextAttribute(out, info.wAttributes);
        return;
    }
    fputs(line, stdout);
    fflush(stdout);
}

void write_log(uint32_t kind, const char *line)
{
    if (!g_log)
        return;
    while (*line == '\n' || *line == '\r')
        ++line;
    if (!*line)
        return;
    uint32_t type = kind & 0xFFFFFFu;
    const char *tag = type == QVI_ERROR     ? "ERR"
                      : type == QVI_INFO    ? "INF"
                      : type == QVI_VERBOSE ? "VER"
                                            : "UNK";
    char stamp[64];
    QvInstallTimestamp(stamp, sizeof stamp);
    fprintf(g_log, "%s [%s]: %s", stamp, tag, line);
    fflush(g_log);
}

} // namespace

void QvInstallPrint(uint32_t kind, const char *format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The indentation then the message, cut at 2047 characters.
    char line[2048];
    // The indentation takes its share first: with four spaces, 2043 characters remain for the
    // message.
    size_t indent = strnlen(QvInstallIndent, sizeof line - 1);
    memcpy(line, QvInstallIndent, indent);
    size_t rest = strnlen(message, sizeof line - 1 - indent);
    memcpy(line + indent, message, rest);
    line[indent + rest] = '\0';
    if (!g_logTried)
        open_log();
    write_console(kind, line);
    write_log(kind, line);
}

// Clearing the tried mark as well lets the next message open a log again, using the options of
// that time.
void QvInstallCloseLog(void)
{
    if (g_log)
        fclose(g_log);
    g_log = nullptr;
    g_logTried = 0;
}

void QvInstallIndentIn(void)
{
    size_t n = strlen(QvInstallIndent);
    // Writes two spaces and a new terminator, so three bytes must fit; at the limit the
    // indentation stays as it is.
    if (n + 2 < sizeof QvInstallIndent)
        memcpy(QvInstallIndent + n, "  ", 3);
}

void QvInstallIndentOut(void)
{
    size_t n = strlen(QvInstallIndent);
    // Stops at an empty indentation instead of letting the unsigned length wrap.
    QvInstallIndent[n >= 2 ? n - 2 : 0] = '\0';
}

void QvInstallTimestamp(char *out, size_t size)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    snprintf(out, size, "%hd-%02hd-%02hd %02hd:%02hd:%02hd.%03d", static_cast<short>(local.tm_year + 1900),
             static_cast<short>(local.tm_mon + 1), static_cast<short>(local.tm_mday),
             static_cast<short>(local.tm_hour), static_cast<short>(local.tm_min),
             static_cast<short>(local.tm_sec), static_cast<int>(now.tv_usec / 1000));
}

const char *QvInstallResultName(int code)
{
    static const char *const names[] = {
        "Success",         "Reboot required", "Generic failure", "Bad parameter", "Buffer too small",
        "Not implemented", "No command",      "Missing option",  "Already exist", "No entries found"};
    return code >= 0 && code <= 9 ? names[code] : "Unknown error";
}

void QvInstallLibLogSink(int level, int errorKind, uint32_t code, const char *text, void *)
{
    if (errorKind == 0) {
        QvInstallPrint(QVI_VERBOSE, "LIB: Event=%d, %s\n", level, text);
        return;
    }
    char system[512] = "";
    if (errorKind == OXAVWI_WINDOWS) {
        // SetupAPI errors as their HRESULT of facility 15, Win32 ones of 7.
        DWORD id = code >= 0xE0000000u              ? (0x800F0000u | (code & 0xFFFFu))
                   : static_cast<int32_t>(code) > 0 ? (0x80070000u | (code & 0xFFFFu))
                                                    : code;
        if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0, system,
                           sizeof system, nullptr) == 0)
            system[0] = '\0';
        // System messages end in a line break, which would split the warning line before its
        // closing bracket.
        for (size_t n = strlen(system); n > 0 && isspace(static_cast<unsigned char>(system[n - 1])); --n)
            system[n - 1] = '\0';
    }
    QvInstallPrint(QVI_WARNING, "LIB: Event=%d, Error=%x (%s) %s\n", level, code,
                   system[0] ? system : "Unknown.", text);
}
