// How soon DAVO's worker handles a new mig_state: the engine's SET of the
// property followed by DAVO_STATE_CHANGED, against the same SET left to the
// worker's next pass (at most its 3000 ms wait). Each figure is the median
// of five changes; the ratio compares the first with the second, both of
// this run, and the first with the 3000 ms wait.
#include "davo_harness.h"
#include "oxav_util_clus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace
{

using clock_type = std::chrono::steady_clock;

size_t handled()
{
    // The other node's handling ends, without a cluster to ask, here.
    std::lock_guard hold(davo_harness::recorded().lock);
    return size_t(std::count(davo_harness::recorded().lines.begin(), davo_harness::recorded().lines.end(),
                             std::u16string(u"Migration node has old DAVO dll version.\n")));
}

// ms from the SET (and the code, when `notify`) until the worker handled it.
double change(DavoResourceEntry *e, DWORD state, bool notify)
{
    OxavUtilClusProp prop{u"mig_state", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, state, nullptr};
    PVOID list = nullptr;
    DWORD size = 0, bytes = 0;
    OxavUtilClus_BuildPropList(&prop, 1, &list, &size);
    size_t before = handled();
    auto start = clock_type::now();
    DavoResourceControl(e, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, size, nullptr, 0, &bytes);
    if (notify)
        DavoResourceControl(e, DAVO_STATE_CHANGED, nullptr, 0, nullptr, 0, &bytes);
    while (handled() == before && clock_type::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    LocalFree(list);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-davo-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    qv::set_machine_dir(dir);
    PCLRES_FUNCTION_TABLE table = nullptr;
    Startup(u"davo", 0x100, 0x100, davo_harness::setStatus, davo_harness::logEvent, &table);
    DavoSetClusterOps(&davo_harness::kOps);
    HKEY key = nullptr;
    qv::cluster::open_registry_key(dir, "Resources\\DAVO Bench\\Parameters", true, &key);
    DWORD one = 1;
    ClusterRegSetValue(key, u"mig_type", REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4);
    static const char16_t text[] = u"00", node[] = u"1";
    ClusterRegSetValue(key, u"source_id", REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text);
    ClusterRegSetValue(key, u"mig_node_id", REG_SZ, reinterpret_cast<const BYTE *>(node), sizeof node);
    auto *e = static_cast<DavoResourceEntry *>(DavoOpen(u"DAVO Bench", key, nullptr));
    std::vector<double> notified, waited;
    // Each change handled leaves this node behind again (no status word is
    // written without a migration node to ask), so every state differs.
    for (DWORD i = 0; i < 5; ++i)
        notified.push_back(change(e, 1 + i % 3, true));
    for (DWORD i = 0; i < 5; ++i)
        waited.push_back(change(e, 1 + i % 3, false));
    DavoClose(e);
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
    double n = median(notified), w = median(waited);
    std::printf("SET mig_state + DAVO_STATE_CHANGED to handled: %.2f ms (median of 5)\n", n);
    std::printf("SET mig_state alone to handled at the next pass: %.2f ms (median of 5)\n", w);
    std::printf("ratio notified / next pass: %.4f; notified / the 3000 ms wait: %.4f\n", n / w, n / 3000.0);
    return 0;
}
