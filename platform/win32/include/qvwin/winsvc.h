// The service control manager: its client calls (against simhost's manager,
// over the kernel socket) and a service program's entry (the control
// dispatcher, the control handler and the status it reports).
//
// Changes (create, delete, start) and controls are for administrators;
// anyone may open and query. A process that simhost's manager did not start
// for a service cannot become a dispatcher: StartServiceCtrlDispatcherA
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (as from a
// console). An own-process service runs the first entry of its table
// whatever names it: the names in the table and in
// RegisterServiceCtrlHandlerA are not compared with the service's own.
#pragma once

#include "qvwin/fileapi.h"
#include "qvwin/wintypes.h"

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020

#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_ALL_ACCESS 0xF01FF
#ifndef DELETE
#define DELETE 0x00010000
#endif

typedef struct SC_HANDLE__ *SC_HANDLE;
typedef LPVOID SC_LOCK;

#define SERVICE_NO_CHANGE 0xFFFFFFFF
#define SC_MANAGER_LOCK 0x0008
#define SERVICE_CHANGE_CONFIG 0x0002
typedef struct SERVICE_STATUS_HANDLE__ *SERVICE_STATUS_HANDLE;

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR *argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

#ifdef __cplusplus
extern "C" {
#endif

// The local machine's manager only (machineName NULL or empty): NULL with
// ERROR_INVALID_NAME for another machine, RPC_S_SERVER_UNAVAILABLE when the
// machine does not run.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_EXISTS when the key exists; the key gets Type, Start,
// ErrorControl, ImagePath (REG_EXPAND_SZ, as given), DisplayName and
// ObjectName ("LocalSystem" for NULL).
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such key.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// Removes the service's key with its subkeys. A service whose process runs
// is only marked: DeleteFlag 1 in its key, which goes when the process ends;
// a marked service cannot be started or configured
// (ERROR_SERVICE_MARKED_FOR_DELETE), nor deleted again.
BOOL DeleteService(SC_HANDLE service);
// Changes the type, start type and error control (SERVICE_NO_CHANGE keeps
// one); every other argument must be NULL. ERROR_INVALID_PARAMETER for a
// start type above SERVICE_DISABLED.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies,
                          LPCSTR serviceStartName, LPCSTR password, LPCSTR displayName);
// The machine's one database lock: NULL with ERROR_SERVICE_DATABASE_LOCKED
// while another holder has it.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
// Returns once the service's dispatcher has connected (ERROR_SERVICE_REQUEST_TIMEOUT
// when it did not within 30 s or the process ended first);
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR *argv);
// Sends the control and returns the status as it was: ERROR_INVALID_SERVICE_CONTROL
// for a control the service does not accept, ERROR_SERVICE_NOT_ACTIVE when it
// does not run, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// SC_STATUS_PROCESS_INFO only: the status with the process id of the
// service's program (0 while it does not run); ERROR_INSUFFICIENT_BUFFER
// with the size needed in *needed for a buffer too small.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Runs the service: the first entry's main on a thread of its own, the
// controls to the registered handler on this one. Returns TRUE once the
// service has reported SERVICE_STOPPED and its main has returned.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *serviceTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status, LPSERVICE_STATUS serviceStatus);

#ifdef __cplusplus
}
#endif
