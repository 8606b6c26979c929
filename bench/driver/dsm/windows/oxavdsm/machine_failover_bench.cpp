// The product DSM on booted machines of one default fabric, in one run:
//  1. CPU per 4 KiB read of the Kalderion's LUN 1 at queue depth 1: simhost's
//     CPU time per read on a machine whose MPIO runs the round-robin test DSM
//     (reading the MPIO disk), then on the product machine (reading the
//     pseudo disk over the MPIO disk of the same LUN, through OxavMpx); the
//     ratio of the two. The product's stack has the base driver's pseudo
//     disk and LUN filter beside the DSM: the ratio is that of the stacks.
//  2. Failover latency on the product machine: while one thread reads the
//     Kalderion disk, links to its paths go down one at a time; each sample
//     is the longest a read took from the moment its link went down until it
//     completed elsewhere (median and worst, against the median read).
//  3. Trespass latency: while one thread reads qrt-vol0 (owned by SP A),
//     both links to SP A go down; each sample is the time from then until
//     the first read completes through SP B. The volume is restored to SP A
//     between samples.
#include "../../../../platform/sim/machine_reads.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/fabric.h"
#include "qv/storport/ioctl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char *kHost = "BENCHHOST";
constexpr uint64_t kLunBytes = 256ull << 20; // the smallest LUN of the fabric is read: the first 256 MiB
constexpr int kReads = 3000;

std::string output_of(const std::vector<std::string> &args)
{
    std::string command;
    for (const auto &a : args)
        command += "'" + a + "' ";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

struct PathCount {
    uint32_t target;
    std::string state;
    long requests;
};
struct MpioDisk {
    std::string vendor;
    uint32_t lun = 0;
    std::vector<PathCount> paths;
};

std::string status_of(const std::string &machine)
{
    return output_of({SIMCTL_PATH, "status", machine});
}

std::vector<MpioDisk> mpio_disks_in(const std::string &status)
{
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    std::regex disk(R"(^MPIO disk \d+: (\S+)\s+.*, \d+ paths$)");
    std::regex path(R"(^  path port \d+ bus \d+ target (\d+) lun (\d+): (\w+), (\d+) requests$)");
    std::vector<MpioDisk> disks;
    std::string line;
    std::smatch m;
    while (std::getline(text, line)) {
        if (std::regex_match(line, m, disk))
            disks.push_back({m[1], 0, {}});
        else if (!disks.empty() && std::regex_match(line, m, path)) {
            disks.back().lun = (uint32_t)std::stoul(m[2]);
            disks.back().paths.push_back({(uint32_t)std::stoul(m[1]), m[3], std::stol(m[4])});
        }
    }
    return disks;
}

std::vector<MpioDisk> mpio_disks(const std::string &machine)
{
    return mpio_disks_in(status_of(machine));
}

long requests_of(const std::vector<MpioDisk> &disks, const std::string &vendor, uint32_t lun)
{
    long n = 0;
    for (const auto &d : disks)
        if (d.vendor == vendor && d.lun == lun)
            for (const auto &p : d.paths)
                n += p.requests;
    return n;
}

bool all_alive_in(const std::string &status)
{
    std::vector<MpioDisk> disks = mpio_disks_in(status);
    if (disks.size() != 6)
        return false;
    for (const auto &d : disks)
        for (const auto &p : d.paths)
            if (p.state != "active")
                return false;
    return true;
}

bool all_alive(const std::string &machine)
{
    return all_alive_in(status_of(machine));
}

// The pseudo disks (\\.\PhysicalDriveN) in the device tree of `simctl
// status`: one for each MPIO disk once the pseudo bus has offered it, which
// it does after the paths have come up, later on a loaded machine.
size_t pseudo_disks_in(const std::string &status)
{
    size_t n = 0;
    for (size_t at = status.find("Disk \\Device\\Harddisk"); at != std::string::npos;
         at = status.find("Disk \\Device\\Harddisk", at + 1))
        ++n;
    return n;
}

// Every path active and a pseudo disk over each of the six MPIO disks.
bool disks_ready(const std::string &machine)
{
    std::string status = status_of(machine);
    return all_alive_in(status) && pseudo_disks_in(status) == 6;
}

bool wait_for(const std::function<bool()> &done, int seconds)
{
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The drive whose reads move the requests of that MPIO disk.
int drive_of(const std::string &machine, const std::string &vendor, uint32_t lun)
{
    std::vector<uint8_t> buffer(4096);
    for (int n = 0; n < 16; n++) {
        HANDLE h = machine_reads::open_drive(n);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        long before = requests_of(mpio_disks(machine), vendor, lun);
        std::mt19937_64 rng(1);
        bool read = true;
        for (int i = 0; i < 8 && read; i++)
            read = machine_reads::read_once(h, rng, kLunBytes, buffer.data());
        CloseHandle(h);
        if (read && requests_of(mpio_disks(machine), vendor, lun) >= before + 8)
            return n;
    }
    return -1;
}

// CPU seconds (user and system) a process has used.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t simhost_of(const std::string &machine)
{
    pid_t pid = 0;
    std::ifstream(machine + "/run/simhost.pid") >> pid;
    return pid;
}

struct ReadCost {
    double wallUs = 0, cpuUs = 0;
};

ReadCost measure_reads(const std::string &machine, int drive)
{
    HANDLE h = machine_reads::open_drive(drive);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::vector<uint8_t> buffer(4096);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; i++) // warm up
        machine_reads::read_once(h, rng, kLunBytes, buffer.data());
    pid_t simhost = simhost_of(machine);
    double cpu0 = cpu_seconds(simhost);
    auto t0 = Clock::now();
    int done = 0;
    for (; done < kReads; done++)
        if (!machine_reads::read_once(h, rng, kLunBytes, buffer.data()))
            break;
    double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    double cpu = (cpu_seconds(simhost) - cpu0) * 1e6;
    CloseHandle(h);
    if (done == 0)
        return {};
    return {wall / done, cpu / done};
}

// Reads one drive at queue depth 1 until stopped, keeping when each read
// started and ended.
class Reader
{
public:
    explicit Reader(int drive) : drive_(drive), thread_([this] { loop(); }) {}
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }
    // The time from `from` until the first read that ended after it, when a
    // read ended within `limit` (else -1): the longest stall a fault caused.
    double first_completion_after(Clock::time_point from, std::chrono::seconds limit)
    {
        auto until = from + limit;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                for (const auto &[start, end] : reads_)
                    if (end > from && start <= from)
                        return std::chrono::duration<double, std::milli>(end - from).count();
                for (const auto &[start, end] : reads_)
                    if (start > from)
                        return std::chrono::duration<double, std::milli>(end - from).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }
    // The longest read that ended in [from, from + window].
    double longest_after(Clock::time_point from, std::chrono::milliseconds window)
    {
        std::this_thread::sleep_until(from + window);
        std::lock_guard lock(mutex_);
        double longest = 0;
        for (const auto &[start, end] : reads_)
            if (end >= from && end <= from + window)
                longest = std::max(
                    longest, std::chrono::duration<double, std::milli>(end - std::max(start, from)).count());
        return longest;
    }
    double median_ms()
    {
        std::lock_guard lock(mutex_);
        std::vector<double> d;
        for (const auto &[start, end] : reads_)
            d.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (d.empty())
            return 0;
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        return d[d.size() / 2];
    }
    long failures() const { return failures_; }

private:
    void loop()
    {
        HANDLE h = machine_reads::open_drive(drive_);
        if (h == INVALID_HANDLE_VALUE) {
            failures_++;
            return;
        }
        std::vector<uint8_t> buffer(4096);
        std::mt19937_64 rng(3);
        while (!stop_) {
            auto start = Clock::now();
            bool ok = machine_reads::read_once(h, rng, kLunBytes, buffer.data());
            auto end = Clock::now();
            if (!ok)
                failures_++;
            std::lock_guard lock(mutex_);
            reads_.emplace_back(start, end);
        }
        CloseHandle(h);
    }
    int drive_;
    std::atomic<bool> stop_{false};
    std::atomic<long> failures_{0};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> reads_;
    std::thread thread_;
};

// `simctl fault set|clear` with the rest of `args` on the fabric.
void fault(const std::string &fabric, const std::vector<std::string> &args)
{
    std::vector<std::string> command = {SIMCTL_PATH, "fault", args[0], "--fabric", fabric};
    command.insert(command.end(), args.begin() + 1, args.end());
    machine_reads::run(command);
}

// How often a volume went back to its default owner.
int restores(const std::string &machine)
{
    std::ifstream in(machine + "/debug.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find("Restored volume ") != std::string::npos;
    return n;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool boot(const std::string &fabric, const std::string &machine, bool product)
{
    std::vector<std::string> create = {SIMCTL_PATH, "machine", "create", machine, "--fabric",
                                       fabric,      "--host",  kHost,    "--mpio"};
    if (!product)
        create.push_back("--no-product");
    if (machine_reads::run(create) != 0)
        return false;
    if (product) {
        // The restore line of the debug log tells when qrt-vol0 is home.
        std::shared_ptr<qv::reg::Registry> r;
        const std::string parameters =
            "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavMpx\\Parameters";
        if (qv::reg::Registry::open(machine, r) != qv::reg::Status::ok ||
            r->create_key_path(parameters) != qv::reg::Status::ok ||
            r->set_dword(parameters, "SbLogMaskLow", 0x400) != qv::reg::Status::ok ||
            r->flush() != qv::reg::Status::ok)
            return false;
    } else {
        std::shared_ptr<qv::reg::Registry> r;
        const std::string dsm = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rrdsm";
        if (qv::reg::Registry::open(machine, r) != qv::reg::Status::ok ||
            r->create_key_path(dsm) != qv::reg::Status::ok ||
            r->set_dword(dsm, "Type", 1) != qv::reg::Status::ok ||
            r->set_dword(dsm, "Start", 0) != qv::reg::Status::ok ||
            r->set_string(dsm, "ImagePath", "System32\\drivers\\rrdsm.sys") != qv::reg::Status::ok ||
            r->flush() != qv::reg::Status::ok)
            return false;
    }
    if (machine_reads::run({SIMCTL_PATH, "boot", machine},
                           {"QV_SIMHOST_EXIT_WITH=" + std::to_string(getpid())}) != 0)
        return false;
    qv::set_machine_dir(machine);
    return true;
}

// The round-robin test DSM's machine: the MPIO disk of the Kalderion's LUN 1.
bool reference(const std::string &fabric, const std::string &machine, ReadCost &cost)
{
    if (!boot(fabric, machine, false))
        return false;
    int drive = -1;
    wait_for([&] { return (drive = drive_of(machine, "OXA", 1)) >= 0; }, 30);
    if (drive >= 0)
        cost = measure_reads(machine, drive);
    machine_reads::run({SIMCTL_PATH, "shutdown", machine});
    return drive >= 0 && cost.wallUs > 0;
}

bool product(const std::string &fabric, const std::string &machine, ReadCost &cost)
{
    if (!boot(fabric, machine, true))
        return false;
    int kald = -1, qrt = -1;
    if (!wait_for([&] { return disks_ready(machine); }, 120) ||
        !wait_for(
            [&] {
                return (kald = drive_of(machine, "OXA", 1)) >= 0 && (qrt = drive_of(machine, "QRT", 0)) >= 0;
            },
            60)) {
        std::fprintf(stderr, "no pseudo disks over the MPIO disks within the time\n");
        machine_reads::run({SIMCTL_PATH, "shutdown", machine});
        return false;
    }
    cost = measure_reads(machine, kald);

    // Failover: the Kalderion LUN's links down one at a time (three of four),
    // twice, the paths back in between.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"hba0-p0", "FA-1A-0"}, {"hba1-p0", "FA-2A-1"}, {"hba0-p0", "FA-2A-0"}};
    std::vector<double> failover;
    double normal = 0;
    long failed = 0;
    for (int round = 0; round < 2; round++) {
        Reader reader(kald);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const auto &[hba, port] : links) {
            auto at = Clock::now();
            fault(fabric, {"set", "link", hba, port});
            failover.push_back(reader.longest_after(at, std::chrono::milliseconds(3000)));
        }
        normal = reader.median_ms();
        failed += reader.failures();
        fault(fabric, {"clear", "all"});
        if (!wait_for([&] { return all_alive(machine); }, 90))
            break;
    }

    // Trespass: both links to SP A down under reads of qrt-vol0; restored in
    // between (the bus test brings SP A's paths back within 30 s).
    std::vector<double> trespass;
    long trespassFailed = 0;
    for (int round = 0; round < 3; round++) {
        Reader reader(qrt);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto at = Clock::now();
        fault(fabric, {"set", "port", "SPA-0"});
        fault(fabric, {"set", "port", "SPA-1"});
        double t = reader.first_completion_after(at, std::chrono::seconds(60));
        // The stall ends with a read through SP B; the longest read after the
        // fault is that stall.
        double longest = reader.longest_after(at, std::chrono::milliseconds(std::max(100, (int)t + 200)));
        trespass.push_back(std::max(t, longest));
        trespassFailed += reader.failures();
        fault(fabric, {"clear", "all"});
        // Home again once SP A's paths test good and the restore job ran.
        if (!wait_for([&] { return restores(machine) > round; }, 90))
            break;
    }
    machine_reads::run({SIMCTL_PATH, "shutdown", machine});

    std::printf("read latency (QD1, Kalderion LUN 1, no fault): median %.3f ms\n", normal);
    std::printf("failover latency over %zu link faults: median %.1f ms, worst %.1f ms (%.0fx / %.0fx the "
                "median read); "
                "reads failed: %ld\n",
                failover.size(), median(failover), *std::max_element(failover.begin(), failover.end()),
                median(failover) / std::max(normal, 1e-3),
                *std::max_element(failover.begin(), failover.end()) / std::max(normal, 1e-3), failed);
    if (!trespass.empty())
        std::printf(
            "trespass latency over %zu SP A outages: median %.1f ms, worst %.1f ms; reads failed: %ld\n",
            trespass.size(), median(trespass), *std::max_element(trespass.begin(), trespass.end()),
            trespassFailed);
    return true;
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/qv-dsm-failover-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string root = tmpl, fabric = root + "/fabric";
    std::string error;
    if (!qv::san::create_fabric(fabric, qv::san::default_topology(kHost), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    pid_t simsan = machine_reads::start_simsan(fabric);
    int status = 1;
    ReadCost rr, oxav;
    if (simsan > 0 && reference(fabric, root + "/rr", rr) && product(fabric, root + "/oxav", oxav)) {
        std::printf("4 KiB read, QD1: round-robin test DSM %.1f us wall, %.1f us simhost CPU; "
                    "OxavMpx %.1f us wall, %.1f us simhost CPU\n",
                    rr.wallUs, rr.cpuUs, oxav.wallUs, oxav.cpuUs);
        std::printf("ratio OxavMpx / round-robin test DSM: CPU %.2f, wall %.2f\n", oxav.cpuUs / rr.cpuUs,
                    oxav.wallUs / rr.wallUs);
        status = 0;
    }
    machine_reads::stop_simsan(simsan);
    std::filesystem::remove_all(root);
    return status;
}
