// Recovery and completion without drivers, on a temporary machine's
// database.
#include "wolt_engine.h"

#include "temp_machine.h"
#include "wolt_db.h"

namespace wolt_transition_test
{

namespace
{

// Records built by hand are passed straight to the engine: one test has recovery refuse operations
// it cannot resume, the other takes a record from abort to setup and then to deletion. The fixture
// adds nothing to its base and leaves opening the database to the tests, because one of them first
// makes a call while it is closed.
class WoltTransition : public woltfix::TempMachine
{
};

TEST_F(WoltTransition, ARecordPendingAnOperationNeverStoredIsAnInternalError)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    WoltMigrationRecord record = {};
    record.handle = 3;
    record.techType = WOLT_TECH_TEST;
    record.state = WOLT_STATE_SETUP;
    // The casts give the braced list a single element type, which the range loop needs.
    for (uint32_t op : {uint32_t(WOLT_OP_RECOVER), uint32_t(WOLT_OP_SYNC_DONE), 42u}) {
        record.pendingOp = op;
        uint32_t detail = 0;
        EXPECT_EQ(Wolt_Recover(&record.sourceId, &record, &detail), 100u) << op;
        EXPECT_EQ(detail, 19u) << op;
    }
}

TEST_F(WoltTransition, CompletionStoresTheFinalStateOrDeletesACleanedRecord)
{
    uint32_t err = 0;
    WoltMigrationRecord record = {};
    record.sourceId.value[0] = 8;
    record.handle = 5;
    record.state = WOLT_STATE_ABORT;
    record.pendingOp = WOLT_OP_NONE; // an operation that resumes nothing
    uint32_t detail = 0;
    // The database is not open yet, so the new state cannot be stored and the call fails with
    // detail 13.
    EXPECT_EQ(Wolt_CompleteTransition(&record.sourceId, &record, &detail), 100u);
    EXPECT_EQ(detail, 13u);
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    // Set again because the failed call may already have changed the state in memory.
    record.state = WOLT_STATE_ABORT;
    ASSERT_EQ(Wolt_CompleteTransition(&record.sourceId, &record, &detail), 0u) << detail;
    WoltMigrationRecord *stored = nullptr;
    ASSERT_EQ(Wolt_GetRecord(&record.sourceId, &stored, &err), 0u);
    EXPECT_EQ(stored->state, static_cast<uint32_t>(WOLT_STATE_SETUP));
    EXPECT_EQ(stored->previousState, static_cast<uint32_t>(WOLT_STATE_ABORT));
    free(stored);
    // Completing a cleanup removes the stored record instead of updating it, so the lookup that
    // follows fails with detail 6.
    record.state = WOLT_STATE_CLEANUP;
    ASSERT_EQ(Wolt_CompleteTransition(&record.sourceId, &record, &detail), 0u) << detail;
    EXPECT_EQ(Wolt_GetRecord(&record.sourceId, &stored, &err), 100u);
    EXPECT_EQ(err, 6u);
}

} // namespace

} // namespace wolt_transition_test
