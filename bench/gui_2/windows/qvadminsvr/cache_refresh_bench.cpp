// The time of one refresh of the admin server's path, volume and adapter
// caches from the library's volume records, once the records exist, at 128
// and 1,024 volumes of 8 paths (8x the paths), and its ratio (8.0: linear;
// a walk of every path record for each volume and each path of an adapter
// would make it about 64), beside the default 2,000 ms refresh period.
#include "bench_records.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using namespace qvadmin;
using adminbench::Records;

// Milliseconds of one refresh, the best of `rounds`.
double refresh_millis(uint32_t volumes, int rounds)
{
    Records records(volumes, 8);
    Caches c;
    ClassCache classes;
    auto refresh = [&](uint32_t cycle) {
        UpdatePathCache(c.paths, records.volumes.data(), volumes, cycle * 2000, cycle);
        UpdateVolumeCache(c, classes, records.volumes.data(), volumes, cycle);
        UpdateAdapterCache(c.adapters, c.paths, records.volumes.data(), volumes, cycle, 0, 1);
    };
    refresh(1); // the records exist from here on
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        auto start = std::chrono::steady_clock::now();
        refresh(2 + i);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = ms < best ? ms : best;
    }
    return best;
}

} // namespace

int main()
{
    const double small = refresh_millis(128, 5), large = refresh_millis(1024, 5);
    std::printf(" 128 volumes x 8 paths: %9.2f ms per refresh\n", small);
    std::printf("1024 volumes x 8 paths: %9.2f ms per refresh\n", large);
    std::printf("ratio 1024 / 128 volumes (8x the paths): %.2f (at most 10)\n", large / small);
    std::printf("1024 volumes: %.3f of the 2000 ms refresh period\n", large / 2000.0);
    return 0;
}
