// Path death and life with their counters and messages, the storage
// processors' states, the iopf records and their error sequence, and the
// status texts, on a two-path volume (one path per storage processor).
#include "objects_fixture.h"

#include "mpx_dispatch.h"
#include "mpx_interpret.h"
#include "mpx_request.h"

// Drives the path state functions directly on a volume with two paths and reads the results from
// the volume's control block and the debug log. Messages are part of the behaviour tested, so the
// log is cleared between steps where the absence of a line matters. The text tests at the end need
// no volume and work on hand-made error records.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_interpret_test
{
namespace
{

using namespace objfix;

// Path a belongs to storage processor 0 and b to 1. The volume control is opened after both paths
// exist and closed before the base class removes them, so an override of either method has to keep
// that order.
class PathStateTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        a = Add(1, 0, Inq("FRAME1", 1, 0), 1);
        b = Add(2, 1, Inq("FRAME1", 2, 1), 1);
        ASSERT_NE(b, nullptr);
        volume = a->vol;
        MpxVolControlOpen(volume);
    }
    void TearDown() override
    {
        MpxVolControlClose(volume);
        ObjectsTest::TearDown();
    }
    MpxDevice *a = nullptr, *b = nullptr;
    MpxVol *volume = nullptr;
};

TEST_F(PathStateTest, TheLastLivePathDyingKillsTheVolumeAndTheNextAliveRevivesIt)
{
    MpxVolControl *control = volume->control;
    // The second argument is the new dead value, so 0 brings the path to life.
    MpxSetPathDead(a, 0);
    MpxSetPathDead(b, 0);
    EXPECT_EQ(control->livePaths[0] + control->livePaths[1], 2);
    EXPECT_EQ(a->everAlive, 1u);
    EXPECT_EQ(LogCount(" is alive."), 2u);
    // Drops the messages of the set-up, so the checks below see just what each death adds.
    QvkDebugLogClear();
    MpxSetPathDead(a, 1);
    EXPECT_TRUE(LogHas(" is dead"));
    EXPECT_FALSE(LogHas("All paths to volume"));
    MpxSetPathDead(b, 1);
    EXPECT_TRUE(LogHas("All paths to volume " + std::string(volume->idName) + " are dead."));
    EXPECT_EQ(volume->allDead, 1u);
    EXPECT_EQ(a->deadCount, 1u);
    EXPECT_EQ(b->bus->dead, 1u) << "the bus lost its last live path";
    EXPECT_EQ(control->spState[b->controller & 1], MPX_SP_NO_LIVE_PATH);
    QvkDebugLogClear();
    // Setting the state a path already has is not a transition: no message is written.
    MpxSetPathDead(b, 1); // already dead: nothing
    EXPECT_EQ(QvkDebugLogText(), "");
    MpxSetPathDead(a, 0);
    EXPECT_TRUE(LogHas(" is alive."));
    EXPECT_TRUE(LogHas("Not all paths to volume " + std::string(volume->idName) + " are dead."));
    EXPECT_EQ(volume->allDead, 0u);
    MpxSetVolumePathsDead(volume, 1);
    EXPECT_EQ(a->dead + b->dead, 2u);
    EXPECT_EQ(volume->allDead, 1u);
}

TEST_F(PathStateTest, StorageProcessorStatesFollowTheLunState)
{
    MpxVolControl *control = volume->control;
    struct Case {
        // Each row gives the processor, the LUN state reported for it and the states then expected
        // for processors 0 and 1. State 1 on one side puts the other at 2, and the reverse. The
        // rows run on one volume without a reset, so a row starts from the states left by the one
        // before; keep this in mind when reordering them.
        uint32_t sp, lunState, a, b;
    } cases[] = {{0, 1, 1, 2}, {1, 1, 2, 1}, {0, 2, 2, 1}, {1, 3, 3, 3}, {0, 5, 5, 3}, {1, 4, 5, 3}};
    for (const Case &c : cases) {
        MpxSetSpState(volume, c.sp, c.lunState);
        EXPECT_EQ(control->spState[0], c.a) << c.sp << "/" << c.lunState;
        EXPECT_EQ(control->spState[1], c.b) << c.sp << "/" << c.lunState;
    }
}

TEST_F(PathStateTest, IopfRecordsAndTheirErrorSequence)
{
    MpPirp request{};
    // Packs two codes into one word. The shift moves 0xC0000185 up to make room for the SRB status
    // and loses its top byte, so the two high bits are put back: the result is 0xC001850A, which
    // the log turns into 0xa and 0xc0000185 again.
    request.errorWord[a->slot] = (0xC0000185u << 8) | 0xC0000000u | 0x0A;
    MpxIopfRecordFromRequest(a, &request, 0);
    MpxProbeResult probe{};
    probe.scsiStatus = 2;
    probe.senseValid = 1;
    probe.senseKey = 6;
    probe.asc = 0x29;
    MpxIopfRecordFromProbe(a, &probe, 1);
    probe = MpxProbeResult{};
    probe.scsiStatus = 0x18;
    MpxIopfRecordFromProbe(a, &probe, 2);
    probe = MpxProbeResult{};
    probe.commandStatus = 9;
    MpxIopfRecordFromProbe(a, &probe, 3);
    EXPECT_EQ(a->iopf[0].type, 1);
    // The type follows from what the probe holds: valid sense data gives 8, a SCSI status without
    // sense 7, and a command status alone 6. The probe is cleared between the calls so that no
    // earlier field decides the type.
    EXPECT_EQ(a->iopf[1].type, 8);
    EXPECT_EQ(a->iopf[2].type, 7);
    EXPECT_EQ(a->iopf[3].type, 6);
    MpxWinLogIopfErrors(a, nullptr);
    EXPECT_TRUE(LogHas(" moved to iopf with following error sequence"));
    EXPECT_TRUE(LogHas("Errcode SRB Error SRB STATUS SELECTION_TIMEOUT(0xa) Windows IRP Error(0xc0000185)"));
    EXPECT_TRUE(LogHas("Errcode Inquiry Error: SCSI DEVICE CHECK_CONDITION(0x2), SC 6, ASC 29, ASCQ 0"));
    EXPECT_TRUE(LogHas("is set to asb:iopf."));
    MpxLogIopfErrors(a, nullptr);
    EXPECT_TRUE(LogHas("ErrCode SCSI IO Error"));
    EXPECT_TRUE(LogHas("ErrCode Inq Error"));
    MpxIopfRecordShift(a, 0);
    // The shift drops the first record and moves the second into its place, so entry 0 now holds
    // the unit attention: sense key 6 with ASC 0x29.
    EXPECT_EQ(a->iopf[0].value, 6u);
    EXPECT_EQ(a->iopf[0].asc, 0x29);
}

TEST(ErrorTexts, SrbScsiAndRecordTexts)
{
    // All calls share this buffer, so each text has to be compared before the next call overwrites
    // it.
    char text[MPX_ERROR_TEXT_BYTES];
    // IRP status 0xC0000185, SRB status 0x0A.
    uint32_t word = (0xC0000185u << 8) | 0xC0000000u | 0x0A;
    EXPECT_STREQ(MpxSrbStatusText(word, text),
                 "SRB Error SRB STATUS SELECTION_TIMEOUT(0xa) Windows IRP Error(0xc0000185)");
    EXPECT_STREQ(MpxSrbStatusText(0x0C, text), "Unknown Error(0xc) ");
    MpxIopfRecord record{};
    // The type decides how value is read: for 3 it is a sense key and the status is given as
    // CHECK_CONDITION, while for 2 below it is the SCSI status itself.
    record.type = 3;
    record.value = 2;
    record.asc = 4;
    record.ascq = 3;
    EXPECT_STREQ(MpxScsiStatusText(&record, text), "SCSI DEVICE CHECK_CONDITION(0x2), SC 2, ASC 4, ASCQ 3");
    record.type = 2;
    record.value = 0x18;
    EXPECT_STREQ(MpxErrorText(&record, text), "SCSI DEVICE RESERVATION CONFLICT(0x18)");
    record.value = 0x30;
    EXPECT_STREQ(MpxErrorText(&record, text), "Unknown Error(0x30)");
    record.type = 4;
    EXPECT_STREQ(MpxErrorText(&record, text), "Driver Error");
    record.type = 7;
    record.value = 8;
    EXPECT_STREQ(MpxErrorText(&record, text), "Inquiry Error: SCSI DEVICE BUSY(0x8)");
    record.type = 6;
    // Here value is an SRB word like the one above. With nothing but the low byte set, the IRP
    // status decodes to 0x0.
    record.value = 0x09;
    EXPECT_STREQ(MpxErrorText(&record, text),
                 "Inquiry Error: SRB Error SRB STATUS TIMEOUT(0x9) Windows IRP Error(0x0)");
    // A type without a text of its own gives the general one, and the value left in the record
    // does not appear.
    record.type = 5;
    EXPECT_STREQ(MpxErrorText(&record, text), "Unknown Error");
}

} // namespace
} // namespace mpx_interpret_test
