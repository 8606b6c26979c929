// The refresh of a migration without drivers: rate samples, paused time and
// recorded faults, on a temporary machine's database.
#include "wolt_engine.h"

#include "temp_machine.h"
#include "wolt_db.h"

namespace wolt_refresh_test
{

namespace
{

// Each test starts with an open database and a syncing record that exists in memory but has not
// been stored. Wolt_QuerySync works on that record, and Stored() then looks in the database, so a
// null from it shows that the refresh wrote nothing. The copy's progress comes from an environment
// variable, which TearDown removes again.
class WoltRefresh : public woltfix::TempMachine
{
protected:
    void SetUp() override
    {
        woltfix::TempMachine::SetUp();
        setenv("WOLT_SHIM_PCT_INSYNC", "10", 1);
        uint32_t err = 0;
        ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
        record_ = Wolt_RecordAlloc(0);
        record_->sourceId.value[0] = 1;
        record_->handle = 4;
        record_->techType = WOLT_TECH_TEST;
        record_->state = WOLT_STATE_SYNCING;
        // 1000 bytes copied against 400 at the last sample make the difference of 600 that a new
        // sample has to record.
        record_->bytesCopied = 1000;
        record_->sampleBytes = 400;
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a failed assertion in SetUp; the pointer is then
        // still null, which free accepts.
        free(record_);
        unsetenv("WOLT_SHIM_PCT_INSYNC");
        woltfix::TempMachine::TearDown();
    }
    // The stored record, or null.
    WoltMigrationRecord *Stored()
    {
        // The result of the lookup is dropped, so a null pointer is the sign that nothing was
        // found. A record that is found belongs to the caller, who frees it.
        WoltMigrationRecord *stored = nullptr;
        uint32_t err = 0;
        Wolt_GetRecord(&record_->sourceId, &stored, &err);
        return stored;
    }
    WoltMigrationRecord *record_ = nullptr;
};

TEST_F(WoltRefresh, ARateSampleIsTakenOnlySixSecondsAfterTheLast)
{
    struct Case {
        int32_t secondsAgo;
        bool stored;
    } cases[] = {{5, false}, {6, true}};
    // The order of the cases matters: the six-second case stores a record that stays in the
    // database, so the case that expects none has to run first.
    for (const Case &c : cases) {
        record_->sampleTime.seconds = Wolt_Now().seconds - c.secondsAgo;
        WoltQueryResult query;
        uint32_t detail = 9;
        ASSERT_EQ(Wolt_QuerySync(&record_->sourceId, record_, &query, WOLT_QUERY_ASK, WOLT_OP_SYNC, &detail),
                  0u);
        EXPECT_EQ(query.percent, 10);
        EXPECT_EQ(query.state, WOLT_STATE_SYNCING);
        WoltMigrationRecord *stored = Stored();
        EXPECT_EQ(stored != nullptr, c.stored) << c.secondsAgo;
        if (stored) {
            EXPECT_EQ(stored->sampleSeconds, 6);
            EXPECT_EQ(stored->sampleDelta, 600);
            // The new sample becomes the base of the next one, so the byte count moves from 400 to
            // 1000.
            EXPECT_EQ(stored->sampleBytes, 1000);
        }
        free(stored);
    }
}

TEST_F(WoltRefresh, APausedMigrationCountsTheRunningPauseWithoutStoring)
{
    record_->flags |= WOLT_FLAG_PAUSED;
    record_->pausedSeconds = 3;
    // Three seconds were counted before and ten belong to the pause still running, which makes 13.
    // The upper bound of 14 allows for the clock ticking over during the call.
    record_->pauseOrEnd.seconds = Wolt_Now().seconds - 10;
    WoltQueryResult query;
    uint32_t detail = 0;
    ASSERT_EQ(Wolt_QuerySync(&record_->sourceId, record_, &query, WOLT_QUERY_ASK, WOLT_OP_SYNC, &detail), 0u);
    EXPECT_GE(query.pausedSeconds, 13);
    EXPECT_LE(query.pausedSeconds, 14);
    EXPECT_EQ(query.percent, 0); // a paused copy is not asked
    EXPECT_EQ(Stored(), nullptr);
}

TEST_F(WoltRefresh, ARecordedFaultDecidesBeforeTheCopyIsAsked)
{
    // The answer depends on fault, state and operation together. A source fault stops a commit
    // while syncing but not once the target is selected, where selecting the source is refused
    // instead; a target fault stops the end of the sync but lets an abort through.
    struct Case {
        uint32_t fault;
        uint32_t state;
        uint32_t op;
        uint32_t result;
        uint32_t detail;
    } cases[] = {
        {WOLT_FAULT_TARGET, WOLT_STATE_SYNCING, WOLT_OP_SYNC_DONE, 100, 22},
        {WOLT_FAULT_TARGET, WOLT_STATE_SYNCING, WOLT_OP_ABORT, 0, 0},
        {WOLT_FAULT_SOURCE, WOLT_STATE_SYNCING, WOLT_OP_COMMIT, 100, 20},
        {WOLT_FAULT_SOURCE, WOLT_STATE_TARGET_SELECTED, WOLT_OP_SELECT_SOURCE, 100, 21},
        {WOLT_FAULT_SOURCE, WOLT_STATE_TARGET_SELECTED, WOLT_OP_COMMIT, 0, 0},
    };
    // Without the variable the TEST technology reports 100 percent, so a copy that was asked after
    // all could move on to another state and fail the check below.
    unsetenv("WOLT_SHIM_PCT_INSYNC");
    for (const Case &c : cases) {
        record_->deviceFault = c.fault;
        record_->state = c.state;
        WoltQueryResult query;
        uint32_t detail = 9;
        EXPECT_EQ(Wolt_QuerySync(&record_->sourceId, record_, &query, WOLT_QUERY_ASK, c.op, &detail),
                  c.result);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(record_->state, c.state); // a faulted copy never moves on
        EXPECT_EQ(Stored(), nullptr);
    }
}

} // namespace

} // namespace wolt_refresh_test
