// The start-up steps of the agent (see agent_service.h).
#include "agent_service.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "console_agent.h"
#include "host_agent.h"
#include "mgmt_connection.h"

#include "qvsvc_rpc.h"
#include "qvwin/crtio.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/windows.h"

#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Gives the agent its start-up steps: binding to the product service's pipe and waiting for it,
// looking for the OpenSSL libraries, and turning registry settings into a running host agent.
// ReadAgentConfiguration ties the later steps together: it reads the settings, hands the TLS file
// names to the listener and then creates the agent, all under AgentLock once the settings say it
// is enabled. The performance counters are set up last and do not depend on the agent being
// enabled. A missing registry value falls back to a default and does not stop the rest.
DWORD AgentServiceWaitFirstMs = 1000, AgentServiceWaitNextMs = 3000;
bool AgentTlsOff;

namespace
{

// Checks made after the first, immediate one. With the default waits the longest wait is 1000 + 39
// * 3000 = 118000 ms, just under two minutes.
constexpr int kServiceChecks = 40;

// clang-format off
constexpr char kOpenSslMissing[] = "OpenSSL binaries are missing in windows\\system32 directory and hence Oxa Quorvanel Remote Management Component service won't be started.";
#define AGENT_OPENSSL_STAT_FAILED "stat() failed to find the existence of OpenSSL binaries in windows\\system32 directory. errno: %d"
// clang-format on

// A REG_DWORD value, else `fallback`.
uint32_t read_dword(HKEY key, const char *name, uint32_t fallback)
{
    // `size` goes in as the room available and comes back as the bytes stored, so a value that is
    // not exactly four bytes long is refused too.
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return fallback;
    return value;
}

// A REG_SZ value into `text`; false (text untouched) when missing or of
// another type.
bool read_text(HKEY key, const char *name, char *text, size_t size)
{
    char value[1300];
    // One byte is held back because a registry string need not be stored with a terminator; it is
    // added after the query. A value longer than 1299 bytes fails the query and counts as missing.
    DWORD type = 0, length = sizeof value - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &length) !=
            ERROR_SUCCESS ||
        type != REG_SZ || length == 0)
        return false;
    value[length] = '\0';
    snprintf(text, size, "%s", value);
    return true;
}

bool file_exists(const char *path)
{
    struct _stat st;
    return _stat(path, &st) == 0;
}

} // namespace

// Composing the text and making a handle from it does not contact the service, so a non-null
// answer does not mean that it runs; WaitForProductService finds that out. The caller frees the
// result with FreeServicePipeBinding.
ServicePipeBinding *OpenServicePipeBinding(void)
{
    auto *binding = new ServicePipeBinding;
    RPC_STATUS status = RpcStringBindingComposeA(
        nullptr, reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_PROTSEQ)), nullptr,
        reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_ENDPOINT)), nullptr, &binding->text);
    if (status == RPC_S_OK)
        status = RpcBindingFromStringBindingA(binding->text, &binding->handle);
    if (status != RPC_S_OK) {
        FreeServicePipeBinding(binding);
        return nullptr;
    }
    return binding;
}

// Accepts null and a binding that was only partly opened, as OpenServicePipeBinding passes on
// failure. Handle and text are separate RPC allocations, so both go before the struct that holds
// them.
void FreeServicePipeBinding(ServicePipeBinding *binding)
{
    if (!binding)
        return;
    if (binding->handle)
        RpcBindingFree(&binding->handle);
    if (binding->text)
        RpcStringFreeA(&binding->text);
    delete binding;
}

const char *BindingErrorText(int code)
{
    switch (code) {
    case 0:
        return "Server endpoint could not be found";
    case 1:
        return "Failed to initialize client endpoint";
    default:
        return "unknown error code";
    }
}

// True means that the wait is over, not that the service answers: a stop request ends it with true
// as well, and stopRequested tells the two apart. `binding` must not be null.
bool WaitForProductService(ServicePipeBinding *binding)
{
    auto ready = [&] {
        return binding->stopRequested || RpcMgmtIsServerListening(binding->handle) == RPC_S_OK;
    };
    if (ready())
        return true;
    Sleep(AgentServiceWaitFirstMs);
    for (int check = 0; check < kServiceChecks; ++check) {
        if (ready())
            return true;
        // No sleep follows the last check, as nothing would look again afterwards. A stop request
        // is noticed at the next check, up to one wait later.
        if (check + 1 < kServiceChecks)
            Sleep(AgentServiceWaitNextMs);
    }
    return false;
}

bool CheckOpenSslPresence(void)
{
    char system[AGENT_PATH_CHARS + 1];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    // A length of the buffer size or more is the room needed, not a path that was written, so it
    // counts as a failure.
    if (length == 0 || length >= sizeof system)
        system[0] = '\0';
    for (const char *file : {"\\libeay32.dll", "\\ssleay32.dll"}) {
        char path[AGENT_PATH_CHARS + 32];
        snprintf(path, sizeof path, "%s%s", system, file);
        struct _stat st;
        if (_stat(path, &st) == 0)
            continue;
        // A missing file gets the plain message, another failure is reported with its errno. The
        // first file that fails ends the check, so one entry is written even when both are
        // missing.
        if (errno == ENOENT)
            AgentDirectEntry(
                1, nullptr, "%s",
                "OpenSSL binaries are missing in windows\\system32 directory and hence Oxa Quorvanel "
                "Remote Management Component service won't be started.");
        else
            AgentDirectEntry(1, nullptr, AGENT_OPENSSL_STAT_FAILED, errno);
        return false;
    }
    return true;
}

void ReadAgentSettings(AgentSettings *settings)
{
    *settings = AgentSettings{};
    HKEY key = nullptr;
    // The open asks for write access too, so an account that may only read the key fails here and
    // gets the defaults of AgentSettings.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_SETTINGS_KEY, 0,
                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS)
        return;
    // Exactly 1 enables the agent; a missing value, another type or a 2 leaves it off.
    settings->enabled = read_dword(key, "Enable", 0) == 1;
    if (settings->enabled) {
        settings->port = read_dword(key, "Port_Number", AGENT_DEFAULT_PORT);
        settings->heartbeatMinutes = read_dword(key, "Heartbeat_Interval", AGENT_DEFAULT_HEARTBEAT);
        settings->singlePathGkOk = read_dword(key, "SinglePathGKOK", 1);
    }
    settings->enablePerfmon = read_dword(key, "EnablePerfmon", 1);
    RegCloseKey(key);
}

void ReadAgentTlsFiles(AgentTlsFiles *files)
{
    ReadZarvoCommonDir();
    // Defaults come first, as read_text leaves its target alone when a value is missing. No
    // separator is added, so AgentCommonDir has to end in one.
    snprintf(files->certificate, sizeof files->certificate, "%sserver.pem", AgentCommonDir);
    snprintf(files->passPhraseFile, sizeof files->passPhraseFile, "%sserver.pass", AgentCommonDir);
    HKEY key = nullptr;
    bool keyOpen = RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_SETTINGS_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (keyOpen)
        read_text(key, "Certificate_File", files->certificate, sizeof files->certificate);
    // The private key defaults to the certificate file, so this copy must follow the read of
    // Certificate_File. With that set to D:\a.pem and no Private_Key_File, both names are
    // D:\a.pem; copied earlier, the key would still name server.pem.
    snprintf(files->privateKey, sizeof files->privateKey, "%s", files->certificate);
    if (keyOpen) {
        read_text(key, "Private_Key_File", files->privateKey, sizeof files->privateKey);
        read_text(key, "Key_Passphrase_File", files->passPhraseFile, sizeof files->passPhraseFile);
        RegCloseKey(key);
    }
}

// Takes the first line of the file, up to size - 1 characters, without its line end. An empty file
// gives false and an empty phrase; a blank first line gives true and an empty phrase.
bool ReadKeyPassPhrase(const char *path, char *phrase, size_t size)
{
    if (!size)
        return false;
    phrase[0] = '\0';
    FILE *file = QvCrtFopen(path, "r");
    if (!file)
        return false;
    bool ok = fgets(phrase, static_cast<int>(size), file) != nullptr;
    fclose(file);
    if (!ok) {
        phrase[0] = '\0';
        return false;
    }
    phrase[strcspn(phrase, "\r\n")] = '\0';
    return true;
}

void SetupPerfCounters(const char *programPath)
{
    // P2: the folder the agent's own folder lies in holds the manifest and
    // the provider.
    char directory[AGENT_PATH_CHARS + 1] = "";
    if (programPath) {
        const char *word = strstr(programPath, AGENT_INSTALL_WORD);
        // Keeps the text before the first match, including the separator in front of it, because
        // the file names below are appended directly. Without a match the folder stays empty.
        if (word)
            snprintf(directory, sizeof directory, "%.*s", static_cast<int>(word - programPath), programPath);
    }
    // P3, without a command shell.
    char system[AGENT_PATH_CHARS + 1];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system)
        system[0] = '\0';
    // With both paths at their longest the command line takes 2 * AGENT_PATH_CHARS + 33 bytes with
    // its terminator, which the 64 spare bytes cover.
    char tool[AGENT_PATH_CHARS + 32], commandLine[2 * AGENT_PATH_CHARS + 64];
    snprintf(tool, sizeof tool, "%s\\lodctr.exe", system);
    snprintf(commandLine, sizeof commandLine, "\"%s\" /m:\"%squorvanel.man\"", tool, directory);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    DWORD exitCode = 0;
    if (!CreateProcessA(tool, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        exitCode = GetLastError();
    } else {
        // There is no time limit: start-up goes on once the tool has ended and its exit code is
        // final.
        WaitForSingleObject(process.hProcess, INFINITE);
        if (!GetExitCodeProcess(process.hProcess, &exitCode))
            exitCode = GetLastError();
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The number is either the tool's exit code or the Windows error that kept it from running.
    // After logging it the provider is still loaded.
    if (exitCode != 0)
        AgentDirectEntry(1, nullptr, "Error Loading quorvanel.man, error:%d", static_cast<int>(exitCode));

    // P4: by the absolute path in that folder only; a bare name would let
    // the loader's search path run a planted library as the service.
    HMODULE provider = nullptr;
    // Takes drive-letter paths such as C:\x\; an empty or network path goes to the other branch,
    // which sets a last error so that the message below has a code to report.
    if (directory[0] && (directory[1] == ':' && directory[2] == '\\')) {
        char path[AGENT_PATH_CHARS + 64];
        snprintf(path, sizeof path, "%sOxavPerfmonPmiPrvdr.dll", directory);
        provider = LoadLibraryA(path);
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    if (!provider) {
        AgentDirectEntry(2, nullptr, "Failed to load Perfmon pmi provider, error:%d",
                         static_cast<int>(GetLastError()));
        return;
    }
    // The library stays loaded, since the pointers kept here lead into it. A missing entry point
    // is logged and leaves its pointer null, without giving up the other one.
    AgentPerfUpdate =
        reinterpret_cast<AgentPerfUpdateFn>(GetProcAddress(provider, "UpdateWindowsPerfCounters"));
    if (!AgentPerfUpdate)
        AgentDirectEntry(2, nullptr,
                         "Cannot get address for UpdateWindowsPerfCounters enntry point, error:%d",
                         static_cast<int>(GetLastError()));
    AgentPerfCleanup =
        reinterpret_cast<AgentPerfCleanupFn>(GetProcAddress(provider, "CleanupWindowsPerfCounters"));
    if (!AgentPerfCleanup)
        AgentDirectEntry(2, nullptr,
                         "Cannot get address for CleanupWindowsPerfCounters entry point, error:%d",
                         static_cast<int>(GetLastError()));
}

void ReadAgentConfiguration(void)
{
    AgentSettings settings;
    ReadAgentSettings(&settings);
    if (settings.enabled) {
        // Held to the end of this block, so it is released before SetupPerfCounters waits for
        // another process.
        AgentMutexHold hold(AgentLock);
        AgentSetLogLevel(getenv("QVMGMT_LOG_LEVEL"));
        // The variable's presence decides, not its value: QVMGMT_SSL_OFF=0 turns TLS off too.
        AgentTlsOff = getenv("QVMGMT_SSL_OFF") != nullptr;
        AgentTlsFiles tls;
        ReadAgentTlsFiles(&tls);
        // The console agent starts serving as the agent is made: the
        // listener's TLS files are known before.
        QVmgmtTlsSettings listener;
        listener.off = AgentTlsOff;
        listener.certificate = tls.certificate;
        listener.privateKey = tls.privateKey;
        listener.passPhraseFile = tls.passPhraseFile;
        listener.readPassPhrase = ReadKeyPassPhrase;
        SetMgmtTlsSettings(listener);
        RegisterConsoleSocketThread(QVmgmtConsoleSocketThread);
        // With TLS on and no certificate file, no agent is created and AgentPointer is not
        // assigned. With TLS off the file is not looked for.
        if (!AgentTlsOff && !file_exists(tls.certificate))
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_UNRECOVERABLE, "Cannot access SSL Certificate file: %s.",
                          tls.certificate);
        else
            AgentPointer =
                CreateHostAgent(settings.port, settings.heartbeatMinutes, settings.singlePathGkOk == 1);
    }
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (settings.enablePerfmon != 0 && GetVersionExA(&version) && version.dwMajorVersion >= 6) {
        char path[AGENT_PATH_CHARS + 1];
        DWORD length = GetModuleFileNameA(nullptr, path, AGENT_PATH_CHARS + 1);
        // A length at the limit may mean a cut path, so an empty one is passed instead;
        // SetupPerfCounters then finds no folder and does not load the provider.
        SetupPerfCounters(length == 0 || length >= AGENT_PATH_CHARS ? "" : path);
    }
}
