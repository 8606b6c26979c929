// GET_PRIVATE_PROPERTIES of a resource through a node's monitor (the test
// library declines the code, the service answers from the cluster registry),
// against its floor: two bare Unix-socket round trips (caller to service,
// service to monitor). A fresh cluster of two bare member machines in a
// temporary directory, its simclus and simresmon from the build tree.
//
//   platform_cluster_private_properties_bench [ROUNDS]
#include "floor.h"

#include "qv/cluster/daemon.h"
#include "qv/cluster/membership.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/clusapi.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
namespace cl = qv::cluster;

// The registry key under which make_cluster() stores each machine's own name.
constexpr const char *kComputerName =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

// The mean time of a step, or -1 as soon as one step fails. The rounds must be at least 1, as the
// sum is divided by them; main() sees to that for its argument.
template <typename F> double microseconds_each(int rounds, F &&once)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!once())
            return -1;
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

// Creates the cluster database, then gives each machine a folder, a machine.json and a registry
// name before joining it, and starts simclus last. On false the folders made so far remain, and
// main() removes them with the root.
bool make_cluster(const std::string &root, std::string &error)
{
    auto db = cl::ClusterDb::create(root + "/CL", error);
    if (!db)
        return false;
    for (const char *name : {"NODEA", "NODEB"}) {
        std::string dir = root + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/machine.json") << "{\"name\": \"" << name << "\"}\n";
        std::shared_ptr<qv::reg::Registry> reg;
        cl::NodeRow node;
        // The order matters: reg can be used only after the open succeeded, and a machine joins
        // only once its name is stored.
        if (qv::reg::Registry::open(dir, reg) != qv::reg::Status::ok ||
            reg->set_string(kComputerName, "ComputerName", name) != qv::reg::Status::ok ||
            !cl::join_machine(*db, dir, node, error))
            return false;
    }
    // readlink() writes no terminator; the zeroed buffer and the byte held back keep self a valid
    // string.
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return cl::start_simclus(root + "/CL", cl::simclus_program(n > 0 ? self : ""), 10, error);
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is no number gives 0, which is raised to 1 so that the means have a divisor.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    char tmpl[] = "/tmp/qv-cluster-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string error;
    // Stays 1 on every failure; only two successful measurements turn it to 0, and the cleanup at
    // the end runs either way.
    int status = 1;
    if (!make_cluster(root, error)) {
        std::fprintf(stderr, "private_properties_bench: %s\n", error.c_str());
    } else {
        // This process acts as NODEA from here on, so OpenCluster(nullptr) opens the cluster as
        // that node sees it, while the calls measured are directed to NODEB.
        qv::set_machine_dir(root + "/NODEA");
        HCLUSTER c = OpenCluster(nullptr);
        // Each handle is opened only if the one it depends on exists, so a failure travels down as
        // null and is caught by the one test before the measurements.
        HGROUP g = c ? CreateClusterGroup(c, u"Disks") : nullptr;
        // NODEB's monitor loads the test library from its cluster folder.
        std::error_code ec;
        fs::create_directories(root + "/NODEB/fs/C/Windows/Cluster", ec);
        fs::create_symlink(QVTESTRES_PATH, root + "/NODEB/fs/C/Windows/Cluster/qvtestres.so", ec);
        if (c)
            CreateClusterResourceType(c, u"Test Type", u"Test", u"qvtestres.dll", 1000, 10000);
        HRESOURCE r = g ? CreateClusterResource(g, u"T", u"Test Type", 0) : nullptr;
        HNODE b = c ? OpenClusterNode(c, u"NODEB") : nullptr;
        // A list of three properties, as a resource library keeps.
        std::vector<uint8_t> list(512);
        DWORD bytes = 0;
        HKEY key = r ? GetClusterResourceKey(r, KEY_ALL_ACCESS) : nullptr, params = nullptr;
        if (key &&
            ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &params, nullptr) == 0) {
            DWORD v = 1;
            ClusterRegSetValue(params, u"mig_type", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
            ClusterRegSetValue(params, u"mig_state", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
            // The size is in bytes and includes the terminator: 16 characters and the null, 17 x 2
            // = 34.
            ClusterRegSetValue(params, u"source_id", REG_SZ,
                               reinterpret_cast<const BYTE *>(u"0123456789abcdef"), 34);
            ClusterRegCloseKey(params);
        }
        if (key)
            ClusterRegCloseKey(key);
        // One step of the measurement. The 512-byte buffer is reused, so no allocation for the
        // list is timed here; a list that did not fit would return an error and count as a failed
        // step.
        auto get = [&] {
            return ClusterResourceControl(r, b, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                          list.data(), static_cast<DWORD>(list.size()), &bytes) == 0;
        };
        qvbench::EchoSocket echo(64);
        auto floor = [&] { return echo.RoundTrip() && echo.RoundTrip(); };
        // The get() here is a trial call, reached only when r and b are not null; it shows that
        // the whole path answers before anything is timed.
        if (!r || !b || !get() || !echo.ok()) {
            std::fprintf(stderr, "private_properties_bench: the cluster did not answer\n");
        } else {
            // The added 1 keeps a warm-up step even below 10 rounds; 2,000 rounds give 201. The
            // results are dropped.
            microseconds_each(rounds / 10 + 1, get); // warm both paths
            microseconds_each(rounds / 10 + 1, floor);
            double control = microseconds_each(rounds, get);
            double bare = microseconds_each(rounds, floor);
            std::printf("GET_PRIVATE_PROPERTIES through NODEB's monitor: %.1f us (%u bytes)\n", control,
                        bytes);
            std::printf("two bare socket round trips (floor): %.1f us\n", bare);
            std::printf("ratio: %.1f\n", control / bare);
            // A failed step made its figure -1, so the lines above may be printed and the exit
            // status still tells of the failure.
            status = control > 0 && bare > 0 ? 0 : 1;
        }
        // Handles are closed in the reverse order of their opening, the cluster last, and null
        // ones are skipped.
        if (b)
            CloseClusterNode(b);
        if (r)
            CloseClusterResource(r);
        if (g)
            CloseClusterGroup(g);
        if (c)
            CloseCluster(c);
    }
    // Also reached when make_cluster() failed. The service is stopped before its folder is
    // deleted, so that it does not work on files that are vanishing.
    cl::stop_simclus(root + "/CL", 10, error);
    std::error_code ec;
    // With an error code the removal does not throw, and a leftover folder does not change the
    // status.
    fs::remove_all(root, ec);
    return status;
}
