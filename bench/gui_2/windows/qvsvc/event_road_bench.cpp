// The service's event road, measured in one run on a temporary machine
// directory (no booted machine: the counts and texts come from the service's
// own state):
//  - GetVolumeHealthCounts round trips on the service's pipe with no client
//    parked and with 100 clients parked in WaitForEvent, and their ratio
//    (run as root: a non-administrator may hold only 20 calls at once);
//  - 1,000 scripted driver records through the listener to one client
//    looping on WaitForEvent: events per second and the share delivered.
#include "qvsvc_listener.h"
#include "qvsvc_rpc.h"
#include "qvsvc_state.h"

#include "qv/machine.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double round_trip_us(handle_t binding, int calls)
{
    LONG working = 0, failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        GetVolumeHealthCounts(binding, &working, &failed);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// The scripted driver: `g_records` path-dead records, then "no event".
std::atomic<int> g_records{0};
int scripted_wait(const IocmdPacket *packets, uint32_t *status)
{
    auto *request = reinterpret_cast<EventWaitRequest *>(packets[0].address);
    auto *record = reinterpret_cast<LogEventRecord *>(packets[1].address);
    if (g_records.load() <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *status = QVSVC_STATUS_NO_EVENT;
        return -3;
    }
    int n = g_records--;
    memset(record, 0, sizeof *record);
    record->eventId = OXAV_EVENT_MP_PATH_IS_DEAD;
    snprintf(record->text, sizeof record->text, "Path %d is dead", n);
    request->instanceNumber = n;
    *status = 0;
    return 0;
}
int scripted_command(const char *, uint32_t, void *, uint32_t, uint32_t *status)
{
    *status = 0;
    return 0;
}

void BM_EventRoad(benchmark::State &state)
{
    for (auto _ : state) {
        // Round trips, bare and with 100 clients parked.
        handle_t binding = nullptr;
        QvsvcRpcBind(&binding);
        while (RpcMgmtIsServerListening(binding) != RPC_S_OK)
            std::this_thread::yield();
        double bare = round_trip_us(binding, 2000);
        std::vector<std::thread> parked;
        std::vector<handle_t> parkedBindings(100);
        for (handle_t &b : parkedBindings) {
            QvsvcRpcBind(&b);
            parked.emplace_back([b] {
                char text[QVSVC_RPC_TEXT_BYTES];
                LONG code = 0;
                WaitForEvent(b, text, &code);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double loaded = round_trip_us(binding, 2000);
        QvsvcReleaseEventWaiters();
        for (auto &t : parked)
            t.join();
        for (handle_t &b : parkedBindings)
            RpcBindingFree(&b);

        // 1,000 records through the listener to one looping client.
        QvsvcDriver = QvsvcDriverOps{scripted_wait, scripted_command};
        QvsvcAttachListener();
        RegisterEventCallback(QvsvcPublishEventText, 0, QVSVC_PUBLISH_MASK, 1);
        std::atomic<int> delivered{0};
        std::atomic<bool> done{false};
        std::thread client([&] {
            char text[QVSVC_RPC_TEXT_BYTES];
            LONG code = 0;
            WaitForEvent(binding, text, &code); // the first call only joins
            while (!done) {
                WaitForEvent(binding, text, &code);
                if (strncmp(text, "Path ", 5) == 0)
                    ++delivered;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto start = Clock::now();
        g_records = 1000;
        while (g_records > 0 || delivered < 1000) {
            if (Clock::now() - start > std::chrono::seconds(30))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        QvsvcReleaseEventWaiters();
        client.join();
        UnregisterEventCallback(QvsvcPublishEventText);
        QvsvcDetachListener();
        QvsvcDriver = QvsvcRealDriver;
        RpcBindingFree(&binding);

        state.counters["round_trip_us"] = bare;
        state.counters["round_trip_100_parked_us"] = loaded;
        state.counters["parked_over_bare"] = loaded / bare;
        state.counters["events_per_s"] = delivered / seconds;
        state.counters["share_delivered"] = delivered / 1000.0;
        printf("GetVolumeHealthCounts: %.1f us bare, %.1f us with 100 parked (ratio %.2f); "
               "listener: %.0f events/s, %.1f%% of 1000 delivered\n",
               bare, loaded, loaded / bare, delivered / seconds, delivered / 10.0);
    }
}
BENCHMARK(BM_EventRoad)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    char pattern[] = "/tmp/qvsvc-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    qv::set_machine_dir(pattern);
    QvsvcStateCreate();
    HANDLE server = CreateThread(nullptr, 0, QvsvcRpcServerThread, nullptr, 0, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    QvsvcStateStopping();
    while (RpcMgmtStopServerListening(nullptr) != RPC_S_OK)
        std::this_thread::yield();
    WaitForSingleObject(server, INFINITE);
    CloseHandle(server);
    QvsvcStateDestroy();
    std::filesystem::remove_all(pattern);
    return 0;
}
