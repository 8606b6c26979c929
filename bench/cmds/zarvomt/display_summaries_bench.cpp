// zarvomt display (the adapter summary, list mode 0: DisplayAdapterSummaries'
// gathering and printing) in process over volume records built here: 128, 512 and 2,048 volumes of 8 paths
// spread over 4, 16 and 64 adapters, four array ports per adapter, two classes; then the same volume counts
// over 4 adapters only. Each figure is the median of five runs after one warm-up pass, output discarded; the
// ratio per step comes from this same run (the volumes grow fourfold per step: 4.0 is linear in paths; with
// the adapters growing too, each path also looks through a longer adapter and port list).
#include "mpapi_client.h"
#include "qvdisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr int kRuns = 5;
constexpr uint32_t kPaths = 8;

uint32_t g_volumes, g_adapters;

// The volume information as the library hands it out: a new array and one
// heap block per path (MpapiFreeVolInfo releases them).
int built(qvmp_InBuf_t *, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *, qvmp_StatusMsg_t *)
{
    auto *v = static_cast<qvmp_pvtVolInfo_t *>(calloc(g_volumes, sizeof(qvmp_pvtVolInfo_t)));
    if (!v)
        return -1;
    for (uint32_t i = 0; i < g_volumes; ++i) {
        const int lam = static_cast<int>(i % 2);
        snprintf(v[i].pseudoDevName, sizeof v[i].pseudoDevName, "harddisk%u", i + 1);
        snprintf(v[i].pvtVolData.printableLamName, sizeof v[i].pvtVolData.printableLamName, "%s",
                 lam ? "Vortagen" : "Kalderion");
        for (uint32_t p = 0; p < kPaths; ++p) {
            auto *path = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
            if (!path)
                return -1;
            qvmp_pvtPathShowData_t &d = path->pvtPathData;
            d.lamType = lam;
            d.busId = (i * kPaths + p) % g_adapters;
            snprintf(d.hwPath, sizeof d.hwPath, "port%u\\path0", d.busId);
            snprintf(d.frameId, sizeof d.frameId, "%s", lam ? "QRT00071200345" : "000197600123");
            snprintf(d.storageInterface, sizeof d.storageInterface, "FA %u:%02u", p % 4, d.busId);
            d.nIosDoneDown = static_cast<int32_t>(i + p);
            v[i].pvtPathInfo[p] = path;
            v[i].nPaths = static_cast<int32_t>(p + 1);
        }
    }
    *count = g_volumes;
    *volumes = v;
    return 0;
}

// The summaries over volumes built once (the records' building is the
// library's part and left out): gathered into fresh lists and printed.
double display_ms()
{
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    if (built(nullptr, &count, &volumes, nullptr, nullptr) != 0)
        return -1;
    double runs[kRuns];
    for (int run = 0; run < kRuns; ++run) {
        ZarvomtDisplayReq request{};
        DisplayContext context{};
        ListCreate(&context.hbaList, DisplayCompareHba, DisplayFreeHbaEntry);
        for (DisplayList *&list : context.classPortLists)
            ListCreate(&list, DisplayCompareArrayPort, nullptr);
        OxavLibError_t error{};
        fflush(stdout);
        int saved = dup(1);
        int sink = open("/dev/null", O_WRONLY);
        dup2(sink, 1);
        auto start = std::chrono::steady_clock::now();
        int r = DisplayGatherAdapters(&context, &error, count, volumes);
        if (r == 0)
            DisplayPrintSummaries(&request, &context);
        fflush(stdout);
        runs[run] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        dup2(saved, 1);
        close(saved);
        close(sink);
        for (DisplayList *&list : context.classPortLists)
            ListDestroy(&list);
        ListDestroy(&context.hbaList);
        if (r != 0) {
            fprintf(stderr, "the display of %u volumes failed (%d): %s\n", g_volumes, r, error.errMsg);
            MpapiFreeVolInfo(count, volumes);
            return -1;
        }
    }
    MpapiFreeVolInfo(count, volumes);
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

} // namespace

int main()
{
    struct Step {
        uint32_t volumes, adapters;
    } steps[] = {{128, 4}, {512, 16}, {2048, 64}, {128, 4}, {512, 4}, {2048, 4}};
    printf("zarvomt display (adapter summary) in process, %u paths per volume (median of %d, output "
           "discarded)\n",
           kPaths, kRuns);
    printf("  volumes  adapters        ms   ratio\n");
    g_volumes = steps[0].volumes;
    g_adapters = steps[0].adapters;
    if (display_ms() < 0) // warm-up
        return 1;
    double prev = 0;
    for (const Step &s : steps) {
        if (&s != steps && s.volumes < (&s)[-1].volumes)
            prev = 0; // a new series
        g_volumes = s.volumes;
        g_adapters = s.adapters;
        double ms = display_ms();
        if (ms < 0)
            return 1;
        if (prev > 0)
            printf("  %7u %9u %9.2f %7.2f\n", s.volumes, s.adapters, ms, ms / prev);
        else
            printf("  %7u %9u %9.2f %7s\n", s.volumes, s.adapters, ms, "-");
        prev = ms;
    }
    return 0;
}
