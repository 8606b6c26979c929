// Costs of the executive's hottest paths: an uncontended spin-lock round trip,
// and an event ping-pong between two threads (set, wake, wait, back).
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "nt/kernel.h"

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
