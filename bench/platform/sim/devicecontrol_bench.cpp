// Device-control round trips through the kernel socket to a machine booted
// for the run: a null request to the test driver from one and from eight
// client threads, and a command block (56 bytes, 32 bytes of data the driver
// reads and writes in the caller) to the base driver's "\\.\Zarvo2". Both
// are then held against one bare socket round trip measured in the same run
// (bench/platform/floor), in rounds that alternate the two.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"

#include "oxav_mpapi/iocmd.h"
#include "qvsimtest_ioctl.h"
#include "floor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace
{

std::string g_dir;
HANDLE g_device = INVALID_HANDLE_VALUE;
HANDLE g_control = INVALID_HANDLE_VALUE;

bool simctl(const std::string &args)
{
    std::string command = std::string("'") + SIMCTL_PATH + "' " + args + " >/dev/null";
    return std::system(command.c_str()) == 0;
}

bool boot()
{
    char pattern[] = "/tmp/qv-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    g_dir = std::string(pattern) + "/m";
    // On no fabric: the build tree's default one is not the benchmark's.
    if (!simctl("machine create '" + g_dir + "' --no-fabric"))
        return false;
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::open(g_dir, r) != qv::reg::Status::ok)
        return false;
    const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QvSimTest";
    r->set_dword(key, "Type", 1);
    r->set_dword(key, "Start", 1);
    r->set_string(key, "ImagePath", QVSIMTEST_PATH);
#ifdef OXAVBASE_PATH
    // The base driver alone, for its control device: a machine on no fabric
    // has no product drivers of its own.
    const std::string base = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavBase";
    r->create_key_path(base + "\\Parameters");
    r->set_dword(base, "Type", 1);
    r->set_dword(base, "Start", 1);
    r->set_string(base, "ImagePath", OXAVBASE_PATH);
#endif
    r->flush();
    // The machine goes down with this process, however it ends.
    setenv("QV_SIMHOST_EXIT_WITH", std::to_string(getpid()).c_str(), 1);
    if (!simctl("boot '" + g_dir + "'"))
        return false;
    qv::set_machine_dir(g_dir);
    g_device =
        CreateFileA(QVSIMTEST_OPEN_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The base driver's control device admits administrators only.
    g_control =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return g_device != INVALID_HANDLE_VALUE;
}

bool null_request()
{
    DWORD n = 0;
    return DeviceIoControl(g_device, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, nullptr);
}

// Reads the base driver's debug levels: a 32-byte record the driver copies
// in from the caller and back.
bool command_block()
{
    struct {
        uint32_t operation, level;
        uint64_t zarvoLogMask;
        uint32_t platformLogMask;
        uint8_t reserved[12];
    } record{};
    static_assert(sizeof record == 32);
    IocmdRequest block{};
    static_assert(sizeof block == 56);
    std::strcpy(block.module, "oxav");
    block.command = 16641;
    block.status = 0xFFFF;
    block.data = reinterpret_cast<uintptr_t>(&record);
    block.length = sizeof record;
    DWORD n = 0;
    return DeviceIoControl(g_control, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block, &n,
                           nullptr) &&
           block.status == OXS_STATUS_SUCCESS;
}

void BM_NullDeviceIoControl(benchmark::State &state)
{
    for (auto _ : state) {
        if (!null_request()) {
            state.SkipWithError("DeviceIoControl failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NullDeviceIoControl)->Threads(1)->Threads(8)->UseRealTime();

void BM_Zarvo2CommandBlock(benchmark::State &state)
{
    if (g_control == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open \\\\.\\Zarvo2");
        return;
    }
    for (auto _ : state) {
        if (!command_block()) {
            state.SkipWithError("the command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Zarvo2CommandBlock)->UseRealTime();

// The median microseconds of `count` calls of `op`, each timed alone.
double median_us(const std::function<bool()> &op, int count)
{
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!op())
            return 0;
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return qvbench::Median(samples);
}

// `op` against one bare socket round trip, in alternating rounds: the
// medians and the median of the rounds' ratios.
bool print_against_floor(const char *what, const std::function<bool()> &op, double limit)
{
    std::vector<double> floors, ops, ratios;
    for (int round = 0; round < 5; ++round) {
        qvbench::Floor floor;
        qvbench::MeasureFloor(&floor, 1000);
        double f = floor.roundTrip64Ns / 1000;
        double o = median_us(op, 1000);
        if (f <= 0 || o <= 0) {
            std::printf("%s: failed\n", what);
            return false;
        }
        floors.push_back(f);
        ops.push_back(o);
        ratios.push_back(o / f);
    }
    std::printf("%s: %.1f us against a bare socket round trip of %.1f us: %.2fx (at most %.1fx)\n", what,
                qvbench::Median(ops), qvbench::Median(floors), qvbench::Median(ratios), limit);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!boot()) {
        std::fprintf(stderr, "cannot boot a machine for the benchmark (in %s)\n", g_dir.c_str());
        simctl("shutdown '" + g_dir + "'");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    bool measured = print_against_floor("null DeviceIoControl", null_request, 1.2);
    if (g_control != INVALID_HANDLE_VALUE)
        measured = print_against_floor("command block to \\\\.\\Zarvo2", command_block, 1.5) && measured;
    std::fflush(stdout);
    if (g_control != INVALID_HANDLE_VALUE)
        CloseHandle(g_control);
    CloseHandle(g_device);
    bool clean = simctl("shutdown '" + g_dir + "'");
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_dir).parent_path(), ec);
    return clean && measured ? 0 : 1;
}
