// The cost of the status report and of a handle allocation as the migration
// database grows: with 10, 100 and 1,000 records stored, the milliseconds
// of one Wolt_GetSessions without a technology query (every record found by
// its handle with a walk of the table, so the report grows with the square
// of the records) and of one Wolt_AllocHandle (one draw and one walk of the
// table when the sequence is past the handles in use), on a booted default
// machine; the ratio per tenfold in the same run.
#include "booted_machine.h"

#include "wolt_api.h"
#include "wolt_db.h"

#include "qv/machine.h"
#include "qv/san/fabric.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char *kHost = "WOLTBENCH";
constexpr int kRounds = 5;

// Stores records up to `records`, each under its own source identity, in
// state setup with the TEST technology, with handles drawn from the sequence
// as setups draw them.
bool fill(uint32_t records)
{
    uint32_t err = 0;
    if (Wolt_DbOpen(&err) != 0)
        return false;
    uint32_t stored = 0;
    bool ok = Wolt_ListHandles(&stored, nullptr, &err) == 0;
    for (uint32_t n = stored + 1; ok && n <= records; ++n) {
        WoltMigrationRecord record = {};
        memcpy(record.sourceId.value, &n, sizeof n);
        record.state = WOLT_STATE_SETUP;
        record.techType = WOLT_TECH_TEST;
        ok = Wolt_AllocHandle(&record.handle, &err) == 0 &&
             Wolt_PutRecord(&record.sourceId, &record, WOLT_RECORD_BASE_LENGTH, 0, &err) == 0;
    }
    Wolt_DbClose(&err);
    return ok;
}

struct Figures {
    double sessions = -1;
    double alloc = -1;
};

Figures measure(uint32_t records)
{
    Figures f;
    if (!fill(records))
        return f;
    uint32_t detail = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        uint32_t count = 0;
        WoltSessionInfo *sessions = nullptr;
        if (Wolt_GetSessions(&count, &sessions, 0, &detail) != 0 || count != records)
            return f;
        free(sessions);
    }
    f.sessions = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
    if (Wolt_DbOpen(&detail) != 0)
        return f;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        uint32_t handle = 0;
        if (Wolt_AllocHandle(&handle, &detail) != 0)
            return f;
    }
    f.alloc = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
    Wolt_DbClose(&detail);
    return f;
}

} // namespace

int main()
{
    return zarvomig_bench::with_booted_machine(kHost, [](const std::string &) {
        int status = 1;
        Figures ten = measure(10), hundred = measure(100), thousand = measure(1000);
        if (ten.sessions > 0 && hundred.sessions > 0 && thousand.sessions > 0 && ten.alloc > 0 &&
            hundred.alloc > 0 && thousand.alloc > 0) {
            std::printf(
                "Wolt_GetSessions (no query): %.2f ms with 10 records, %.2f ms with 100, %.2f ms with 1000\n",
                ten.sessions, hundred.sessions, thousand.sessions);
            std::printf("  ratio per tenfold: 100/10 %.2f, 1000/100 %.2f\n", hundred.sessions / ten.sessions,
                        thousand.sessions / hundred.sessions);
            std::printf("Wolt_AllocHandle: %.3f ms with 10 records, %.3f ms with 100, %.3f ms with 1000\n",
                        ten.alloc, hundred.alloc, thousand.alloc);
            std::printf("  ratio per tenfold: 100/10 %.2f, 1000/100 %.2f\n", hundred.alloc / ten.alloc,
                        thousand.alloc / hundred.alloc);
            status = 0;
        }
        return status;
    });
}
