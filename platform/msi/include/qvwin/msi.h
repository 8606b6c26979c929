// The installer engine's interface: package databases (SQLite files made by
// msibuild), their views and records, and the session a custom action is
// handed (properties, conditions, actions, modes, messages, target folders,
// feature states). Narrow functions take and give UTF-8; the wide ones
// UTF-16. Every function returns a Windows error code (or the documented
// value) and never throws.
#pragma once

#include "qvwin/winerror.h"
#include "qvwin/wintypes.h"

typedef unsigned long MSIHANDLE;

#define MSI_NULL_INTEGER 0x80000000

// Result codes an installer call or a custom action returns.
#ifndef ERROR_INSTALL_USEREXIT
#define ERROR_INSTALL_USEREXIT 1602
#endif
#ifndef ERROR_INSTALL_FAILURE
#define ERROR_INSTALL_FAILURE 1603
#endif
#ifndef ERROR_INSTALL_SUSPEND
#define ERROR_INSTALL_SUSPEND 1604
#endif
#ifndef ERROR_UNKNOWN_PRODUCT
#define ERROR_UNKNOWN_PRODUCT 1605
#endif
#ifndef ERROR_UNKNOWN_FEATURE
#define ERROR_UNKNOWN_FEATURE 1606
#endif
#ifndef ERROR_UNKNOWN_COMPONENT
#define ERROR_UNKNOWN_COMPONENT 1607
#endif
#ifndef ERROR_UNKNOWN_PROPERTY
#define ERROR_UNKNOWN_PROPERTY 1608
#endif
#ifndef ERROR_INVALID_HANDLE_STATE
#define ERROR_INVALID_HANDLE_STATE 1609
#endif
#ifndef ERROR_INSTALL_PACKAGE_OPEN_FAILED
#define ERROR_INSTALL_PACKAGE_OPEN_FAILED 1619
#endif
#ifndef ERROR_INSTALL_PACKAGE_INVALID
#define ERROR_INSTALL_PACKAGE_INVALID 1620
#endif
#ifndef ERROR_FUNCTION_NOT_CALLED
#define ERROR_FUNCTION_NOT_CALLED 1626
#endif
#ifndef ERROR_FUNCTION_FAILED
#define ERROR_FUNCTION_FAILED 1627
#endif
#ifndef ERROR_INVALID_TABLE
#define ERROR_INVALID_TABLE 1628
#endif
#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629
#endif
#ifndef ERROR_CREATE_FAILED
#define ERROR_CREATE_FAILED 1631
#endif
#ifndef ERROR_INVALID_COMMAND_LINE
#define ERROR_INVALID_COMMAND_LINE 1639
#endif
#ifndef ERROR_BAD_QUERY_SYNTAX
#define ERROR_BAD_QUERY_SYNTAX 1615
#endif
#ifndef ERROR_INVALID_FIELD
#define ERROR_INVALID_FIELD 1616
#endif
#ifndef ERROR_SUCCESS_REBOOT_REQUIRED
#define ERROR_SUCCESS_REBOOT_REQUIRED 3010
#endif
#ifndef ERROR_MORE_DATA
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234
#endif
#endif
#ifndef ERROR_NO_MORE_ITEMS
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259
#endif
#endif

// MsiOpenDatabase's persist modes (given as the pointer value).
#define MSIDBOPEN_READONLY ((LPCSTR)0)
#define MSIDBOPEN_TRANSACT ((LPCSTR)1)
#define MSIDBOPEN_DIRECT ((LPCSTR)2)
#define MSIDBOPEN_CREATE ((LPCSTR)3)

typedef enum tagMSICONDITION {
    MSICONDITION_FALSE = 0,
    MSICONDITION_TRUE = 1,
    MSICONDITION_NONE = 2,
    MSICONDITION_ERROR = 3,
} MSICONDITION;

typedef enum tagMSIRUNMODE {
    MSIRUNMODE_ADMIN = 0,
    MSIRUNMODE_ADVERTISE = 1,
    MSIRUNMODE_MAINTENANCE = 2,
    MSIRUNMODE_ROLLBACKENABLED = 3,
    MSIRUNMODE_LOGENABLED = 4,
    MSIRUNMODE_OPERATIONS = 5,
    MSIRUNMODE_REBOOTATEND = 6,
    MSIRUNMODE_REBOOTNOW = 7,
    MSIRUNMODE_CABINET = 8,
    MSIRUNMODE_SOURCESHORTNAMES = 9,
    MSIRUNMODE_TARGETSHORTNAMES = 10,
    MSIRUNMODE_WINDOWS9X = 12,
    MSIRUNMODE_ZAWENABLED = 13,
    MSIRUNMODE_SCHEDULED = 16,
    MSIRUNMODE_ROLLBACK = 17,
    MSIRUNMODE_COMMIT = 18,
} MSIRUNMODE;

typedef enum tagINSTALLSTATE {
    INSTALLSTATE_UNKNOWN = -1,
    INSTALLSTATE_ABSENT = 2,
    INSTALLSTATE_LOCAL = 3,
    INSTALLSTATE_SOURCE = 4,
    INSTALLSTATE_DEFAULT = 5,
} INSTALLSTATE;

// Message kinds of MsiProcessMessage (the high byte); the low bits of an
// error or warning carry the button and icon flags.
typedef enum tagINSTALLMESSAGE {
    INSTALLMESSAGE_FATALEXIT = 0x00000000,
    INSTALLMESSAGE_ERROR = 0x01000000,
    INSTALLMESSAGE_WARNING = 0x02000000,
    INSTALLMESSAGE_USER = 0x03000000,
    INSTALLMESSAGE_INFO = 0x04000000,
    INSTALLMESSAGE_ACTIONSTART = 0x08000000,
    INSTALLMESSAGE_ACTIONDATA = 0x09000000,
    INSTALLMESSAGE_PROGRESS = 0x0A000000,
    INSTALLMESSAGE_COMMONDATA = 0x0B000000,
} INSTALLMESSAGE;

// Answers of MsiProcessMessage besides an error.
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDABORT
#define IDABORT 3
#endif
#ifndef IDRETRY
#define IDRETRY 4
#endif
#ifndef IDIGNORE
#define IDIGNORE 5
#endif
#ifndef IDYES
#define IDYES 6
#endif
#ifndef IDNO
#define IDNO 7
#endif

// Summary information: property ids and value types.
#define PID_TITLE 2
#define PID_SUBJECT 3
#define PID_AUTHOR 4
#define PID_KEYWORDS 5
#define PID_COMMENTS 6
#define PID_TEMPLATE 7
#define PID_REVNUMBER 9
#define PID_CREATE_DTM 12
#define PID_PAGECOUNT 14
#define PID_WORDCOUNT 15
#define PID_APPNAME 18
#define PID_SECURITY 19
#define VT_EMPTY 0
#define VT_I2 2
#define VT_I4 3
#define VT_LPSTR 30
#define VT_FILETIME 64

#ifdef __cplusplus
extern "C" {
#endif

UINT MsiCloseHandle(MSIHANDLE handle);
UINT MsiCloseAllHandles(void);

// Databases and views. A query is the installer's SQL ("SELECT `A` FROM
// `T` WHERE `B`=?"); "?" markers take the fields of the record given to
// MsiViewExecute, in order.
UINT MsiOpenDatabaseA(LPCSTR path, LPCSTR persist, MSIHANDLE *database);
UINT MsiDatabaseOpenViewA(MSIHANDLE database, LPCSTR query, MSIHANDLE *view);
UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE *view);
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters);
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE *record);
UINT MsiViewClose(MSIHANDLE view);
UINT MsiDatabaseCommit(MSIHANDLE database);
// MSICONDITION_TRUE for a table of the package, MSICONDITION_NONE for none
// of that name.
MSICONDITION MsiDatabaseIsTablePersistentA(MSIHANDLE database, LPCSTR table);
MSICONDITION MsiDatabaseIsTablePersistentW(MSIHANDLE database, LPCWSTR table);
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);

// Records: fields 1..N (0 is the template of MsiFormatRecord).
MSIHANDLE MsiCreateRecord(UINT fields);
UINT MsiRecordGetFieldCount(MSIHANDLE record);
BOOL MsiRecordIsNull(MSIHANDLE record, UINT field);
UINT MsiRecordClearData(MSIHANDLE record);
int MsiRecordGetInteger(MSIHANDLE record, UINT field);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, LPSTR buffer, LPDWORD length);
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR buffer, LPDWORD length);
UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, LPCSTR value);
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value);
UINT MsiRecordDataSize(MSIHANDLE record, UINT field);
// Reads the next bytes of a binary field; `length` in, bytes read out
// (0 at the end). A null buffer gives the bytes left.
UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char *buffer, LPDWORD length);
UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, LPSTR buffer, LPDWORD length);
UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, LPWSTR buffer, LPDWORD length);

// The session. In a deferred, rollback or commit action only the properties
// CustomActionData, ProductCode and UserSID can be read.
UINT MsiGetPropertyA(MSIHANDLE install, LPCSTR name, LPSTR buffer, LPDWORD length);
UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, LPDWORD length);
UINT MsiSetPropertyA(MSIHANDLE install, LPCSTR name, LPCSTR value);
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value);
MSICONDITION MsiEvaluateConditionA(MSIHANDLE install, LPCSTR condition);
MSICONDITION MsiEvaluateConditionW(MSIHANDLE install, LPCWSTR condition);
// Runs a standard or custom action now; a deferred custom action is
// written into the script with its CustomActionData taken from the property
// of its name.
UINT MsiDoActionA(MSIHANDLE install, LPCSTR action);
UINT MsiDoActionW(MSIHANDLE install, LPCWSTR action);
BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode);
UINT MsiSetMode(MSIHANDLE install, MSIRUNMODE mode, BOOL state);
// Logs, reports progress or shows (logs) an error; answers IDOK, IDCANCEL
// once the user cancelled, 0 for a message nobody takes, -1 on a bad call.
int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind, MSIHANDLE record);
UINT MsiGetTargetPathA(MSIHANDLE install, LPCSTR folder, LPSTR buffer, LPDWORD length);
UINT MsiGetTargetPathW(MSIHANDLE install, LPCWSTR folder, LPWSTR buffer, LPDWORD length);
UINT MsiSetTargetPathA(MSIHANDLE install, LPCSTR folder, LPCSTR path);
UINT MsiGetFeatureStateA(MSIHANDLE install, LPCSTR feature, INSTALLSTATE *installed, INSTALLSTATE *action);
UINT MsiGetFeatureStateW(MSIHANDLE install, LPCWSTR feature, INSTALLSTATE *installed, INSTALLSTATE *action);
UINT MsiSetFeatureStateA(MSIHANDLE install, LPCSTR feature, INSTALLSTATE state);
UINT MsiGetComponentStateA(MSIHANDLE install, LPCSTR component, INSTALLSTATE *installed,
                           INSTALLSTATE *action);
// The language of the session (the package's ProductLanguage).
WORD MsiGetLanguage(MSIHANDLE install);

// Summary information of a package given by its database handle or, with
// database 0, by its path.
UINT MsiGetSummaryInformationA(MSIHANDLE database, LPCSTR path, UINT updateCount, MSIHANDLE *summary);
UINT MsiSummaryInfoGetPropertyA(MSIHANDLE summary, UINT property, UINT *type, INT *integer, FILETIME *time,
                                LPSTR buffer, LPDWORD length);
UINT MsiSummaryInfoGetPropertyCount(MSIHANDLE summary, UINT *count);

#ifdef __cplusplus
}
#endif
