// The send-CDB service straight to a device object, in both request forms,
// and the engine's retryable-error hook.
#include "scripted_path.h"

#include "dsm_scsi_cmd.h"
#include "scsi_status.h"

// Sends small commands to a path whose answers are scripted, then checks the returned status, the
// number of requests that arrived, the queue releases and the log. Each test creates a PathRecord
// and resets the script before it sends, since the script and its record of seen requests are
// shared. The send tests call the service on the device object, while the hook test dispatches a
// pirp through the record and has the finished pirp judged.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace dsm_scsi_cmd_test
{
namespace
{

using namespace mpxfix;
using namespace scripted;

// Builds a six-byte INQUIRY. The length goes into the single byte 4 as well as into the transfer
// size, so the two agree up to 255 bytes; 96 is used here.
ZarvoSCSICdb_t Inquiry(uint8_t *buffer, uint32_t size, uint32_t flags)
{
    ZarvoSCSICdb_t cdb{};
    cdb.arCommandBytes[0] = 0x12;
    cdb.arCommandBytes[4] = (uint8_t)size;
    cdb.nCommandBytes = 6;
    cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
    cdb.nExtendedDataBytes = (int32_t)size;
    cdb.flags = ZARVO_CDB_DATA_IN | flags;
    return cdb;
}

// A final answer takes one request. One that may pass takes six: the first attempt and five
// retries, after which the send fails with STATUS_IO_DEVICE_ERROR.
TEST_F(MpxTest, SendCdbJudgesBothFormsAndRetriesWhatMayPass)
{
    PathRecord path;
    uint8_t buffer[96] = {};
    struct Case {
        const char *name;
        uint32_t flags;
        Answer answer;
        NTSTATUS result;
        size_t requests;
    };
    // The device returns 36 bytes of the 96 asked for; a data overrun status still counts as
    // success.
    Answer overrun = Port(SRB_STATUS_DATA_OVERRUN);
    overrun.data = std::vector<uint8_t>(36, 0x51);
    Answer frozen = Check(4, 0x44);
    frozen.freeze = true;
    const Case cases[] = {
        {"SRB good", 0, Good(std::vector<uint8_t>(96, 0x50)), STATUS_SUCCESS, 1},
        {"SRB overrun", 0, overrun, STATUS_SUCCESS, 1},
        {"SRB illegal request", 0, Check(5, 0x24), STATUS_INVALID_DEVICE_REQUEST, 1},
        {"SRB no device", 0, Port(SRB_STATUS_NO_DEVICE), STATUS_IO_DEVICE_ERROR, 1},
        {"SRB hardware error", 0, frozen, STATUS_IO_DEVICE_ERROR, 6},
        {"pass-through good", ZARVO_CDB_PASS_THROUGH, Good(std::vector<uint8_t>(96, 0x52)), STATUS_SUCCESS,
         1},
        {"pass-through illegal", ZARVO_CDB_PASS_THROUGH, Check(5, 0x20), STATUS_INVALID_DEVICE_REQUEST, 1},
        {"pass-through busy", ZARVO_CDB_PASS_THROUGH, Status(0x08), STATUS_IO_DEVICE_ERROR, 6},
    };
    for (const Case &c : cases) {
        script.Reset([&c](const std::vector<uint8_t> &, int) { return c.answer; });
        // Cleared for each case, or retry lines of an earlier case would satisfy or break the
        // checks below.
        QvkDebugLogClear();
        ZarvoSCSICdb_t cdb = Inquiry(buffer, sizeof buffer, c.flags);
        EXPECT_EQ(DsmSendCdb(path.device, &cdb), c.result) << c.name;
        EXPECT_EQ(script.Count(), c.requests) << c.name;
        EXPECT_EQ(script.seen[0].passThrough, (c.flags & ZARVO_CDB_PASS_THROUGH) != 0) << c.name;
        if (c.requests == 6) {
            EXPECT_TRUE(LogHas("ZarvoSendCdb: Retry 5")) << c.name;
            EXPECT_FALSE(LogHas("ZarvoSendCdb: Retry 6")) << c.name;
        }
    }
    // The pass-through request carried the command and the time-out.
    EXPECT_EQ(script.seen[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 96, 0}));
    // The last case in the table is a pass-through one, so the script still holds its first
    // request here.
    EXPECT_EQ(script.seen[0].dataIn, SCSI_IOCTL_DATA_IN);
    EXPECT_EQ(script.seen[0].timeout, dsmPassThruTimeout);
}

TEST_F(MpxTest, SendCdbReleasesAFrozenQueue)
{
    PathRecord path;
    Answer frozen = Check(4, 0x44);
    frozen.freeze = true;
    // The first answer is a hardware error that freezes the queue. The retry succeeds, and exactly
    // one release must have been sent.
    script.Reset(FirstThen(1, frozen));
    ZarvoSCSICdb_t cdb = Inquiry(nullptr, 0, 0);
    // There is no buffer, so the data-in flag set by the helper is taken off again.
    cdb.flags = 0;
    EXPECT_EQ(DsmSendCdb(path.device, &cdb), STATUS_SUCCESS);
    EXPECT_EQ(script.releases, 1);
    EXPECT_TRUE(LogHas("ZarvoSendCDb: SendCdb failed SRB status 44"));
}

TEST_F(MpxTest, RetryHookAsksThePlatformRuleWithoutDelay)
{
    PathRecord path;
    ZarvoSCSICdb_t cdb = Inquiry(nullptr, 0, 0);
    cdb.flags = 0;
    // Sense key 0x0B, aborted command, may pass on a retry; key 3, medium error, may not.
    const std::pair<Answer, int32_t> cases[] = {{Check(0x0B, 0x47), 1}, {Check(3, 0x11), 0}};
    for (const auto &[answer, retryable] : cases) {
        script.Reset([&](const std::vector<uint8_t> &, int) { return answer; });
        DsmPirp *pirp = ZarvoCreateSCSIPirp(path.record, &cdb);
        // The pirp has to be dispatched first, because the hook judges the status and sense the
        // answer left in it.
        DsmZarvoDevDispatch(path.record, pirp);
        // Starts at 7 so that the check proves the hook writes 0 in both cases.
        uint32_t delay = 7;
        EXPECT_EQ(MpxDsmWinScsiErrorIsRetryable(pirp, nullptr, &delay), retryable);
        EXPECT_EQ(delay, 0u);
        ZarvoDestroySCSIPirp(pirp);
    }
}

} // namespace
} // namespace dsm_scsi_cmd_test
