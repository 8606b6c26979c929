// 4 KiB reads straight to simsan at queue depth 1 and 16 (a fresh default
// fabric in a temporary directory; simsan from $QV_SIMSAN or the build tree,
// as a child that goes down with the benchmark however it ends).
#include "direct_reads.h"
#include "simsan_child.h"

#include "qv/san/daemon.h"
#include "qv/san/fabric.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace
{

namespace san = qv::san;

struct Fabric {
    std::string dir;
    std::unique_ptr<san::Client> client;
    pid_t simsan = -1; // a child that dies with the main thread, should the run end early
    bool ok = false;
    Fabric()
    {
        char tmpl[] = "/tmp/qv-san-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string error;
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = san::simsan_program(n > 0 ? self : "");
        if (!san::create_fabric(dir, san::default_topology("BENCH"), error) ||
            (simsan = san::bench::start_simsan_child(program, dir)) < 0 ||
            !(client = san::Client::connect(dir, "BENCH", &error))) {
            std::fprintf(stderr, "direct_reads_bench: %s\n",
                         error.empty() ? "simsan did not start" : error.c_str());
            return;
        }
        // The first command of a nexus answers POWER ON; get past it.
        uint8_t tur[6] = {};
        san::Command c;
        c.initiator = 0x21000051ab000000ull;
        c.target = 0x500a51c000000010ull;
        c.cdb = tur;
        client->execute(c);
        ok = true;
    }
    ~Fabric()
    {
        client.reset();
        san::bench::stop_simsan_child(simsan);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fabric &fabric()
{
    static Fabric f;
    return f;
}

void DirectReads(benchmark::State &state)
{
    Fabric &f = fabric();
    if (!f.ok) {
        state.SkipWithError("no simsan");
        return;
    }
    san::bench::DirectReads reads(*f.client, 0x21000051ab000000ull, 0x500a51c000000010ull, 0);
    int depth = static_cast<int>(state.range(0));
    uint64_t total = 0, errors = 0;
    for (auto _ : state) {
        auto r = reads.run(depth, 1000);
        total += r.reads;
        errors += r.errors;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["IOPS"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(DirectReads)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    fabric(); // simsan starts on the main thread, which outlives every run
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
