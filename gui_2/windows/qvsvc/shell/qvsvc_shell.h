// The product service's program: its switches, its registration as a
// service with an event-log source, the service main with its start-up
// configuration (two runs of zarvomt), the control handler and the order in
// which the service starts and stops its parts.
#pragma once

#include "qvwin/winsvc.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

#define QVSVC_SERVICE_NAME "OxaQuorvanelService"
#define QVSVC_SOFTWARE_KEY "SOFTWARE\\OXA\\Quorvanel"
#define QVSVC_SERVICE_KEY "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv"
#define QVSVC_SOURCE_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OxaQuorvanelService"
#define QVSVC_MGMT_KEY "SOFTWARE\\OXA\\Quorvanel\\ManagementComponent"

#define QVSVC_VERSION_CHARS 255
// A path of the machine's drives, as the service keeps one.
#define QVSVC_PATH_CHARS 260
// What the tool's standard error gives a warning at most.
#define QVSVC_TOOL_TEXT_BYTES 1024

// The program: the four switches in order, then (without -RUNASEXE) the
// control dispatcher. Always 0.
int QvsvcProgramMain(int argc, char **argv);

// -REGISTER: the service, "Version" when -VERSION gave one, the event
// source. -UNREGISTER: the service and the event source go.
void QvsvcRegisterService(void);
void QvsvcUnregisterService(void);
// The version text of -VERSION and whether one was given.
extern char QvsvcVersionText[QVSVC_VERSION_CHARS + 1];
extern bool QvsvcVersionGiven;
// The source key with "EventMessageFile" (OxavSvcErr.dll beside the
// program) and "TypesSupported" 7, when the program is OxaZarSrv.exe.
void QvsvcRegisterEventSource(void);

void QvsvcServiceMain(DWORD argc, LPSTR *argv);
void QvsvcCtrlHandler(DWORD control);
// Reports own process, `state`, the check point and wait hint, accepting
// stop and shutdown.
void QvsvcSetStatus(DWORD state, DWORD checkPoint, DWORD waitHint);

// The OpenSSL check of the service main's step 3.
void QvsvcCheckOpenSsl(void);

// The start-up configuration: persist_path_info when PersistPathInfo is
// set, then the saved configuration. True.
bool QvsvcStartupConfig(void);
void QvsvcSetPersistPathInfo(bool on);
void QvsvcLoadDefaultConfig(void);

// One run of zarvomt.exe from the program's directory with `commandLine`,
// its standard error a new pipe, drained while it runs. False when the pipe
// or the process could not be made, or the exit code not be had;
// `text` gets at most QVSVC_TOOL_TEXT_BYTES - 1 bytes of standard error,
// terminated (empty when none).
bool QvsvcRunTool(const char *commandLine, DWORD *exitCode, char text[QVSVC_TOOL_TEXT_BYTES]);
