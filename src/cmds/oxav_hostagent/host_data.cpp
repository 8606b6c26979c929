// The host identity and the report files (see host_data.h).
#include "host_data.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "agent_private.h"

#include "oxav_mpapi/host_info.h"
#include "qvwin/crtio.h"
#include "qvwin/windows.h"
#include "qvwin/winsock2.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Collects what the agent tells about its host, and names, writes and removes the report files.
// InitHostIdentity fills the globals AgentHost and AgentReportFiles in a fixed order, because the
// address lookup needs the host name and the file names need both host name and host id. A failed
// name, address or system lookup leaves its fields empty or zero and the work goes on; only the
// closing library call decides the result. The globals have no lock of their own here.
AgentHostIdentity AgentHost;
HostAgentReportFiles AgentReportFiles;

namespace
{

// The library's table entry is cast to this type before the call, so it must match the real
// function exactly.
typedef int (*PvtVersionFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_pvtVersionInfo_t *, qvmp_StatusMsg_t *);

// The first address the host name resolves to, as text.
bool first_address(const char *host, char *text, size_t size)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (QvWinsockGetAddrInfo(host, nullptr, &hints, &list) != 0 || !list)
        return false;
    // Only the first entry is looked at. NI_NUMERICHOST gives the address in digits instead of
    // looking up a name.
    bool ok = (list->ai_family == AF_INET || list->ai_family == AF_INET6) &&
              getnameinfo(list->ai_addr, list->ai_addrlen, text, static_cast<socklen_t>(size), nullptr, 0,
                          NI_NUMERICHOST) == 0;
    freeaddrinfo(list);
    return ok;
}

void read_product_version(char *text, size_t size)
{
    text[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    char value[AGENT_VERSION_CHARS + 1];
    // One byte is held back because a registry string may be stored without its terminator, which
    // is added below at the returned length.
    DWORD type = 0, length = sizeof value - 1;
    if (RegQueryValueExA(key, "Version", nullptr, &type, reinterpret_cast<BYTE *>(value), &length) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[length < sizeof value ? length : sizeof value - 1] = '\0';
        snprintf(text, size, "%s", value);
    }
    RegCloseKey(key);
}

} // namespace

void AgentFormReportFiles(const char *directory, const char *hostName, uint32_t hostId,
                          HostAgentReportFiles *files)
{
    snprintf(files->summary, sizeof files->summary, "%s%s_summary.xml", directory, hostName);
    snprintf(files->detail, sizeof files->detail, "%s%s_detail.xml", directory, hostName);
    // The perf file is named by the host id in hex: 0x1a2b gives "1a2b_perf.xml". No separator is
    // added, so `directory` must end with one.
    snprintf(files->perf, sizeof files->perf, "%s%x_perf.xml", directory, hostId);
    snprintf(files->serv, sizeof files->serv, "%s%s_serv.xml", directory, hostName);
}

void AgentProductVersionText(const char *version, char *out, size_t size)
{
    // Splits at the first "-b": "7.1-b42" becomes "7.1 (build 42)", and a text without it is
    // copied unchanged.
    const char *build = strstr(version, "-b");
    if (!build) {
        snprintf(out, size, "%s", version);
        return;
    }
    snprintf(out, size, "%.*s (build %s)", static_cast<int>(build - version), version, build + 2);
}

bool AgentWriteReportFile(const char *path, const char *text)
{
    FILE *file = QvCrtFopen(path, "wt");
    if (!file)
        return false;
    size_t length = strlen(text);
    bool ok = fwrite(text, 1, length, file) == length;
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its result counts too, as buffered text may only fail to reach the disk at that point.
    ok = fclose(file) == 0 && ok;
    _chmod(path, _S_IREAD | _S_IWRITE);
    return ok;
}

void AgentRemoveReportFile(const char *path)
{
    struct _stat st;
    if (_stat(path, &st) == 0) {
        // Windows does not delete a read-only file, so it is made writable first.
        _chmod(path, _S_IREAD | _S_IWRITE);
        QvCrtRemove(path);
    }
}

bool InitHostIdentity(int32_t heartbeatMinutes, bool singlePathGkOk)
{
    AgentHost.heartbeatMinutes = heartbeatMinutes;
    AgentHost.singlePathGkOk = singlePathGkOk;
    AgentHost.ipAddress[0] = '\0';
    if (gethostname(AgentHost.hostName, sizeof AgentHost.hostName) != 0) {
        // With no host name the address lookup is skipped, so only the host name error is logged.
        AgentHost.hostName[0] = '\0';
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_HOSTNAME, "%s", "");
    } else if (!first_address(AgentHost.hostName, AgentHost.ipAddress, sizeof AgentHost.ipAddress)) {
        AgentHost.ipAddress[0] = '\0';
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_IP_ADDRESS, "%s", "");
    }

    // Set beforehand so that a failed lookup leaves id 0, and the perf file is then "0_perf.xml".
    AgentHost.hostId = 0;
    AgentHost.osText[0] = '\0';
    OxavUtilSystemInfo *info = nullptr;
    uint32_t error = 0;
    if (OxavUtilGetSystemInfo(&info, &error) == 0 && info) {
        AgentHost.hostId = static_cast<uint32_t>(info->hostId);
        snprintf(AgentHost.osText, sizeof AgentHost.osText, "%s %s %s", info->osName ? info->osName : "",
                 info->osEdition ? info->osEdition : "", info->osBuild ? info->osBuild : "");
        // The texts were copied into osText above, so nothing points into `info` any more.
        free(info);
    }

    ReadZarvoCommonDir();
    AgentFormReportFiles(AgentCommonDir, AgentHost.hostName, AgentHost.hostId, &AgentReportFiles);
    // A console never reads data of an earlier run.
    AgentRemoveReportFile(AgentReportFiles.detail);
    AgentRemoveReportFile(AgentReportFiles.summary);
    AgentRemoveReportFile(AgentReportFiles.perf);

    char version[AGENT_VERSION_CHARS + 1];
    read_product_version(version, sizeof version);
    LogAgentEvent(AGENT_LOG_INFO, AGENT_MSG_ATTEMPTING_START, "Version: %s.", version);
    AgentProductVersionText(version, AgentHost.productVersion, sizeof AgentHost.productVersion);

    qvmp_pvtVersionInfo_t record;
    memset(&record, 0, sizeof record);
    // The lambda captures nothing; the record reaches it through the `context` argument.
    auto call = [](const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *context,
                   qvmp_StatusMsg_t *status) {
        auto getVersion = reinterpret_cast<PvtVersionFn>(pvt->qvmp_PvtGetVersion);
        qvmp_ConfigId_t configId;
        memset(&configId, 0, sizeof configId);
        return getVersion(session, &configId, static_cast<qvmp_pvtVersionInfo_t *>(context), status);
    };
    qvmp_StatusMsg_t status;
    switch (AgentPrivateCall(call, &record, &status)) {
    case AGENT_CALL_DONE:
        snprintf(AgentHost.libraryVersion, sizeof AgentHost.libraryVersion, "%s", record.versionStr);
        return true;
    // Fails without an entry of its own, while other failures log the status error number.
    case AGENT_CALL_NO_SESSION:
        return false;
    default:
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_HOST_INFO, "error=%d.", static_cast<int>(status.errNo));
        return false;
    }
}
