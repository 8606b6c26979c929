// The agent's path reports over the management benchmarks' scripted
// library: the private volume information of the snapshot the scripted
// driver holds, then the counts, the alert and both report files.
#pragma once

#include "../../lib/oxav_mpapi/scripted_library.h"

#include "agent_binding.h"
#include "host_data.h"

#include <cstdio>
#include <cstdlib>

namespace benchagent
{

// One report of `volumes` volumes: false when a step failed.
inline bool one_report(qvmp_Session_t *session, uint32_t volumes)
{
    qvmp_StatusMsg_t s;
    if (qvmp_SessionRefresh(session, &s) != 0)
        return false;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *list = nullptr;
    if (qvmp_PvtVolInfo(session, &id, &in, &count, &list, &out, &s) != 0 || count != volumes)
        return false;
    AgentPeriodCounts period{};
    snprintf(period.since, sizeof period.since, "%s", "Sun Dec 20 00:00:00 2026");
    char *alert = nullptr;
    bool ok;
    {
        AgentMutexHold hold(AgentXmlMutex);
        ok = AgentWritePathReports(count, list, &in, &out, &period, false, &alert);
    }
    free(alert);
    qvmp_PvtVolInfoFree(list, count);
    qvmp_OutBufFreeLists(&out);
    return ok;
}

} // namespace benchagent
