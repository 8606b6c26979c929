// The log writer: line layout, event reports and the file append.
#include "oxav_log.h"

#include "oxav_mpapi/dsm_access.h"
#include "qvwin/windows.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// All ones doubles as the mark of a log that has not started: Oxav_Log calls Oxav_LogInit while it
// sees this value. Afterwards bit n enables level n.
uint32_t g_oxavLogLevelMask = 0xFFFFFFFFu;
// The initial value lets through Info and Debug lines with any non-zero mask, until
// ZARVO_DEBUG_LOG_MASK replaces it.
int32_t g_oxavLogDebugMask = -1;
int32_t g_oxavLogToEventLog = 0;

namespace
{

// The event source, opened once by the start-up and kept for the process.
HANDLE g_eventSource;
pthread_once_t g_started = PTHREAD_ONCE_INIT;
// Serialises the open-seek-write-close of one line, so that the lines of two
// threads never interleave inside a file.
pthread_mutex_t g_fileLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_dirOnce = PTHREAD_ONCE_INIT;
char g_logDir[OXAV_LOG_MAX_PATH + 1];

constexpr uint32_t kNoEventSource = 0x80004005u;

// The index in kLevels is the level number, so the order of the words must match the OXAV_EVENT
// values. The comparison is case-sensitive, and missing or unknown text, such as "debug", gives
// Info.
int level_from_text(const char *text)
{
    static const char *const kLevels[] = {"Panic", "Error", "Warning", "Info", "Debug"};
    for (int i = 0; text && i <= OXAV_EVENT_DEBUG; ++i)
        if (strcmp(text, kLevels[i]) == 0)
            return i;
    return OXAV_EVENT_INFO;
}

void start(void)
{
    g_eventSource = RegisterEventSourceA(nullptr, OXAV_LOG_EVENT_SOURCE);
    // The level becomes a mask of itself and everything more severe: "Warning" is 2, and (1 << 3)
    // - 1 = 7 enables levels 0 to 2. "Debug" gives 31, so the result never equals the all-ones
    // start value.
    int level = level_from_text(getenv("ZARVO_LOG_LEVEL"));
    // atoi turns text that is not a decimal number into 0, and a zero mask drops all Info and
    // Debug lines.
    if (const char *mask = getenv("ZARVO_DEBUG_LOG_MASK"))
        g_oxavLogDebugMask = atoi(mask);
    if (const char *copy = getenv("ZARVO_DEBUG_TOEVENTLOG"))
        g_oxavLogToEventLog = atoi(copy);
    // Set last: a mask other than all ones tells every thread that the
    // settings above are complete.
    __atomic_store_n(&g_oxavLogLevelMask, (1u << (level + 1)) - 1u, __ATOMIC_RELEASE);
}

void find_dir(void)
{
    char common[OXAV_LOG_MAX_PATH + 1];
    if (OxavGetCommonDir(common)) {
        snprintf(g_logDir, sizeof g_logDir, "%.255slogs\\", common);
        return;
    }
    if (!ExpandEnvironmentStringsA("%programfiles%\\oxa\\ZarvoCommon\\logs\\", g_logDir, sizeof g_logDir))
        g_logDir[0] = '\0';
}

// Copies `text` into `out` with every '%' doubled, so that a date, time or
// component text cannot act as a conversion of the line format.
size_t copy_literal(char *out, size_t size, const char *text)
{
    size_t n = 0;
    // Two free characters are required besides the terminator, so a doubled '%' is never cut in
    // half. Text that does not fit is dropped, and a null text gives an empty string.
    for (const char *p = text ? text : ""; *p && n + 2 < size; ++p) {
        if (*p == '%')
            out[n++] = '%';
        out[n++] = *p;
    }
    out[n] = '\0';
    return n;
}

const OxavLogEvent *find_event(uint32_t key)
{
    // Key 0 ends the table, so it cannot name an entry and means that the line has no event of its
    // own.
    if (key == 0)
        return nullptr;
    for (const OxavLogEvent *e = OxavLogEventTable; e->key; ++e)
        if (e->key == key)
            return e;
    return nullptr;
}

WORD event_type(int level)
{
    switch (level) {
    case OXAV_EVENT_PANIC:
    case OXAV_EVENT_ERROR:
        return EVENTLOG_ERROR_TYPE;
    case OXAV_EVENT_WARNING:
        return EVENTLOG_WARNING_TYPE;
    case OXAV_EVENT_INFO:
    case OXAV_EVENT_DEBUG:
        return EVENTLOG_INFORMATION_TYPE;
    default:
        return EVENTLOG_SUCCESS;
    }
}

// The fixed id of a line copied into the event log without a table entry.
DWORD copy_id(int level)
{
    switch (level) {
    case OXAV_EVENT_PANIC:
        return OXAV_EVENT_ID_PANIC;
    case OXAV_EVENT_ERROR:
        return OXAV_EVENT_ID_ERROR;
    case OXAV_EVENT_WARNING:
        return OXAV_EVENT_ID_WARNING;
    case OXAV_EVENT_DEBUG:
        return 0x41110006u;
    default:
        return OXAV_EVENT_ID_INFO;
    }
}

WORD category_of(const char *module)
{
    if (strcmp(module, "oxavAudit") == 0)
        return OXAV_LOG_CATEGORY_AUDIT;
    if (strcmp(module, "DAVO") == 0)
        return OXAV_LOG_CATEGORY_DAVO;
    return OXAV_LOG_CATEGORY_DEFAULT;
}

void report_table_event(const OxavLogEvent *entry, const char *module, int level, const char *component,
                        const char *format, va_list args)
{
    char block[OXAV_LOG_INSERT_BYTES];
    size_t head = strlen(component);
    if (head >= sizeof block)
        head = sizeof block - 1;
    // The block holds the component first and then one terminated string per conversion. Component
    // "core" with the format "%s=%d" and the arguments "a" and 5 gives "core", "a" and "5" one
    // after the other.
    memcpy(block, component, head);
    block[head] = '\0';
    int inserts = Oxav_LogFormatInserts(block + head + 1, sizeof block - head - 1, format, args);
    // The table's insert count includes the component, hence the + 1. When the format does not
    // yield exactly that many strings, no event is reported, but Oxav_Log still writes the line to
    // the file.
    if (inserts < 0 || static_cast<uint32_t>(inserts) + 1 != entry->inserts || !g_eventSource)
        return;
    // Strings that the block had no room for are reported empty.
    const char *strings[OXAV_LOG_MAX_INSERTS];
    WORD count = 0;
    const char *at = block;
    const char *end = block + sizeof block;
    for (int i = 0; i <= inserts && count < OXAV_LOG_MAX_INSERTS; ++i) {
        // The search for a terminator is bounded by the block, so strlen below cannot run past its
        // end.
        if (at < end && memchr(at, '\0', static_cast<size_t>(end - at))) {
            strings[count++] = at;
            at += strlen(at) + 1;
        } else {
            strings[count++] = "";
            at = end;
        }
    }
    ReportEventA(g_eventSource, event_type(level), category_of(module), entry->messageId, nullptr, count, 0,
                 strings, nullptr);
}

void append_line(const char *path, const char *line)
{
    pthread_mutex_lock(&g_fileLock);
    // OPEN_ALWAYS creates a missing file. The file is opened for each line and shared for
    // deletion, so it can be removed or renamed between and during writes. If it cannot be opened,
    // the line is dropped without a message.
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER)
            WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
        CloseHandle(file);
    }
    pthread_mutex_unlock(&g_fileLock);
}

uint32_t report(WORD type, uint32_t messageId, va_list args)
{
    if (!g_eventSource)
        return kNoEventSource;
    const char *strings[OXAV_LOG_MAX_INSERTS];
    WORD count = 0;
    // The caller must end its strings with a null pointer, since that is how the end of the list
    // is found. Reading also stops at OXAV_LOG_MAX_INSERTS, and strings beyond it are ignored.
    while (count < OXAV_LOG_MAX_INSERTS) {
        const char *s = va_arg(args, const char *);
        if (!s)
            break;
        strings[count++] = s;
    }
    if (!ReportEventA(g_eventSource, type, 0, messageId, nullptr, count, 0, strings, nullptr))
        return GetLastError();
    return 0;
}

} // namespace

void Oxav_LogInit(void)
{
    pthread_once(&g_started, start);
}

const char *Oxav_LogDir(void)
{
    pthread_once(&g_dirOnce, find_dir);
    return g_logDir;
}

// The value is passed as 64 bits, so the format must hold a single integer conversion with the
// "ll" length. The result is that of snprintf: the full length, even when the text was cut.
int Oxav_LogFormatNumber(char *out, size_t size, const char *format, uint64_t value)
{
    if (!out || !format || size == 0)
        return -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return snprintf(out, size, format, value);
#pragma GCC diagnostic pop
}

int Oxav_LogFormatInserts(char *out, size_t size, const char *format, va_list args)
{
    if (!out || !format)
        return -1;
    va_list ap;
    // Working on a copy leaves the caller's argument list where it was.
    va_copy(ap, args);
    size_t used = 0;
    int count = 0;
    // Appends one string and its terminator; what does not fit is dropped,
    // and the buffer stays terminated.
    auto put = [&](const char *text) {
        // Counted before the room check, so the result gives the number of conversions in the
        // format and not the number of strings that fitted. report_table_event relies on this when
        // it compares with the table.
        ++count;
        size_t n = strlen(text) + 1;
        if (used >= size)
            return;
        if (n > size - used) {
            memcpy(out + used, text, size - used - 1);
            out[size - 1] = '\0';
            used = size;
            return;
        }
        memcpy(out + used, text, n);
        used += n;
    };
    for (const char *p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        char flags[8];
        size_t nflags = 0;
        while (*p && strchr("-+ #0", *p)) {
            if (nflags + 1 < sizeof flags)
                flags[nflags++] = *p;
            ++p;
        }
        flags[nflags] = '\0';
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            ++p;
            if (width < 0) {
                // A negative "*" width means left adjustment.
                if (nflags + 1 < sizeof flags) {
                    flags[nflags++] = '-';
                    flags[nflags] = '\0';
                }
                // INT32_MIN has no positive counterpart in an int, so negating it would overflow;
                // it is treated as width 0.
                width = width == INT32_MIN ? 0 : -width;
            }
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            // Stopping once the value reaches 100000 keeps the multiplication from overflowing;
            // the next loop skips the digits left over so that parsing goes on at the right
            // character.
            while (*p >= '0' && *p <= '9' && width < 100000)
                width = width * 10 + (*p++ - '0');
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                // A negative precision taken from the arguments stays negative and is left out
                // when the conversion is rebuilt, as if none had been given.
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9' && precision < 100000)
                    precision = precision * 10 + (*p++ - '0');
                while (*p >= '0' && *p <= '9')
                    ++p;
            }
        }
        // Length: 'h' short, 'l' long, "I32" 32 bits, "I64" 64 bits.
        int length = 0; // 0 int, 1 short, 2 long, 3 64-bit
        // Prefixes are read until none is left: one 'l' gives 2 and a second raises it to 3, so
        // "%lld" is read as 64 bits.
        for (;;) {
            if (*p == 'h') {
                length = 1;
                ++p;
            } else if (*p == 'l') {
                length = length == 2 ? 3 : 2;
                ++p;
            } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
                length = 0;
                p += 3;
            } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
                length = 3;
                p += 3;
            } else {
                break;
            }
        }
        // A format that ends inside a conversion stops the scan, and the incomplete conversion
        // yields no string.
        if (!*p)
            break;
        char conv[48], text[OXAV_LOG_INSERT_BYTES];
        int at = snprintf(conv, sizeof conv, "%%%s", flags);
        if (width >= 0)
            at += snprintf(conv + at, sizeof conv - static_cast<size_t>(at), "%d", width);
        if (precision >= 0)
            at += snprintf(conv + at, sizeof conv - static_cast<size_t>(at), ".%d", precision);
        const char conversion = *p;
        switch (conversion) {
        case 'd':
        case 'i': {
            // The argument must be fetched with the type the caller passed, or the ones after it
            // would be misread. It is then widened, so the rebuilt conversion can use "lld"
            // throughout: "%5ld" with 42 becomes "%5lld" and gives "42" after three blanks.
            int64_t v = length == 3   ? va_arg(ap, int64_t)
                        : length == 2 ? static_cast<int64_t>(va_arg(ap, long))
                        : length == 1 ? static_cast<int64_t>(static_cast<short>(va_arg(ap, int)))
                                      : static_cast<int64_t>(va_arg(ap, int));
            snprintf(conv + at, sizeof conv - static_cast<size_t>(at), "lld");
            Oxav_LogFormatNumber(text, sizeof text, conv, static_cast<uint64_t>(v));
            put(text);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            // Short values are narrowed before widening, as printf does: "%hu" with 65537 gives 1.
            uint64_t v = length == 3   ? va_arg(ap, uint64_t)
                         : length == 2 ? static_cast<uint64_t>(va_arg(ap, unsigned long))
                         : length == 1
                             ? static_cast<uint64_t>(static_cast<unsigned short>(va_arg(ap, unsigned)))
                             : static_cast<uint64_t>(va_arg(ap, unsigned));
            snprintf(conv + at, sizeof conv - static_cast<size_t>(at), "ll%c", conversion);
            Oxav_LogFormatNumber(text, sizeof text, conv, v);
            put(text);
            break;
        }
        case 'c': {
            // Width and flags are not applied to a character, and a zero character gives an empty
            // string.
            char c[2] = {static_cast<char>(va_arg(ap, int)), '\0'};
            put(c);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            snprintf(conv + at, sizeof conv - static_cast<size_t>(at), "s");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(text, sizeof text, conv, s ? s : "(null)");
#pragma GCC diagnostic pop
            put(text);
            break;
        }
        case 'p':
        case 'P': {
            uint64_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
            Oxav_LogFormatNumber(text, sizeof text, conversion == 'p' ? "0x%016llx" : "0X%016llX", v);
            put(text);
            break;
        }
        // Nothing is written through the pointer and no string is added; the argument is consumed
        // only to keep the following ones in step.
        case 'n':
            (void)va_arg(ap, void *);
            break;
        default:
            break;
        }
    }
    va_end(ap);
    return count;
}

void Oxav_Log(const char *module, int level, const char *component, int32_t mask, uint32_t key,
              const char *format, ...)
{
    if (!module || !component || !format)
        return;
    // The acquire load pairs with the release store in start: a thread that sees another mask also
    // sees the finished event source and settings.
    if (__atomic_load_n(&g_oxavLogLevelMask, __ATOMIC_ACQUIRE) == 0xFFFFFFFFu)
        Oxav_LogInit();
    // The range check comes first because a shift by a negative count or by more than 31 is
    // undefined.
    if (level < 0 || level > 31 || !(g_oxavLogLevelMask & (1u << level)))
        return;
    // Only Info and Debug are filtered by mask; Panic, Error and Warning pass whatever mask the
    // caller gives.
    if ((level == OXAV_EVENT_INFO || level == OXAV_EVENT_DEBUG) && (mask & g_oxavLogDebugMask) == 0)
        return;

    SYSTEMTIME now;
    // GetSystemTime gives UTC, so the stamps in the log do not follow the local time zone. If
    // formatting fails, the date or time is left empty.
    GetSystemTime(&now);
    char date[64] = "", time[64] = "";
    GetDateFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &now, nullptr, date, sizeof date);
    GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &now, nullptr, time, sizeof time);

    // The line format: "%s:%s:%s: %s: %s \r\n" with the date, time,
    // component and level word taken as text and the caller's format (cut
    // to 512 characters) kept as a format.
    char lineFormat[4 * OXAV_LOG_LINE_BYTES];
    char d[130], t[130], c[OXAV_LOG_LINE_BYTES];
    copy_literal(d, sizeof d, date);
    copy_literal(t, sizeof t, time);
    copy_literal(c, sizeof c, component);
    snprintf(lineFormat, sizeof lineFormat, "%s:%s:%s: %s: %.512s \r\n", d, t, c,
             OxavUtil_event_type_to_string(level), format);

    char line[OXAV_LOG_LINE_BYTES + 1];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The fixed parts have had their '%' doubled, so the conversions left in the line format are
    // the caller's own and match its arguments in order.
    vsnprintf(line, sizeof line, lineFormat, args);
#pragma GCC diagnostic pop
    va_end(args);

    if (const OxavLogEvent *entry = find_event(key)) {
        // vsnprintf has used up the argument list, so it is started again for the event inserts.
        va_start(args, format);
        report_table_event(entry, module, level, component, format, args);
        va_end(args);
    } else if (g_oxavLogToEventLog != 0 && g_eventSource) {
        const char *strings[1] = {line};
        ReportEventA(g_eventSource, event_type(level), 0, copy_id(level), nullptr, 1, 0, strings, nullptr);
    }

    char path[OXAV_LOG_MAX_PATH + 1];
    const char *dir = Oxav_LogDir();
    const size_t dirLength = strlen(dir), moduleLength = strlen(module);
    // The 4 stands for ".log"; the copy of 5 bytes also brings the terminator. A path that would
    // be too long falls back to the relative name "davo", which lands in the current directory.
    if (dirLength + moduleLength + 4 < OXAV_LOG_MAX_PATH) {
        memcpy(path, dir, dirLength);
        memcpy(path + dirLength, module, moduleLength);
        memcpy(path + dirLength + moduleLength, ".log", 5);
    } else {
        memcpy(path, "davo", 5);
    }
    append_line(path, line);
}

// Each variant reports one entry of its type with the strings that follow
// the message id.
#define OXAV_LOG_REPORT_VARIANT(name, type, prepare)                                                         \
    uint32_t name(uint32_t messageId, ...)                                                                   \
    {                                                                                                        \
        prepare;                                                                                             \
        va_list args;                                                                                        \
        va_start(args, messageId);                                                                           \
        uint32_t result = report(type, messageId, args);                                                     \
        va_end(args);                                                                                        \
        return result;                                                                                       \
    }

// Info, success and warning reports do not start the library: before Oxav_LogInit has run they
// return kNoEventSource and report nothing.
OXAV_LOG_REPORT_VARIANT(Oxav_LogReportInfo, EVENTLOG_INFORMATION_TYPE, (void)0)
OXAV_LOG_REPORT_VARIANT(Oxav_LogReportSuccess, EVENTLOG_SUCCESS, (void)0)
OXAV_LOG_REPORT_VARIANT(Oxav_LogReportWarning, EVENTLOG_WARNING_TYPE, (void)0)
// An error report starts the library when its event source is not open.
OXAV_LOG_REPORT_VARIANT(Oxav_LogReportError, EVENTLOG_ERROR_TYPE, if (!g_eventSource) Oxav_LogInit())

void OxavUtil_audit_cmd(void)
{
    OxavUtil_log_event("DAVO", OXAV_EVENT_INFO, "oxavAudit", 0, 0, "cmd=%s: %s", "zarvomig",
                       "Insufficient user privilege.");
}
