// Fixture volumes of the display tests: volume records with their path
// records, built from rows, freed with the fixture.
#pragma once

#include "oxav_mpapi/qvmp_volinfo.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

namespace zarvomttest
{

// One path of a fixture volume: its bus, array frame and port, whether it is
// dead, and its device number (null: the volume's).
struct PathRow {
    uint32_t bus;
    const char *frame;
    const char *port;
    bool dead;
    const char *deviceNumber;
};

// Volumes with their path records, freed with the fixture.
class Volumes
{
public:
    qvmp_pvtVolInfo_t &add(const char *name, int lamType, const char *lamName, int arrayType,
                           std::vector<PathRow> paths)
    {
        volumes.emplace_back();
        qvmp_pvtVolInfo_t &v = volumes.back();
        memset(&v, 0, sizeof v);
        snprintf(v.pseudoDevName, sizeof v.pseudoDevName, "%s", name);
        v.pvtVolData.arrayType = arrayType;
        v.pvtVolData.lamType = lamType;
        snprintf(v.pvtVolData.logicDeviceId, sizeof v.pvtVolData.logicDeviceId, "60000970000%s",
                 strlen(name) > 8 ? name + 8 : "");
        snprintf(v.pvtVolData.logicDeviceNum, sizeof v.pvtVolData.logicDeviceNum, "%s", "01A4");
        for (const PathRow &row : paths) {
            auto path = std::make_unique<qvmp_pvtPathInfo_t>();
            memset(path.get(), 0, sizeof *path);
            qvmp_pvtPathShowData_t &p = path->pvtPathData;
            p.lamType = lamType;
            snprintf(p.printableLamName, sizeof p.printableLamName, "%s", lamName);
            p.busId = row.bus;
            snprintf(p.frameId, sizeof p.frameId, "%s", row.frame);
            snprintf(p.storageInterface, sizeof p.storageInterface, "%s", row.port);
            snprintf(p.hwPath, sizeof p.hwPath, "port%u\\path0\\tgt%d\\lun1", row.bus, v.nPaths);
            snprintf(path->nativeDevName, sizeof path->nativeDevName, "c%ut%dd1", row.bus, v.nPaths);
            snprintf(p.logicDeviceNum, sizeof p.logicDeviceNum, "%s",
                     row.deviceNumber ? row.deviceNumber : "01A4");
            p.bDead = row.dead;
            v.pvtPathInfo[v.nPaths++] = path.get();
            owned.push_back(std::move(path));
        }
        return v;
    }
    std::vector<qvmp_pvtVolInfo_t> volumes;
    std::vector<std::unique_ptr<qvmp_pvtPathInfo_t>> owned;
};

} // namespace zarvomttest
