// flap_soak: link flaps under verified I/O on a booted machine, for minutes.
//
//   flap_soak [--volumes N] [--mode random|sequential] [--interval MS] [--never-all on|off]
//             [--minutes M] [--down MS] [--up MS] [--seed N] [--baseline SECONDS]
//
// A writer and verifier runs on each of the first N volumes (by pseudo disk
// number) through its pseudo disk. First for --baseline seconds with every
// link up; then for --minutes while links flap one at a time:
// - random: every --interval ms one link of the N volumes changes state (up
//   to down, down to up); with --never-all on a link stays up when taking it
//   down would leave a volume with no link up;
// - sequential: the links of the first volume go down for --down ms and up
//   for --up ms, one after another, round and round.
// It prints what the flaps cost: requests completed, failed requests, blocks
// read back wrong, the 99th percentile and worst latency against those of the
// baseline, the paths the driver found dead and alive again, and each time
// every path of a volume was dead. While a link of a volume is up, the
// promise is no failed request and no bad block.
//
// The machine is one of its own on a fresh default fabric in a temporary
// directory, removed at the end, unless QV_MACHINE names a booted machine on
// its fabric (left as it was found, every link up). Exit status: 0 when the
// run had no error and no bad block, 2 when it had, 1 when it could not run.
#include "../../../../platform/san/simsan_child.h"

#include "qvflap/events.h"
#include "qvflap/machine_setup.h"
#include "qvflap/process.h"
#include "qvflap/toggler.h"
#include "qvflap/verifier.h"
#include "qvflap/volumes.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/fabric.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char *kHost = "SOAKHOST";

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

struct Options {
    size_t volumes = 6;
    bool random = true;
    int intervalMs = 200;
    bool neverAll = true;
    double minutes = 2;
    int downMs = 1000, upMs = 500;
    uint64_t seed = 0;
    int baselineSeconds = 10;
};

const char kUsage[] = "usage: flap_soak [--volumes N] [--mode random|sequential] [--interval MS] "
                      "[--never-all on|off] [--minutes M] [--down MS] [--up MS] [--seed N] "
                      "[--baseline SECONDS]\n";

bool parse(int argc, char **argv, Options &o)
{
    o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        char *end = nullptr;
        double n = std::strtod(v.c_str(), &end);
        bool number = end && *end == 0 && !v.empty() && n >= 0;
        if (a == "--volumes" && number && n >= 1)
            o.volumes = static_cast<size_t>(n);
        else if (a == "--mode" && (v == "random" || v == "sequential"))
            o.random = v == "random";
        else if (a == "--interval" && number && n >= 1)
            o.intervalMs = static_cast<int>(n);
        else if (a == "--never-all" && (v == "on" || v == "off"))
            o.neverAll = v == "on";
        else if (a == "--minutes" && number && n > 0)
            o.minutes = n;
        else if (a == "--down" && number && n >= 1)
            o.downMs = static_cast<int>(n);
        else if (a == "--up" && number && n >= 1)
            o.upMs = static_cast<int>(n);
        else if (a == "--seed" && number)
            o.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--baseline" && number)
            o.baselineSeconds = static_cast<int>(n);
        else
            return false;
    }
    return true;
}

// A machine of the soak's own: a default fabric served by a simsan child, a
// machine with the product and MPIO logging its path events, booted; all of
// it gone when this goes.
class OwnMachine
{
public:
    ~OwnMachine()
    {
        if (booted_)
            qvflap::run_program({qvflap::simctl_path(), "shutdown", dir_ + "/machine"}, "", 150s);
        qv::san::bench::stop_simsan_child(simsan_);
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    bool start(std::string &error)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-flap-soak-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "no temporary directory";
            return false;
        }
        dir_ = pattern;
        std::string fabric = dir_ + "/fabric", machine = dir_ + "/machine";
        if (!qv::san::create_fabric(fabric, qv::san::default_topology(kHost), error))
            return false;
        if ((simsan_ = qv::san::bench::start_simsan_child(SIMSAN_PATH, fabric, {"--workers", "8"})) <= 0) {
            error = "simsan did not start";
            return false;
        }
        qvflap::ProgramRun create = qvflap::run_program({qvflap::simctl_path(), "machine", "create", machine,
                                                         "--fabric", fabric, "--host", kHost, "--mpio"},
                                                        "");
        if (create.exitCode != 0) {
            error = "simctl machine create: " + create.err;
            return false;
        }
        std::shared_ptr<qv::reg::Registry> r;
        if (qv::reg::Registry::open(machine, r) != qv::reg::Status::ok || !qvflap::log_path_events(*r) ||
            r->flush() != qv::reg::Status::ok) {
            error = "cannot set the machine's log settings";
            return false;
        }
        // simhost goes down with this process, however it ends.
        setenv("QV_SIMHOST_EXIT_WITH", std::to_string(getpid()).c_str(), 1);
        qvflap::ProgramRun boot = qvflap::run_program({qvflap::simctl_path(), "boot", machine}, "");
        booted_ = boot.exitCode == 0;
        if (!booted_) {
            error = "simctl boot: " + boot.out + boot.err;
            return false;
        }
        return true;
    }

    std::string machine() const { return dir_ + "/machine"; }

private:
    std::string dir_;
    pid_t simsan_ = -1;
    bool booted_ = false;
};

// Waits `d`, or less when interrupted; false when interrupted.
bool wait_for(Clock::duration d)
{
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (interrupted)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
    }
    return !interrupted;
}

struct Run {
    std::vector<qvflap::IoStats> perVolume;
    qvflap::IoStats total;
};

// Verified I/O on `volumes` for `d`, while `during` (when given) runs.
bool verified_io(const std::vector<qvflap::Volume> &volumes, Clock::duration d, qvflap::LinkToggler *during,
                 Run &run)
{
    std::vector<std::unique_ptr<qvflap::VolumeVerifier>> verifiers;
    for (const qvflap::Volume &v : volumes) {
        verifiers.push_back(std::make_unique<qvflap::VolumeVerifier>(v.drive, 0x51A0 + v.drive));
        if (!verifiers.back()->start()) {
            std::fprintf(stderr, "flap_soak: %s\n", verifiers.back()->error().c_str());
            return false;
        }
    }
    if (during)
        during->start();
    bool whole = wait_for(d);
    if (during)
        during->stop();
    for (auto &v : verifiers) {
        v->stop();
        run.perVolume.push_back(v->stats());
        run.total.add(run.perVolume.back());
    }
    return whole;
}

double seconds_since(Clock::time_point from, Clock::time_point at)
{
    return std::chrono::duration<double>(at - from).count();
}

int soak(const Options &o, const std::string &machine)
{
    qv::set_machine_dir(machine);
    qvflap::MachineVolumes view;
    std::vector<qvflap::Volume> volumes;
    std::string error;
    if (!view.open(machine, error)) {
        std::fprintf(stderr, "flap_soak: %s\n", error.c_str());
        return 1;
    }
    // The fabric's every volume up, with every path alive, before it starts.
    size_t count = 0;
    for (const auto &a : view.topology().arrays)
        count += view.topology().masked_luns(a, view.host()).size();
    if (!view.wait_all_alive(count, 120s, volumes, error)) {
        std::fprintf(stderr, "flap_soak: the machine's paths are not all alive: %s\n", error.c_str());
        return 1;
    }
    if (o.volumes > volumes.size()) {
        std::fprintf(stderr, "flap_soak: the machine has %zu volumes\n", volumes.size());
        return 1;
    }
    volumes.resize(o.volumes);
    std::shared_ptr<qv::reg::Registry> registry;
    if (qv::reg::Registry::open(machine, registry) != qv::reg::Status::ok ||
        !qvflap::logs_path_events(*registry))
        std::printf("note: the machine's driver does not log its path events: failovers and restored paths "
                    "count 0\n");

    std::unique_ptr<qvflap::LinkToggler> toggler;
    qvflap::LinkSwitch change = qvflap::fabric_link_switch(view.fabric());
    if (o.random) {
        std::vector<std::vector<qvflap::Link>> sets;
        for (const qvflap::Volume &v : volumes)
            sets.push_back(v.links());
        toggler = qvflap::LinkToggler::at_random(change, sets, std::chrono::milliseconds(o.intervalMs),
                                                 o.neverAll, o.seed);
        std::printf("flap soak: %zu volumes, one random link toggle every %d ms, never all links of a volume "
                    "down: %s, %.1f min, seed %llu\n",
                    volumes.size(), o.intervalMs, o.neverAll ? "on" : "off", o.minutes,
                    static_cast<unsigned long long>(o.seed));
    } else {
        toggler =
            qvflap::LinkToggler::in_turn(change, volumes[0].links(), std::chrono::milliseconds(o.downMs),
                                         std::chrono::milliseconds(o.upMs));
        std::printf("flap soak: %zu volumes, the links of %s one at a time down %d ms, up %d ms, %.1f min\n",
                    volumes.size(), volumes[0].pseudoName.c_str(), o.downMs, o.upMs, o.minutes);
    }
    for (const qvflap::Volume &v : volumes) {
        std::string links;
        for (const qvflap::Link &l : v.links())
            links += " " + l.text();
        std::printf("  %s (%s LUN %u, %s):%s\n", v.pseudoName.c_str(), v.array.c_str(), v.lun,
                    v.lunName.c_str(), links.c_str());
    }
    std::fflush(stdout);

    Run baseline;
    if (o.baselineSeconds > 0 &&
        !verified_io(volumes, std::chrono::seconds(o.baselineSeconds), nullptr, baseline))
        return 1;

    qvflap::EventWatcher watcher(machine);
    if (!watcher.start()) {
        std::fprintf(stderr, "flap_soak: %s\n", watcher.error().c_str());
        return 1;
    }
    Run flaps;
    auto started = Clock::now();
    bool whole = verified_io(
        volumes, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60)),
        toggler.get(), flaps);
    double ran = seconds_since(started, Clock::now());
    // The driver's last words on paths that came back as the flaps ended.
    std::this_thread::sleep_for(1s);
    watcher.stop();
    std::vector<qvflap::SeenEvent> events = watcher.events();
    qvflap::EventCounts counts = qvflap::count_events(events);
    std::vector<qvflap::AllDeadSpell> spells = qvflap::all_dead_spells(events);

    std::printf("%s%.1f s of flaps: %zu link toggles (at most %zu links down at once), %zu refused\n",
                whole ? "" : "interrupted after ", ran, toggler->toggles().size(), toggler->most_down(),
                toggler->refusals().size());
    for (const std::string &r : toggler->refusals())
        std::printf("  refused: %s\n", r.c_str());
    const qvflap::IoStats &t = flaps.total;
    std::printf("I/Os completed: %llu (%.0f per second), errors: %llu, bad blocks: %llu\n",
                static_cast<unsigned long long>(t.ios), ran > 0 ? t.ios / ran : 0.0,
                static_cast<unsigned long long>(t.errors), static_cast<unsigned long long>(t.badBlocks));
    std::printf("latency: 99th percentile %.2f ms, worst %.1f ms", t.percentile_ms(0.99), t.worst_ms());
    const qvflap::IoStats &b = baseline.total;
    if (b.ios > 0)
        std::printf(
            " (without flaps: %.2f ms, %.1f ms; ratio with/without: 99th percentile %.2f, worst %.1f)",
            b.percentile_ms(0.99), b.worst_ms(),
            t.percentile_ms(0.99) / std::max(b.percentile_ms(0.99), 1e-3),
            t.worst_ms() / std::max(b.worst_ms(), 1e-3));
    std::printf("\nfailovers (paths found dead): %llu, paths restored (found alive): %llu\n",
                static_cast<unsigned long long>(counts.failovers),
                static_cast<unsigned long long>(counts.pathsRestored));
    size_t ended = 0;
    double longest = 0;
    for (const qvflap::AllDeadSpell &s : spells)
        if (s.lasted) {
            ended++;
            longest = std::max(longest, std::chrono::duration<double>(*s.lasted).count());
        }
    std::printf("volumes with every path dead: %zu times (%zu ended, the longest after %.1f s)\n",
                spells.size(), ended, longest);
    for (size_t i = 0; i < volumes.size(); i++) {
        const qvflap::IoStats &s = flaps.perVolume[i];
        std::printf("  %s: %llu I/Os, %llu errors, %llu bad blocks, 99th percentile %.2f ms, worst %.1f ms\n",
                    volumes[i].pseudoName.c_str(), static_cast<unsigned long long>(s.ios),
                    static_cast<unsigned long long>(s.errors), static_cast<unsigned long long>(s.badBlocks),
                    s.percentile_ms(0.99), s.worst_ms());
        for (size_t f = 0; f < s.failures.size() && f < 3; f++)
            std::printf("    %s at %llu failed at %.1f s: error %u\n", s.failures[f].write ? "write" : "read",
                        static_cast<unsigned long long>(s.failures[f].offset),
                        seconds_since(started, s.failures[f].at), s.failures[f].error);
    }
    return t.errors == 0 && t.badBlocks == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const char *given = std::getenv("QV_MACHINE");
    if (given && *given)
        return soak(o, given);
    OwnMachine own;
    std::string error;
    if (!own.start(error)) {
        std::fprintf(stderr, "flap_soak: %s\n", error.c_str());
        return 1;
    }
    return soak(o, own.machine());
}
