// 4 KiB random reads of one LUN path at queue depth 1 and 16 (16 threads
// with a request each): through \\.\PhysicalDriveN of a machine booted on the
// default fabric, and as READ (10) CDBs sent straight to simsan on the same
// initiator port, target port and LUN. The ratio of the two is the cost of
// the kernel substitute's stack (disk class, port driver, kernel socket).
// Queue depth 1 is also held against the machine's floor, measured in the
// same run (bench/platform/floor).
#include "../sim/machine_reads.h"

#include "qv/machine.h"
#include "qv/san/client.h"
#include "qv/san/fabric.h"
#include "qv/storport/ioctl.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace
{

constexpr const char *kHost = "BENCHHOST";
constexpr uint64_t kLunBytes = 512ull << 20; // kald1 LUN 1
std::string g_fabric, g_machine;
int g_disk = -1;
std::unique_ptr<qv::san::Client> g_san;
qv::san::Wwpn g_initiator = 0, g_target = 0;

using machine_reads::RatioReporter;
using machine_reads::run;

uint64_t random_offset(std::mt19937_64 &rng)
{
    return machine_reads::random_offset(rng, kLunBytes);
}

void BM_PhysicalDrive(benchmark::State &state)
{
    machine_reads::read_randomly(state, g_disk, kLunBytes);
}

// One READ (10) of 4 KiB at a random offset sent straight to simsan.
bool read_direct(std::mt19937_64 &rng, std::vector<uint8_t> &buffer)
{
    uint64_t lba = random_offset(rng) / 512;
    uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
    qv::san::Command c;
    c.initiator = g_initiator;
    c.target = g_target;
    c.lun = 1;
    c.cdb = cdb;
    c.direction = qv::san::DataDirection::In;
    c.dataIn = buffer;
    c.timeoutMs = 10000;
    qv::san::Reply r = g_san->execute(c);
    return r.transport == qv::san::Transport::Delivered && r.scsiStatus == 0;
}

void BM_DirectToSimsan(benchmark::State &state)
{
    std::mt19937_64 rng(state.thread_index());
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state) {
        if (!read_direct(rng, buffer)) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}

// Wall microseconds per read of `threads` threads reading for `length` one
// read at a time each, through the disk or straight to simsan, timed from
// when all have opened what they read; 0 when a read fails.
double us_per_read(bool throughDisk, unsigned threads, std::chrono::milliseconds length)
{
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<unsigned> ready{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(t + 1000);
            std::vector<uint8_t> buffer(4096);
            HANDLE h = throughDisk ? machine_reads::open_drive(g_disk) : nullptr;
            if (h == INVALID_HANDLE_VALUE)
                failed = true;
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            uint64_t done = 0;
            while (!failed && !stop.load(std::memory_order_relaxed)) {
                bool ok = throughDisk ? machine_reads::read_once(h, rng, kLunBytes, buffer.data())
                                      : read_direct(rng, buffer);
                if (!ok)
                    failed = true;
                else
                    ++done;
            }
            reads += done;
            if (throughDisk && h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(length);
    stop = true;
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    for (auto &r : readers)
        r.join();
    return failed || reads == 0 ? 0 : us / static_cast<double>(reads);
}

// Queue depth 16 through the disk against straight to simsan, in short
// rounds that take the two in turns (ABBA), so that a shared machine's load,
// which swings from one second to the next, weighs on both alike; prints the
// medians and the median of the rounds' throughput ratios.
bool print_deep_queue_ratio()
{
    constexpr auto kLength = std::chrono::milliseconds(250);
    std::vector<double> disk, direct, shares;
    for (int round = 0; round < 20; ++round) {
        bool diskFirst = round % 2 == 0;
        double first = us_per_read(diskFirst, 16, kLength);
        double second = us_per_read(!diskFirst, 16, kLength);
        if (first <= 0 || second <= 0)
            return false;
        double d = diskFirst ? first : second, s = diskFirst ? second : first;
        disk.push_back(d);
        direct.push_back(s);
        shares.push_back(100 * s / d);
    }
    std::printf("queue depth 16 in %zu paired rounds: %.1f us a read through \\\\.\\PhysicalDrive%d, %.1f us "
                "straight to simsan: throughput %.0f %% of straight to simsan (at least 80 %%)\n",
                shares.size(), qvbench::Median(disk), g_disk, qvbench::Median(direct), qvbench::Median(shares));
    return true;
}

// Queue depth 1 against the machine's floor, in rounds that alternate the
// two so that the load of a shared machine weighs on both alike; prints the
// medians and the median of the rounds' ratios.
bool print_floor_ratio()
{
    std::vector<double> floors, bare, reads, ratios;
    for (int round = 0; round < 5; ++round) {
        qvbench::Floor floor;
        bool measured = qvbench::MeasureFloor(&floor, 300);
        double f = floor.read4kNs() / 1000;
        double r = machine_reads::median_read_us(g_disk, kLunBytes, 300);
        if (!measured || r <= 0)
            return false;
        floors.push_back(f);
        bare.push_back(floor.roundTrip64Ns / 1000);
        reads.push_back(r);
        ratios.push_back(r / f);
    }
    std::printf("floor: %.1f us (two 4 KiB socket round trips and a 4 KiB pread; bare round trip %.1f us)\n",
                qvbench::Median(floors), qvbench::Median(bare));
    std::printf("queue depth 1 through \\\\.\\PhysicalDrive%d: %.1f us, %.2fx the floor (at most 2x)\n",
                g_disk, qvbench::Median(reads), qvbench::Median(ratios));
    return true;
}

BENCHMARK(BM_PhysicalDrive)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DirectToSimsan)->Threads(1)->Threads(16)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/qv-storport-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_fabric = std::string(tmpl) + "/fabric";
    g_machine = std::string(tmpl) + "/machine";
    std::string error;
    qv::san::Topology topology = qv::san::default_topology(kHost);
    if (!qv::san::create_fabric(g_fabric, topology, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    pid_t simsan = machine_reads::start_simsan(g_fabric);
    for (int i = 0; simsan > 0 && i < 5000 && !g_san; i++) {
        g_san = qv::san::Client::connect(g_fabric, kHost, &error);
        if (!g_san)
            usleep(2000);
    }
    int status = 1;
    if (g_san &&
        run({SIMCTL_PATH, "machine", "create", g_machine, "--fabric", g_fabric, "--host", kHost,
             "--no-product"}) == 0 &&
        run({SIMCTL_PATH, "boot", g_machine}, {"QV_SIMHOST_EXIT_WITH=" + std::to_string(getpid())}) == 0) {
        qv::set_machine_dir(g_machine);
        // The path: hba0's port to the first Kalderion port it is zoned to.
        g_initiator = topology.hosts[0].hbas[0].ports[0].wwpn;
        std::vector<qv::san::TargetPort> targets = g_san->targets(g_initiator);
        g_target = targets.empty() ? 0 : targets[0].wwpn;
        for (int n = 0; n < 40 && g_disk < 0; n++) {
            std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            SCSI_ADDRESS a{};
            DWORD got = 0;
            DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got, nullptr);
            if (a.PortNumber == 0 && a.PathId == 0 && a.TargetId == 0 && a.Lun == 1)
                g_disk = n;
            CloseHandle(h);
        }
        if (g_disk >= 0 && g_target != 0) {
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            for (const char *qd : {"threads:1", "threads:16"}) {
                double stack = reporter.perRead["BM_PhysicalDrive/real_time/" + std::string(qd)];
                double direct = reporter.perRead["BM_DirectToSimsan/real_time/" + std::string(qd)];
                if (direct > 0)
                    std::printf("ratio at queue depth %s: %.2f (through \\\\.\\PhysicalDrive%d / straight to "
                                "simsan)\n",
                                std::strchr(qd, ':') + 1, stack / direct, g_disk);
            }
            double direct16 = reporter.perRead["BM_DirectToSimsan/real_time/threads:16"];
            double stack16 = reporter.perRead["BM_PhysicalDrive/real_time/threads:16"];
            if (stack16 > 0)
                std::printf("throughput at queue depth 16, one run each: %.0f %% of straight to simsan\n",
                            100 * direct16 / stack16);
            status = print_deep_queue_ratio() && print_floor_ratio() ? 0 : 1;
        } else {
            std::fprintf(stderr, "no disk at 0:0:0:1\n");
        }
        run({SIMCTL_PATH, "shutdown", g_machine});
    } else {
        std::fprintf(stderr, "cannot boot the machine: %s\n", error.c_str());
    }
    g_san.reset();
    machine_reads::stop_simsan(simsan);
    std::filesystem::remove_all(tmpl);
    return status;
}
