// Volume records as the library's private volume information returns them,
// for the admin server's benchmarks.
#pragma once

#include "admin_cache.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace adminbench
{

// `volumes` volumes of `paths` paths over two buses and eight array ports.
struct Records {
    std::vector<qvmp_pvtVolInfo_t> volumes;
    // Owns the path records that the volumes point to by raw pointer. Each is allocated on its
    // own, so its address holds while this vector grows, and the pointers are good only as long as
    // this object lives.
    std::vector<std::unique_ptr<qvmp_pvtPathInfo_t>> paths;
    Records(uint32_t count, uint32_t perVolume) : volumes(count)
    {
        for (uint32_t v = 0; v < count; ++v) {
            qvmp_pvtVolInfo_t &vol = volumes[v];
            std::memset(&vol, 0, sizeof vol);
            std::snprintf(vol.pseudoDevName, sizeof vol.pseudoDevName, "harddisk%u", v);
            // Eight hex digits keep the ids distinct and of equal length: volume 10 gets
            // 6A517C3F0000000A.
            std::snprintf(vol.pvtVolData.logicDeviceId, sizeof vol.pvtVolData.logicDeviceId, "6A517C3F%08X",
                          v);
            for (uint32_t p = 0; p < perVolume; ++p) {
                auto path = std::make_unique<qvmp_pvtPathInfo_t>();
                std::memset(path.get(), 0, sizeof *path);
                qvmp_pvtPathShowData_t &d = path->pvtPathData;
                // Path 5 of volume 3 is c1t5d3, on bus 1 and port FA-5a; a ninth path would be
                // back on FA-0a.
                std::snprintf(path->nativeDevName, sizeof path->nativeDevName, "c%ut%ud%u", p % 2, p, v);
                d.busId = p % 2;
                std::snprintf(d.hwPath, sizeof d.hwPath, "port%u\\path0\\tgt%u\\lun%u", p % 2, p, v);
                std::snprintf(d.storageInterface, sizeof d.storageInterface, "FA-%ua", p % 8);
                std::snprintf(d.frameId, sizeof d.frameId, "000197600123");
                d.nIosDoneDown = static_cast<int32_t>(v * p);
                // The pointer is taken before the move below, which leaves path null; nPaths,
                // zeroed above, is both the next slot and the count.
                vol.pvtPathInfo[vol.nPaths++] = path.get();
                paths.push_back(std::move(path));
            }
        }
    }
};

} // namespace adminbench
