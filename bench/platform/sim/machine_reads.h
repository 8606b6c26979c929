// What the benchmarks that read the disks of a booted machine share: running
// simctl, simsan as a child of the benchmark, 4 KiB random reads of one
// drive, and a reporter that keeps each run's time per read for the ratios
// they print.
#pragma once

#include <benchmark/benchmark.h>

#include "../san/simsan_child.h"
#include "qvwin/windows.h"

#include "floor.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace machine_reads
{

// Runs a program with `env` entries ("NAME=value") added to this process's
// environment; its exit status, -1 when it did not exit or start.
inline int run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// simsan with 8 workers for the fabric, as a child that dies with this
// process; its pid once it serves, else -1 (reaped).
inline pid_t start_simsan(const std::string &fabric)
{
    return qv::san::bench::start_simsan_child(SIMSAN_PATH, fabric, {"--workers", "8"});
}

inline void stop_simsan(pid_t simsan)
{
    qv::san::bench::stop_simsan_child(simsan);
}

// A 4 KiB-aligned offset in the first `lunBytes` of a LUN.
inline uint64_t random_offset(std::mt19937_64 &rng, uint64_t lunBytes)
{
    return (rng() % (lunBytes / 4096)) * 4096;
}

// \\.\PhysicalDrive<disk> opened for reading, shared.
inline HANDLE open_drive(int disk)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    return CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// One 4 KiB read of an open drive at a random offset in its first `lunBytes`.
inline bool read_once(HANDLE h, std::mt19937_64 &rng, uint64_t lunBytes, uint8_t *buffer)
{
    uint64_t at = random_offset(rng, lunBytes);
    OVERLAPPED o{};
    o.u.s.Offset = static_cast<DWORD>(at);
    o.u.s.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    return ReadFile(h, buffer, 4096, &got, &o) && got == 4096;
}

// The median time in microseconds of `count` reads of \\.\PhysicalDrive<disk>
// one at a time, each timed alone; 0 when the drive fails.
inline double median_read_us(int disk, uint64_t lunBytes, int count)
{
    HANDLE h = open_drive(disk);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buffer(4096);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!read_once(h, rng, lunBytes, buffer.data())) {
            samples.clear();
            break;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    CloseHandle(h);
    return samples.empty() ? 0 : qvbench::Median(samples);
}

// The benchmark's loop: 4 KiB reads of \\.\PhysicalDrive<disk> at random
// offsets in its first `lunBytes`, one at a time per thread.
inline void read_randomly(benchmark::State &state, int disk, uint64_t lunBytes)
{
    HANDLE h = open_drive(disk);
    if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the disk");
        return;
    }
    std::mt19937_64 rng(state.thread_index());
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state) {
        if (!read_once(h, rng, lunBytes, buffer.data())) {
            state.SkipWithError("read failed");
            break;
        }
    }
    CloseHandle(h);
    state.SetBytesProcessed(state.iterations() * 4096);
}

// Keeps each run's time per read to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions, a run's median stands for it.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.str()] = r.GetAdjustedRealTime() / r.threads;
            else if (r.run_type == Run::RT_Iteration && !medians.count(r.benchmark_name()))
                perRead[r.benchmark_name()] = r.GetAdjustedRealTime() / r.threads;
        }
        for (const auto &[name, time] : medians)
            perRead[name] = time;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perRead;

private:
    std::map<std::string, double> medians;
};

} // namespace machine_reads
