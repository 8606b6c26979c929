// Cooked performance samples as the host agent hands them to the provider:
// volumes with paths, their arrays owned by the fixture.
#pragma once

#include "perfmon_pmi_prvdr/pmi_counters.h"

#include "qv/machine.h"
#include "qv/perf_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace pmisample
{

// A sample of volumes named `harddisk<i>` with `paths` paths each; every
// bin and field holds 1000 + its position unless a test sets it.
class Sample
{
public:
    Sample(uint32_t volumes, uint32_t paths)
    {
        data_ = {};
        data_.timeStamp = 1234567;
        data_.nRWBucks = 4;
        data_.nLatBucks = 4;
        data_.bGotCookedData = 1;
        vols_.resize(volumes);
        for (uint32_t i = 0; i < volumes; i++)
            fill_volume(vols_[i], i, paths);
        data_.nVols = volumes;
        data_.vols = vols_.data();
    }
    PMIConsolidatedPerfData *get() { return &data_; }
    VolCookedData &vol(uint32_t i) { return vols_[i]; }
    // Keeps the first `count` volumes.
    void keep(uint32_t count) { data_.nVols = count; }

private:
    uint32_t *array(size_t n, uint32_t base)
    {
        arrays_.emplace_back(n);
        for (size_t i = 0; i < n; i++)
            arrays_.back()[i] = base + static_cast<uint32_t>(i);
        return arrays_.back().data();
    }
    void fill_volume(VolCookedData &v, uint32_t index, uint32_t paths)
    {
        v = {};
        v.BlksSec = array(8, 100);
        v.AveRT = array(8, 200);
        v.IOsSec = array(8, 300);
        v.RdVolBlksSec = 11;
        v.WrVolBlksSec = 12;
        v.TotVolBlksSec = 13;
        v.RdAveRT = 21;
        v.WrAveRT = 22;
        v.TotAveRT = 23;
        v.RdIOsSec = 31;
        v.WrIOsSec = 32;
        v.TotIOsSec = 33;
        v.numQios = 0xFFFFFFFFu;
        v.dead = 1;
        snprintf(v.pseudoDevName, sizeof v.pseudoDevName, "harddisk%u", index);
        snprintf(v.logicalDeviceId, sizeof v.logicalDeviceId, "LDEV%04u", index);
        pathSets_.emplace_back(paths);
        for (uint32_t j = 0; j < paths; j++) {
            PathCookedData &p = pathSets_.back()[j];
            p = {};
            snprintf(p.frameId, sizeof p.frameId, "FRAME%u", index);
            snprintf(p.nativeDevName, sizeof p.nativeDevName, "c1t%ud%u", j, index);
            p.RetryDelta = 1;
            p.ErrorDelta = 2;
            p.Lat = array(8, 500);
            p.RdMxLat = 41;
            p.WrMxLat = 42;
            p.RdMnLat = 43;
            p.WrMnLat = 44;
        }
        v.nPaths = paths;
        v.paths = pathSets_.back().data();
    }
    PMIConsolidatedPerfData data_;
    std::vector<VolCookedData> vols_;
    std::deque<std::vector<PathCookedData>> pathSets_;
    std::deque<std::vector<uint32_t>> arrays_;
};

// A temporary machine directory for the counter files; the provider is
// cleaned up after each test.
class ProviderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-pmi-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        CleanupWindowsPerfCounters();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // The instances of one set as `simctl perf` would list them.
    static std::vector<qv::perf::InstanceView> Instances(const GUID &set)
    {
        for (const qv::perf::ProcessView &process : qv::perf::read_all())
            for (const qv::perf::SetView &view : process.sets)
                if (view.guid == qv::perf::guid_text(set))
                    return view.instances;
        return {};
    }
    static uint64_t Value(const qv::perf::InstanceView &instance, uint32_t counter)
    {
        for (const auto &[id, value] : instance.values)
            if (id == counter)
                return value;
        return ~0ull;
    }
    std::string dir_;
};

} // namespace pmisample
