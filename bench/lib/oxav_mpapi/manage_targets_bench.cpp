// Target selection of the path-mode method (code 15) over the test
// transport's 256 and 1,024 volumes of 8 paths, its commands answered by a
// scripted control device: nothing named, 32 HBAs named, 100 native devices
// named. Milliseconds per call and the process's processor time (medians of
// five, the sizes taking turns), and from this same run the time at
// 1,024 volumes against 256 (4.0 is linear in the paths).
#include "../../../tests/lib/oxav_mpapi/fake_dsm.h"
#include "scripted_library.h"

#include "oxav_mpapi/mpapi_manage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{

constexpr int kRuns = 5;
constexpr uint32_t kPaths = 8, kNamedDevices = 100, kNamedHbas = 32;

enum Selection { kNothing, kHbas, kDevices };
const char *const kSelectionName[] = {"nothing named", "32 HBAs named", "100 devices named"};

// One request of the selection over `volumes` volumes; `names` keeps the
// device names it points at.
qvmp_InBuf_t request(Selection selection, uint32_t volumes, std::vector<qvmp_Name_t> &names)
{
    qvmp_InBuf_t in{};
    in.cmd = QVMP_MANAGE_PATH_MODE;
    if (selection == kHbas) {
        in.optionMask = QVMP_OPT_BY_HBA;
        in.numHbas = kNamedHbas;
        for (uint32_t h = 0; h < kNamedHbas; ++h)
            in.hbaNums[h] = h;
    } else if (selection == kDevices) {
        names = std::vector<qvmp_Name_t>(kNamedDevices);
        // The fixture's path p of volume v: bus p % 2, target p, LUN v.
        for (uint32_t k = 0; k < kNamedDevices; ++k) {
            uint32_t v = k * (volumes / kNamedDevices), p = k % kPaths;
            snprintf(names[k], sizeof names[k], "c%ut%ud%u", p % 2, p, v);
        }
        in.optionMask = QVMP_OPT_BY_DEVICE;
        in.numDevs = kNamedDevices;
        in.devNames = names.data();
    }
    return in;
}

struct Figure {
    double wall, cpu; // milliseconds; the process's processor time counts the control device's threads too
};

double cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One call over a fresh snapshot of `volumes` volumes; negative times when
// it failed.
Figure measure(qvmp_Session_t *session, uint32_t volumes, Selection selection)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths, true);
    qvmp_StatusMsg_t s;
    if (qvmp_SessionRefresh(session, &s) != 0)
        return {-1, -1};
    std::vector<qvmp_Name_t> names;
    qvmp_InBuf_t in = request(selection, volumes, names);
    qvmp_ManageSelection_t context{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_ms();
    int result = MpapiPerformCommands(session, &id, &in, &context, &out, &s);
    Figure f = {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                cpu_ms() - cpu};
    bool complete = selection != kDevices || out.numStatus == kNamedDevices;
    qvmp_OutBufFreeLists(&out);
    free(context.rowMarks);
    if (result != 0 || !complete) {
        fprintf(stderr, "%s over %u volumes failed: %d %x\n", kSelectionName[selection], volumes, s.errStatus,
                s.errNo);
        return {-1, -1};
    }
    return f;
}

Figure median(Figure *runs)
{
    double wall[kRuns], cpu[kRuns];
    for (int r = 0; r < kRuns; ++r) {
        wall[r] = runs[r].wall;
        cpu[r] = runs[r].cpu;
    }
    std::sort(wall, wall + kRuns);
    std::sort(cpu, cpu + kRuns);
    return {wall[kRuns / 2], cpu[kRuns / 2]};
}

} // namespace

int main()
{
    // Every command the method sends is answered at once, as a driver that
    // takes every path mode would.
    fakedsm::FakeDsm dsm;
    dsm.iocmd = [](const std::string &, uint32_t, void *, int32_t) -> uint32_t { return 0; };
    qvmp_Session_t *session = benchlib::start_library_over_device();
    if (!session)
        return 1;
    printf("path mode (code 15) target selection, %u paths per volume, ms per call (median of %d)\n", kPaths,
           kRuns);
    int failed = 0;
    for (Selection selection : {kNothing, kHbas, kDevices}) {
        // The two sizes take turns, so that a busy moment of the machine
        // falls on both alike.
        Figure small[kRuns], large[kRuns];
        bool ok = true;
        for (int r = 0; r < kRuns && ok; ++r) {
            small[r] = measure(session, 256, selection);
            large[r] = measure(session, 1024, selection);
            ok = small[r].wall >= 0 && large[r].wall >= 0;
        }
        if (!ok) {
            failed = 1;
            continue;
        }
        Figure a = median(small), b = median(large);
        printf("  %-18s  256 volumes: %8.2f ms (cpu %8.2f)  1024 volumes: %8.2f ms (cpu %8.2f)  ratio %.2f "
               "(cpu %.2f)\n",
               kSelectionName[selection], a.wall, a.cpu, b.wall, b.cpu, b.wall / a.wall, b.cpu / a.cpu);
    }
    benchlib::stop_scripted_library(session);
    return failed;
}
