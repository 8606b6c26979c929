// Performance statistics on a booted machine whose MPIO claims the arrays'
// LUNs and whose Kalderion array carries array data (microcode above 5977,
// switches 7): once an administrator's program has stored the host's
// registration information (command 274) and written through the disks,
// the array records a LOG SELECT of page 0x3E in the fabric's state.db with
// the host name cut at its first dot and a 72-byte record per volume in
// use. The report follows within one 60-second interval.
#include "control_machine.h"

#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/qvmp_records.h"

#include <memory>
#include <sqlite3.h>
#include <vector>

namespace mpx_perfstats_e2e_test
{

namespace
{

constexpr const char *kHost = "PERFSTATHOST";

uint32_t Get16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

uint64_t Get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

class PerfStatsMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = kHost,
             .create = {"--mpio"},
             .topology = [](const std::string &host) { return KalderionTopology(host, "5978.0100", 7); },
             // The reporting lines (events 29 and 30) go to the debug log.
             .registry = [](qv::reg::Registry &r) { return MpxLogEvents(r, 3u << 29); }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
    }
    // The last performance page the array kept, empty before the first.
    static std::vector<uint8_t> PerformancePage()
    {
        sqlite3 *db = nullptr;
        std::vector<uint8_t> page;
        if (sqlite3_open_v2((fabric_ + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT payload FROM host_data WHERE page = 62 ORDER BY received DESC",
                                   -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW) {
                auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(s, 0));
                page.assign(bytes, bytes + sqlite3_column_bytes(s, 0));
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return page;
    }
};

TEST_F(PerfStatsMachine, TheArrayRecordsThePerformancePageOfTheVolumesInUse)
{
    HANDLE control =
        CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    auto info = std::make_unique<qvmp_pvtHostRegInfo_t>();
    std::memset(info.get(), 0, sizeof *info);
    std::strcpy(info->hostName, "perfhost.example.com");
    std::strcpy(info->hostUUID, "0f9e8d7c-6b5a-4938-2716-05f4e3d2c1b0");
    uint32_t stored = machinefix::Iocmd(control, "Mpx", MP_IOCMD_SET_HOST_REG_INFO, info.get(), sizeof *info);
    CloseHandle(control);
    ASSERT_EQ(stored, 0u) << "the driver keeps the host-registration information";

    auto io = [&](int disk) {
        return run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K", "--block", "4K",
                           "--write-only"})
                   .exit_code == 0;
    };
    // Writes through every disk there is, once MPIO has claimed them.
    auto writeAll = [&] {
        for (int disk = 1; disk < 8; disk++)
            io(disk);
    };
    ASSERT_TRUE(eventually([&] { return io(0); }, std::chrono::seconds(60)));
    writeAll();
    // The driver reports every 60 s. Writes count only once the driver has
    // turned reporting on for the array, which on a slow machine can come
    // after the writes above; and a pass that came before the writes were
    // counted finds no volume in use. So the disks are written again now and
    // then until a page comes.
    std::vector<uint8_t> page;
    auto lastWrites = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            page = PerformancePage();
            if (page.empty() && std::chrono::steady_clock::now() - lastWrites > std::chrono::seconds(10)) {
                io(0);
                writeAll();
                lastWrites = std::chrono::steady_clock::now();
            }
            return !page.empty();
        },
        std::chrono::seconds(150)))
        << debug_log();
    ASSERT_GE(page.size(), 80u + 72);
    uint32_t count = Get16(&page[78]);
    EXPECT_EQ(page[0], 0x3E);
    EXPECT_EQ(Get16(&page[2]), page.size() - 4);
    EXPECT_EQ(Get16(&page[4]), 1u);
    EXPECT_EQ(page[9], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&page[10]), 9), std::string("perfhost\0", 9));
    EXPECT_GE(count, 1u);
    ASSERT_EQ(page.size(), 80u + 72 * count);
    uint64_t writes = 0;
    for (uint32_t i = 0; i < count; i++)
        writes += Get64(&page[80 + 72 * i + 16]);
    EXPECT_GE(writes, 1u) << "the writes through the Kalderion disk";
}

} // namespace

} // namespace mpx_perfstats_e2e_test
