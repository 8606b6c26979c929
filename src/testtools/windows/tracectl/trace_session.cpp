// The trace session "Oxav" that records both drivers' providers to a file,
// and the boot-time session ("GlobalLogger") set up in the registry.
#include "tracectl.h"

#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// EnableTrace takes the binary GUIDs for the live session, while the text forms below name the
// registry subkeys of the boot-time session. Both forms of a provider must change together, or the
// two kinds of session would record different providers.
const GUID baseProvider = {0x5D3363FA, 0xD2FD, 0x41AF, {0xAB, 0x13, 0xF6, 0x80, 0x2F, 0xBB, 0x84, 0xB7}};
const GUID mpioProvider = {0xD419D5AD, 0x95CD, 0x4326, {0xBE, 0x1F, 0xDB, 0x3E, 0x17, 0x6F, 0x0A, 0x4C}};
const char baseProviderText[] = "{5D3363FA-D2FD-41af-AB13-F6802FBB84B7}";
const char mpioProviderText[] = "{D419D5AD-95CD-4326-BE1F-DB3E176F0A4C}";
const char globalLoggerKey[] = "SYSTEM\\CurrentControlSet\\Control\\WMI\\GlobalLogger";

// The block is the structure in its first 120 bytes, then two name areas of 1025 bytes each: 120 +
// 1025 = 1145 is where the file name starts, and 1145 + 1025 = 2170 is the total. Changing one
// number means working out the others again.
constexpr ULONG propertiesBytes = 2170;
constexpr ULONG loggerNameOffset = 120;
constexpr ULONG logFileNameOffset = 1145;
constexpr size_t nameAreaBytes = 1025;

// The properties block: replaced, not reused, by every operation.
unsigned char *g_properties;

EVENT_TRACE_PROPERTIES *properties()
{
    return reinterpret_cast<EVENT_TRACE_PROPERTIES *>(g_properties);
}

char *file_name_area()
{
    return reinterpret_cast<char *>(g_properties + logFileNameOffset);
}

// Frees the old block and puts a zeroed one in its place, so that nothing a trace call wrote
// earlier is passed in as input to the next one. Pointers obtained from properties() or
// file_name_area() before this call are dangling after it.
void fresh_properties()
{
    free(g_properties);
    g_properties = static_cast<unsigned char *>(calloc(propertiesBytes, 1));
    if (!g_properties)
        throw EXCEPTION("Out of memory");
    EVENT_TRACE_PROPERTIES *p = properties();
    // The size covers the name areas too, since the trace functions write names into the block at
    // the two offsets set below.
    p->Wnode.BufferSize = propertiesBytes;
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->Wnode.ClientContext = 1;
    p->LogFileMode = 0;
    p->LoggerNameOffset = loggerNameOffset;
    p->LogFileNameOffset = logFileNameOffset;
}

// Keeps the prepared file name across the fresh block an operation needs.
void fresh_properties_keeping_name()
{
    // The name needs a copy outside the block because fresh_properties() frees it. Without a block
    // yet, the name stays empty.
    char name[nameAreaBytes] = "";
    if (g_properties)
        memcpy(name, file_name_area(), sizeof name);
    fresh_properties();
    memcpy(file_name_area(), name, sizeof name);
}

// Owns one registry handle and closes it when the scope ends, also when an exception leaves it.
// out() exposes the slot without closing what it holds, so open each object only once.
class Key
{
public:
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { close(); }
    HKEY *out() { return &key_; }
    HKEY get() const { return key_; }
    void close()
    {
        if (key_)
            RegCloseKey(key_);
        // Clearing the handle keeps the destructor from closing it a second time after an explicit
        // close().
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};

// Leaves no partial boot-time settings behind; errors are ignored.
void undo_boot_time(HKEY key)
{
    RegDeleteValueA(key, "Start");
    RegDeleteValueA(key, "FileName");
    RegDeleteKeyA(key, baseProviderText);
    RegDeleteKeyA(key, mpioProviderText);
}

// Handle 0 makes ControlTraceA find the session by name. On success it writes that session's log
// file name into the block, and TraceSessionLogFileName() returns it from there.
ULONG query(const char *session)
{
    fresh_properties_keeping_name();
    return ControlTraceA(0, session, properties(), EVENT_TRACE_CONTROL_QUERY);
}

} // namespace

// The old block is freed before the name is read, so fileName must not be a pointer returned by
// TraceSessionLogFileName(). If the name is too long, the stored name is left empty.
void TraceSessionPrepare(const char *fileName)
{
    fresh_properties();
    if (!g_properties)
        throw EXCEPTION("Logging session is not initialized");
    // The area holds 1024 characters and the terminator; a longer name
    // cannot be given to the session at all.
    if (strlen(fileName) >= nameAreaBytes)
        throw EXCEPTION_WITH_CODE("Failed to start the logging session", ERROR_FILENAME_EXCED_RANGE);
    memcpy(file_name_area(), fileName, strlen(fileName) + 1);
}

// Takes the file name that TraceSessionPrepare() stored, so that call must come first. The session
// exists before the providers are enabled because EnableTrace needs its handle.
void TraceSessionStart()
{
    fresh_properties_keeping_name();
    TRACEHANDLE session = 0;
    ULONG st = StartTraceA(&session, "Oxav", properties());
    if (st == ERROR_ACCESS_DENIED)
        throw EXCEPTION("Insufficient priviledges to start the logging session");
    if (st == ERROR_DISK_FULL)
        throw EXCEPTION("Insufficient disk space for the log file");
    if (st == ERROR_BAD_PATHNAME)
        throw EXCEPTION("The specified log file is already in use");
    // This also covers a session of the same name that already runs, which StartTraceA reports as
    // ERROR_ALREADY_EXISTS.
    if (st != ERROR_SUCCESS)
        throw EXCEPTION_WITH_CODE("Failed to start the logging session", st);
    st = EnableTrace(1, 1, 5, &baseProvider, session);
    if (st != ERROR_SUCCESS) {
        // Stops the session just started, so that a failed start does not leave it recording
        // without its providers. The status of the stop is dropped in favour of the error that
        // caused it.
        ControlTraceA(session, nullptr, properties(), EVENT_TRACE_CONTROL_STOP);
        throw EXCEPTION_WITH_CODE("Failed to enable base trace provider", st);
    }
    st = EnableTrace(1, 1, 5, &mpioProvider, session);
    if (st != ERROR_SUCCESS) {
        ControlTraceA(session, nullptr, properties(), EVENT_TRACE_CONTROL_STOP);
        throw EXCEPTION_WITH_CODE("Failed to enable MPIO trace provider", st);
    }
}

// Writes the file name first, then a subkey for each provider, and Start last, so the session is
// not switched on before the rest is in place. The file name comes from the block filled by
// TraceSessionPrepare().
void TraceSessionSetUpBootTime()
{
    Key key;
    LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, globalLoggerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (st == ERROR_ACCESS_DENIED)
        throw EXCEPTION("Insufficient priviledges to set up the Global Logger session");
    if (st != ERROR_SUCCESS)
        throw EXCEPTION_WITH_CODE("Failed to open Global Logger registry key", static_cast<uint32_t>(st));
    const char *fileName = TraceSessionLogFileName();
    // Always throws, so the code after a call to it runs only on success. The undo also removes
    // values left by an earlier setup, not just those written here.
    auto fail = [&](const char *text, LSTATUS status) {
        undo_boot_time(key.get());
        throw EXCEPTION_WITH_CODE(text, static_cast<uint32_t>(status));
    };
    st = RegSetValueExA(key.get(), "FileName", 0, REG_SZ, reinterpret_cast<const BYTE *>(fileName),
                        static_cast<DWORD>(strlen(fileName) + 1));
    if (st != ERROR_SUCCESS)
        fail("Failed to set Global Logger log file name", st);
    for (const char *provider : {baseProviderText, mpioProviderText}) {
        Key sub;
        st = RegCreateKeyExA(key.get(), provider, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE,
                             nullptr, sub.out(), nullptr);
        if (st != ERROR_SUCCESS)
            fail(provider == baseProviderText ? "Failed to set up base trace provider"
                                              : "Failed to set up MPIO trace provider",
                 st);
    }
    DWORD start = 1;
    st = RegSetValueExA(key.get(), "Start", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&start),
                        sizeof start);
    if (st != ERROR_SUCCESS)
        fail("Failed to enable the Global Logger session", st);
}

// Tries the live session first and returns if it was stopped, leaving the registry alone. Only
// when no such session exists does it turn to the boot-time one.
void TraceSessionStop()
{
    fresh_properties_keeping_name();
    ULONG st = ControlTraceA(0, "Oxav", properties(), EVENT_TRACE_CONTROL_STOP);
    if (st == ERROR_SUCCESS)
        return;
    if (st == ERROR_WMI_INSTANCE_NOT_FOUND) {
        st = ControlTraceA(0, "GlobalLogger", properties(), EVENT_TRACE_CONTROL_STOP);
        // A boot-time session that is not running may still be set up for the next start, so the
        // registry is cleared in both cases.
        if (st == ERROR_SUCCESS || st == ERROR_WMI_INSTANCE_NOT_FOUND) {
            Key key;
            LSTATUS rs = RegOpenKeyExA(HKEY_LOCAL_MACHINE, globalLoggerKey, 0, KEY_SET_VALUE, key.out());
            if (rs == ERROR_ACCESS_DENIED)
                throw EXCEPTION("Insufficient priviledges to cancel the Global Logger session");
            if (rs != ERROR_SUCCESS)
                throw EXCEPTION_WITH_CODE("Failed to disable the Global Logger session",
                                          static_cast<uint32_t>(rs));
            // Start goes first, so that a failure in a later step still leaves the boot-time
            // session switched off. A value or subkey that is missing counts as a failure and ends
            // the sequence.
            struct Step {
                bool value;
                const char *name;
                const char *failure;
            } steps[] = {
                {true, "Start", "Failed to disable the Global Logger session"},
                {false, baseProviderText, "Failed to disable base trace provider"},
                {false, mpioProviderText, "Failed to disable MPIO trace provider"},
                {true, "FileName", "Failed to remove log file name parameter"},
            };
            for (const Step &s : steps) {
                rs = s.value ? RegDeleteValueA(key.get(), s.name) : RegDeleteKeyA(key.get(), s.name);
                if (rs != ERROR_SUCCESS) {
                    key.close();
                    throw EXCEPTION_WITH_CODE(s.failure, static_cast<uint32_t>(rs));
                }
            }
            return;
        }
    }
    // st holds the status of the last stop attempt here, for either of the two sessions.
    if (st == ERROR_ACCESS_DENIED)
        throw EXCEPTION("Insufficient priviledges to stop the logging session");
    throw EXCEPTION_WITH_CODE("Failed to stop logging session", st);
}

namespace
{

// Only "not found" means that the session does not run; any other status, such as denied access,
// is thrown rather than answered as false.
bool session_runs(const char *session, const char *failure)
{
    ULONG st = query(session);
    if (st == ERROR_SUCCESS)
        return true;
    if (st == ERROR_WMI_INSTANCE_NOT_FOUND)
        return false;
    throw EXCEPTION_WITH_CODE(failure, st);
}

} // namespace

bool TraceSessionIsRunning()
{
    return session_runs("Oxav", "Failed to query logging session");
}

bool TraceSessionIsBootTimeRunning()
{
    return session_runs("GlobalLogger", "Failed to query the Global Logger session");
}

// Answers true when at least one provider subkey exists, Start is a non-zero DWORD and FileName is
// a text. Only then is the block replaced and the stored name loaded, so a false answer leaves the
// earlier name as it was.
bool TraceSessionIsBootTimeSetUp()
{
    bool provider = false;
    for (const char *p : {baseProviderText, mpioProviderText}) {
        char path[200];
        snprintf(path, sizeof path, "%s\\%s", globalLoggerKey, p);
        Key sub;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, sub.out()) == ERROR_SUCCESS)
            provider = true;
    }
    if (!provider)
        return false;
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, globalLoggerKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
        return false;
    DWORD start = 0, type = 0, size = sizeof start;
    if (RegQueryValueExA(key.get(), "Start", nullptr, &type, reinterpret_cast<BYTE *>(&start), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || start == 0)
        return false;
    char name[nameAreaBytes];
    size = sizeof name;
    if (RegQueryValueExA(key.get(), "FileName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    fresh_properties();
    memcpy(file_name_area(), name, size);
    // A registry text need not end with a terminator, so one is added after the bytes read. A
    // value that fills all 1025 bytes gets it at index 1024, the last of the area.
    file_name_area()[size < nameAreaBytes ? size : nameAreaBytes - 1] = '\0';
    return true;
}

// The pointer leads into the block, so it lasts only until the next call that replaces or releases
// the block.
const char *TraceSessionLogFileName()
{
    return g_properties ? file_name_area() : "";
}

void TraceSessionRelease()
{
    free(g_properties);
    // Null marks the block as gone, so a later operation starts with an empty name instead of
    // reading freed memory.
    g_properties = nullptr;
}
