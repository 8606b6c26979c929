// The agent's path reports as a console waits for them at its first request
// and at each rescan: the private volume information of the management
// library over the test transport's snapshot (the scripted library of the
// library's own benchmarks), then the counts, the alert, the summary file
// and the detail file, at 128, 256, 512 and 1,024 volumes of 4 paths. Each
// figure is the median of seven runs after one warm-up; the ratio per
// doubling comes from this same run (2.0 is linear).
#include "volume_reports.h"

#include "agent_binding.h"
#include "host_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

constexpr int kRuns = 7;
constexpr uint32_t kPaths = 4;
constexpr uint32_t kSizes[] = {128, 256, 512, 1024};

bool measure(qvmp_Session_t *session, uint32_t volumes, double *ms)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths, true);
    if (!benchagent::one_report(session, volumes))
        return false;
    double runs[kRuns];
    for (int r = 0; r < kRuns; ++r) {
        auto start = std::chrono::steady_clock::now();
        if (!benchagent::one_report(session, volumes))
            return false;
        runs[r] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(runs, runs + kRuns);
    *ms = runs[kRuns / 2];
    return true;
}

} // namespace

int main()
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-agent-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    AgentFormReportFiles((dir + "/").c_str(), "BENCHHOST", 0x1234u, &AgentReportFiles);
    AgentHost.heartbeatMinutes = 10;
    AgentHost.singlePathGkOk = true;
    qvmp_Session_t *session = benchlib::start_scripted_library();
    if (!session)
        return 1;
    printf(
        "path reports (private volume information, counts, alert, summary and detail files), %u paths each\n",
        kPaths);
    double previous = 0;
    int result = 0;
    for (uint32_t volumes : kSizes) {
        double ms = 0;
        if (!measure(session, volumes, &ms)) {
            fprintf(stderr, "the reports of %u volumes failed\n", volumes);
            result = 1;
            break;
        }
        if (previous > 0)
            printf("%5u volumes: %8.2f ms   ratio to half as many: %.2f\n", volumes, ms, ms / previous);
        else
            printf("%5u volumes: %8.2f ms\n", volumes, ms);
        previous = ms;
    }
    benchlib::stop_scripted_library(session);
    std::filesystem::remove_all(dir);
    return result;
}
