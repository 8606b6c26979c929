// OxavhostAgent's shell: its switches and registration, the service main
// with its control handler, the console mode, the start-up order (OpenSSL
// presence, the binding to the product service and the wait for it, the
// settings, the performance-counter provider) and the shutdown order.
#pragma once

#include "qvrpc/rpc.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

#define AGENT_SERVICE_NAME "OXAQVMgmtComp"
#define AGENT_DISPLAY_NAME "Oxa Quorvanel Remote Management component"
#define AGENT_SETTINGS_KEY "SOFTWARE\\OXA\\Quorvanel\\ManagementComponent"
// The word the installer's folder and service name share.
#define AGENT_INSTALL_WORD "OxavMgmtComp"

// The program: -REGISTER, -UNREGISTER, -RUNASEXE (any case), else the
// control dispatcher. Always 0.
int AgentProgramMain(int argc, char **argv);
void AgentRegisterService(void);
void AgentUnregisterService(void);

void AgentServiceMain(DWORD argc, LPSTR *argv);
// S1 to S9: the events, the OpenSSL check, running, the product service,
// the settings and threads, the main loop and the shutdown.
void AgentServiceStart(void);
void AgentServiceCtrlHandler(DWORD control);
BOOL AgentConsoleCtrlHandler(DWORD type);
void RunAsConsole(void);

// The binding to the product service's RPC endpoint.
struct ServicePipeBinding {
    RPC_BINDING_HANDLE handle = nullptr;
    RPC_CSTR text = nullptr;
    volatile bool stopRequested = false;
};
// A binding to "\pipe\OxaQV" on this computer, or null.
ServicePipeBinding *OpenServicePipeBinding(void);
void FreeServicePipeBinding(ServicePipeBinding *binding);
const char *BindingErrorText(int code);
// Step S5: true once the product service listens or a stop was asked for;
// false after about two minutes of checks.
bool WaitForProductService(ServicePipeBinding *binding);
// Overridable for tests: milliseconds slept before the first and between
// the later of the 40 checks.
extern DWORD AgentServiceWaitFirstMs, AgentServiceWaitNextMs;

// Step S2: both OpenSSL libraries in the system directory, else the direct
// error entry and false.
bool CheckOpenSslPresence(void);

// The settings of the agent, read once at start.
struct AgentSettings {
    bool enabled = false;
    uint32_t port = 9083;
    uint32_t heartbeatMinutes = 10;
    uint32_t singlePathGkOk = 1;
    uint32_t enablePerfmon = 1;
};
void ReadAgentSettings(AgentSettings *settings);

// The TLS files of the listener: REG_SZ values of the settings key, each
// defaulting as the installer lays them out. The pass phrase is never in
// the registry (every user may read it) and never logged.
struct AgentTlsFiles {
    char certificate[1300];
    char privateKey[1300];
    char passPhraseFile[1300];
};
void ReadAgentTlsFiles(AgentTlsFiles *files);
// The first line of the pass-phrase file (without its line end): false
// when it cannot be read.
bool ReadKeyPassPhrase(const char *path, char *phrase, size_t size);
extern bool AgentTlsOff;

// Reads the settings and the environment, checks the certificate, makes
// the agent (under AgentLock) and sets up the performance-counter provider.
void ReadAgentConfiguration(void);
// P1 to P4 with the program's path.
void SetupPerfCounters(const char *programPath);
