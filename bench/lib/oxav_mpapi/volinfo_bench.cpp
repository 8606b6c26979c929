// A session refresh followed by the private volume information, as every
// client's volume display asks for it, over the test transport at 256 and
// 1,024 volumes of 8 paths: milliseconds and driver commands per call (the
// median of three runs), and the per-volume cost at 1,024 against 256 from
// this same run (1.0 is linear).
#include "../../../tests/lib/oxav_mpapi/snapshot_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{

constexpr int kRuns = 3;
constexpr uint32_t kPaths = 8;

struct Figure {
    double ms;
    double commands;
};

size_t total(const snapfix::Driver &d)
{
    size_t n = 0;
    for (const auto &c : d.commands)
        n += c.second;
    return n;
}

bool measure(qvmp_Session_t *session, uint32_t volumes, Figure *figure)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths, true);
    double runs[kRuns];
    size_t commands = 0;
    for (int r = 0; r < kRuns; ++r) {
        size_t before = total(driver);
        auto start = std::chrono::steady_clock::now();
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
        runs[r] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        qvmp_PvtVolInfoFree(list, count);
        commands = total(driver) - before;
    }
    std::sort(runs, runs + kRuns);
    *figure = {runs[kRuns / 2], static_cast<double>(commands)};
    return true;
}

} // namespace

int main()
{
    // Simulator mode starts the library without a driver; the benchmark then
    // puts the scripted driver and modules in place and leaves that mode.
    MpapiSimulatorConfig sim{};
    snprintf(sim.hostName, sizeof sim.hostName, "127.0.0.1");
    qvmp_StatusMsg_t s;
    qvmp_Session_t *session = nullptr;
    if (qvmp_Initialize(QVMP_INIT_SIMULATOR, &sim, &s) != 0 ||
        qvmp_SessionOpen(0, &session, QVMP_SESSION_NO_SNAPSHOT, 0, &s) != 0) {
        fprintf(stderr, "the library did not start\n");
        return 1;
    }
    MpapiState()->simulator = 0;
    MpapiState()->transport = snapfix::Driver::transport;
    MpapiLamBind(snapfix::Modules::ops());
    Figure small{}, large{};
    if (!measure(session, 256, &small) || !measure(session, 1024, &large)) {
        fprintf(stderr, "a refresh or the volume information failed\n");
        return 1;
    }
    printf("refresh + volume information, %u paths per volume (median of %d)\n", kPaths, kRuns);
    printf("  %5u volumes: %9.2f ms  %6.0f commands per call\n", 256u, small.ms, small.commands);
    printf("  %5u volumes: %9.2f ms  %6.0f commands per call\n", 1024u, large.ms, large.commands);
    printf("  per-volume cost, 1024 against 256: %.2f (1.0 is linear)\n",
           (large.ms / 1024) / (small.ms / 256));
    qvmp_SessionClose(session, 0, 0, &s);
    MpapiLamBind(nullptr);
    qvmp_CleanUp(0, 0, &s);
    return 0;
}
