// Cost of one path selection (MpxSelectPath) on a volume of 8 and of 64
// alive paths under the adaptive (0), round-robin (3) and stream (8)
// policies. Each selection moves the volume's position to the chosen slot,
// as the start of the request would. After the runs the ratio of the 64-path
// to the 8-path time of each policy is printed, both measured in this run,
// in wall and in CPU time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nt/kernel.h"

#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_request.h"
#include "mpx_select.h"

#include "bench_module.h"
#include "bench_reporter.h"

namespace
{

using namespace bench;

std::once_flag once;
MpxVol *volumes[2];
int lowerWord;

MpxVol *BuildVolume(uint8_t id, int paths)
{
    OxsDiskIdUnion volId{};
    volId.di_typeTag = 5;
    volId.di_value[0] = id;
    MpxVol *volume = nullptr;
    std::vector<uint8_t> inquiry(256, ' ');
    for (int i = 0; i < paths; i++) {
        inquiry[57] = (uint8_t)(i / 8);
        MpxDevice *path = AddBenchPath(&volId, (uint32_t)(id * 100 + i % 8), 0, (uint64_t)i, inquiry.data());
        path->lower = reinterpret_cast<DsmZarvoDev *>(&lowerWord);
        volume = path->vol;
    }
    volume->failoverMode = MPX_FAILOVER_AA;
    return volume;
}

void Setup()
{
    std::call_once(once, [] {
        StartBenchEngine();
        volumes[0] = BuildVolume(1, 8);
        volumes[1] = BuildVolume(2, 64);
    });
}

void BM_SelectPath(benchmark::State &state)
{
    Setup();
    MpxVol *volume = volumes[state.range(0) == 64 ? 1 : 0];
    volume->policy = (uint32_t)state.range(1);
    MpPirp request{};
    request.volume = volume;
    request.currentPath = volume->pseudo;
    request.rwMark = request.rwOpcode = request.readMark = 1;
    request.transferLength = 4096;
    for (auto _ : state) {
        request.streamCounted = 0;
        MpxDevice *path = MpxSelectPath(&request);
        benchmark::DoNotOptimize(path);
        volume->position = path->slot;
    }
}
BENCHMARK(BM_SelectPath)->ArgNames({"paths", "policy"})->ArgsProduct({{8, 64}, {0, 3, 8}});

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int policy : {0, 3, 8}) {
        std::string small = "BM_SelectPath/paths:8/policy:" + std::to_string(policy);
        std::string large = "BM_SelectPath/paths:64/policy:" + std::to_string(policy);
        if (reporter.times.count(small) && reporter.times.count(large))
            std::printf("policy %d: %.1f ns at 8 paths, %.1f ns at 64 paths, ratio 64/8 = %.2f "
                        "(CPU %.1f ns, %.1f ns, ratio %.2f)\n",
                        policy, reporter.times[small], reporter.times[large],
                        reporter.times[large] / reporter.times[small], reporter.cpu[small],
                        reporter.cpu[large], reporter.cpu[large] / reporter.cpu[small]);
    }
    benchmark::Shutdown();
    return 0;
}
