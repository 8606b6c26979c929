// The host agent's library binding and shared state (see agent_binding.h).
#include "agent_binding.h"

#include "mpapi_client.h"
#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvxml.h"
#include "qvwin/windows.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Finds the product's libraries and common directory through the registry and holds the state the
// agent's threads share. InitMpapiOnce takes the library's path from the product key, loads it and
// connects as a client, and remembers only success. The registry helpers return heap text that the
// receiver frees. The document version is kept in atomics, so it can be set and read without a
// mutex.
pthread_mutex_t AgentXmlMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t MpapiInitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t PerfFileMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t AgentReportFileMutex = PTHREAD_MUTEX_INITIALIZER;
char AgentCommonDir[AGENT_COMMON_DIR_CHARS];
AgentPerfUpdateFn AgentPerfUpdate;
AgentPerfCleanupFn AgentPerfCleanup;

namespace
{

// Read and written only under MpapiInitMutex, so a plain bool is enough.
bool g_mpapiReady;
std::atomic<uint32_t> g_docMajor{0}, g_docMinor{4};

bool is_absolute_drive_path(const char *path)
{
    // The tests run left to right and stop at the first mismatch, so a text shorter than three
    // characters is not read past its terminator. "C:\x.dll" passes; "C:x.dll" and "\\host\x.dll"
    // do not.
    return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
           path[2] == '\\';
}

// A terminated REG_SZ or REG_EXPAND_SZ value as a heap text, or null.
char *read_text(HKEY key, const char *name)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
        return nullptr;
    // The extra zeroed byte guarantees a terminator even when the stored value has none.
    char *text = static_cast<char *>(calloc(size + 1, 1));
    DWORD got = size;
    // The value may change between the size query and this read, so the type and length are
    // checked again.
    if (text &&
        (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &got) != ERROR_SUCCESS ||
         (type != REG_SZ && type != REG_EXPAND_SZ) || got > size)) {
        free(text);
        return nullptr;
    }
    return text;
}

} // namespace

void AgentDirectEntry(int type, const char *module, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s" so that percent signs in it are not taken as format
    // directives.
    OxavUtil_log_event("OxaQuorvanelManagementComponent", type, module ? module : AGENT_DIRECT_MODULE, 0, 0,
                       "%s", text);
}

void ReadZarvoCommonDir(void)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    char *text = read_text(key, "ZarvoCommonDir");
    RegCloseKey(key);
    if (!text)
        return;
    snprintf(AgentCommonDir, sizeof AgentCommonDir, "%s", text);
    free(text);
}

bool ProductLibraryPath(const char *fileName, char **path)
{
    *path = nullptr;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char *text = read_text(key, fileName);
    RegCloseKey(key);
    if (text && !is_absolute_drive_path(text)) {
        free(text);
        text = nullptr;
    }
    *path = text;
    return true;
}

bool LoadProductLibrary(const char *fileName, HMODULE *module, uint32_t *status)
{
    if (!status)
        return true;
    if (!fileName || !module) {
        *status = MPAPI_ERR_INVALID_ARG;
        return true;
    }
    *module = nullptr;
    char *path = nullptr;
    if (ProductLibraryPath(fileName, &path) && path)
        *module = LoadLibraryA(path);
    // Reached with a null path too, which free accepts.
    free(path);
    *status = *module ? 0 : MPAPI_ERR_FILE_OPEN;
    return *module == nullptr;
}

bool InitMpapiOnce(void)
{
    // Held through loading and connecting, so a second thread waits for the outcome instead of
    // starting its own attempt.
    AgentMutexHold hold(MpapiInitMutex);
    if (g_mpapiReady)
        return true;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    HMODULE module = nullptr;
    uint32_t code = 0;
    int context = 0;
    // True means the load failed, so the connection is tried only in the else branch. Either way,
    // the entry below reports the code found in status.errNo.
    if (LoadProductLibrary(AGENT_MPAPI_LIBRARY, &module, &code)) {
        status.errNo = code;
    } else if (MpapiConnect(&context, &status, AGENT_APPLICATION_NAME) == 0) {
        g_mpapiReady = true;
        return true;
    }
    AgentDirectEntry(1, nullptr, "MPAPI init error=%d.", static_cast<int>(status.errNo));
    return false;
}

void AgentDocumentVersion(uint32_t *major, uint32_t *minor)
{
    *major = g_docMajor;
    *minor = g_docMinor;
}

void AgentSetDocumentVersion(uint32_t major, uint32_t minor)
{
    g_docMajor = major;
    g_docMinor = minor;
}

void AgentUseDocumentVersion(void)
{
    QvXmlSetCurrentVersion(g_docMajor, g_docMinor);
}
