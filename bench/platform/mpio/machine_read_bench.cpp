// 4 KiB random reads of the Kalderion's LUN 1 on booted machines of one
// fabric, in one run: first through one path's disk (\\.\PhysicalDriveN of the
// disk class on the LUN at 0:0:0:1, a machine without MPIO's claim), then
// through the MPIO disk of the same LUN (a machine whose MPIO claims the
// fabric's arrays, with the round-robin test DSM). The ratio of the two is
// the framework's cost per request, at queue depth 1 and 16.
#include "../sim/machine_reads.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/fabric.h"
#include "qv/storport/ioctl.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace
{

constexpr const char *kHost = "BENCHHOST";
constexpr uint64_t kLunBytes = 512ull << 20; // kald1 LUN 1
int g_disk = -1;

using machine_reads::RatioReporter;
using machine_reads::run;

void BM_Read(benchmark::State &state)
{
    machine_reads::read_randomly(state, g_disk, kLunBytes);
}

// The same function registered twice, so each machine's runs keep their name.
BENCHMARK(BM_Read)->Name("BM_PathDisk")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Read)->Name("BM_MpioDisk")->Threads(1)->Threads(16)->UseRealTime();

// Vendor (trimmed) and size of a drive; false when it does not open.
bool identify(int n, std::string &vendor, uint64_t &size, SCSI_ADDRESS &address)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD got = 0;
    DISK_GEOMETRY_EX geometry{};
    size = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &got,
                           nullptr)
               ? static_cast<uint64_t>(geometry.DiskSize.QuadPart)
               : 0;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<uint8_t> buffer(1024);
    vendor.clear();
    if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        auto *d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR *>(buffer.data());
        if (d->VendorIdOffset != 0 && d->VendorIdOffset < got)
            vendor = reinterpret_cast<const char *>(buffer.data() + d->VendorIdOffset);
        while (!vendor.empty() && vendor.back() == ' ')
            vendor.pop_back();
    }
    address = {};
    DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &got, nullptr);
    CloseHandle(h);
    return true;
}

// Boots a machine on the fabric, finds the Kalderion LUN 1's drive (through
// the path 0:0:0:1, or the MPIO disk), runs that machine's benchmarks and
// shuts the machine down. False when any step fails.
bool measure(const std::string &fabric, const std::string &machine, bool mpio, RatioReporter &reporter)
{
    std::vector<std::string> create = {SIMCTL_PATH, "machine", "create", machine,       "--fabric",
                                       fabric,      "--host",  kHost,    "--no-product"};
    if (mpio)
        create.push_back("--mpio");
    if (run(create) != 0)
        return false;
    if (mpio) {
        std::shared_ptr<qv::reg::Registry> r;
        const std::string dsm = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rrdsm";
        if (qv::reg::Registry::open(machine, r) != qv::reg::Status::ok ||
            r->create_key_path(dsm) != qv::reg::Status::ok ||
            r->set_dword(dsm, "Type", 1) != qv::reg::Status::ok ||
            r->set_dword(dsm, "Start", 0) != qv::reg::Status::ok ||
            r->set_string(dsm, "ImagePath", "System32\\drivers\\rrdsm.sys") != qv::reg::Status::ok ||
            r->flush() != qv::reg::Status::ok)
            return false;
    }
    if (run({SIMCTL_PATH, "boot", machine}, {"QV_SIMHOST_EXIT_WITH=" + std::to_string(getpid())}) != 0)
        return false;
    qv::set_machine_dir(machine);
    g_disk = -1;
    for (int attempt = 0; attempt < 200 && g_disk < 0; attempt++) {
        for (int n = 0; n < 40 && g_disk < 0; n++) {
            std::string vendor;
            uint64_t size = 0;
            SCSI_ADDRESS a{};
            if (!identify(n, vendor, size, a) || vendor != "OXA" || size != kLunBytes)
                continue;
            if (mpio || (a.PortNumber == 0 && a.PathId == 0 && a.TargetId == 0 && a.Lun == 1))
                g_disk = n;
        }
        if (g_disk < 0)
            usleep(50000); // the DSM may still be claiming paths
    }
    bool ok = g_disk >= 0;
    if (ok)
        benchmark::RunSpecifiedBenchmarks(&reporter, mpio ? "BM_MpioDisk" : "BM_PathDisk");
    else
        std::fprintf(stderr, "no drive of the Kalderion's LUN 1 on the %s machine\n", mpio ? "MPIO" : "path");
    run({SIMCTL_PATH, "shutdown", machine});
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/qv-mpio-machine-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string root = tmpl, fabric = root + "/fabric";
    std::string error;
    if (!qv::san::create_fabric(fabric, qv::san::default_topology(kHost), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    pid_t simsan = machine_reads::start_simsan(fabric);
    bool up = simsan > 0;
    RatioReporter reporter;
    int status = 1;
    if (up && measure(fabric, root + "/paths", false, reporter) &&
        measure(fabric, root + "/mpio", true, reporter)) {
        for (const char *qd : {"threads:1", "threads:16"}) {
            double path = reporter.perRead["BM_PathDisk/real_time/" + std::string(qd)];
            double mpio = reporter.perRead["BM_MpioDisk/real_time/" + std::string(qd)];
            if (path > 0)
                std::printf(
                    "ratio at queue depth %s: %.2f (through the MPIO disk / through one path's disk)\n",
                    std::strchr(qd, ':') + 1, mpio / path);
        }
        status = 0;
    }
    machine_reads::stop_simsan(simsan);
    std::filesystem::remove_all(root);
    return status;
}
