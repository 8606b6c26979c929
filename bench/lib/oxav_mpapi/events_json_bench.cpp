// What slot 24 pays to turn the driver's events into its JSON text: calls
// converting 100 and 1,000 fixture events each (path, path-mode, volume,
// volume-state and bus events in turn, with full-length identities), the
// wait answered from memory so that only the conversion and the session
// object count. Each figure is microseconds per event, the median of five
// runs; the ratio compares the two figures of this same run (1.0: the cost
// of an event does not grow with the batch).
#include "scripted_library.h"

#include "oxav_mpapi/mpapi_events.h"
#include "oxav_mpapi/mpx_events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int kRuns = 5;
constexpr uint32_t kEventsSmall = 100, kEventsLarge = 1000;

const uint64_t kKinds[] = {OXAV_EVENT_MP_PATH_IS_DEAD, OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY,
                           OXAV_EVENT_MP_VOL_ADDED, OXAV_EVENT_MP_VOL_RESTORED, OXAV_EVENT_MP_BUS_IS_DEAD};

uint32_t g_instance;

void put_text(uint8_t *record, uint32_t offset, const char *text)
{
    memcpy(record + offset, text, strlen(text) + 1);
}

// The next fixture event, written into the wait's packets as the driver
// would.
int fixture_wait(const IocmdPacket *packets, uint32_t *status)
{
    auto *request = reinterpret_cast<EventWaitRequest *>(static_cast<uintptr_t>(packets[0].address));
    auto *record = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(packets[1].address));
    memset(record, 0, sizeof(LogEventRecord));
    uint64_t id = kKinds[g_instance % (sizeof kKinds / sizeof kKinds[0])];
    memcpy(record, &id, sizeof id);
    put_text(record, 24, "Path c1t2d3 to volume 60060160A1B2C3D4 restored to SPB now");
    put_text(record, QVMP_EVT_PATH_LUN_ID, "60060160A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F6071829");
    put_text(record, QVMP_EVT_PATH_ARRAY_ID, "APM00123456789012");
    put_text(record, QVMP_EVT_PATH_PORT_UID, "50:06:01:60:3b:20:1a:2c:50:06:01:60:3b:20:1a:2c");
    put_text(record, QVMP_EVT_PATH_BUS_UID, "21:00:00:24:ff:3d:7e:10:20:00:00:24:ff:3d:7e:10");
    ++g_instance;
    request->instanceNumber = static_cast<int32_t>(g_instance);
    request->instanceTime = 1700000000000000000ull;
    request->time = 1700000000000000000ull + g_instance;
    *status = 0;
    return 0;
}

// Microseconds per event of calls converting `events` each.
double per_event(qvmp_Session_t *session, uint32_t events)
{
    double runs[kRuns];
    for (int r = 0; r < kRuns; ++r) {
        // About as many events in every run, whatever the batch.
        uint32_t calls = kEventsLarge * 4 / events;
        auto start = std::chrono::steady_clock::now();
        for (uint32_t c = 0; c < calls; ++c) {
            char *text = nullptr;
            uint32_t count = events;
            qvmp_StatusMsg_t s;
            if (qvmp_GetEvents(session, &text, 0, 0, 0, 0, 0, 0, &count, 0, 0, &s) != 0 || count != events) {
                fprintf(stderr, "a call converted %u of %u events\n", count, events);
                return -1;
            }
            qvmp_SessionObjRelease(session, text, &s);
        }
        double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        runs[r] = us / (static_cast<double>(calls) * events);
    }
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

} // namespace

int main()
{
    qvmp_Session_t *session = benchlib::start_scripted_library();
    if (!session)
        return 1;
    QvmpEventWait = fixture_wait;
    double small = per_event(session, kEventsSmall), large = per_event(session, kEventsLarge);
    QvmpEventWait = DsmWaitEvent;
    benchlib::stop_scripted_library(session);
    if (small <= 0 || large <= 0)
        return 1;
    printf("slot 24: fixture events converted to one JSON text a call (median of %d)\n", kRuns);
    printf("  %5u events a call: %8.3f us per event\n", kEventsSmall, small);
    printf("  %5u events a call: %8.3f us per event\n", kEventsLarge, large);
    printf("  per-event cost, %u against %u: %.2f (1.0: flat)\n", kEventsLarge, kEventsSmall, large / small);
    return 0;
}
