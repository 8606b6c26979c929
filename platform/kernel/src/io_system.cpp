// Bringing the I/O side of the kernel up and down: namespace, system process,
// loader, PnP manager; and the ordered shutdown that ends with the pool check.
#include <atomic>

#include "pnp_private.h"

namespace
{

std::mutex systemLock;
bool initialized = false;

} // namespace

using namespace qv::io;

NTSTATUS QvkIoInitialize(const char *DriverDirectory)
{
    std::lock_guard<std::mutex> guard(systemLock);
    if (initialized)
        return STATUS_INVALID_DEVICE_STATE;
    ob_initialize();
    process_initialize();
    loader_initialize(DriverDirectory);
    pnp_initialize();
    initialized = true;
    return STATUS_SUCCESS;
}

BOOLEAN QvkIoInitialized(VOID)
{
    std::lock_guard<std::mutex> guard(systemLock);
    return initialized;
}

NTSTATUS QvkIoShutdown(std::string *Report)
{
    std::lock_guard<std::mutex> guard(systemLock);
    if (!initialized)
        return STATUS_INVALID_DEVICE_STATE;
    std::string report;
    user_exit_all();
    shutdown_send_all();
    pnp_shutdown_tree();
    loader_unload_all(report);
    pnp_stop_thread();
    wmi_shutdown();
    ob_shutdown();
    process_shutdown();
    errorlog_close();
    initialized = false;
    // Completions and deferred object deletions still running on DPC and
    // worker threads drop their last references a moment later; let them
    // settle (bounded) before the counts are judged.
    for (int waited_ms = 0; live_device_count() != 0 && waited_ms < 5000; ++waited_ms) {
        KeFlushQueuedDpcs();
        LARGE_INTEGER one_ms;
        one_ms.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &one_ms);
    }
    if (live_device_count() != 0)
        report += QvkFormat("%u device objects are still referenced\n", (ULONG)live_device_count());
    std::string leaks = QvkPoolLeakReport(0);
    report += leaks;
    if (Report != nullptr)
        *Report = report;
    if (!report.empty())
        DbgPrint("Shutdown report:\n%s", report.c_str());
    return report.empty() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
