// Costs of the executive's hottest paths: an uncontended spin-lock round trip,
// a pool block's allocation and free (one thread, and eight at once, as
// requests in flight on several threads allocate their IRPs and buffers), and
// an event ping-pong between two threads (set, wake, wait, back).
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "nt/kernel.h"
#include "nt/qvk.h"

namespace
{

void SpinLockAcquireRelease(benchmark::State &state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SpinLockAcquireRelease);

void QueuedSpinLockAcquireRelease(benchmark::State &state)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QueuedSpinLockAcquireRelease);

void PoolAllocateFree(benchmark::State &state)
{
    const ULONG tag = QvkTag("BnPl");
    for (auto _ : state) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 256, tag);
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, tag);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PoolAllocateFree)->Threads(1)->Threads(8)->UseRealTime();

// One iteration: this thread sets `ping` and waits for `pong`, which the
// partner sets after waking on `ping`.
void EventPingPong(benchmark::State &state)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> done{false};
    std::thread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, NULL);
            if (done.load())
                return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, NULL);
    }
    done = true;
    KeSetEvent(&ping, 0, FALSE);
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EventPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
