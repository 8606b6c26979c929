// Cost of reading every volume with command 1, as user mode does (instance
// 0, 1, 2 ... until the raw 3), over an engine of 100 and of 1,000 volumes of
// eight paths each. Prints milliseconds per sweep and microseconds per
// volume of each size (wall and CPU time), and the ratio of the per-volume
// cost at 1,000 to that at 100, both measured in this run: 1 is linear, 10
// would mean the search of the volume list for each instance dominates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/kernel.h"

#include "oxav_mpapi/mpx_records.h"

#include "mpx_dispatch.h"
#include "mpx_iocmd.h"
#include "mpx_objects.h"

#include "bench_module.h"
#include "bench_reporter.h"

namespace
{

using namespace bench;

constexpr int kPathsPerVolume = 8;
std::once_flag once;
int volumes;
int pathDevice; // stands for a path device: no request reaches it

void AddVolume(int id)
{
    OxsDiskIdUnion volId{};
    volId.di_typeTag = 5;
    std::memcpy(volId.di_value, &id, sizeof id);
    std::vector<uint8_t> inquiry(256, ' ');
    std::memcpy(inquiry.data() + 8, "BENCH   BENCHLUN", 16);
    MpxDevice *path = nullptr;
    for (int i = 0; i < kPathsPerVolume; i++) {
        inquiry[57] = (uint8_t)(i / 2);
        path = AddBenchPath(&volId, (uint32_t)(i % 2), (uint64_t)id, (uint64_t)i, inquiry.data());
        GiveBenchPathDevice(path, &pathDevice);
    }
    MpxVolControlOpen(path->vol);
}

void Setup()
{
    std::call_once(once, StartBenchEngine);
}

// One sweep: every volume by instance until the enumeration ends.
int Sweep(MpxVolInfoByInstance *record)
{
    int read = 0;
    for (uint64_t instance = 0;; instance++) {
        std::memset(record, 0, offsetof(MpxVolInfoByInstance, info));
        record->instance = instance;
        record->extensionClass = MPX_EXT_CLASS_ANY;
        uint32_t status = MpxIocmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, record, sizeof *record);
        if (status == MP_STATUS_PATH_NOT_JOINED)
            return read;
        if (status == 0)
            read++;
    }
}

void BM_VolumeSweep(benchmark::State &state)
{
    Setup();
    int count = (int)state.range(0);
    if (volumes > count) {
        state.SkipWithError("the engine holds more volumes than asked for: run the sizes in rising order");
        return;
    }
    while (volumes < count)
        AddVolume(++volumes);
    auto record = std::make_unique<MpxVolInfoByInstance>();
    for (auto _ : state) {
        int read = Sweep(record.get());
        if (read != count) {
            state.SkipWithError("a sweep missed volumes");
            return;
        }
        benchmark::DoNotOptimize(record->info.pathCount);
    }
    state.counters["volumes"] = (double)count;
}
BENCHMARK(BM_VolumeSweep)
    ->ArgName("volumes")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string small = "BM_VolumeSweep/volumes:100/real_time";
    const std::string large = "BM_VolumeSweep/volumes:1000/real_time";
    for (const auto &[name, volumes] : {std::pair{small, 100}, std::pair{large, 1000}})
        if (reporter.times.count(name))
            std::printf("%d volumes: %.3f ms per sweep, %.2f us per volume (CPU %.3f ms, %.2f us)\n", volumes,
                        reporter.times[name], reporter.times[name] * 1000 / volumes, reporter.cpu[name],
                        reporter.cpu[name] * 1000 / volumes);
    if (reporter.times.count(small) && reporter.times.count(large))
        std::printf("per-volume cost, 1,000 against 100 volumes: %.2f (CPU %.2f)\n",
                    (reporter.times[large] / 1000) / (reporter.times[small] / 100),
                    (reporter.cpu[large] / 1000) / (reporter.cpu[small] / 100));
    benchmark::Shutdown();
    return 0;
}
