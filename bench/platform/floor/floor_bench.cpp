// The machine's floor, printed first so that every other figure can be read
// against it, then the same operations under Google Benchmark.
#include "floor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace
{

void BM_SocketRoundTrip(benchmark::State &state)
{
    // The socket pair and its thread are made before the timed loop, so their cost stays out of
    // the figure.
    qvbench::EchoSocket socket(static_cast<size_t>(state.range(0)));
    if (!socket.ok()) {
        state.SkipWithError("no socketpair");
        return;
    }
    for (auto _ : state)
        if (!socket.RoundTrip()) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("round trip failed");
            break;
        }
    // Counts each message once, although its bytes cross the socket in both directions.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time, because the round trip includes waiting for the echo thread, which this thread's
// processor time would miss.
BENCHMARK(BM_SocketRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

void BM_Pread4K(benchmark::State &state)
{
    qvbench::CachedFile file;
    if (!file.ok()) {
        state.SkipWithError("no temporary file");
        return;
    }
    for (auto _ : state)
        if (!file.Pread4k()) {
            state.SkipWithError("pread failed");
            break;
        }
}
BENCHMARK(BM_Pread4K);

// The reported time covers 64 copies, so divide it by 64 before comparing it with the floor's
// memcpy figure.
void BM_Memcpy4KTimes64(benchmark::State &state)
{
    std::vector<char> from(4096, 'm'), to(4096);
    for (auto _ : state)
        qvbench::Memcpy4kTimes64(to.data(), from.data());
}
BENCHMARK(BM_Memcpy4KTimes64);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    qvbench::Floor floor;
    // Returning here also guards the ratios below, which divide by roundTrip64Ns.
    if (!qvbench::MeasureFloor(&floor))
        return 1;
    qvbench::PrintFloor(floor);
    std::printf(
        "floor: ratios to the 64-byte round trip: 4 KiB round trip %.2f, pread %.2f, 4 KiB read %.2f\n",
        floor.roundTrip4kNs / floor.roundTrip64Ns, floor.pread4kNs / floor.roundTrip64Ns,
        floor.read4kNs() / floor.roundTrip64Ns);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
