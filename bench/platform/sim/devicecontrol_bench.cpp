// Null DeviceIoControl round trips per second, from one and from eight client
// threads, against the test driver of a machine booted for the run.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"

#include "qvsimtest_ioctl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

std::string g_dir;
HANDLE g_device = INVALID_HANDLE_VALUE;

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
    r->flush();
    // The machine goes down with this process, however it ends.
    setenv("QV_SIMHOST_EXIT_WITH", std::to_string(getpid()).c_str(), 1);
    if (!simctl("boot '" + g_dir + "'"))
        return false;
    qv::set_machine_dir(g_dir);
    g_device =
        CreateFileA(QVSIMTEST_OPEN_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return g_device != INVALID_HANDLE_VALUE;
}

void BM_NullDeviceIoControl(benchmark::State &state)
{
    for (auto _ : state) {
        DWORD n = 0;
        if (!DeviceIoControl(g_device, IOCTL_QVSIMTEST_NULL, nullptr, 0, nullptr, 0, &n, nullptr)) {
            state.SkipWithError("DeviceIoControl failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NullDeviceIoControl)->Threads(1)->Threads(8)->UseRealTime();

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
    CloseHandle(g_device);
    bool clean = simctl("shutdown '" + g_dir + "'");
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_dir).parent_path(), ec);
    return clean ? 0 : 1;
}
