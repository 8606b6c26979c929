// SCSI command services through a column whose platform bottom answers from
// a scripted LUN: single commands, capacity, reads and writes by CDB with
// their retries, shortening and splitting, and the unit-attention notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>

#include "core_fixture.h"
#include "devid.h"
#include "request_fixture.h"
#include "scsi_cmd.h"
#include "scsi_lun_fixture.h"
#include "oxav_mpapi/iocmd.h"

namespace scsi_cmd_test
{
namespace
{

using namespace corefix;
using testreq::Request;

// Points at the running test's lunStorage between SetUp and TearDown, so that the hook functions,
// which get no fixture pointer, can reach the LUN.
scsilun::Lun *lun;
// Owns each request from ScsiBuilder until DestroyRequest erases it. TearDown expects the map to
// be empty, so a command that never gives its request back fails its test.
std::map<IRP *, std::unique_ptr<Request>> live;
// One entry per ScsiBuilder call, in sending order, so a retried command adds an entry for each
// attempt. SetUp empties both vectors.
std::vector<uint32_t> builtFlags;
std::vector<uint32_t> builtTimeouts;

// Installed as the createScsiRequest hook. It turns the driver's command record into an SRB whose
// DataBuffer is the record's own data address, not a copy, so what the LUN reads or writes goes
// straight to the caller's buffer.
IRP *ScsiBuilder(const ZarvoSCSICdb_t *cdb, int32_t, int32_t)
{
    auto request = Request::Scsi(cdb->arCommandBytes[0]);
    SCSI_REQUEST_BLOCK &srb = request->srb;
    srb.CdbLength = static_cast<UCHAR>(cdb->nCommandBytes);
    // The whole Cdb array is copied whatever the command's length; CdbLength above says how many
    // of the bytes count.
    std::memcpy(srb.Cdb, cdb->arCommandBytes, sizeof srb.Cdb);
    srb.DataBuffer = reinterpret_cast<void *>(static_cast<uintptr_t>(cdb->pExtendedData));
    srb.DataTransferLength = static_cast<ULONG>(cdb->nExtendedDataBytes);
    // The request starts out failed, so one that comes back without an answer from LunBottom
    // cannot pass for a success.
    request->irp()->IoStatus.Status = STATUS_NOT_SUPPORTED;
    builtFlags.push_back(cdb->flags);
    builtTimeouts.push_back(cdb->timeout);
    IRP *irp = request->irp();
    // Moving the unique_ptr leaves the Request where it is, so the IRP pointer taken before the
    // move stays valid as the key and as the return value.
    live[irp] = std::move(request);
    return irp;
}

// Erasing the map entry destroys the Request that holds this IRP, so the pointer must not be used
// after this call.
void DestroyRequest(IRP *request)
{
    live.erase(request);
}

// The user device whose bottom the last command left through, and whether
// that command was its caller's alone.
ZarvoDevState *lastExit;
// Copied from the Pirp's forCaller by LunBottom; -1 means that the request had no Pirp.
int32_t lastForCaller;

// Executes the SRB against the LUN, as a port driver would report it.
void LunBottom(ZarvoDevState *ds, IRP *request)
{
    lastExit = ds;
    SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request);
    // A request without an SRB is failed here and never reaches the LUN, so it leaves no entry in
    // the LUN's list of CDBs.
    if (srb == nullptr) {
        request->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        scsilun::Answer a = lun->Execute(srb->Cdb, srb->CdbLength, static_cast<uint8_t *>(srb->DataBuffer),
                                         srb->DataTransferLength);
        srb->ScsiStatus = a.scsiStatus;
        if (a.scsiStatus == 0) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            // The requested length is replaced by the count really moved, which is how a port
            // driver reports a short transfer.
            srb->DataTransferLength = a.transferred;
            request->IoStatus.Status = STATUS_SUCCESS;
            request->IoStatus.Information = a.transferred;
        } else {
            // The AUTOSENSE_VALID bit says that the sense buffer has been filled; SRB_STATUS_ERROR
            // alone would not tell the reader that the sense copied below may be used.
            srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            std::memcpy(srb->SenseInfoBuffer, a.sense, sizeof a.sense);
            srb->SenseInfoBufferLength = sizeof a.sense;
            srb->DataTransferLength = 0;
            request->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
            request->IoStatus.Information = 0;
        }
    }
    // The Pirp is read before FinishBottom, which is the last step to touch the request in this
    // function.
    Pirp *pirp = ZarvoPlatformRequestPirp(request);
    lastForCaller = pirp != nullptr ? pirp->forCaller : -1;
    // Only a request without a Pirp, or whose Pirp has no syncSema, is finished here. One with a
    // syncSema just returns to its sender with the status already filled in.
    if (pirp == nullptr || pirp->syncSema == nullptr)
        FinishBottom(ds, request);
}

class CoreEnv : public ::testing::Environment
{
public:
    void SetUp() override { StartCore(); }
};
// Registered during static initialisation, so the core is started once, before the first test
// runs. GoogleTest takes ownership of the environment object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

class ScsiCmdTest : public ::testing::Test
{
protected:
    // Order matters: the hooks are in place before the column exists, and the pool mark is taken
    // before the column is built, so the column's own blocks count in the leak check.
    void SetUp() override
    {
        lun = &lunStorage;
        zarvoPlatformHooks.createScsiRequest = ScsiBuilder;
        zarvoPlatformHooks.destroyRequest = DestroyRequest;
        zarvoPlatformHooks.bottomDispatch = LunBottom;
        builtFlags.clear();
        builtTimeouts.clear();
        QvkDebugLogClear();
        mark = QvkPoolMark();
        column = std::make_unique<Column>(0x51, 0);
    }
    void TearDown() override
    {
        // The column goes first, while the hooks still work, so that its requests and pool blocks
        // are released before the two checks below count what is left.
        column.reset();
        EXPECT_TRUE(live.empty());
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
        zarvoPlatformHooks.createScsiRequest = nullptr;
        zarvoPlatformHooks.destroyRequest = nullptr;
        zarvoPlatformHooks.bottomDispatch = FakeBottom;
        // One test replaces this hook to report an unknown sector size; clearing it here keeps
        // that from reaching the next test.
        zarvoPlatformHooks.sectorShift = nullptr;
        lun = nullptr;
    }
    ZarvoDev *Dev() { return column->bottom; }
    // Counts the CDBs the LUN has recorded by their first byte, the operation code. Retries count
    // too, and tests that clear the list start again from zero.
    size_t Commands(uint8_t opcode) const
    {
        size_t n = 0;
        for (const auto &cdb : lunStorage.cdbs)
            n += cdb[0] == opcode;
        return n;
    }

    // GoogleTest builds a new fixture for each test, so the LUN starts with its default size, an
    // empty script and no recorded commands.
    scsilun::Lun lunStorage;
    std::unique_ptr<Column> column;
    ULONGLONG mark = 0;
};

// ---------------------------------------------------------------------------
// Capacity

TEST_F(ScsiCmdTest, ReadCapacityOfLastBlock999With512ByteBlocksIs512000Bytes)
{
    uint32_t blockSize = 0;
    // The LUN answers with its last block, not its block count, so the size is (999 + 1) * 512 =
    // 512000. The ten-byte form is enough here and the sixteen-byte one is not sent.
    EXPECT_EQ(ZxReadCap(Dev(), &blockSize), 512000);
    EXPECT_EQ(blockSize, 512u);
    EXPECT_EQ(Commands(0x25), 1u);
    EXPECT_EQ(Commands(0x9E), 0u);
}

TEST_F(ScsiCmdTest, ReadCapacity16TakesOverWhenTheTenByteFormIsFull)
{
    // The last block is then 0x1FFFFFFFF, which does not fit the 32-bit field of the ten-byte
    // answer, so the size has to come from the second command.
    lunStorage.blocks = 0x200000000ull; // 4 TiB of 512-byte blocks
    uint32_t blockSize = 0;
    EXPECT_EQ(ZxReadCap(Dev(), &blockSize), static_cast<int64_t>(0x200000000ull * 512));
    ASSERT_EQ(Commands(0x9E), 1u);
    const auto &cdb16 = lunStorage.cdbs.back();
    ASSERT_EQ(cdb16.size(), 16u);
    // Operation code 0x9E is shared by several commands; service action 0x10 in byte 1 makes it
    // READ CAPACITY (16). Byte 13 is the low byte of the allocation length, here 32 bytes.
    EXPECT_EQ(cdb16[1], 0x10);
    EXPECT_EQ(cdb16[13], 32);
}

TEST_F(ScsiCmdTest, FailingReadCapacity16GivesExactly2TBAndSaysSo)
{
    // The ten-byte answer is forced to its highest value, which calls for the sixteen-byte form,
    // and that one fails. The size falls back to (0xFFFFFFFF + 1) * 512 = 2199023255552 bytes,
    // with a line in the log.
    lunStorage.overrideLast10 = true;
    lunStorage.last10 = 0xFFFFFFFFu;
    lunStorage.failCap16 = true;
    uint32_t blockSize = 0;
    EXPECT_EQ(ZxReadCap(Dev(), &blockSize), static_cast<int64_t>(0x100000000ull * 512));
    EXPECT_EQ(blockSize, 512u);
    EXPECT_TRUE(LogHas("ZxReadCap: Read Capacity (16) failed for exactly 2TB lu?"));
}

TEST_F(ScsiCmdTest, FailingReadCapacity10GivesMinusOne)
{
    lunStorage.queued.push_back(scsilun::Check(2, 4, 1));
    // A value no answer would give: it must still be there afterwards, since a failed call leaves
    // the block size alone.
    uint32_t blockSize = 77;
    EXPECT_EQ(ZxReadCap(Dev(), &blockSize), -1);
    EXPECT_EQ(blockSize, 77u);
}

// ---------------------------------------------------------------------------
// Single commands

TEST_F(ScsiCmdTest, SendScsiCmdRefusesNullArgumentsAndPlatformOnlyFlags)
{
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(ZxSendScsiCmd(nullptr, &cdb, &status), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ZxSendScsiCmd(Dev(), nullptr, &status), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, nullptr), OXS_STATUS_INVALID_ARGUMENT);
    // Each flag is tried alone, so each has to be refused for itself and not only in company with
    // another.
    for (uint32_t flags : {ZARVO_CDB_CALLER_FLAG, ZARVO_CDB_USE_TIMEOUT, ZARVO_CDB_PASS_THROUGH}) {
        cdb.flags = flags;
        EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_INVALID_ARGUMENT) << flags;
    }
    cdb.flags = 0;
    // One byte more than the 16 that the longest accepted command may have.
    cdb.nCommandBytes = 17;
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(lunStorage.cdbs.empty());
}

TEST_F(ScsiCmdTest, SendScsiCmdReportsTheTargetsAnswer)
{
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6; // TEST UNIT READY
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_SUCCESS);
    EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_DONE);
    EXPECT_EQ(status.scsiStatus, 0);

    // The call fails although cmdStatus says DONE: the command did reach the target and came back,
    // and the target's verdict is in scsiStatus 2 (CHECK CONDITION) and the sense. The key is the
    // low half of sense byte 2, the additional code is byte 12.
    lunStorage.queued.push_back(scsilun::Check(3, 0x11, 0)); // medium error
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_FAILED);
    EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_DONE);
    EXPECT_EQ(status.scsiStatus, 2);
    EXPECT_EQ(status.arSenseData[2] & 0x0F, 3);
    EXPECT_EQ(status.arSenseData[12], 0x11);
}

TEST_F(ScsiCmdTest, InformationalUnitAttentionCountsAsSuccess)
{
    scsilun::Answer informational = scsilun::Check(6, 0xFE, 0);
    // The same answer is queued twice with only sense byte 7 changed in between, so that byte
    // alone decides between success and failure.
    lunStorage.queued.push_back(informational);
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_SUCCESS);
    // Another additional length is an ordinary unit attention.
    informational.sense[7] = 11;
    lunStorage.queued.push_back(informational);
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_FAILED);
}

// ---------------------------------------------------------------------------
// Reads and writes by CDB

TEST_F(ScsiCmdTest, CdbRwRetriesAUnitAttentionAndSucceeds)
{
    lunStorage.Allocate();
    for (size_t i = 0; i < lunStorage.data.size(); i++)
        lunStorage.data[i] = static_cast<uint8_t>(i * 7);
    lunStorage.queued.push_back(scsilun::Check(6, 0x29, 0)); // power on / reset
    lunStorage.queued.push_back(scsilun::Check(6, 0x2A, 9));
    std::vector<uint8_t> buffer(4096);
    uint64_t done = 99;
    // Byte offset 8192 is block 16 and the length is 8 blocks; the seventh argument, 1, asks for a
    // read. Two queued attentions use up two commands and the third brings the data, hence three
    // READ (10) commands.
    EXPECT_EQ(ZxCdbRwX(Dev(), 8192, buffer.data(), 0, 0, buffer.size(), 1, &done), 0u);
    EXPECT_EQ(done, buffer.size());
    EXPECT_EQ(Commands(0x28), 3u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), lunStorage.data.begin() + 8192));
}

TEST_F(ScsiCmdTest, CdbRwGivesUpAfterTwentyRetries)
{
    struct Case {
        int unitAttentions;
        uint32_t result;
        size_t commands;
    };
    // The first try plus twenty retries makes 21 commands at most. With 20 attentions the 21st
    // command succeeds; with 21 the last one allowed fails too, so the result is 0xFFFFFFFF and no
    // bytes are reported.
    for (Case c : {Case{20, 0u, 21}, Case{21, 0xFFFFFFFFu, 21}}) {
        lunStorage.cdbs.clear();
        lunStorage.queued.assign(c.unitAttentions, scsilun::Check(6, 0x29, 0));
        std::vector<uint8_t> buffer(512);
        uint64_t done = 99;
        EXPECT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 0, 0, buffer.size(), 1, &done), c.result);
        EXPECT_EQ(done, c.result == 0 ? 512u : 0u);
        EXPECT_EQ(lunStorage.cdbs.size(), c.commands) << c.unitAttentions;
        lunStorage.queued.clear();
    }
}

TEST_F(ScsiCmdTest, CdbRwFailsAMediumErrorWithoutRetryAndTheStatusShowsIt)
{
    // More answers are queued than the retry limit would use, so a retry would show as a second
    // CDB. The read takes one, and the next is still waiting for the single command below.
    lunStorage.queued.assign(25, scsilun::Check(3, 0x11, 0));
    std::vector<uint8_t> buffer(512);
    uint64_t done = 99;
    EXPECT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 0, 0, buffer.size(), 1, &done), 0xFFFFFFFFu);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(lunStorage.cdbs.size(), 1u);
    // The same command alone reports the target's CHECK CONDITION.
    ZarvoSCSICdb_t cdb{};
    cdb.arCommandBytes[0] = 0x28;
    // The low byte of the READ (10) block count: one block, which matches the 512 data bytes set
    // below.
    cdb.arCommandBytes[8] = 1;
    cdb.nCommandBytes = 10;
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(buffer.data());
    cdb.nExtendedDataBytes = 512;
    cdb.flags = ZARVO_CDB_DATA_IN;
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(ZxSendScsiCmd(Dev(), &cdb, &status), OXS_STATUS_FAILED);
    EXPECT_EQ(status.scsiStatus, 2);
    EXPECT_EQ(status.arSenseData[2] & 0x0F, 3);
}

TEST_F(ScsiCmdTest, CdbRwCutsATransferAtTheEndOfTheDevice)
{
    std::vector<uint8_t> buffer(20 * 512);
    uint64_t done = 0;
    // Blocks 990 to 1009 are asked of a device that ends at block 999. The second command asks for
    // the 1000 - 990 = 10 blocks that exist, and the call succeeds with 5120 bytes.
    EXPECT_EQ(ZxCdbRwX(Dev(), 990 * 512, buffer.data(), 0, 0, buffer.size(), 1, &done), 0u);
    EXPECT_EQ(done, 10u * 512);
    ASSERT_EQ(Commands(0x28), 2u);
    EXPECT_EQ(lunStorage.cdbs.back()[8], 10);
    // Starting past the end there is nothing to cut to.
    EXPECT_EQ(ZxCdbRwX(Dev(), 1001 * 512, buffer.data(), 0, 0, buffer.size(), 1, &done), 0xFFFFFFFFu);
    // The 5120 left by the call before must be overwritten, so a caller never takes an old count
    // for progress.
    EXPECT_EQ(done, 0u);
}

TEST_F(ScsiCmdTest, CdbRwChoosesTheCdbByOffsetAndCount)
{
    lunStorage.blocks = 0x200000000ull; // never allocated: the answers are queued
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint8_t opcode;
    };
    // The rows stand on both sides of two limits: the offset one block below ZARVO_RW_CDB16_OFFSET
    // and at it, and the count at 0xFFFF, the most that the 16-bit field of READ (10) holds, and
    // one above.
    const Case cases[] = {
        {ZARVO_RW_CDB16_OFFSET - 512, 512, 0x28},
        {ZARVO_RW_CDB16_OFFSET, 512, 0x88},
        {0, 0xFFFFull * 512, 0x28},
        {0, 0x10000ull * 512, 0x88},
    };
    // Sized for the largest row, 0x10000 blocks of 512 bytes, which is 32 MiB.
    std::vector<uint8_t> buffer(0x10000 * 512);
    for (const Case &c : cases) {
        lunStorage.cdbs.clear();
        lunStorage.queued.assign(1, scsilun::Answer{});
        uint64_t done = 0;
        EXPECT_EQ(ZxCdbRwX(Dev(), c.offset, buffer.data(), 0, 0, c.length, 1, &done), 0u);
        EXPECT_EQ(done, c.length);
        ASSERT_EQ(lunStorage.cdbs.size(), 1u);
        const auto &cdb = lunStorage.cdbs[0];
        EXPECT_EQ(cdb[0], c.opcode) << c.offset << " " << c.length;
        // READ (10) has a 4-byte block address at byte 2 and a 2-byte count at byte 7; READ (16)
        // has 8 bytes at byte 2 and 4 bytes at byte 10. All are big-endian.
        uint64_t lba = cdb[0] == 0x28 ? scsilun::Lun::Be(&cdb[2], 4) : scsilun::Lun::Be(&cdb[2], 8);
        uint64_t count = cdb[0] == 0x28 ? scsilun::Lun::Be(&cdb[7], 2) : scsilun::Lun::Be(&cdb[10], 4);
        EXPECT_EQ(lba, c.offset / 512);
        EXPECT_EQ(count, c.length / 512);
    }
}

TEST_F(ScsiCmdTest, A65536BlockTransferWritesAndReadsBackWhole)
{
    // The transfer covers blocks 1 to 65536, so the device must reach at least block 65537 for the
    // check behind its end.
    lunStorage.blocks = 70000;
    lunStorage.Allocate();
    const uint64_t length = 65536ull * 512;
    std::vector<uint8_t> out(length), in(length, 0);
    // i * 13 repeats every 256 bytes and would look the same in every block; mixing in the block
    // number, i >> 9, makes neighbouring blocks differ, so a shifted block shows.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>((i >> 9) ^ (i * 13));
    uint64_t done = 0;
    ASSERT_EQ(ZxCdbRwX(Dev(), 512, out.data(), 0, 0, length, 0, &done), 0u);
    EXPECT_EQ(done, length);
    ASSERT_EQ(ZxCdbRwX(Dev(), 512, in.data(), 0, 0, length, 1, &done), 0u);
    EXPECT_EQ(done, length);
    EXPECT_TRUE(in == out);
    // One write and one read command carry the whole 32 MiB: a count of 65536 blocks goes out in
    // one piece with the sixteen-byte CDB.
    EXPECT_EQ(Commands(0x8A), 1u);
    EXPECT_EQ(Commands(0x88), 1u);
    // The block beyond the transfer is untouched.
    EXPECT_EQ(lunStorage.data[512 + length], 0);
}

TEST_F(ScsiCmdTest, CdbRwRefusesPartialBlocksAndAnUnknownSectorSize)
{
    std::vector<uint8_t> buffer(1024);
    uint64_t done = 5;
    // 700 bytes is not a whole number of 512-byte blocks; the next call has a good length but
    // starts inside a block. Both are refused before anything is sent.
    EXPECT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 0, 0, 700, 1, &done), 0xFFFFFFFFu);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(ZxCdbRwX(Dev(), 100, buffer.data(), 0, 0, 512, 1, &done), 0xFFFFFFFFu);
    // A shift of 0 stands for a sector size that is not known, so even a well-aligned request
    // fails and the log says why.
    zarvoPlatformHooks.sectorShift = [](ZarvoDev *) -> uint32_t { return 0; };
    EXPECT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 0, 0, 512, 1, &done), 0xFFFFFFFFu);
    EXPECT_TRUE(LogHas("ZxCdbRwX: Unable to get sector size information for disk"));
    EXPECT_TRUE(lunStorage.cdbs.empty());
}

TEST_F(ScsiCmdTest, CdbRwSetsTheCallerFlagAndTheExtraFlags)
{
    std::vector<uint8_t> buffer(512);
    uint64_t done = 0;
    // The fourth argument, 1, adds the caller flag and the seventh, 0, makes it a write. The
    // second call reverses both, so builtFlags shows each one's effect.
    ASSERT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 1, 0, 512, 0, &done), 0u);
    ASSERT_EQ(ZxCdbRwX(Dev(), 0, buffer.data(), 0, 0, 512, 1, &done), 0u);
    ASSERT_EQ(builtFlags.size(), 2u);
    EXPECT_EQ(builtFlags[0], ZARVO_CDB_DATA_OUT | ZARVO_CDB_CALLER_FLAG);
    EXPECT_EQ(builtFlags[1], ZARVO_CDB_DATA_IN);
}

// ---------------------------------------------------------------------------
// Unit-attention notices

TEST_F(ScsiCmdTest, UnitAttentionNoticesNameTheDisk)
{
    std::strcpy(column->ds->displayName, "Harddisk7");
    struct Case {
        uint8_t format;
        uint8_t key, asc, ascq;
        const char *text;
    };
    // Formats 0x70 and 0xF0 differ only in the top bit, which must not matter. The rows without a
    // text change the additional code, the sense key or the format, and each must keep the log
    // quiet.
    const Case cases[] = {
        {0x70, 6, 0x38, 0x07, "Disk Harddisk7 has reached a logical block provisioning soft threshold."},
        {0xF0, 6, 0x38, 0x07, "Disk Harddisk7 has reached a logical block provisioning soft threshold."},
        {0x72, 6, 0x3F, 0x03, "The logical block provisioning type for Disk Harddisk7 has changed."},
        {0x70, 6, 0x29, 0x00, nullptr},
        {0x70, 3, 0x38, 0x07, nullptr},
        {0x7F, 6, 0x38, 0x07, nullptr},
    };
    for (const Case &c : cases) {
        QvkDebugLogClear();
        ZarvoSCSIStatus_t status{};
        status.cmdStatus = ZARVO_SCSI_CMD_DONE;
        status.scsiStatus = 2;
        status.nSenseBytesXfered = 18;
        status.arSenseData[0] = c.format;
        // Descriptor-format sense (0x72) has key, code and qualifier in bytes 1 to 3, while the
        // fixed format has them in bytes 2, 12 and 13. The mask drops the top bit, so 0xF0 is
        // filled in like 0x70.
        if ((c.format & 0x7F) == 0x72) {
            status.arSenseData[1] = c.key;
            status.arSenseData[2] = c.asc;
            status.arSenseData[3] = c.ascq;
        } else {
            status.arSenseData[2] = c.key;
            status.arSenseData[12] = c.asc;
            status.arSenseData[13] = c.ascq;
        }
        ZxLogUaMaybe(&status, Dev());
        if (c.text) {
            EXPECT_TRUE(LogHas(c.text)) << QvkDebugLogText();
        } else {
            // The word is in both notices, so its absence shows that neither was written.
            EXPECT_FALSE(LogHas("provisioning")) << QvkDebugLogText();
        }
    }
    // Without a mapped user device the disk is "Unknown"; a command that was
    // not done says nothing.
    ZarvoSCSIStatus_t status{};
    status.cmdStatus = ZARVO_SCSI_CMD_DONE;
    status.scsiStatus = 2;
    status.nSenseBytesXfered = 18;
    status.arSenseData[0] = 0x70;
    status.arSenseData[2] = 6;
    status.arSenseData[12] = 0x38;
    status.arSenseData[13] = 0x07;
    QvkDebugLogClear();
    ZxLogUaMaybe(&status, nullptr);
    EXPECT_TRUE(LogHas("Disk Unknown has reached"));
    QvkDebugLogClear();
    // The sense still describes the soft threshold; only cmdStatus changes, so it alone must
    // silence the notice.
    status.cmdStatus = ZARVO_SCSI_CMD_ERROR;
    ZxLogUaMaybe(&status, Dev());
    EXPECT_FALSE(LogHas("provisioning"));
}

TEST(ScsiBytes, BigEndianBytesToU64)
{
    // The ninth byte must not enter the result for length 8. Length 0 gives 0, and length 4 puts
    // the first byte highest: 0x01020304.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    EXPECT_EQ(ZxScsiBytesToU64(bytes, 0), 0u);
    EXPECT_EQ(ZxScsiBytesToU64(bytes, 4), 0x01020304u);
    EXPECT_EQ(ZxScsiBytesToU64(bytes, 8), 0x0102030405060708ull);
}

// ---------------------------------------------------------------------------
// Packet command 200

class ScsiPacketTest : public ScsiCmdTest
{
protected:
    void SetUp() override
    {
        // The base goes first: the column is needed for the mapping below, and its pool mark then
        // also covers the identity and top device made here.
        ScsiCmdTest::SetUp();
        std::memset(&id, 0, sizeof id);
        std::strcpy(id.owner, "oxav");
        id.version = 1;
        id.kind = 9;
        id.value[0] = 0x77;
        state = OxsDeviceIdOpen(&id);
        ASSERT_NE(state, nullptr);
        // Both mappings lead to the column's user device, so a command sent to the top device ends
        // in LunBottom and the scripted LUN.
        state->mappedTop = column->ds;
        state->mappedBottom = column->ds;
        top = ZarvoCreateDeviceX(state, nullptr, nullptr, 0);
        ASSERT_EQ(state->top, top);
        // A packet command needs both flags; without them it is refused before the LUN sees it.
        top->exported = 1;
        top->started = 1;
    }
    void TearDown() override
    {
        // Setup is undone in reverse: the top device is destroyed while its identity is still
        // open, and the identity is closed before the base checks the pool for leaks.
        top->exported = 0;
        top->started = 0;
        ZarvoDestroyDevice(top);
        state->mappedTop = nullptr;
        state->mappedBottom = nullptr;
        OxsDeviceIdClose(state);
        ScsiCmdTest::TearDown();
    }
    // Packets for `cdb` with `data` as packet 3 when it is not empty.
    std::vector<IocmdPacket> Packets(const void *record, uint32_t recordLength, std::vector<uint8_t> *data,
                                     uint32_t dataType)
    {
        // The packets hold only addresses, so the record and the data vector must outlive them,
        // and a later change to either is seen without building the packets again.
        std::vector<IocmdPacket> p(data ? 4 : 3);
        p[0] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(&id), sizeof id, 0};
        p[1] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(record), recordLength, 0};
        p[2] = {IOCMD_PACKET_OUTPUT, 0, reinterpret_cast<uintptr_t>(&status), sizeof status, 0};
        if (data)
            p[3] = {dataType, 0, reinterpret_cast<uintptr_t>(data->data()), (uint32_t)data->size(), 0};
        return p;
    }

    OxsDevIdUnion id;
    OxsDeviceIdState *state = nullptr;
    ZarvoDev *top = nullptr;
    ZarvoSCSIStatus_t status{};
};

// Builds a READ CAPACITY (10) record that reads dataBytes bytes. With 0 the read flag stays set,
// which gives a record that contradicts itself for the refusal test.
ZarvoSCSICdb_t ReadCapRecord(int32_t dataBytes)
{
    ZarvoSCSICdb_t cdb{};
    cdb.arCommandBytes[0] = 0x25;
    cdb.nCommandBytes = 10;
    cdb.pExtendedData = 0x1234; // replaced by packet 3
    cdb.nExtendedDataBytes = dataBytes;
    cdb.flags = ZARVO_CDB_DATA_IN;
    return cdb;
}

TEST_F(ScsiPacketTest, SendsTheCommandToTheIdentitysTopDevice)
{
    std::vector<uint8_t> data(8);
    ZarvoSCSICdb_t cdb = ReadCapRecord(8);
    auto p = Packets(&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT);
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_SUCCESS);
    // The answer is two big-endian 32-bit numbers, the last block and the block size.
    EXPECT_EQ(scsilun::Lun::Be(data.data(), 4), 999u);
    EXPECT_EQ(scsilun::Lun::Be(data.data() + 4, 4), 512u);
    EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_DONE);
    EXPECT_EQ(status.scsiStatus, 0);
    EXPECT_EQ(ZarvoTryGetSema(&state->sema), 1); // released by the dispatch
    ZarvoPutSema(&state->sema);

    // The 32-bit record works the same.
    ZarvoSCSICdb32_t narrow{};
    narrow.arCommandBytes[0] = 0x25;
    narrow.nCommandBytes = 10;
    narrow.nExtendedDataBytes = 8;
    narrow.flags = ZARVO_CDB_DATA_IN;
    // Wiped so that the first command's answer cannot satisfy the check after the second.
    std::fill(data.begin(), data.end(), 0);
    p = Packets(&narrow, sizeof narrow, &data, IOCMD_PACKET_OUTPUT);
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_SUCCESS);
    EXPECT_EQ(scsilun::Lun::Be(data.data(), 4), 999u);

    // A failing command reports its sense in packet 2.
    lunStorage.queued.push_back(scsilun::Check(3, 0x11, 0));
    p = Packets(&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT);
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_FAILED);
    EXPECT_EQ(status.scsiStatus, 2);
    EXPECT_EQ(status.arSenseData[2] & 0x0F, 3);
}

// Whatever time-out a user program asks, its command waits no longer than
// the longest pass-through time-out, and it is the caller's alone (it ends
// with its caller); the driver's own commands are not.
TEST_F(ScsiPacketTest, AUsersCommandIsItsCallersAndWaitsAtMostTheLongestTimeOut)
{
    for (uint32_t asked :
         {0u, 60u, ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS, ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(asked);
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 6; // TEST UNIT READY
        cdb.flags = ZARVO_CDB_USE_TIMEOUT;
        cdb.timeout = asked;
        auto p = Packets(&cdb, sizeof cdb, nullptr, 0);
        // Reset on every round, so a value left by the round before cannot pass when no command
        // goes out.
        lastForCaller = -1;
        EXPECT_EQ(ZxIocmdScsiCmd(3, p.data()), OXS_STATUS_SUCCESS);
        ASSERT_FALSE(builtTimeouts.empty());
        // 0 and 60 pass unchanged, as does the limit itself; the limit plus one and 0xFFFFFFFF
        // both come down to the limit.
        EXPECT_EQ(builtTimeouts.back(), std::min(asked, ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS));
        EXPECT_EQ(lastForCaller, 1);
    }
    // Sent to the same top device but directly, not as a packet, so only the way in can explain
    // the different forCaller.
    ZarvoSCSICdb_t own{};
    own.nCommandBytes = 6;
    ZarvoSCSIStatus_t outcome;
    EXPECT_EQ(ZxSendScsiCmd(top, &own, &outcome), OXS_STATUS_SUCCESS);
    EXPECT_EQ(lastForCaller, 0);
}

TEST_F(ScsiPacketTest, AGroupMembersCommandGoesThroughItsAlternateTop)
{
    // The member's I/O is sent through the imported member's top: so is its
    // SCSI command, and both semaphores are free afterwards.
    Column imported(0x52, 0);
    state->alternateTop = imported.bottom;
    std::vector<uint8_t> data(8);
    ZarvoSCSICdb_t cdb = ReadCapRecord(8);
    auto p = Packets(&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT);
    lastExit = nullptr;
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_SUCCESS);
    // Taken back before `imported` is destroyed at the end of the test, so the identity does not
    // keep a pointer to a device that is gone.
    state->alternateTop = nullptr;
    EXPECT_EQ(lastExit, imported.ds);
    EXPECT_EQ(scsilun::Lun::Be(data.data(), 4), 999u);
    for (OxsDeviceIdState *id : {state, imported.id}) {
        EXPECT_EQ(ZarvoTryGetSema(&id->sema), 1);
        ZarvoPutSema(&id->sema);
    }
}

TEST_F(ScsiPacketTest, RefusesPacketsThatDoNotFitTheCommand)
{
    std::vector<uint8_t> data(8), shortData(4);
    ZarvoSCSICdb_t cdb = ReadCapRecord(8);
    // Zero data bytes with the read flag still set.
    ZarvoSCSICdb_t noData = ReadCapRecord(0);
    ZarvoSCSICdb_t longCdb = ReadCapRecord(8);
    longCdb.nCommandBytes = 17;
    ZarvoSCSICdb_t passThrough = ReadCapRecord(8);
    passThrough.flags |= ZARVO_CDB_PASS_THROUGH;
    ZarvoSCSICdb32_t narrowLong{};
    narrowLong.nCommandBytes = 17;
    struct Case {
        const void *record;
        uint32_t recordLength;
        std::vector<uint8_t> *data;
        uint32_t dataType;
        uint32_t count;
    };
    const Case cases[] = {
        {&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT, 3}, // data but three packets
        {&cdb, sizeof cdb, &data, IOCMD_PACKET_INPUT, 4},  // wrong direction
        {&cdb, sizeof cdb, &data, IOCMD_PACKET_INOUT, 4},
        {&cdb, sizeof cdb, &shortData, IOCMD_PACKET_OUTPUT, 4}, // length differs
        {&noData, sizeof noData, nullptr, 0, 3},                // no data but a data bit
        {&longCdb, sizeof longCdb, &data, IOCMD_PACKET_OUTPUT, 4},
        {&passThrough, sizeof passThrough, &data, IOCMD_PACKET_OUTPUT, 4},
        {&narrowLong, sizeof narrowLong, nullptr, 0, 3},
        {&cdb, 40, &data, IOCMD_PACKET_OUTPUT, 4}, // neither record size
        {&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT, 2},
    };
    for (const Case &c : cases) {
        // Packets builds three or four entries whatever the row says; the row's count is what the
        // command is told, so a count of 2 leaves valid packets unused.
        auto p = Packets(c.record, c.recordLength, c.data, c.dataType);
        EXPECT_EQ(ZxIocmdScsiCmd(c.count, p.data()), OXS_STATUS_INVALID_ARGUMENT) << (&c - cases);
    }
    EXPECT_TRUE(lunStorage.cdbs.empty());
    EXPECT_EQ(ZxIocmdScsiCmd(0, nullptr), OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(ScsiPacketTest, NeedsAnExportedStartedTopDevice)
{
    std::vector<uint8_t> data(8);
    ZarvoSCSICdb_t cdb = ReadCapRecord(8);
    auto p = Packets(&cdb, sizeof cdb, &data, IOCMD_PACKET_OUTPUT);
    // The device is still exported but not started, which has its own status. Clearing exported as
    // well changes the answer to CONFIG_FAILED.
    top->started = 0;
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_NO_TOP_DEVICE);
    top->exported = 0;
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_CONFIG_FAILED);
    // Differs from the opened identity in one value byte, so it names a device that was not opened
    // here. The packets are reused with only the first address changed.
    OxsDevIdUnion other = id;
    other.value[0] = 0x78;
    p[0].address = reinterpret_cast<uintptr_t>(&other);
    EXPECT_EQ(ZxIocmdScsiCmd(4, p.data()), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(lunStorage.cdbs.empty());
    // The refusals must also leave the identity's semaphore free, or the next command to this
    // device would wait for it.
    EXPECT_EQ(ZarvoTryGetSema(&state->sema), 1);
    ZarvoPutSema(&state->sema);
}

} // namespace
} // namespace scsi_cmd_test
