// zarvomt display dev=all in process over the test transport's snapshot at
// 128, 256, 512 and 1,024 volumes of 8 paths: the volume information by the
// library's private operation (slot 2) and by XML method 2, sorted and
// printed (the output is discarded). Each figure is the median of five runs
// after one warm-up pass; the ratios per doubling come from this same run
// (2.0 is linear), and the XML road's figure includes the MB/s of its reply.
#include "../../../tests/lib/oxav_mpapi/snapshot_driver.h"

#include "mpapi_client.h"
#include "qvdisplay.h"

#include "oxav_mpapi/cmddemux.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr int kRuns = 5;
constexpr uint32_t kPaths = 8;
constexpr uint32_t kSizes[] = {128, 256, 512, 1024};

qvmp_Session_t *g_session;
size_t g_replyBytes;

// The volume information as the tool's XML-off road gets it.
int by_slot2(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
             qvmp_StatusMsg_t *status)
{
    qvmp_ConfigId_t id{};
    if (qvmp_SessionRefresh(g_session, status) != 0)
        return -1;
    return qvmp_PvtVolInfo(g_session, &id, in, count, volumes, out, status);
}

// The same by method 2: a request document through the demultiplexer, its
// reply read back.
int by_method2(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
               qvmp_StatusMsg_t *status)
{
    MpapiXmlWriter *w = nullptr;
    qvmp_ConfigId_t zero{};
    char *request = nullptr;
    size_t size = 0;
    if (!qvmp_XmlCmdWriteHeader(&w, "qvmp_pvtVolInfo_t_cmd", 0, status, &zero) ||
        !QvXmlWriteInt32(w, "numVols", 0) || !QvXmlWriteArrayInfo(w, "pVolInfo", 0) ||
        !qvmp_InBufStruct2Xml(w, in) || !qvmp_OutBufStruct2Xml(w, out) ||
        !qvmp_XmlCmdClose(&w, "qvmp_pvtVolInfo_t_cmd", &request, &size))
        return -1;
    char *reply = nullptr;
    qvmp_ConfigId_t id{};
    int r = qvmp_CmdDemux(g_session, &id, 2, request, &reply, nullptr, nullptr, status);
    free(request);
    if (r != 0 || !reply)
        return -1;
    g_replyBytes = strlen(reply);
    qvmp_InBuf_t echoed{};
    int32_t word = 0;
    qvmp_StatusMsg_t caller;
    r = qvmp_PvtVolInfoCmdXml2Struct(reply, count, volumes, &echoed, out, &id, &word, status, &caller);
    qvmp_InBufFreeLists(&echoed);
    qvmp_SessionObjRelease(g_session, reply, status);
    return r;
}

double display_ms(DisplayVolumeQuery query, uint32_t volumes)
{
    double runs[kRuns];
    for (int run = 0; run < kRuns; ++run) {
        ZarvomtDisplayReq request{};
        request.listMode = 1;
        DisplayContext context{};
        context.listMode = 1;
        OxavLibError_t error{};
        char *slot = nullptr;
        fflush(stdout);
        int saved = dup(1);
        int sink = open("/dev/null", O_WRONLY);
        dup2(sink, 1);
        auto start = std::chrono::steady_clock::now();
        int r = DisplayDevicesFrom(&request, &context, &error, &slot, query);
        fflush(stdout);
        runs[run] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        dup2(saved, 1);
        close(saved);
        close(sink);
        if (r != 0) {
            fprintf(stderr, "the display of %u volumes failed (%d): %s\n", volumes, r, error.errMsg);
            return -1;
        }
    }
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

} // namespace

int main()
{
    MpapiSimulatorConfig sim{};
    snprintf(sim.hostName, sizeof sim.hostName, "127.0.0.1");
    qvmp_StatusMsg_t s;
    if (qvmp_Initialize(QVMP_INIT_SIMULATOR, &sim, &s) != 0 ||
        qvmp_SessionOpen(0, &g_session, QVMP_SESSION_NO_SNAPSHOT, 0, &s) != 0) {
        fprintf(stderr, "the library did not start\n");
        return 1;
    }
    MpapiState()->simulator = 0;
    MpapiState()->transport = snapfix::Driver::transport;
    MpapiLamBind(snapfix::Modules::ops());
    printf("zarvomt display dev=all in process, %u paths per volume (median of %d, output discarded)\n",
           kPaths, kRuns);
    printf("  volumes    slot 2 ms  ratio   method 2 ms  ratio   XML MB/s\n");
    double slotPrev = 0, xmlPrev = 0;
    {
        // The first pass pays for the process's first allocations and the
        // modules' binding; it is not measured.
        snapfix::Driver driver;
        driver.populate(kSizes[0], kPaths, true);
        if (display_ms(by_slot2, kSizes[0]) < 0 || display_ms(by_method2, kSizes[0]) < 0)
            return 1;
    }
    for (uint32_t n : kSizes) {
        snapfix::Driver driver;
        driver.populate(n, kPaths, true);
        double slot = display_ms(by_slot2, n);
        double xml = display_ms(by_method2, n);
        if (slot < 0 || xml < 0)
            return 1;
        double mbps = g_replyBytes / (1024.0 * 1024.0) / (xml / 1000.0);
        if (slotPrev > 0)
            printf("  %7u %12.2f %6.2f %13.2f %6.2f %10.1f\n", n, slot, slot / slotPrev, xml, xml / xmlPrev,
                   mbps);
        else
            printf("  %7u %12.2f %6s %13.2f %6s %10.1f\n", n, slot, "-", xml, "-", mbps);
        slotPrev = slot;
        xmlPrev = xml;
    }
    qvmp_SessionClose(g_session, 0, 0, &s);
    MpapiLamBind(nullptr);
    qvmp_CleanUp(0, 0, &s);
    return 0;
}
