// The cache records as the builders fill them from the library's volume
// records: field rules, rates between samples, the volume and adapter
// counts, and the array family table.
#include "admin_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace admin_cache_test
{

namespace
{

using namespace qvadmin;

// Volumes with their paths, owned here.
struct Source {
    // Held by value in one block, because the builders take a pointer to the first volume and a
    // count.
    std::vector<qvmp_pvtVolInfo_t> volumes;
    // Each path has its own allocation, so the raw pointers stored in the volumes stay valid when
    // this vector grows.
    std::vector<std::unique_ptr<qvmp_pvtPathInfo_t>> paths;

    // The returned reference lasts only until the next call, since adding a volume may move the
    // others. Finish one volume and its paths before adding another.
    qvmp_pvtVolInfo_t &volume(const char *id, const char *name = "harddisk0")
    {
        qvmp_pvtVolInfo_t v;
        std::memset(&v, 0, sizeof v);
        std::snprintf(v.pseudoDevName, sizeof v.pseudoDevName, "%s", name);
        std::snprintf(v.pvtVolData.logicDeviceId, sizeof v.pvtVolData.logicDeviceId, "%s", id);
        v.pvtVolData.arrayType = 0;
        volumes.push_back(v);
        return volumes.back();
    }
    qvmp_pvtPathShowData_t &path(qvmp_pvtVolInfo_t &v, const char *native, uint32_t bus = 0)
    {
        auto p = std::make_unique<qvmp_pvtPathInfo_t>();
        std::memset(p.get(), 0, sizeof *p);
        std::snprintf(p->nativeDevName, sizeof p->nativeDevName, "%s", native);
        p->pvtPathData.busId = bus;
        // The path count is read before it is raised below, so the lun is the path's index within
        // its volume: the first path gets lun0, the second lun1.
        std::snprintf(p->pvtPathData.hwPath, sizeof p->pvtPathData.hwPath, "port%u\\path0\\tgt1\\lun%d", bus,
                      v.nPaths);
        std::snprintf(p->pvtPathData.frameId, sizeof p->pvtPathData.frameId, "FRAME");
        v.pvtPathInfo[v.nPaths++] = p.get();
        paths.push_back(std::move(p));
        return paths.back()->pvtPathData;
    }
};

TEST(PathCache, FieldsFollowTheirRules)
{
    // Each row varies a few inputs. A standby path is asb:iopf for reason 2, asb:prox for reason 1
    // and plain standby for 0. The ALUA text appears only with array mode 3: state 14 gives
    // Offline there and nothing in mode 2. A space in the frame id becomes an exclamation mark and
    // an empty id becomes a dash. The inquiry input is carried into inquiryDead uninverted,
    // independently of bDead, as the last two rows show together.
    struct Case {
        const char *name;
        uint32_t standby, reason, dead, inquiry;
        int32_t arrayMode;
        uint8_t alua;
        const char *frame;
        const char *mode, *state, *aluaText, *frameText;
        int32_t inquiryDead;
    } cases[] = {
        {"active", 0, 0, 0, 0, 3, 0, "F1", "active", "1", "Active/optimized", "F1", 0},
        {"offline", 0, 0, 0, 0, 3, 14, "F1", "active", "1", "Offline", "F1", 0},
        {"no alua", 0, 0, 0, 0, 2, 14, "F1", "active", "1", "", "F1", 0},
        {"iopf", 1, 2, 0, 0, 0, 0, "F1", "asb:iopf", "1", "", "F1", 0},
        {"prox", 1, 1, 0, 0, 0, 0, "F1", "asb:prox", "1", "", "F1", 0},
        {"standby", 1, 0, 1, 1, 0, 0, "F 1", "standby", "0", "", "F!1", 1},
        {"dead", 0, 0, 1, 0, 0, 0, "", "active", "0", "", "-", 0},
    };
    for (const Case &c : cases) {
        Source src;
        qvmp_pvtVolInfo_t &v = src.volume("V1");
        v.pvtVolData.volArrayMode = c.arrayMode;
        qvmp_pvtPathShowData_t &p = src.path(v, "c0t0d0");
        p.bStandby = c.standby;
        p.pathModeReasonCode = static_cast<uint8_t>(c.reason);
        p.bDead = c.dead;
        p.bInquirySucceeds = c.inquiry;
        p.aluaState = c.alua;
        std::snprintf(p.frameId, sizeof p.frameId, "%s", c.frame);
        std::snprintf(p.storageInterface, sizeof p.storageInterface, "FA 1a");
        Cache<PathCacheRecord> paths;
        UpdatePathCache(paths, src.volumes.data(), 1, 5000, 7);
        // A fatal check, because the next line dereferences the first entry.
        ASSERT_EQ(paths.size(), 1u) << c.name;
        const PathCacheRecord &r = *paths.begin()->second;
        EXPECT_STREQ(r.pathMode, c.mode) << c.name;
        EXPECT_STREQ(r.pathState, c.state) << c.name;
        EXPECT_STREQ(r.aluaText, c.aluaText) << c.name;
        EXPECT_STREQ(r.frameIdText, c.frameText) << c.name;
        EXPECT_EQ(r.inquiryDead, c.inquiryDead) << c.name;
        // In the port name a space turns into a dash, not into the exclamation mark used for the
        // frame id.
        EXPECT_STREQ(r.portName, "FA-1a") << c.name;
        EXPECT_STREQ(r.flagText, "NA") << c.name;
        // Lun and target match the hardware path the helper composed, which ends in tgt1\lun0 for
        // a first path.
        EXPECT_EQ(r.lun, 0) << c.name;
        EXPECT_EQ(r.target, 1) << c.name;
        EXPECT_EQ(r.cycleTime, 7u) << c.name;
    }
}

TEST(PathCache, TheRateIsTakenBetweenSamplesASecondOrMoreApart)
{
    // The second step gives (3000 - 1000) / 2 s = 1000. The third comes 999 ms later, so its rate
    // is 0 and it does not become the new base. The fourth is therefore measured from the second:
    // the count moves by 4000 in 4 s, again 1000, with the fall counted as a positive amount. Its
    // tick has wrapped past zero, so the elapsed time depends on unsigned subtraction.
    struct Step {
        uint32_t tick;
        int32_t done;
        uint32_t rate;
    } steps[] = {
        {0xFFFFF000u, 1000, 0}, // first sample, the tick about to wrap
        {0xFFFFF000u + 2000, 3000, 1000},
        {0xFFFFF000u + 2999, 4000, 0}, // within 999 ms
        {0xFFFFF000u + 6000, -1000, 1000},
    };
    Source src;
    qvmp_pvtPathShowData_t &p = src.path(src.volume("V1"), "c0t0d0");
    Cache<PathCacheRecord> paths;
    for (const Step &s : steps) {
        // The same source record is changed in place and the cache is kept across steps, as the
        // previous sample lives in the cached record.
        p.nIosDoneDown = s.done;
        UpdatePathCache(paths, src.volumes.data(), 1, s.tick, 1);
        EXPECT_EQ(paths.begin()->second->ioRate, s.rate) << s.tick;
    }
}

TEST(VolumeCache, CountsItsPathsAndKeepsTheNumberItWasGiven)
{
    Source src;
    qvmp_pvtVolInfo_t &v = src.volume("V 1", "harddisk??");
    v.pvtVolData.numQios = 5;
    for (const char *name : {"c0t0d0", "c0t1d0", "c1t0d0"}) {
        // The digit after c selects the bus, so c1t0d0 sits on bus 1. The digit after t marks the
        // dead path, which is c0t1d0 alone, leaving two alive.
        qvmp_pvtPathShowData_t &p = src.path(v, name, name[1] == '1');
        p.numErrors = 2;
        p.bDead = name[3] == '1';
    }
    Caches c;
    ClassCache classes;
    // The name ending in question marks has no number of its own, so the volume takes the next
    // free one, 40.
    c.nextDeviceNumber = 40;
    // The second cycle must find the existing record by its key and keep 40 instead of taking
    // another number.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        UpdatePathCache(c.paths, src.volumes.data(), 1, 1000u * cycle, cycle);
        UpdateVolumeCache(c, classes, src.volumes.data(), 1, cycle);
        ASSERT_EQ(c.volumes.size(), 1u);
        const VolumeCacheRecord &r = *c.volumes.begin()->second;
        // The key joins frame id and device id with a colon, after the space in "V 1" has been
        // replaced.
        EXPECT_EQ(c.volumes.begin()->first, "FRAME:V!1");
        EXPECT_STREQ(r.pseudoName, "harddisk40");
        EXPECT_EQ(r.deviceNumber, 40);
        EXPECT_EQ(r.pathCount, 3);
        EXPECT_EQ(r.alivePaths, 2);
        EXPECT_EQ(r.deadPaths, 1);
        EXPECT_EQ(r.errorSum, 6);
        // Three paths on the same frame list it once, whereas the error sum adds up every path: 3
        // times 2 is 6.
        EXPECT_STREQ(r.frameIdList, "FRAME");
        EXPECT_STREQ(r.ownerText, "-!-");
    }
    // The number given to the volume is also written into its path records.
    EXPECT_EQ(c.paths.begin()->second->deviceNumber, 40);
}

TEST(AdapterCache, SumsItsPathsAndPurgesWhatNoCachedPathShows)
{
    Source src;
    qvmp_pvtVolInfo_t &v = src.volume("V1");
    // All three paths share bus 3 and so fall under one adapter, whose I/O count is 3 times 4.
    for (const char *name : {"c0t0d0", "c0t1d0", "c0t2d0"})
        src.path(v, name, 3).numQios = 4;
    Cache<PathCacheRecord> paths, none;
    Cache<AdapterCacheRecord> adapters;
    UpdatePathCache(paths, src.volumes.data(), 1, 1000, 9);
    UpdateAdapterCache(adapters, paths, src.volumes.data(), 1, 9, 0, 1);
    ASSERT_EQ(adapters.size(), 1u);
    const AdapterCacheRecord &r = *adapters.begin()->second;
    EXPECT_STREQ(r.ioCountText, "12");
    // The adapter is identified by the first two parts of the hardware path; target and lun are
    // dropped.
    EXPECT_STREQ(r.adapterPath, "port3\\path0");
    EXPECT_EQ(r.pathCount, 3);
    EXPECT_EQ(r.rateSum, 0u); // first seen
    // No path of the adapter in the path cache: purged in the same rebuild.
    UpdateAdapterCache(adapters, none, src.volumes.data(), 1, 10, 0, 1);
    EXPECT_TRUE(adapters.empty());
}

TEST(ArrayFamilyOfClassName, AnExactNameGivesItsFamily)
{
    // Case matters: kald is family 0 but KALD is not recognised. Unmatched names, the empty string
    // and a null pointer all give 14.
    const std::pair<const char *, int> cases[] = {
        {"kald", 0},  {"Kalderion", 0}, {"KALD", 14},   {"bv", 13},     {"HP xp", 4},
        {"dorva", 8}, {"zep", 14},      {"netapp", 10}, {"generic", 7}, {"", 14},
    };
    for (const auto &[name, family] : cases)
        EXPECT_EQ(ArrayFamilyOfClassName(name), family) << name;
    EXPECT_EQ(ArrayFamilyOfClassName(nullptr), 14);
}

} // namespace
} // namespace admin_cache_test
