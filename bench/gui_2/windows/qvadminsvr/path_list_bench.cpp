// GetPathList of 1,024 volumes x 8 paths through the marshalled interface
// (a proxy over a connection to this process's own listener, as a client
// process reaches the server) against the same list read in process from
// the object, and their ratio (at most 1.5 asked).
#include "bench_records.h"
#include "zarvo_admin.h"

#include "qv/machine.h"
#include "qvcom/connection.h"
#include "qvcom/objbase.h"
#include "qvcom/proxy.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace
{

using namespace qvadmin;

// Milliseconds of one GetPathList, the best of `rounds`; -1 after a failure.
double list_millis(IZarvoAdmin *admin, int rounds, uint32_t expected)
{
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        SAFEARRAY *list = nullptr;
        auto start = std::chrono::steady_clock::now();
        HRESULT hr = admin->GetPathList(&list);
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        int32_t high = -1;
        if (list != nullptr)
            SafeArrayGetUBound(list, 1, &high);
        SafeArrayDestroy(list);
        if (hr != S_OK || static_cast<uint32_t>(high + 1) != expected) {
            std::fprintf(stderr, "GetPathList: %08x with %d lines\n", static_cast<unsigned>(hr), high + 1);
            return -1;
        }
        best = ms < best ? ms : best;
    }
    return best;
}

} // namespace

int main()
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-adminlist-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    qv::set_machine_dir(dir); // no library there: the object's worker ends at once
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qvcom::ComModule module;
    CZarvoAdmin *object = nullptr;
    if (CZarvoAdmin::create(module, nullptr, &object) != S_OK)
        return 1;
    while (!worker_ended())
        usleep(1000);
    adminbench::Records records(1024, 8);
    UpdatePathCache(caches().paths, records.volumes.data(), 1024, 2000, 1);
    // The lists of a running worker's caches.
    server().workerRunning = true;

    HRESULT hr = E_FAIL;
    const std::string socket = dir + "/admin.sock";
    auto listener = qvcom::ComListener::listen(socket, static_cast<IZarvoAdmin *>(object), hr, true);
    auto connection = listener ? qvcom::ComConnection::connect(socket, hr) : nullptr;
    IZarvoAdmin *remote = nullptr;
    if (connection) {
        IDispatch *root = connection->proxy(1);
        hr = qvcom::create_proxy(root, IID_IZarvoAdmin, reinterpret_cast<void **>(&remote));
        root->Release();
    }
    if (remote == nullptr) {
        std::fprintf(stderr, "no proxy: %08x\n", static_cast<unsigned>(hr));
        return 1;
    }
    const uint32_t paths = static_cast<uint32_t>(caches().paths.size());
    const double local = list_millis(object, 5, paths), marshalled = list_millis(remote, 5, paths);
    remote->Release();
    connection.reset();
    listener.reset();
    server().workerRunning = false;
    caches().clear();
    object->Release();
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
    if (local < 0 || marshalled < 0)
        return 1;
    std::printf("GetPathList of %u paths in process: %9.2f ms\n", paths, local);
    std::printf("GetPathList of %u paths marshalled: %9.2f ms\n", paths, marshalled);
    std::printf("ratio marshalled / in process: %.2f (at most 1.5)\n", marshalled / local);
    return 0;
}
