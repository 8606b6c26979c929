// 4 KiB random reads of one LUN path at queue depth 16 (16 threads with a
// request each): through \\.\PhysicalDriveN of a machine booted on the
// default fabric, and as READ (10) CDBs sent straight to simsan on the same
// initiator port, target port and LUN. Their throughput share is the cost
// of the kernel substitute's stack (disk class, port driver, kernel socket).
// Queue depth 1 is held against the machine's floor, measured in the same
// run (bench/platform/floor).
//
// The share is printed once: the median of paired rounds, with the spread
// of the rounds. The figures this replaces did not hold, for these reasons:
// - the single run of each side printed the time of a read through the disk
//   over the time straight to simsan, and the rounds the throughput share,
//   the reciprocal (a ratio of 1.88 and a share of 52 % say the same);
// - the single runs came one after the other, the disk first, just after
//   the boot: every benchmark run started new threads and so new call
//   connections (with their call areas and serving threads in simhost), and
//   the side that ran later read, with the same random offsets, the pages of
//   the sparse backing file that the first had just filled with zeros in
//   the page cache, which costs more than reading a cached page;
// - the rounds started 16 new threads, and connections, in every window and
//   repeated the same offsets in every window.
// So the LUN's pages are read once before anything is timed; the same 16
// readers, with their drive handles opened once and offsets of their own
// that do not repeat, read in every window; both sides are warmed up before
// the first round; and the rounds take the two sides in turns (ABBA), each in
// a window of fixed length in which all readers read from its start to its
// end. Each window also counts the processor time that the benchmark,
// simhost and simsan spent, which the load of the rest of a shared machine
// moves less than wall time.
#include "../sim/machine_reads.h"

#include "qv/machine.h"
#include "qv/processors.h"
#include "qv/san/client.h"
#include "qv/san/fabric.h"
#include "qv/storport/ioctl.h"

#include "timed_windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{

constexpr const char *kHost = "BENCHHOST";
constexpr uint64_t kLunBytes = 512ull << 20; // kald1 LUN 1
constexpr unsigned kReaders = 16;
constexpr int kRounds = 20;
constexpr auto kWindow = std::chrono::milliseconds(250);

std::string g_fabric, g_machine;
int g_disk = -1;
std::unique_ptr<qv::san::Client> g_san;
qv::san::Wwpn g_initiator = 0, g_target = 0;

using machine_reads::run;

// One READ (10) of the buffer's size at `lba`, sent straight to simsan.
bool read_straight(uint64_t lba, std::vector<uint8_t> &buffer)
{
    const auto blocks = static_cast<uint16_t>(buffer.size() / 512);
    const uint8_t cdb[10] = {0x28,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
                             uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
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

// One 4 KiB read at a random offset sent straight to simsan.
bool read_direct(std::mt19937_64 &rng, std::vector<uint8_t> &buffer)
{
    return read_straight(machine_reads::random_offset(rng, kLunBytes) / 512, buffer);
}

// Reads the whole first `kLunBytes` of the LUN once, straight to simsan, in
// 64 KiB reads. The LUN's backing file is sparse: the first read of a stretch
// of it fills the page cache with zeros (and reads ahead), which costs more
// than the read of a cached page, so the side that read first would pay for
// the other.
bool warm_lun()
{
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t at = 0; at < kLunBytes; at += buffer.size())
        if (!read_straight(at / 512, buffer))
            return false;
    return true;
}

// Nanoseconds of processor time that the threads of process `pid` have run
// (the schedulers' own count, per thread), or 0 when it cannot be read.
uint64_t process_run_ns(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    uint64_t sum = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        uint64_t ran = 0;
        if (in >> ran)
            sum += ran;
    }
    closedir(dir);
    return sum;
}

// The processes whose processor time a window counts: this one, simhost
// (for reads through the disk) and simsan.
struct Processes {
    pid_t self = 0, simhost = 0, simsan = 0;
    uint64_t run_ns(bool throughDisk) const
    {
        return process_run_ns(self) + (throughDisk ? process_run_ns(simhost) : 0) + process_run_ns(simsan);
    }
};

// The 16 readers, each with its own handle to the drive and its own random
// offsets, reading in the windows the main thread opens.
class Readers
{
public:
    ~Readers()
    {
        windows_.reset(); // the threads end before their handles close
        for (HANDLE h : handles_)
            if (h != nullptr && h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
    }
    bool start()
    {
        for (unsigned t = 0; t < kReaders; ++t) {
            handles_[t] = machine_reads::open_drive(g_disk);
            if (handles_[t] == INVALID_HANDLE_VALUE)
                return false;
            rngs_[t].seed(t + 1000);
            buffers_[t].resize(4096);
        }
        windows_ = std::make_unique<qvbench::TimedWindows>(kReaders, [this](unsigned t, int throughDisk) {
            return throughDisk
                       ? machine_reads::read_once(handles_[t], rngs_[t], kLunBytes, buffers_[t].data())
                       : read_direct(rngs_[t], buffers_[t]);
        });
        return true;
    }

    struct Window {
        double usPerRead = 0;    // wall time over the reads of all readers
        double cpuUsPerRead = 0; // processor time of the counted processes, likewise
    };
    // All readers reading through the disk or straight to simsan for one
    // window; false when a read failed.
    bool window(bool throughDisk, const Processes &processes, Window &w)
    {
        qvbench::TimedWindows::Result r;
        if (!windows_->window(kReaders, throughDisk ? 1 : 0, kWindow, r,
                              [&] { return static_cast<double>(processes.run_ns(throughDisk)); }))
            return false;
        const double reads = static_cast<double>(r.steps);
        w.usPerRead = r.wallNs / 1000 / reads;
        w.cpuUsPerRead = r.measured / 1000 / reads;
        return true;
    }

private:
    HANDLE handles_[kReaders] = {};
    std::mt19937_64 rngs_[kReaders];
    std::vector<uint8_t> buffers_[kReaders];
    std::unique_ptr<qvbench::TimedWindows> windows_;
};

// Queue depth 16 through the disk against straight to simsan in paired
// rounds; prints the median of the rounds' throughput shares with their
// spread, and the medians of the time and processor time per read.
bool print_deep_queue_share(const Processes &processes)
{
    Readers readers;
    if (!warm_lun() || !readers.start())
        return false;
    Readers::Window w;
    // Warm-up: every reader's first calls on each side, not counted.
    if (!readers.window(true, processes, w) || !readers.window(false, processes, w))
        return false;
    std::vector<double> disk, direct, diskCpu, directCpu, shares;
    for (int round = 0; round < kRounds; ++round) {
        // ABBA: each side goes first in half of the rounds.
        const bool diskFirst = (round % 4 == 0) || (round % 4 == 3);
        Readers::Window first, second;
        if (!readers.window(diskFirst, processes, first) || !readers.window(!diskFirst, processes, second))
            return false;
        const Readers::Window &d = diskFirst ? first : second, &s = diskFirst ? second : first;
        disk.push_back(d.usPerRead);
        direct.push_back(s.usPerRead);
        diskCpu.push_back(d.cpuUsPerRead);
        directCpu.push_back(s.cpuUsPerRead);
        shares.push_back(100 * s.usPerRead / d.usPerRead);
    }
    qvbench::Spread share = qvbench::SpreadOf(shares);
    std::printf("queue depth 16 through \\\\.\\PhysicalDrive%d: throughput %.0f %% of straight to simsan "
                "(at least 80 %%), median of %d paired rounds of %lld ms; middle half %.0f-%.0f %%, "
                "all %.0f-%.0f %%\n",
                g_disk, share.median, kRounds, static_cast<long long>(kWindow.count()), share.lowQuarter,
                share.highQuarter, share.min, share.max);
    std::printf("  a read: %.1f us through the disk, %.1f us straight to simsan; processor time %.1f us "
                "through the disk, %.1f us straight (benchmark, simhost and simsan)\n",
                qvbench::Median(disk), qvbench::Median(direct), qvbench::Median(diskCpu),
                qvbench::Median(directCpu));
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

// The pid in the machine's run/simhost.pid, or 0.
pid_t simhost_pid()
{
    std::ifstream in(g_machine + "/run/simhost.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

} // namespace

int main()
{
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
        Processes processes{getpid(), simhost_pid(), simsan};
        if (g_disk >= 0 && g_target != 0 && processes.simhost > 0) {
            std::printf("(%u processors usable)\n", qv::usable_processors());
            std::fflush(stdout);
            status = print_deep_queue_share(processes) && print_floor_ratio() ? 0 : 1;
        } else {
            std::fprintf(stderr, "no disk at 0:0:0:1\n");
        }
        std::fflush(stdout);
        run({SIMCTL_PATH, "shutdown", g_machine});
    } else {
        std::fprintf(stderr, "cannot boot the machine: %s\n", error.c_str());
    }
    g_san.reset();
    machine_reads::stop_simsan(simsan);
    std::filesystem::remove_all(tmpl);
    return status;
}
