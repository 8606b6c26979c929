// The custom-action utility kit: what a custom-action library of a package
// uses of the installer through one set of calls. A call of a custom action
// begins with WcaInitialize and ends with WcaFinalize; in between the
// library logs (to the installer's log, each line led by its log name), reads
// and sets properties, queries the package's tables, builds and reads
// CustomActionData (fields separated by U+0080), schedules deferred actions
// with a progress cost, and runs programs quietly. Strings the kit returns
// are allocated for the caller, who frees them with ReleaseStr.
#pragma once

#include "qvcom/hresult.h"
#include "qvwin/msi.h"

#include <cstdarg>

// Log levels of WcaLog: a trace line is written only when the package's
// property MsiLogging or the environment asks for more than the standard log.
typedef enum LOGLEVEL {
    LOGMSG_TRACEONLY = 0,
    LOGMSG_VERBOSE = 1,
    LOGMSG_STANDARD = 2,
} LOGLEVEL;

// The separator of CustomActionData fields.
#define WCA_CA_DATA_SEPARATOR u'\x80'

#define E_NOMOREITEMS HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)

#ifdef __cplusplus
extern "C" {
#endif

HRESULT WcaInitialize(MSIHANDLE install, LPCSTR logName);
// The result a custom action returns: ERROR_INSTALL_USEREXIT once a cancel
// was seen, else `result`.
UINT WcaFinalize(UINT result);
BOOL WcaIsInitialized(void);
MSIHANDLE WcaGetInstallHandle(void);
// The package's database (the kit keeps and closes it).
MSIHANDLE WcaGetDatabaseHandle(void);
LPCSTR WcaGetLogName(void);

// printf-like: %S (and %ls) take a UTF-16 string.
void WcaLog(LOGLEVEL level, LPCSTR format, ...);
void WcaLogError(HRESULT hr, LPCSTR format, ...);
// The line as it is, without a format.
void WcaLogLine(LPCSTR line);

BOOL WcaIsPropertySet(LPCSTR property);
HRESULT WcaGetProperty(LPCWSTR property, LPWSTR *value);
HRESULT WcaGetFormattedProperty(LPCWSTR property, LPWSTR *value);
HRESULT WcaGetFormattedString(LPCWSTR text, LPWSTR *value);
// E_INVALIDARG for a property that is not an integer (an empty one is
// MSI_NULL_INTEGER).
HRESULT WcaGetIntProperty(LPCWSTR property, int *value);
HRESULT WcaSetProperty(LPCWSTR property, LPCWSTR value);
HRESULT WcaSetIntProperty(LPCWSTR property, int value);

HRESULT WcaGetRecordString(MSIHANDLE record, UINT field, LPWSTR *value);
HRESULT WcaGetRecordFormattedString(MSIHANDLE record, UINT field, LPWSTR *value);
HRESULT WcaGetRecordInteger(MSIHANDLE record, UINT field, int *value);
// The whole binary field, freed with WcaFreeStream.
HRESULT WcaGetRecordStream(MSIHANDLE record, UINT field, BYTE **data, DWORD *size);
void WcaFreeStream(BYTE *data);

// S_OK when the package has the table, S_FALSE when not.
HRESULT WcaTableExists(LPCWSTR table);
HRESULT WcaOpenView(LPCWSTR query, MSIHANDLE *view);
HRESULT WcaExecuteView(MSIHANDLE view, MSIHANDLE parameters);
HRESULT WcaOpenExecuteView(LPCWSTR query, MSIHANDLE *view);
// S_OK with a record, E_NOMOREITEMS at the end.
HRESULT WcaFetchRecord(MSIHANDLE view, MSIHANDLE *record);

// CustomActionData: a field joins the data after a separator (none when
// the data is still empty); reading takes the next field and moves past it.
HRESULT WcaWriteStringToCaData(LPCWSTR value, LPWSTR *data);
HRESULT WcaWriteIntegerToCaData(int value, LPWSTR *data);
HRESULT WcaReadStringFromCaData(LPWSTR *data, LPWSTR *value);
HRESULT WcaReadIntegerFromCaData(LPWSTR *data, int *value);

// Sets the action's property to the data, adds `cost` ticks to the progress
// bar and has the installer schedule the action.
HRESULT WcaDoDeferredAction(LPCWSTR action, LPCWSTR data, UINT cost);
// Advances (or, with `extend`, lengthens) the progress bar by `cost` ticks.
// HRESULT_FROM_WIN32(ERROR_INSTALL_USEREXIT) once the user cancelled.
HRESULT WcaProgressMessage(UINT cost, BOOL extend);
BOOL WcaCancelDetected(void);

// Runs a command line without a window, its output read through a pipe and
// each line logged; once the output has ended the wait for the program is
// at most `timeout` ms (one still running counts as STILL_ACTIVE). S_OK for
// exit code 0, else HRESULT_FROM_WIN32 of the exit code or of the failure to
// start it.
HRESULT QuietExec(LPWSTR command, DWORD timeout, BOOL logCommand, BOOL logOutput);

// Strings the kit allocated.
HRESULT StrAllocString(LPWSTR *out, LPCWSTR value, size_t length);
void StrFree(LPVOID value);

#ifdef __cplusplus
}
#endif

#define ReleaseStr(p)                                                                                        \
    if (p) {                                                                                                 \
        StrFree(p);                                                                                          \
    }
#define ReleaseNullStr(p)                                                                                    \
    if (p) {                                                                                                 \
        StrFree(p);                                                                                          \
        p = nullptr;                                                                                         \
    }
