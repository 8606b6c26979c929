// The time of one refresh of the admin server's path, volume and adapter
// caches from the library's volume records, once the records exist, at 128
// and 1,024 volumes of 8 paths (8x the paths), and its ratio (8.0: linear;
// a walk of every path record for each volume and each path of an adapter
// would make it about 64), beside the default 2,000 ms refresh period.
#include "admin_cache.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using namespace qvadmin;

// `volumes` volumes of `paths` paths over two buses and eight array ports.
struct Records {
    std::vector<qvmp_pvtVolInfo_t> volumes;
    std::vector<std::unique_ptr<qvmp_pvtPathInfo_t>> paths;
    Records(uint32_t count, uint32_t perVolume) : volumes(count)
    {
        for (uint32_t v = 0; v < count; ++v) {
            qvmp_pvtVolInfo_t &vol = volumes[v];
            std::memset(&vol, 0, sizeof vol);
            std::snprintf(vol.pseudoDevName, sizeof vol.pseudoDevName, "harddisk%u", v);
            std::snprintf(vol.pvtVolData.logicDeviceId, sizeof vol.pvtVolData.logicDeviceId, "6A517C3F%08X",
                          v);
            for (uint32_t p = 0; p < perVolume; ++p) {
                auto path = std::make_unique<qvmp_pvtPathInfo_t>();
                std::memset(path.get(), 0, sizeof *path);
                qvmp_pvtPathShowData_t &d = path->pvtPathData;
                std::snprintf(path->nativeDevName, sizeof path->nativeDevName, "c%ut%ud%u", p % 2, p, v);
                d.busId = p % 2;
                std::snprintf(d.hwPath, sizeof d.hwPath, "port%u\\path0\\tgt%u\\lun%u", p % 2, p, v);
                std::snprintf(d.storageInterface, sizeof d.storageInterface, "FA-%ua", p % 8);
                std::snprintf(d.frameId, sizeof d.frameId, "000197600123");
                d.nIosDoneDown = static_cast<int32_t>(v * p);
                vol.pvtPathInfo[vol.nPaths++] = path.get();
                paths.push_back(std::move(path));
            }
        }
    }
};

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
