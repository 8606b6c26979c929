// The migration database on a temporary machine directory: opens and
// closes, handle allocation, stores and lookups.
#include "wolt_db.h"
#include "wolt_options.h"

#include "temp_machine.h"

#include <filesystem>

namespace wolt_db_test
{

namespace
{

// Exercises the migration database through its open count, handle sequence, record store and
// lookups. Records are keyed by the source identity, and the tests tell identities apart by their
// first byte alone. Each test opens the database itself, and the base fixture's TearDown closes
// whatever opens remain before it removes the directory. Some tests reach into g_umdTable and
// g_umdSequenceTable to bring about states that would otherwise take thousands of calls or a
// broken table.
class WoltDb : public woltfix::TempMachine
{
protected:
    // A record of `handle` for the source identity tagged `source`.
    static WoltMigrationRecord Record(uint32_t handle, uint8_t source, uint8_t target)
    {
        WoltMigrationRecord record = {};
        record.sourceId.value[0] = source;
        record.targetId.value[0] = target;
        record.handle = handle;
        return record;
    }
    // Stores the base length of the record under its own source identity. With update 0 a second
    // record for the same source is refused by the default build; with 1 it replaces the first.
    // The detail code is dropped, so tests that need it call Wolt_PutRecord themselves.
    static uint32_t Put(const WoltMigrationRecord &record, int update = 0)
    {
        uint32_t err = 0;
        return Wolt_PutRecord(&record.sourceId, &record, WOLT_RECORD_BASE_LENGTH, update, &err);
    }
};

TEST_F(WoltDb, OpensCountAndTheLastCloseReleasesTheLock)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u);
    EXPECT_EQ(Wolt_DbClose(&err), 0u);
    EXPECT_NE(g_umdTable.db, nullptr);
    EXPECT_EQ(Wolt_DbClose(&err), 0u);
    EXPECT_EQ(g_umdTable.db, nullptr);
    // One close more than there were opens still reports success.
    EXPECT_EQ(Wolt_DbClose(&err), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/fs/C/Q/davo/filelock.lck"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/fs/C/Q/davo/db/umdDB"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/fs/C/Q/davo/db/sequence.db"));
    // With the table closed, an allocation is refused with 100 and detail 13, and does not open
    // the database by itself.
    uint32_t handle = 0;
    EXPECT_EQ(Wolt_AllocHandle(&handle, &err), 100u);
    EXPECT_EQ(err, 13u);
}

TEST_F(WoltDb, AllocationSkipsHandlesInUseAndWrapsAfter30000)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    ASSERT_EQ(Put(Record(1, 1, 2)), 0u);
    ASSERT_EQ(Put(Record(2, 3, 4)), 0u);
    uint32_t handle = 0;
    ASSERT_EQ(Wolt_AllocHandle(&handle, &err), 0u) << err;
    EXPECT_EQ(handle, 3u);
    // Stand the sequence at 30000: the next value wraps to 1, which is in use.
    db_seq_t value = 0;
    // The allocation above used up 1, 2 and 3, so the sequence stands at 4. Taking 29996 values
    // moves it to 30000. The allocation after that wraps, passes over 1 and 2, which have records,
    // and gives 3 again because no record was stored for it.
    ASSERT_EQ(g_umdSequenceTable.sequence->get(g_umdSequenceTable.sequence, nullptr, 29996, &value, 0), 0);
    ASSERT_EQ(Wolt_AllocHandle(&handle, &err), 0u);
    EXPECT_EQ(handle, 30000u);
    ASSERT_EQ(Wolt_AllocHandle(&handle, &err), 0u);
    EXPECT_EQ(handle, 3u);
}

TEST_F(WoltDb, TheValueAfter30000Is1)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    db_seq_t value = 0;
    // On a new sequence this takes the values 1 to 29999 and returns the first of them, which
    // leaves 30000 as the next value.
    ASSERT_EQ(g_umdSequenceTable.sequence->get(g_umdSequenceTable.sequence, nullptr, 29999, &value, 0), 0);
    EXPECT_EQ(value, 1);
    uint32_t handle = 0;
    ASSERT_EQ(Wolt_AllocHandle(&handle, &err), 0u);
    EXPECT_EQ(handle, 30000u);
    ASSERT_EQ(Wolt_AllocHandle(&handle, &err), 0u);
    EXPECT_EQ(handle, 1u);
}

TEST_F(WoltDb, AFailedScanIsADatabaseErrorNotAFullTable)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    DB *table = g_umdTable.db;
    // Hides the open table so that the scan for used handles fails. The pointer has to be put back
    // below, since TearDown closes the database through it.
    g_umdTable.db = nullptr;
    uint32_t handle = 0;
    EXPECT_EQ(Wolt_AllocHandle(&handle, &err), 200u);
    EXPECT_NE(err, 9u);
    g_umdTable.db = table;
}

TEST_F(WoltDb, ASecondRecordForASourceIsRefusedAndAnUpdateReplacesIt)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    ASSERT_EQ(Put(Record(1, 1, 2)), 0u);
    // Source tag 1 again, so this record has the same key as the first although its handle and
    // target differ.
    WoltMigrationRecord second = Record(2, 1, 5);
    EXPECT_EQ(Wolt_PutRecord(&second.sourceId, &second, WOLT_RECORD_BASE_LENGTH, 0, &err), 200u);
    EXPECT_EQ(err, static_cast<uint32_t>(DB_KEYEXIST));
    WoltMigrationRecord *read = nullptr;
    ASSERT_EQ(Wolt_GetRecord(&second.sourceId, &read, &err), 0u);
    EXPECT_EQ(read->handle, 1u);
    // The lookup hands out an allocated record that the caller has to free.
    free(read);
    ASSERT_EQ(Put(second, 1), 0u);
    ASSERT_EQ(Wolt_GetRecord(&second.sourceId, &read, &err), 0u);
    EXPECT_EQ(read->handle, 2u);
    free(read);
    ASSERT_EQ(Wolt_DbDeleteRecord(&second.sourceId, &err), 0u);
    EXPECT_EQ(Wolt_GetRecord(&second.sourceId, &read, &err), 100u);
    EXPECT_EQ(err, 6u);
}

TEST_F(WoltDb, TheResourceLibrarysBuildReplacesASecondRecordForASource)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    ASSERT_EQ(Put(Record(1, 1, 2)), 0u);
    Wolt_SelectBuild(&g_woltResourceLibraryBuild);
    WoltMigrationRecord second = Record(2, 1, 5);
    // An EXPECT rather than an ASSERT, so that a failure here still reaches the line that selects
    // the default build again. The selection would otherwise carry over into later tests.
    EXPECT_EQ(Put(second), 0u);
    Wolt_SelectBuild(nullptr);
    WoltMigrationRecord *read = nullptr;
    ASSERT_EQ(Wolt_GetRecord(&second.sourceId, &read, &err), 0u);
    EXPECT_EQ(read->handle, 2u);
    EXPECT_EQ(read->targetId.value[0], 5);
    free(read);
    ASSERT_EQ(Wolt_DbDeleteRecord(&second.sourceId, &err), 0u);
}

TEST_F(WoltDb, LookupsFindRecordsByHandleAndByEitherDevice)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    // Stored out of order to show that the listing sorts. Handle 5 gets source tag 5 and target
    // tag 105, so a device's tag leads back to its handle.
    for (uint32_t h : {5u, 3u, 9u, 1u, 7u})
        ASSERT_EQ(Put(Record(h, static_cast<uint8_t>(h), static_cast<uint8_t>(h + 100))), 0u);
    // The count goes in as the room in the array and comes out as the number of records. Here 2
    // goes in and 5 comes out, and just the handles 1 and 3 are written.
    uint32_t count = 2;
    int32_t handles[2] = {};
    ASSERT_EQ(Wolt_ListHandles(&count, handles, &err), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(handles[0], 1);
    EXPECT_EQ(handles[1], 3);
    // With no room and no buffer the call just counts. The 1 it returns is then the room for the
    // second call, which fetches the key.
    count = 0;
    ASSERT_EQ(Wolt_GetKeysByHandle(7, &count, nullptr, &err), 0u);
    EXPECT_EQ(count, 1u);
    OxsDevIdUnion key;
    ASSERT_EQ(Wolt_GetKeysByHandle(7, &count, &key, &err), 0u);
    EXPECT_EQ(key.value[0], 7);
    // The probe's handle 0 plays no part, because the lookups are given its two identities and
    // nothing else.
    WoltMigrationRecord probe = Record(0, 9, 109);
    uint32_t handle = 0;
    ASSERT_EQ(Wolt_FindHandleByDevices(&probe.targetId, nullptr, &handle, &err), 0u);
    EXPECT_EQ(handle, 9u);
    ASSERT_EQ(Wolt_FindHandleByDevices(&probe.sourceId, &probe.targetId, &handle, &err), 0u);
    EXPECT_EQ(handle, 9u);
    // A single identity matches on either side, but a pair has to come as source and then target.
    // The swapped pair finds nothing, which is detail 6.
    EXPECT_EQ(Wolt_FindHandleByDevices(&probe.targetId, &probe.sourceId, &handle, &err), 100u);
    EXPECT_EQ(err, 6u);
}

} // namespace

} // namespace wolt_db_test
