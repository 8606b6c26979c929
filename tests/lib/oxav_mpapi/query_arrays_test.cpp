// The configuration id, array and HBA lists and shows, version data and the
// verbosity switch over the test transport.
#include "snapshot_fixture.h"

#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

namespace query_arrays_test
{

namespace
{

// Checks the list, show and version queries in driver mode and, with a second fixture, in
// simulator mode. A show call takes an entry from the matching list call, so the list comes first,
// after a refresh that follows any change to the driver's volumes. The string pool and verbosity
// tests at the end use no session, but the verbosity setting is kept between calls, so the order
// of the calls there matters.
class ArrayQueries : public snapfix::Library
{
protected:
    void refresh()
    {
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    }
};

TEST_F(ArrayQueries, TheConfigurationIdNeverChangesAndRefusesLowFlags)
{
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    // Flag 0x10 is accepted, while flag 1 in the last call is refused.
    ASSERT_EQ(qvmp_getConfigId(&id, 0x10, 0, 0, &s), 0);
    expect_clean(s);
    EXPECT_EQ(id.boot_time, 0xDEADBEEFu);
    EXPECT_EQ(id.config_id, 0u);
    EXPECT_EQ(id.minor_config_id, 0u);
    // Volumes appear and the session is refreshed between the two reads, yet the id must stay the
    // same byte for byte.
    populate(2, 2);
    refresh();
    qvmp_ConfigId_t again{};
    ASSERT_EQ(qvmp_getConfigId(&again, 0, 0, 0, &s), 0);
    EXPECT_EQ(memcmp(&id, &again, sizeof id), 0);
    EXPECT_EQ(qvmp_getConfigId(&id, 1, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(ArrayQueries, ArraysListTheirKeysAndPortNamesAndShowTheirPorts)
{
    populate(3, 4, true);
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(qvmp_getArrayList(session, 0, &list, &n, 0, 0, &s), 0);
    // Three volumes alternate between two arrays, so there are two entries and not three.
    ASSERT_EQ(n, 2);
    auto *first = static_cast<MpapiArrayListRecord *>(list[0]);
    // Only the 9 bytes of the name are compared, so whatever follows them in the key has no
    // effect.
    EXPECT_EQ(memcmp(first->key, "KALDARRAY", 9), 0);
    EXPECT_EQ(first->portCount, 4u);
    EXPECT_STREQ(first->portNames[1], "SP A1");
    EXPECT_EQ(memcmp(static_cast<MpapiArrayListRecord *>(list[1])->key, "QRTARRAY", 8), 0);
    // Starts at 5, so the 1 found afterwards was written by the call: one show record for the one
    // array passed in.
    uint16_t c = 5;
    ASSERT_EQ(qvmp_getArrayShow(session, 0, 0, list[1], &show, &c, 0, 0, &s), 0);
    EXPECT_EQ(c, 1);
    auto *record = static_cast<MpapiArrayShowRecord *>(show[0]);
    EXPECT_STREQ(record->name, "QRTARRAY");
    EXPECT_EQ(record->portCount, 4u);
}

TEST_F(ArrayQueries, HbasComeFromTheSnapshotAndTheirShowOnlyFromASimulator)
{
    populate(2, 4);
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(qvmp_getHbaList(session, 0, &list, &n, 0, 0, &s), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(static_cast<MpapiHbaListRecord *>(list[1])->portName, "hba1");
    EXPECT_EQ(static_cast<MpapiHbaListRecord *>(list[1])->busId, 1u);
    uint16_t c = 1;
    // The entry comes straight from the list and is valid, so it is the mode that makes the call
    // fail and not the argument.
    EXPECT_EQ(qvmp_getHbaShow(session, 0, 0, list[0], &show, &c, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD00Cu);
}

TEST_F(ArrayQueries, VersionDataCarriesTheLibrarysNumbersAndTypes)
{
    refresh();
    qvmp_StatusMsg_t s;
    MpapiVersionProperties *p = nullptr, *q = nullptr;
    ASSERT_EQ(qvmp_getVersion(session, 0, &p, 0, 0, &s), 0);
    ASSERT_EQ(qvmp_getVersion(session, 0, &q, 0, 0, &s), 0);
    // Both calls give the same address: callers share one set of data, and it is not built anew
    // for each call.
    EXPECT_EQ(p, q);
    EXPECT_EQ(p->major, 6u);
    EXPECT_EQ(p->build, 220u);
    EXPECT_STREQ(p->vendor, "Oxa Corporation");
    EXPECT_STREQ(p->product, "Quorvanel");
    // The mask has bits 0 to 2 and 16 to 22 set. The seven high bits equal the number of entries,
    // and entry 3 is 0x80000, bit 19.
    EXPECT_EQ(p->supportedLbTypes, 0x7F0007u);
    ASSERT_EQ(p->lbTypeCount, 7u);
    EXPECT_EQ(p->lbTypes[3].type, 0x80000u);
    EXPECT_STREQ(p->lbTypes[3].name, "Kalderion Optimization");
    EXPECT_STREQ(p->lbTypes[6].vendor, "Oxa Corporation");
}

// In simulator mode names and HBAs come from the simulator's commands and
// no array module is loaded.
class SimulatorQueries : public testing::Test
{
protected:
    void SetUp() override
    {
        MpapiSimulatorConfig sim{};
        snprintf(sim.hostName, sizeof sim.hostName, "127.0.0.1");
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(QVMP_INIT_SIMULATOR, &sim, &s), 0);
        // Set after qvmp_Initialize and before the session opens, so that the session's commands
        // reach the test driver instead of a simulator at the host named above.
        MpapiState()->transport = snapfix::Driver::transport;
        // Opened without a snapshot because the driver has no volumes yet; the refresh after
        // populate() takes the first one.
        ASSERT_EQ(qvmp_SessionOpen(0, &session, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0);
        driver.populate(2, 2);
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t s;
        // The session is closed while the library is still initialized, and the clean-up follows.
        qvmp_SessionClose(session, 0, 0, &s);
        qvmp_CleanUp(0, 0, &s);
        // The mode outlives a clean-up; the other tests of this program run
        // against a driver.
        MpapiState()->simulator = 0;
    }
    snapfix::Driver driver;
    qvmp_Session_t *session = nullptr;
};

TEST_F(SimulatorQueries, NamesAndHbasComeFromTheSimulator)
{
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    // The counter is static and may already hold loads from other tests, so only its change across
    // the name queries counts.
    size_t loads = snapfix::Modules::loads();
    ASSERT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), 0);
    EXPECT_STREQ(static_cast<MpapiVolListRecord *>(list[1])->pseudoDevName, "simdisk2");
    ASSERT_EQ(qvmp_getPathList(session, 0, &list, &n, 0, 0, &s), 0);
    // The last of two volumes with two paths each: 100 + 1 * 2 + 1.
    EXPECT_STREQ(static_cast<MpapiPathListRecord *>(list[3])->nativeDevName, "simdisk103");
    // n is by now the number of paths, as the path list call replaced the volume count.
    uint16_t c = n;
    ASSERT_EQ(qvmp_getPathShow(session, 0, 0, list[0], &show, &c, 0, nullptr, &s), 0);
    EXPECT_EQ(snapfix::Modules::loads(), loads);
    ASSERT_EQ(qvmp_getHbaList(session, 0, &list, &n, 0, 0, &s), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(static_cast<MpapiHbaListRecord *>(list[1])->portName, "simhba1");
    // Goes in as 2 and comes back as 1, the number of records for the single HBA asked about.
    c = 2;
    ASSERT_EQ(qvmp_getHbaShow(session, 0, 0, list[1], &show, &c, 0, 0, &s), 0);
    EXPECT_EQ(c, 1);
    auto *record = static_cast<MpapiHbaShowRecord *>(show[0]);
    EXPECT_STREQ(record->name, "Scsi11:");
    EXPECT_EQ(record->value, 22u);
    EXPECT_STREQ(record->devicePath, "\\\\.\\Scsi11:");
}

TEST(StrPoolAdd, StringsGoOneAfterAnotherUntilThePoolIsFull)
{
    char pool[16] = {};
    uint32_t used = 0;
    char *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(MpapiStrPoolAdd(pool, &used, &a, "abcdef", sizeof pool), 0);
    EXPECT_EQ(MpapiStrPoolAdd(pool, &used, &b, "ghijkl", sizeof pool), 0);
    // Each string takes its 6 letters and a terminator, so two use 7 + 7 = 14 of the 16 bytes.
    // "xy" needs 3 more, which makes 17.
    EXPECT_EQ(used, 14u);
    EXPECT_EQ(MpapiStrPoolAdd(pool, &used, &c, "xy", sizeof pool), -1); // would reach the end
    // A refused string leaves the caller's pointer untouched and the earlier strings intact.
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(b, "ghijkl");
    EXPECT_EQ(MpapiStrPoolAdd(pool, &used, &c, nullptr, sizeof pool), -1);
}

TEST(SetVerbosity, BitEightChangesNothingAndReportsTheStoredSetting)
{
    // Each call returns the setting from before it. Storing 1 reads back as 7, 0x100 reads it
    // twice without altering it, the first 0 returns 7 while clearing it, and the second returns
    // 0. The first expectation needs the setting to be clear at the start, and the test leaves it
    // clear again.
    EXPECT_EQ(qvmp_setVerbosity(1, 0, 0, 0), 0);
    EXPECT_EQ(qvmp_setVerbosity(0x100, 0, 0, 0), 7);
    EXPECT_EQ(qvmp_setVerbosity(0x100, 0, 0, 0), 7);
    EXPECT_EQ(qvmp_setVerbosity(0, 0, 0, 0), 7);
    EXPECT_EQ(qvmp_setVerbosity(0, 0, 0, 0), 0);
    // The slot is cast to the function's signature before the call. It reports the cleared
    // setting, 0.
    auto *slot = reinterpret_cast<int (*)(uint64_t, uint64_t, uint64_t, uint64_t)>(
        qvmp_ExportedFuncs.qvmp_setVerbosity);
    EXPECT_EQ(slot(0x100, 0, 0, 0), 0);
}

} // namespace
} // namespace query_arrays_test
