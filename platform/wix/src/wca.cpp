// The kit's state for the custom action running and the calls over the
// installer's session. Custom actions may nest (an immediate action runs
// another at once through the installer), so each WcaInitialize pushes a
// state that its WcaFinalize pops; the calls in between use the innermost.
#include "log_format.h"

#include "qvwin/wcautil.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace qvwix;

namespace
{

// What one running custom action needs between WcaInitialize and WcaFinalize. The install handle
// belongs to the caller and is not closed here; the database handle is the kit's own and
// WcaFinalize closes it.
struct State {
    MSIHANDLE install = 0;
    MSIHANDLE database = 0;
    std::string log_name;
    // Once set it is not cleared, and it overrides the result passed to WcaFinalize.
    bool cancelled = false;
    // True once the message that switches the bar to explicit progress has been sent for this
    // state.
    bool explicit_progress = false;
};

std::mutex lock;
std::vector<State> states;

// The innermost state, or null outside any action. The pointer leads into the vector, so it holds
// only until the next push or pop.
State *current()
{
    std::lock_guard<std::mutex> hold(lock);
    return states.empty() ? nullptr : &states.back();
}

// Uses malloc because StrFree releases with free; the two must change together. The extra unit
// holds the terminator.
LPWSTR allocate(const std::u16string &text)
{
    auto *p = static_cast<char16_t *>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (p)
        std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return p;
}

// Replaces `*out` (freed) with a copy of `text`.
HRESULT give(const std::u16string &text, LPWSTR *out)
{
    // On entry *out must be null or a string from the kit, since it gets freed; an uninitialised
    // pointer would be passed to free.
    if (!out)
        return E_INVALIDARG;
    // The copy is made before the old string is freed, so *out keeps its old value when memory
    // runs out.
    LPWSTR p = allocate(text);
    if (!p)
        return E_OUTOFMEMORY;
    if (*out)
        StrFree(*out);
    *out = p;
    return S_OK;
}

// Sends one line to the installer's log, led by the log name. Without a state there is no session
// to send it to, and the line is dropped.
void write_line(const std::string &line)
{
    State *s = current();
    if (!s)
        return;
    MSIHANDLE r = MsiCreateRecord(1);
    // Field 0 is the template and the text goes in field 1, so square brackets in the line are not
    // taken as installer formatting.
    MsiRecordSetStringA(r, 0, "[1]");
    MsiRecordSetStringA(r, 1, (s->log_name + ":  " + line).c_str());
    MsiProcessMessage(s->install, INSTALLMESSAGE_INFO, r);
    MsiCloseHandle(r);
}

// Asks for the length first, then reads. An unset property, an empty one and a failed read all
// come back as an empty string.
std::string property_a(MSIHANDLE install, const char *name)
{
    DWORD n = 0;
    char empty[1];
    if (MsiGetPropertyA(install, name, empty, &n) != ERROR_MORE_DATA && n == 0)
        return {};
    // The installer counts characters without the terminator but wants room for it. For "abc" the
    // first call gives 3, the buffer gets 4, and the second call sets n back to 3 for the final
    // resize.
    std::string value(n + 1, '\0');
    n = static_cast<DWORD>(value.size());
    if (MsiGetPropertyA(install, name, value.data(), &n) != ERROR_SUCCESS)
        return {};
    value.resize(n);
    return value;
}

HRESULT win32(UINT rc)
{
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

} // namespace

// A length of 0 takes the whole string, and one beyond its end changes nothing. The value is
// copied whole before it is cut, so it must be null-terminated even when a length is given.
// Because of that copy, value may be the very string *out holds.
extern "C" HRESULT StrAllocString(LPWSTR *out, LPCWSTR value, size_t length)
{
    if (!value)
        return E_INVALIDARG;
    std::u16string text(value);
    if (length && length < text.size())
        text.resize(length);
    return give(text, out);
}

extern "C" void StrFree(LPVOID value)
{
    std::free(value);
}

extern "C" HRESULT WcaInitialize(MSIHANDLE install, LPCSTR logName)
{
    if (!install || !logName)
        return E_INVALIDARG;
    State s;
    s.install = install;
    s.log_name = logName;
    s.database = MsiGetActiveDatabase(install); // none in the script
    {
        std::lock_guard<std::mutex> hold(lock);
        states.push_back(s);
    }
    // Logged after the push, because WcaLog writes under the innermost state's name and session.
    WcaLog(LOGMSG_STANDARD, "Entering %s.", logName);
    return S_OK;
}

// Without a matching WcaInitialize the result is handed back unchanged.
extern "C" UINT WcaFinalize(UINT result)
{
    State s;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (states.empty())
            return result;
        s = states.back();
    }
    // Logged while the state is still on the stack; after the pop the line would go out under the
    // outer action's name, or be lost if there is none.
    WcaLog(LOGMSG_STANDARD, "Leaving %s with %u.", s.log_name.c_str(),
           s.cancelled ? static_cast<unsigned>(ERROR_INSTALL_USEREXIT) : result);
    {
        std::lock_guard<std::mutex> hold(lock);
        states.pop_back();
    }
    if (s.database)
        MsiCloseHandle(s.database);
    return s.cancelled ? static_cast<UINT>(ERROR_INSTALL_USEREXIT) : result;
}

extern "C" BOOL WcaIsInitialized(void)
{
    return current() != nullptr;
}

extern "C" MSIHANDLE WcaGetInstallHandle(void)
{
    State *s = current();
    return s ? s->install : 0;
}

extern "C" MSIHANDLE WcaGetDatabaseHandle(void)
{
    State *s = current();
    return s ? s->database : 0;
}

// The text belongs to the state, so a caller that needs it after WcaFinalize must copy it.
extern "C" LPCSTR WcaGetLogName(void)
{
    State *s = current();
    return s ? s->log_name.c_str() : "";
}

// LOGMSG_VERBOSE and LOGMSG_STANDARD are written alike. The trace test asks whether QV_WCA_TRACE
// exists, whatever its value.
extern "C" void WcaLog(LOGLEVEL level, LPCSTR format, ...)
{
    State *s = current();
    if (!s || !format)
        return;
    // Trace lines only when the installer's log is asked for them.
    if (level == LOGMSG_TRACEONLY && !std::getenv("QV_WCA_TRACE"))
        return;
    va_list args;
    va_start(args, format);
    std::string line = format_log(format, args);
    va_end(args);
    write_line(line);
}

extern "C" void WcaLogError(HRESULT hr, LPCSTR format, ...)
{
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    std::string line = format_log(format, args);
    va_end(args);
    char code[32];
    // The cast makes the code print as eight hex digits: E_INVALIDARG gives "Error 0x80070057: ".
    std::snprintf(code, sizeof code, "Error 0x%x: ", static_cast<unsigned>(hr));
    write_line(code + line);
}

extern "C" void WcaLogLine(LPCSTR line)
{
    if (line)
        write_line(line);
}

extern "C" BOOL WcaIsPropertySet(LPCSTR property)
{
    State *s = current();
    return s && property && !property_a(s->install, property).empty();
}

// An unset property is no error: the caller gets S_OK and an empty string.
extern "C" HRESULT WcaGetProperty(LPCWSTR property, LPWSTR *value)
{
    State *s = current();
    if (!s || !property || !value)
        return E_INVALIDARG;
    return give(to_utf16(property_a(s->install, to_utf8(property).c_str())), value);
}

extern "C" HRESULT WcaGetFormattedString(LPCWSTR text, LPWSTR *value)
{
    State *s = current();
    if (!s || !text || !value)
        return E_INVALIDARG;
    MSIHANDLE r = MsiCreateRecord(1);
    // The text becomes the record's template, so the installer expands references such as
    // [ProductName] against the session.
    MsiRecordSetStringW(r, 0, text);
    DWORD n = 0;
    char16_t empty[1];
    UINT rc = MsiFormatRecordW(s->install, r, empty, &n);
    std::u16string out(n + 1, u'\0');
    n = static_cast<DWORD>(out.size());
    // Both codes lead to the second call, which is the one that fills the buffer; any other code
    // is returned as the failure.
    if (rc == ERROR_MORE_DATA || rc == ERROR_SUCCESS)
        rc = MsiFormatRecordW(s->install, r, out.data(), &n);
    MsiCloseHandle(r);
    if (rc != ERROR_SUCCESS)
        return win32(rc);
    out.resize(n);
    return give(out, value);
}

extern "C" HRESULT WcaGetFormattedProperty(LPCWSTR property, LPWSTR *value)
{
    LPWSTR raw = nullptr;
    HRESULT hr = WcaGetProperty(property, &raw);
    if (SUCCEEDED(hr))
        hr = WcaGetFormattedString(raw, value);
    // Reached on both paths. raw starts as null, so nothing is freed when the property could not
    // be read.
    ReleaseStr(raw);
    return hr;
}

extern "C" HRESULT WcaGetIntProperty(LPCWSTR property, int *value)
{
    State *s = current();
    if (!s || !property || !value)
        return E_INVALIDARG;
    std::string text = property_a(s->install, to_utf8(property).c_str());
    // Tested before strtol, which would turn an empty string into 0 and hide that the property is
    // unset.
    if (text.empty()) {
        *value = static_cast<int>(MSI_NULL_INTEGER);
        return S_OK;
    }
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Leftover text means the value is not an integer: "12a" stops at the 'a' and is refused,
    // leaving *value untouched.
    if (!end || *end)
        return E_INVALIDARG;
    *value = static_cast<int>(v);
    return S_OK;
}

extern "C" HRESULT WcaSetProperty(LPCWSTR property, LPCWSTR value)
{
    State *s = current();
    if (!s || !property)
        return E_INVALIDARG;
    // A null value is sent as an empty string, which for Windows Installer leaves the property
    // unset.
    return win32(MsiSetPropertyW(s->install, property, value ? value : u""));
}

extern "C" HRESULT WcaSetIntProperty(LPCWSTR property, int value)
{
    return WcaSetProperty(property, to_utf16(std::to_string(value)).c_str());
}

extern "C" HRESULT WcaGetRecordString(MSIHANDLE record, UINT field, LPWSTR *value)
{
    if (!record || !value)
        return E_INVALIDARG;
    DWORD n = 0;
    char16_t empty[1];
    UINT rc = MsiRecordGetStringW(record, field, empty, &n);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
        return win32(rc);
    // The same two-step read as for properties: n excludes the terminator, so the buffer is one
    // longer and the result is cut back to n.
    std::u16string out(n + 1, u'\0');
    n = static_cast<DWORD>(out.size());
    rc = MsiRecordGetStringW(record, field, out.data(), &n);
    if (rc != ERROR_SUCCESS)
        return win32(rc);
    out.resize(n);
    return give(out, value);
}

extern "C" HRESULT WcaGetRecordFormattedString(MSIHANDLE record, UINT field, LPWSTR *value)
{
    LPWSTR raw = nullptr;
    HRESULT hr = WcaGetRecordString(record, field, &raw);
    if (SUCCEEDED(hr))
        hr = WcaGetFormattedString(raw, value);
    ReleaseStr(raw);
    return hr;
}

// A null or non-integer field still gives S_OK, with MSI_NULL_INTEGER as the value, so callers
// test for that.
extern "C" HRESULT WcaGetRecordInteger(MSIHANDLE record, UINT field, int *value)
{
    if (!record || !value)
        return E_INVALIDARG;
    *value = MsiRecordGetInteger(record, field);
    return S_OK;
}

extern "C" HRESULT WcaGetRecordStream(MSIHANDLE record, UINT field, BYTE **data, DWORD *size)
{
    if (!record || !data || !size)
        return E_INVALIDARG;
    DWORD n = 0;
    // With a null buffer the call reports the size of the stream, which sets the allocation below.
    // An empty stream still gets one byte, so that a null pointer can only mean lack of memory.
    UINT rc = MsiRecordReadStream(record, field, nullptr, &n);
    if (rc != ERROR_SUCCESS)
        return win32(rc);
    *data = static_cast<BYTE *>(std::malloc(n ? n : 1));
    if (!*data)
        return E_OUTOFMEMORY;
    rc = MsiRecordReadStream(record, field, reinterpret_cast<char *>(*data), &n);
    *size = n;
    return win32(rc);
}

extern "C" void WcaFreeStream(BYTE *data)
{
    std::free(data);
}

extern "C" HRESULT WcaTableExists(LPCWSTR table)
{
    State *s = current();
    if (!s || !table)
        return E_INVALIDARG;
    // Without a database handle, as in a deferred action's script, the question can't be answered,
    // so this is E_FAIL and not S_FALSE.
    if (!s->database)
        return E_FAIL;
    // TRUE means a persistent table and FALSE a temporary one, so both count as present; NONE
    // means there is no such table.
    MSICONDITION c = MsiDatabaseIsTablePersistentW(s->database, table);
    return c == MSICONDITION_TRUE || c == MSICONDITION_FALSE ? S_OK
           : c == MSICONDITION_NONE                          ? S_FALSE
                                                             : E_FAIL;
}

extern "C" HRESULT WcaOpenView(LPCWSTR query, MSIHANDLE *view)
{
    State *s = current();
    if (!s || !query || !view)
        return E_INVALIDARG;
    if (!s->database)
        return E_FAIL;
    return win32(MsiDatabaseOpenViewW(s->database, query, view));
}

extern "C" HRESULT WcaExecuteView(MSIHANDLE view, MSIHANDLE parameters)
{
    return win32(MsiViewExecute(view, parameters));
}

extern "C" HRESULT WcaOpenExecuteView(LPCWSTR query, MSIHANDLE *view)
{
    HRESULT hr = WcaOpenView(query, view);
    // The opened view stays in *view even when executing it fails; closing it is left to the
    // caller.
    if (SUCCEEDED(hr))
        hr = WcaExecuteView(*view, 0);
    return hr;
}

extern "C" HRESULT WcaFetchRecord(MSIHANDLE view, MSIHANDLE *record)
{
    if (!record)
        return E_INVALIDARG;
    // The end of the rows arrives as ERROR_NO_MORE_ITEMS, which the conversion turns into
    // E_NOMOREITEMS. That is a failure code, so a fetch loop must test for it before FAILED.
    return win32(MsiViewFetch(view, record));
}

// Works in two halves that should add up: scheduling extends the bar by, say, 1000 ticks, and the
// deferred action later advances it by 1000 in as many steps as it likes.
extern "C" HRESULT WcaProgressMessage(UINT cost, BOOL extend)
{
    State *s = current();
    if (!s)
        return E_INVALIDARG;
    MSIHANDLE r = MsiCreateRecord(3);
    int answer = IDOK;
    if (extend) {
        // Lengthens the bar (a cost known while scheduling).
        MsiRecordSetInteger(r, 1, 3);
        MsiRecordSetInteger(r, 2, static_cast<int>(cost));
        answer = MsiProcessMessage(s->install, INSTALLMESSAGE_PROGRESS, r);
    } else {
        // The first tick switches the bar to explicit progress messages.
        if (!s->explicit_progress) {
            MsiRecordSetInteger(r, 1, 1);
            MsiRecordSetInteger(r, 2, 1);
            MsiRecordSetInteger(r, 3, 0);
            answer = MsiProcessMessage(s->install, INSTALLMESSAGE_PROGRESS, r);
            s->explicit_progress = true;
        }
        // A cancel in answer to the switch message skips the tick, so the user's answer is not
        // overwritten by the next one.
        if (answer != IDCANCEL) {
            // The record is reused, so the switch message's fields are cleared first.
            MsiRecordClearData(r);
            MsiRecordSetInteger(r, 1, 2);
            MsiRecordSetInteger(r, 2, static_cast<int>(cost));
            MsiRecordSetInteger(r, 3, 0);
            answer = MsiProcessMessage(s->install, INSTALLMESSAGE_PROGRESS, r);
        }
    }
    MsiCloseHandle(r);
    if (answer == IDCANCEL) {
        // Remembered in the state, so WcaFinalize reports the cancel even if the caller ignores
        // this result.
        s->cancelled = true;
        return HRESULT_FROM_WIN32(ERROR_INSTALL_USEREXIT);
    }
    return S_OK;
}

extern "C" BOOL WcaCancelDetected(void)
{
    State *s = current();
    // Reports a cancel that an earlier call recorded; it does not ask the installer itself.
    return s && s->cancelled;
}

extern "C" HRESULT WcaDoDeferredAction(LPCWSTR action, LPCWSTR data, UINT cost)
{
    State *s = current();
    if (!s || !action)
        return E_INVALIDARG;
    // The property named after the action must be set before scheduling, because the installer
    // takes its value then as the deferred action's CustomActionData. Null data leaves the
    // property as it is.
    if (data) {
        HRESULT hr = WcaSetProperty(action, data);
        if (FAILED(hr))
            return hr;
    }
    // The bar grows before the action is scheduled, and a cancel seen here returns without
    // scheduling it. A cost of 0 sends no message.
    if (cost) {
        HRESULT hr = WcaProgressMessage(cost, TRUE);
        if (FAILED(hr))
            return hr;
    }
    UINT rc = MsiDoActionW(s->install, action);
    if (rc == ERROR_INSTALL_USEREXIT)
        s->cancelled = true;
    return win32(rc);
}
