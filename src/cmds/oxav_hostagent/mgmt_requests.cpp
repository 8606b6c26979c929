// Request handling and command dispatch of a console connection, on the
// socket thread (see mgmt_connection.h).
#include "mgmt_connection.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "host_data.h"
#include "serviceability.h"

#include "qvwin/crtio.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Turns one request packet into its reply, in place. HandleRequest parses the header, rebuilds the
// report files before a connection's first command, and then dispatches by command name; each
// command fills a payload that WrapReplyBody and BuildReplyPacket make into the reply. A true
// result means the packet now holds that reply. On false there is no reply in it, and any error
// packet has already been sent along the way.
constexpr int kMsgFileAccess = 16008;
constexpr int kMsgCommandInvalid = 16014;
constexpr int kMsgAttemptingStart = 16028;
constexpr int kMsgTimestamp = 16030;

// The report file line by line, each line followed by LF, under `lock`:
// false when it cannot be opened (the lock released first).
bool read_report(pthread_mutex_t &lock, const char *path, std::string &payload)
{
    AgentMutexHold hold(lock);
    FILE *file = QvCrtFopen(path, "r");
    if (!file)
        return false;
    char *line = nullptr;
    size_t size = 0;
    ssize_t length;
    // getline grows the one buffer as needed, so it is freed once after the loop. A negative
    // length means end of file or a read error; both end the loop, and what was read so far is
    // kept.
    while ((length = getline(&line, &size, file)) >= 0) {
        // Strips CR and LF alike, so "a\r\n" becomes "a\n" and a last line without LF gains one.
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            --length;
        payload.append(line, static_cast<size_t>(length));
        payload += '\n';
    }
    free(line);
    fclose(file);
    return true;
}

} // namespace

bool QVmgmtCommandHandler::RebuildSummary(std::string &out, bool wantText)
{
    // All event counts start at zero and the period starts now, so the rebuilt summary reports no
    // earlier events.
    AgentPeriodCounts period{};
    time_t now = time(nullptr);
    char stamp[64] = "";
    if (now == static_cast<time_t>(-1) || !ctime_r(&now, stamp)) {
        stamp[0] = '\0';
        LogAgentEvent(AGENT_LOG_ERROR, kMsgTimestamp, "%s", "");
    }
    // ctime_r ends its text with a line feed, which would otherwise end up inside the
    // event_count_since element.
    stamp[strcspn(stamp, "\n")] = '\0';
    snprintf(period.since, sizeof period.since, "%s", stamp);
    char *document = nullptr;
    // Writes the summary and detail files even if the caller does not want the text.
    bool ok = BuildPathReports(&period, false, &document) && document;
    if (ok && wantText)
        out = std::string(document) + "\n";
    free(document);
    return ok;
}

bool QVmgmtCommandHandler::HandleRequest(std::string &packet)
{
    QVmgmtHeader reply;
    QVmgmtTarget target;
    if (!ParseRequestHeader(packet, reply, target))
        return false;
    // Runs after the header is parsed, because parsing negotiates the XML version these files are
    // written in. A request that fails to parse leaves the flag set, so the next one still counts
    // as first.
    if (FirstRequestPending) {
        std::string unused;
        RebuildSummary(unused, false);
        FirstRequestPending = false;
    }
    return ProcessHACommand(packet, reply, target);
}

bool QVmgmtCommandHandler::ParseRequestHeader(const std::string &packet, QVmgmtHeader &reply,
                                              QVmgmtTarget &target)
{
    QVmgmtParsedHeader request = ParseHeaderXml(packet);
    if (request.status != 0) {
        if (request.request_id_seen) {
            reply.request_id = request.request_id;
            // A malformed request is answered only if its id was read and is not negative;
            // otherwise it is dropped without a reply.
            if (request.request_id >= 0) {
                LogAgentEvent(AGENT_LOG_WARNING, kMsgCommandInvalid, "%s", "Details: XML parser error.");
                SendErrorReply(reply, QVMGMT_ERR_PARSE, "Invalid Command", "Could not parse XML Command");
            }
        }
        return false;
    }
    reply.token = request.token;
    reply.session_id = request.session_id;
    reply.request_id = request.request_id;
    // Source and destination change places, as the reply goes back to the sender.
    reply.msg_source = request.msg_destination;
    reply.msg_destination = request.msg_source;
    target.target_host_id = request.target_host_id;
    target.target_host_name = request.target_host_name;
    target.target_host_ip_addr = request.target_host_ip_addr;
    target.request = request.request;
    // The check needs the reply header filled in first, since its errors carry the ids of this
    // request. A version error does not reject the request: the errors go out ahead of the normal
    // reply.
    if (FirstRequestPending) {
        int32_t codes[2];
        int count = CheckXmlInterfaceVersion(request, codes);
        for (int i = 0; i < count; ++i)
            SendErrorReply(reply, codes[i], "Invalid Command", "Could not parse XML Command");
    }
    return true;
}

bool QVmgmtCommandHandler::ProcessHACommand(std::string &packet, QVmgmtHeader &reply, QVmgmtTarget &target)
{
    const std::string &name = target.request;
    std::string payload;
    auto file_missing = [&](const char *path) {
        LogAgentEvent(AGENT_LOG_ERROR, kMsgFileAccess, "Path Details:%s.", path);
        SendLocked(YellowResponsePacket);
        return false;
    };
    // Both commands return the files as last written; only PATH_SUMMARY_RESCAN gathers fresh data.
    if (name == "PATH_SUMMARY" || name == "PATH_DETAILS") {
        const char *path = name == "PATH_SUMMARY" ? AgentReportFiles.summary : AgentReportFiles.detail;
        if (!read_report(AgentReportFileMutex, path, payload))
            return file_missing(path);
    } else if (name == "PATH_SUMMARY_RESCAN") {
        if (!RebuildSummary(payload, true)) {
            SendLocked(YellowResponsePacket);
            return false;
        }
        rescanDone_ = true;
    } else if (name == "OPTION_INFO") {
        char *text = nullptr;
        if (BuildOptionInfo(&text) && text)
            payload = text;
        else
            SendErrorReply(reply, QVMGMT_ERR_OPTION_INFO, "Option Info Error",
                           "Unable to get option information");
        free(text);
    } else if (name == "PERF_INFO") {
        // The performance file has a mutex of its own, apart from the one for the summary and
        // detail files.
        if (!read_report(PerfFileMutex, AgentReportFiles.perf, payload))
            return file_missing(AgentReportFiles.perf);
    } else if (name == "SERV_DATA") {
        if (!GetServiceData(payload)) {
            LogAgentEvent(AGENT_LOG_ERROR, kMsgAttemptingStart,
                          "ProcessHACommand :%36sUnable to handle GET_SERV_DATA_CMD%36srequest\n", "", "");
            SendErrorReply(reply, QVMGMT_ERR_SERV_DATA, "Serviceability Data Error",
                           "Unable to fetch the serviceability data");
        }
    } else {
        // An unknown command with a negative id gets neither a log entry nor an answer.
        if (reply.request_id >= 0) {
            LogAgentEvent(AGENT_LOG_WARNING, kMsgCommandInvalid, "%s", "Details: Invalid command request.");
            SendErrorReply(reply, QVMGMT_ERR_INVALID_COMMAND, "Invalid Command", name);
        }
        return false;
    }
    if (!WrapReplyBody(payload, name)) {
        SendLocked(YellowResponsePacket);
        return false;
    }
    packet = BuildReplyPacket(reply, payload);
    return true;
}
