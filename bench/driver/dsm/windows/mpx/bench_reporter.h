// Console reporter that also keeps each run's adjusted real time by its name, so that a benchmark's
// main can print ratios between runs measured in the same process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class TimeKeepingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            cpu[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> times;
    // The CPU times: on a loaded machine the wall time says more about the
    // neighbours than about the code measured.
    std::map<std::string, double> cpu;
};
