// MPIO on the default machine of the default fabric, booted with simctl, with
// the round-robin test DSM loaded (service "rrdsm"): every LUN is one MPIO
// disk with its four paths, I/O spreads over them, survives link faults, and
// waits for the PDO remove period when every path is down. simsan runs as a
// child that dies with this test; simhost goes down with it
// (QV_SIMHOST_EXIT_WITH).
#include "../sim/machine_harness.h"
#include "qvtest/regex.h"

#include "qv/registry.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace mpio_e2e_test
{

namespace
{

constexpr const char *kHost = "MPIOHOST";
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
constexpr int kRemovePeriodSeconds = 6;
// The period of the machine whose test brings a path back within it: the
// test sees every path fail and clears a link with `simctl` runs, which on a
// loaded machine take many seconds (its wait for the failed paths alone may
// last 30 s), so the period is far longer than all of that.
constexpr int kLongRemovePeriodSeconds = 120;
// The four links of every Kalderion LUN's paths.
const std::vector<std::pair<std::string, std::string>> kKalderionLinks = {
    {"hba0-p0", "FA-1A-0"}, {"hba0-p0", "FA-2A-0"}, {"hba1-p0", "FA-1A-1"}, {"hba1-p0", "FA-2A-1"}};

struct MpioDiskView {
    std::string vendor, product;
    int drive = -1;
    std::vector<std::string> paths; // state text of each path line
    std::vector<long> requests;
};

// The "MPIO disks:" part of `simctl status`.
std::vector<MpioDiskView> mpio_disks(const std::string &status)
{
    std::vector<MpioDiskView> out;
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    std::string line;
    const std::string disk(
        R"(^MPIO disk \d+: (\S+)\s+(.*?)\s+\S+, (PhysicalDrive(\d+)|no disk driver), \d+ paths$)");
    const std::string path(R"(^  path port \d+ bus \d+ target \d+ lun \d+: (\w+), (\d+) requests$)");
    qvtest::Match m;
    while (std::getline(text, line)) {
        if (qvtest::regex_match(line, disk, &m)) {
            MpioDiskView d;
            d.vendor = m[1];
            d.product = m[2];
            d.drive = m.matched(4) ? std::stoi(m[4]) : -1;
            out.push_back(d);
        } else if (!out.empty() && qvtest::regex_match(line, path, &m)) {
            out.back().paths.push_back(m[1]);
            out.back().requests.push_back(std::stol(m[2]));
        }
    }
    return out;
}

class MpioMachine : public e2e::SuiteMachine
{
protected:
    // A machine with the test DSM, as its installer would add it, and the
    // given remove period.
    static void StartWithRemovePeriod(int seconds)
    {
        StartAsAdministrator({.host = kHost,
                              .create = {"--no-product", "--mpio"},
                              .registry = [seconds](qv::reg::Registry &r) {
                                  const std::string dsm = kSystem + "\\Services\\rrdsm";
                                  const std::string mpio = kSystem + "\\Services\\mpio\\Parameters";
                                  return r.create_key_path(dsm) == qv::reg::Status::ok &&
                                         r.set_dword(dsm, "Type", 1) == qv::reg::Status::ok &&
                                         r.set_dword(dsm, "Start", 0) == qv::reg::Status::ok &&
                                         r.set_string(dsm, "ImagePath", "System32\\drivers\\rrdsm.sys") ==
                                             qv::reg::Status::ok &&
                                         r.set_dword(mpio, "PDORemovePeriod", seconds) ==
                                             qv::reg::Status::ok &&
                                         r.set_dword(mpio, "PathRecoveryInterval", 1) == qv::reg::Status::ok;
                              }});
    }
    static void SetUpTestSuite() { StartWithRemovePeriod(kRemovePeriodSeconds); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the disks admit administrators only");
        e2e::SuiteMachine::SetUp();
    }

    static std::string status() { return run_simctl({"status", machine_}).out; }

    // The first Kalderion MPIO disk with a disk driver on it, if any.
    static std::optional<MpioDiskView> kalderion_disk()
    {
        for (const MpioDiskView &d : mpio_disks(status()))
            if (d.vendor == "OXA" && d.product == "KALDERION" && d.drive >= 0)
                return d;
        return std::nullopt;
    }

    // Its PhysicalDrive number, -1 without one.
    static int kalderion_drive()
    {
        std::optional<MpioDiskView> d = kalderion_disk();
        return d ? d->drive : -1;
    }

    // One status read per call: each is a `simctl` run, slow on a loaded
    // machine, and tests poll this while the clock of a period runs.
    static bool kalderion_paths_are(const std::string &state)
    {
        std::optional<MpioDiskView> d = kalderion_disk();
        return d && d->paths.size() == 4 &&
               std::all_of(d->paths.begin(), d->paths.end(),
                           [&](const std::string &s) { return s == state; });
    }

    static void links(bool down, size_t count = kKalderionLinks.size())
    {
        for (size_t i = 0; i < count; i++) {
            SimctlRun run = run_simctl({"fault", down ? "set" : "clear", "--fabric", fabric_, "link",
                                        kKalderionLinks[i].first, kKalderionLinks[i].second});
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        }
    }

    // One 4 KiB read from the drive: the Win32 error, 0 on success.
    static DWORD read_block(int drive)
    {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(drive);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return GetLastError();
        std::vector<uint8_t> buffer(4096);
        DWORD done = 0;
        OVERLAPPED at{};
        DWORD error = 0;
        if (!ReadFile(h, buffer.data(), 4096, &done, &at))
            error = GetLastError();
        else if (done != 4096)
            error = ERROR_READ_FAULT;
        CloseHandle(h);
        return error;
    }
};

TEST_F(MpioMachine, EveryLunIsOneDiskWithItsFourPaths)
{
    std::vector<MpioDiskView> disks;
    // The DSM claims the paths as the adapters report them.
    EXPECT_TRUE(eventually([&] {
        disks = mpio_disks(status());
        return disks.size() == 6 && std::all_of(disks.begin(), disks.end(), [](const MpioDiskView &d) {
                   return d.paths.size() == 4 && d.drive >= 0;
               });
    })) << status();
    std::set<int> drives;
    for (const MpioDiskView &d : disks)
        drives.insert(d.drive);
    EXPECT_EQ(drives.size(), 6u);
    // Only the MPIO disks are disks: the LUNs themselves have no disk driver.
    int opened = 0;
    for (int n = 0; n < 32; n++) {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            opened++;
            EXPECT_TRUE(drives.count(n)) << name;
            CloseHandle(h);
        }
    }
    EXPECT_EQ(opened, 6);
    // Each reads, the active-passive array's too (the DSM learns which ports
    // are not its LUNs' owners).
    for (int drive : drives)
        EXPECT_EQ(read_block(drive), 0u) << "PhysicalDrive" << drive;
    // The MPIO disks hang under the MPIO adapter with the disk class on them.
    std::string tree = status();
    EXPECT_NE(tree.find("Root\\MPIO\\0000"), std::string::npos) << tree;
    EXPECT_NE(tree.find("MPIO\\Disk&Ven_OXA&Prod_KALDERION"), std::string::npos) << tree;
}

TEST_F(MpioMachine, IoIsSpreadOverEveryPath)
{
    int drive = kalderion_drive();
    ASSERT_GE(drive, 0) << status();
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(read_block(drive), 0u) << i;
    for (const MpioDiskView &d : mpio_disks(status()))
        if (d.drive == drive) {
            ASSERT_EQ(d.requests.size(), 4u);
            for (long n : d.requests)
                EXPECT_GE(n, 4) << status();
        }
}

TEST_F(MpioMachine, IoSurvivesLinksGoingDownAndUpOneAtATime)
{
    int drive = kalderion_drive();
    ASSERT_GE(drive, 0) << status();
    std::atomic<bool> done{false};
    std::vector<SimctlRun> runs;
    std::thread io([&] {
        for (int seed = 1; !done || runs.size() < 2; seed++)
            runs.push_back(
                run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size",
                            std::to_string(4 << 20), "--block", "65536", "--seed", std::to_string(seed)},
                           {}, std::chrono::seconds(120)));
    });
    for (const auto &link : kKalderionLinks) {
        SimctlRun set = run_simctl({"fault", "set", "--fabric", fabric_, "link", link.first, link.second});
        EXPECT_EQ(set.exit_code, 0) << set.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the fault's duration
        SimctlRun clear =
            run_simctl({"fault", "clear", "--fabric", fabric_, "link", link.first, link.second});
        EXPECT_EQ(clear.exit_code, 0) << clear.err;
        // The path is verified again before the next link goes.
        EXPECT_TRUE(eventually([] { return kalderion_paths_are("active"); })) << status();
    }
    done = true;
    io.join();
    for (const SimctlRun &run : runs) {
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("errors: 0"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("0 bad sectors"), std::string::npos) << run.out;
    }
}

TEST_F(MpioMachine, WithEveryPathDownIoFailsAfterTheRemovePeriod)
{
    int drive = kalderion_drive();
    ASSERT_GE(drive, 0) << status();
    links(true);
    auto start = std::chrono::steady_clock::now();
    DWORD error = read_block(drive);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error, 0u);
    EXPECT_GE(waited, std::chrono::seconds(kRemovePeriodSeconds - 1));
    links(false);
    EXPECT_TRUE(eventually([&] { return read_block(drive) == 0; })) << status();
}

// Both adapters scan their buses again (as after a REPORTED LUNS DATA HAS
// CHANGED unit attention).
void rescan()
{
    for (int port = 0; port < 2; port++) {
        std::string name = "\\\\.\\Scsi" + std::to_string(port) + ":";
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &got, nullptr))
            << GetLastError();
        CloseHandle(h);
    }
}

TEST_F(MpioMachine, LunLeavingRemovesItsDiskAndReturningAddsIt)
{
    auto disks_with_four_paths = [] {
        std::vector<MpioDiskView> disks = mpio_disks(status());
        return std::count_if(disks.begin(), disks.end(),
                             [](const MpioDiskView &d) { return d.paths.size() == 4 && d.drive >= 0; });
    };
    ASSERT_EQ(disks_with_four_paths(), 6) << status();
    SimctlRun run = run_simctl({"fabric", "remove-lun", fabric_, "--array", "kald1", "--lun", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    rescan();
    // Its paths depart at once; the disk goes when the remove period ends.
    EXPECT_TRUE(eventually([] { return mpio_disks(status()).size() == 5; })) << status();
    run = run_simctl({"fabric", "add-lun", fabric_, "--array", "kald1", "--lun", "2", "--size", "1G"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    rescan();
    EXPECT_TRUE(eventually([&] { return disks_with_four_paths() == 6; })) << status();
}

// Last of the suite: the shutdown unloads MPIO and the DSM with nothing left.
TEST_F(MpioMachine, ShutdownIsClean)
{
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
    std::string log = read_file(machine_ + "/debug.log");
    EXPECT_EQ(log.find("pool still allocated since mpio"), std::string::npos) << log;
    // The DSM's own pool (the port's lookaside lists count after its load too).
    EXPECT_EQ(log.find("tag 'RrDs'"), std::string::npos) << log;
    EXPECT_EQ(log.find("tag 'MPio'"), std::string::npos) << log;
    EXPECT_NE(log.find("loader: unloaded mpio"), std::string::npos) << log;
}

// A machine of its own with a remove period far longer than the test takes
// to bring a path back, so only a path's return can end the read's wait.
class MpioMachineWithLongRemovePeriod : public MpioMachine
{
protected:
    static void SetUpTestSuite() { StartWithRemovePeriod(kLongRemovePeriodSeconds); }
};

TEST_F(MpioMachineWithLongRemovePeriod, WithEveryPathDownIoSucceedsWhenAPathReturnsWithinThePeriod)
{
    // A machine just booted: its MPIO disks come as the adapters report the paths.
    int drive = -1;
    ASSERT_TRUE(eventually([&] { return (drive = kalderion_drive()) >= 0; })) << status();
    ASSERT_TRUE(eventually([] { return kalderion_paths_are("active"); })) << status();
    links(true);
    auto read = std::async(std::launch::async, [&] { return read_block(drive); });
    EXPECT_TRUE(eventually([] { return kalderion_paths_are("failed"); })) << status();
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    SimctlRun clear = run_simctl(
        {"fault", "clear", "--fabric", fabric_, "link", kKalderionLinks[2].first, kKalderionLinks[2].second});
    EXPECT_EQ(clear.exit_code, 0) << clear.err;
    EXPECT_EQ(read.get(), 0u) << status();
    links(false);
}

} // namespace

} // namespace mpio_e2e_test
