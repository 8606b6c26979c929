// Cost of one driver log line through the line writer (prefix, format, ring
// slot, debugger line) with the driver's software-trace provider in three
// states: not registered (the writer before it had a trace step), registered
// but enabled by no session ("off"), and enabled by a session that writes
// each line to its file ("on"). Rounds run the three one after the other in
// windows of a fixed number of lines; the medians of the rounds' ns per line
// and of their ratios are printed, so that the load of a shared machine
// weighs on all alike. The figure to watch: off / none, which should stay
// within 5 %.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "nt/qvk_trace.h"
#include "qv/machine.h"
#include "zarvo_log.h"

namespace
{

constexpr GUID kProvider = {0x5D3363FA, 0xD2FD, 0x41AF, {0xAB, 0x13, 0xF6, 0x80, 0x2F, 0xBB, 0x84, 0xB7}};

void line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ZxLogLineWriter(3, "oxav", nullptr, 0, nullptr, format, args);
    va_end(args);
}

double ns_per_line(int lines)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i)
        line("ZarvoWinDeviceControl: IoctlPDO: %p, Irp: %p, status : 0x%x", &lines, &start, i);
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / lines;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv_log_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    qv::set_machine_dir(dir.string());
    QVK_TRACE_PROVIDER *provider = nullptr;
    if (QvkTraceRegisterProvider(&kProvider, &provider) != STATUS_SUCCESS)
        return 1;
    uint64_t session = 0;
    if (QvkTraceStartSession("Bench", "C:\\bench.etl", (dir / "bench.etl").c_str(), &session) != 0)
        return 1;
    constexpr int kLines = 20000, kRounds = 15;
    std::vector<double> none, off, on, offRatio, onRatio;
    for (int round = 0; round < kRounds; ++round) {
        zxLogTraceProvider = nullptr;
        double n = ns_per_line(kLines);
        zxLogTraceProvider = provider;
        double f = ns_per_line(kLines);
        QvkTraceEnableProvider(session, &kProvider, 1, 5, TRUE);
        double o = ns_per_line(kLines);
        QvkTraceEnableProvider(session, &kProvider, 0, 0, FALSE);
        none.push_back(n);
        off.push_back(f);
        on.push_back(o);
        offRatio.push_back(f / n);
        onRatio.push_back(o / f);
    }
    std::printf("ns_per_line none %.0f off %.0f on %.0f\n", median(none), median(off), median(on));
    std::printf("ratio off/none %.3f (median of %d rounds), on/off %.3f\n", median(offRatio), kRounds,
                median(onRatio));
    QvkTraceStopAll();
    std::filesystem::remove_all(dir);
    return 0;
}
