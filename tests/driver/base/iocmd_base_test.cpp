// The commands of module "oxav": batches, the extension list, suspension at
// top by key, the disable flag of a device id and the record checks.
#include <gtest/gtest.h>

#include <vector>

#include "devid_fixture.h"
#include "iocmd.h"

namespace iocmd_base_test
{

using namespace devidfix;

namespace
{

// The extension "ANSWER" answers every command with the u32 of its record.
OxsStatus AnswerCommand(uint32_t, void *buffer, uint32_t length)
{
    // The answer for a missing record or one that is not 4 bytes long, so a batch that cuts its
    // records wrongly shows up as a failure instead of a 0.
    uint32_t answer = 0xBAD;
    if (buffer && length == 4)
        memcpy(&answer, buffer, 4);
    return answer;
}

// Registered for the whole suite, so both must outlive every test; the registry refers to
// descriptors by address.
ExtensionDescriptor answerExt;
ExtensionDescriptor upperExt;

// Answers one number with a recognisable value and declines the rest, which shows that a command
// the core does not handle itself reaches this hook.
OxsStatus PlatformCommand(uint32_t command, void *, uint32_t)
{
    return command == 1024 ? 0x1024u : OXS_STATUS_UNKNOWN_COMMAND;
}

class IocmdBaseTest : public ::testing::Test
{
protected:
    // All registrations come before ZarvoInitExtensions, which closes the registry. "UPPER" at
    // level 6 goes in ahead of "ANSWER" at level 1, so the list test can tell sorting by level
    // from order of registration. With "TEXT2" there are three extensions, the count that test
    // expects.
    static void SetUpTestSuite()
    {
        StartCore();
        InstallDevIdPlatform();
        strncpy(answerExt.name, "ANSWER", sizeof answerExt.name);
        strncpy(answerExt.label, "answers its record", sizeof answerExt.label);
        answerExt.level = 1;
        answerExt.command = AnswerCommand;
        strncpy(upperExt.name, "UPPER", sizeof upperExt.name);
        upperExt.level = 6;
        ASSERT_EQ(ZarvoRegisterExtension(&upperExt), 0);
        ASSERT_EQ(ZarvoRegisterExtension(&answerExt), 0);
        PrepareDescriptors();
        ASSERT_EQ(ZarvoRegisterExtension(&descriptors[2]), 0); // "TEXT2" claims when asked
        ZarvoInitExtensions();
        zarvoPlatformIocmdHook = PlatformCommand;
    }
    void SetUp() override
    {
        ResetPlatform();
        QvkDebugLogClear();
    }
};

// A batch for `module` of 4-byte records, with room for the answers of 151.
std::vector<uint8_t> Batch(const char *module, uint32_t command, const std::vector<uint32_t> &records,
                           bool answers)
{
    // Records follow the 32-byte header, and the answers, 4 bytes each, follow the last record.
    // Three records with answers take 32 + 12 + 12 = 56 bytes.
    std::vector<uint8_t> data(sizeof(BatchHeader) + records.size() * (answers ? 8 : 4));
    BatchHeader header{};
    strncpy(header.module, module, sizeof header.module);
    header.command = command;
    header.recordSize = 4;
    header.count = (int32_t)records.size();
    // A value no test expects, so a status of 0 afterwards must have been written by the command.
    header.status = 0xDEAD;
    memcpy(data.data(), &header, sizeof header);
    if (!records.empty())
        memcpy(data.data() + sizeof header, records.data(), records.size() * 4);
    return data;
}

// Copies the header out, because the command updates it in place inside the byte buffer.
BatchHeader HeaderOf(const std::vector<uint8_t> &data)
{
    BatchHeader header;
    memcpy(&header, data.data(), sizeof header);
    return header;
}

TEST_F(IocmdBaseTest, BatchStopsAtTheFirstFailure)
{
    // The third record fails, so count drops from 4 to 2, the number of records that succeeded and
    // also the index of the failed one. The call itself still returns 0; the record's failure is
    // found in the header's status.
    std::vector<uint8_t> data = Batch("ANSWER", 1, {0, 0, 0x8170, 0}, false);
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), (uint32_t)data.size()), 0u);
    EXPECT_EQ(HeaderOf(data).count, 2);
    EXPECT_EQ(HeaderOf(data).status, 0x8170u);
}

TEST_F(IocmdBaseTest, BatchAllRunsEveryRecordAndKeepsEachAnswer)
{
    std::vector<uint8_t> data = Batch("ANSWER", 1, {0, 0x8150, 0}, true);
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH_ALL, data.data(), (uint32_t)data.size()), 0u);
    // The answers start behind the header and the three 4-byte records, at 32 + 12 = 44. The 0 in
    // the last one shows that the failure before it did not stop the run.
    uint32_t answers[3];
    memcpy(answers, data.data() + sizeof(BatchHeader) + 12, sizeof answers);
    EXPECT_EQ(answers[0], 0u);
    EXPECT_EQ(answers[1], 0x8150u);
    EXPECT_EQ(answers[2], 0u);

    // Without records the bare header of 32 bytes is a complete batch.
    std::vector<uint8_t> empty = Batch("ANSWER", 1, {}, true);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH_ALL, empty.data(), 32), 0u);
}

TEST_F(IocmdBaseTest, BatchLengthsMustMatchTheirHeader)
{
    // Two records make 32 + 8 = 40 bytes. One byte less is refused, and so are the full 40 for a
    // batch-all, which needs 8 more for its answers. 31 bytes do not even hold a header.
    std::vector<uint8_t> data = Batch("ANSWER", 1, {0, 0}, false);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), (uint32_t)data.size() - 1), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH_ALL, data.data(), (uint32_t)data.size()), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), 31), OXS_STATUS_BAD_SIZE);
    // Negative sizes cannot be made to match a length.
    BatchHeader header = HeaderOf(data);
    // The product of -4 and -2 is 8, so the length of 40 would match if the signs were not checked
    // as well.
    header.recordSize = -4;
    header.count = -2;
    memcpy(data.data(), &header, sizeof header);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), 40), OXS_STATUS_BAD_SIZE);
}

TEST_F(IocmdBaseTest, BatchConfiguresADeviceId)
{
    // Refused through the control device only: inside a batch command 110
    // runs the configuration.
    std::vector<uint8_t> data(sizeof(BatchHeader) + sizeof(OxsDevIdUnion));
    BatchHeader header{};
    strncpy(header.module, "oxav", sizeof header.module);
    header.command = OXS_IOCMD_CONFIG_DEVICE_ID;
    header.recordSize = sizeof(OxsDevIdUnion);
    header.count = 1;
    memcpy(data.data(), &header, sizeof header);
    OxsDevIdUnion id = MakeId("oxav", 2, 42);
    memcpy(data.data() + sizeof header, &id, sizeof id);
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), (uint32_t)data.size()), 0u);
    EXPECT_EQ(HeaderOf(data).status, 0u);
    EXPECT_EQ(HeaderOf(data).count, 1);
    // A successful find returns an open state that has to be closed. The close comes before the
    // unconfigure, so that no open of the test keeps the state alive and the last find can return
    // null.
    OxsDeviceIdState *state = OxsDeviceIdFind(&id);
    ASSERT_NE(state, nullptr);
    EXPECT_NE(state->top, nullptr);
    OxsDeviceIdClose(state);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNCONFIG_DEVICE_ID, &id, sizeof id), 0u);
    EXPECT_EQ(OxsDeviceIdFind(&id), nullptr);
}

TEST_F(IocmdBaseTest, NestedBatchesAreBounded)
{
    // Each level wraps the one below as its single record.
    std::vector<uint8_t> data = Batch("ANSWER", 1, {0}, false);
    // Six wraps around the innermost batch give seven headers and 36 + 6 * 32 = 228 bytes. The
    // outermost is batch 0 and the one for "ANSWER" is batch 6.
    for (int level = 0; level < 6; level++) {
        std::vector<uint8_t> outer(sizeof(BatchHeader) + data.size());
        BatchHeader header{};
        strncpy(header.module, "oxav", sizeof header.module);
        header.command = OXS_IOCMD_BATCH;
        header.recordSize = (int32_t)data.size();
        header.count = 1;
        memcpy(outer.data(), &header, sizeof header);
        memcpy(outer.data() + sizeof header, data.data(), data.size());
        data.swap(outer);
    }
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, data.data(), (uint32_t)data.size()), 0u);
    // Batch k's header sits 32 * k bytes in. Batches 0 to 3 run; the fifth
    // level is refused, which batch 3 reports.
    auto at = [&](size_t k) {
        BatchHeader header;
        memcpy(&header, data.data() + k * sizeof header, sizeof header);
        return header;
    };
    // A batch returns 0 even when one of its records failed, so batch 2 counts batch 3 as a
    // success. The refusal is visible at the level that met it and does not travel outwards.
    EXPECT_EQ(at(2).status, 0u);
    EXPECT_EQ(at(2).count, 1);
    EXPECT_EQ(at(3).status, OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(at(3).count, 0);
}

TEST_F(IocmdBaseTest, RecordsOfABatchMayLieAtAnyAddress)
{
    // Two 52-byte records, each a batch-all of one command 121: the second
    // one, and the suspension record inside it, start 4 bytes off an 8-byte
    // boundary.
    UserDevice dev(3);
    // Header, one 16-byte suspension record and its 4-byte answer: 52 bytes. In the outer buffer
    // the second copy starts at 32 + 52 = 84 and its suspension record at 116, both 4 past a
    // multiple of 8.
    std::vector<uint8_t> inner(sizeof(BatchHeader) + 16 + 4);
    BatchHeader header{};
    strncpy(header.module, "oxav", sizeof header.module);
    header.command = OXS_IOCMD_SUSPEND_AT_TOP;
    header.recordSize = 16;
    header.count = 1;
    memcpy(inner.data(), &header, sizeof header);
    UserDevKeyRecord key{3, 0, 5};
    memcpy(inner.data() + sizeof header, &key, sizeof key);

    std::vector<uint8_t> outer(sizeof(BatchHeader) + 2 * inner.size());
    // The header is reused and the module stays "oxav". This is the command for the two records;
    // the outer batch itself is started by the plain batch call below.
    header.command = OXS_IOCMD_BATCH_ALL;
    header.recordSize = (int32_t)inner.size();
    header.count = 2;
    memcpy(outer.data(), &header, sizeof header);
    memcpy(outer.data() + sizeof header, inner.data(), inner.size());
    memcpy(outer.data() + sizeof header + inner.size(), inner.data(), inner.size());
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_BATCH, outer.data(), (uint32_t)outer.size()), 0u);
    EXPECT_EQ(HeaderOf(outer).count, 2);
    uint32_t answer = 0xFFFF;
    // The answer of the second inner batch is the last 4 bytes of the whole buffer, at offset 132.
    // It starts as 0xFFFF, so the 0 must come from the buffer.
    memcpy(&answer, outer.data() + sizeof(BatchHeader) + 2 * inner.size() - 4, 4);
    EXPECT_EQ(answer, 0u); // the same key again
    EXPECT_EQ(dev.ds->suspendNesting, 1);
    key.key = 5;
    // One resume is enough for the two suspensions, since the repeat with the same key did not
    // nest. It has to come before the user device goes away.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_RESUME_AT_TOP, &key, sizeof key), 0u);
}

TEST_F(IocmdBaseTest, ListReportsEveryExtensionAndWhatFits)
{
    uint32_t count = 0;
    // Room for the count alone is valid, and the count is the total of registered extensions, not
    // the number of entries written.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_LIST_EXTENSIONS, &count, 4), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_LIST_EXTENSIONS, &count, 3), OXS_STATUS_BAD_SIZE);

    // Holds the count, one entry and 10 spare bytes, too few for a second entry. The 0xEE filling
    // shows whether part of one was written there.
    std::vector<uint8_t> room(4 + sizeof(ExtensionListEntry) + 10, 0xEE);
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_LIST_EXTENSIONS, room.data(), (uint32_t)room.size()), 0u);
    memcpy(&count, room.data(), 4);
    EXPECT_EQ(count, 3u);
    ExtensionListEntry entry;
    memcpy(&entry, room.data() + 4, sizeof entry);
    EXPECT_STREQ(entry.name, "ANSWER"); // level 1 before level 6
    EXPECT_STREQ(entry.label, "answers its record");
    EXPECT_EQ(entry.level, 1);
    EXPECT_EQ(room[4 + sizeof entry], 0xEE); // nothing beyond the room
}

TEST_F(IocmdBaseTest, SuspendAtTopIsKeyed)
{
    UserDevice dev(5);
    int32_t base = dev.ds->refCount;
    UserDevKeyRecord record{5, 0, 77};
    // The first call suspends, and the repeat with the same key succeeds without nesting. The
    // repeat also keeps no open of its own, so the count rises by 2 in total and not by 2 per
    // call.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &record, sizeof record), 0u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &record, sizeof record), 0u);
    EXPECT_EQ(dev.ds->suspendNesting, 1);
    // The command's open and the suspension's own reference stay.
    EXPECT_EQ(dev.ds->refCount, base + 2);

    // Another key can neither join the suspension nor end it, and the two refusals differ: busy
    // for the suspend, not allowed for the resume.
    UserDevKeyRecord other{5, 0, 78};
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &other, sizeof other), OXS_STATUS_BUSY);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_RESUME_AT_TOP, &other, sizeof other), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(dev.ds->suspendedAtTop, 1);

    // The resume with the right key gives back both references, which returns the count to its
    // starting value.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_RESUME_AT_TOP, &record, sizeof record), 0u);
    EXPECT_EQ(dev.ds->suspendedAtTop, 0);
    EXPECT_EQ(dev.ds->refCount, base);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_RESUME_AT_TOP, &record, sizeof record), 0u); // not suspended: 0

    // Key 0 is refused although the device exists; number 6 has no user device, so that one fails
    // on the lookup.
    UserDevKeyRecord zero{5, 0, 0}, nobody{6, 0, 1};
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &zero, sizeof zero), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &nobody, sizeof nobody), OXS_STATUS_NOT_FOUND);
}

TEST_F(IocmdBaseTest, DisableFlagHoldsOneOpenWhateverItsValue)
{
    DeviceIdFlagRecord record{};
    record.identity = MakeId("oxav", 1, 7);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&record.identity);
    ASSERT_NE(state, nullptr);
    // Measured with the test's own open included, so the table below holds just what the flag
    // adds.
    int32_t base = RefCount(state);
    // Going from 0 to 1 takes one open, the changes to 2 and 2 again take no more, the first 0
    // gives it back and the second 0 must not release it twice.
    const uint32_t values[] = {1, 2, 2, 0, 0};
    const int32_t extra[] = {1, 1, 1, 0, 0};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        record.value = values[i];
        EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SET_DEVICE_FLAG, &record, sizeof record), 0u);
        EXPECT_EQ(RefCount(state), base + extra[i]) << i;
        // Overwritten before the query, so a match proves that the command returned the stored
        // value.
        record.value = 0xFFFF;
        EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_DEVICE_FLAG, &record, sizeof record), 0u);
        EXPECT_EQ(record.value, values[i]);
    }
    OxsDeviceIdClose(state);
}

TEST_F(IocmdBaseTest, UpdateSizeNeedsAnExportedTopForTheDownwardUpdate)
{
    DeviceIdFlagRecord record{};
    // No column is configured for this id, so it has neither a top nor a bottom device. Value 2
    // needs the top and fails, value 1 finds no bottom and succeeds, and value 0 is not a known
    // kind of update.
    record.identity = MakeId("oxav", 1, 8);
    record.value = 2;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UPDATE_SIZE, &record, sizeof record), OXS_STATUS_INVALID_ARGUMENT);
    record.value = 0;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UPDATE_SIZE, &record, sizeof record), OXS_STATUS_UNKNOWN_COMMAND);
    record.value = 1; // no bottom device: nothing to tell
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UPDATE_SIZE, &record, sizeof record), 0u);
}

TEST_F(IocmdBaseTest, ExtensionOperationSuspendsTheExtensionsDevice)
{
    // Set before the configuration, because the claim is made while the column is built. The
    // extension's device then sits on top of the platform's, which is why top and bottom differ.
    fake.claimMask = 1u << 2; // "TEXT2" claims the platform's device
    OxsDevIdUnion id = MakeId("oxav", 2, 160);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ZarvoDev *mine = state->top;
    ASSERT_NE(mine, state->bottom);

    ExtDeviceRecord record{};
    record.identity = id;
    strncpy(record.extension, "TEXT2", sizeof record.extension);
    // Start and control take the full record; stop is passed its own length, of which the record
    // is the beginning.
    auto run = [&](uint32_t command, uint32_t length = sizeof(ExtDeviceRecord)) {
        return ZarvoIocmd(command, &record, length);
    };
    // The calls walk through the states: control needs a running operation, a second start is
    // busy, control succeeds once the device is drained, and a second stop finds nothing left to
    // end.
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_CONTROL), OXS_STATUS_WRONG_STATE); // nothing started
    ASSERT_EQ(run(OXS_IOCMD_EXT_OP_START), 0u);
    EXPECT_EQ(mine->suspendCount, 1);
    EXPECT_EQ(mine->extOpRunning, 1);
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_START), OXS_STATUS_BUSY);
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_CONTROL), 0u); // nothing inside: drained
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_STOP, OXS_EXT_OP_STOP_RECORD_SIZE), 0u);
    EXPECT_EQ(mine->suspendCount, 0);
    EXPECT_EQ(mine->extOpRunning, 0);
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_STOP, OXS_EXT_OP_STOP_RECORD_SIZE), OXS_STATUS_WRONG_STATE);

    // "TEXT3" has no device in this column, so the lookup fails. An identity with an empty owner
    // is refused as an argument instead.
    strncpy(record.extension, "TEXT3", sizeof record.extension);
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_START), OXS_STATUS_NOT_FOUND);
    record.identity.owner[0] = '\0';
    EXPECT_EQ(run(OXS_IOCMD_EXT_OP_START), OXS_STATUS_INVALID_ARGUMENT);

    // Possible now that the operation has been stopped; a column still held by a start would
    // answer busy.
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
    fake.claimMask = 0;
}

// A column held by command 160 is not drained under its id's semaphore: the
// commands that would wait for its I/O there refuse, until 162 ends it.
TEST_F(IocmdBaseTest, CommandsThatWouldWaitBehindASuspensionByCommand160Refuse)
{
    // Two separate columns, since the swap needs a partner. Just the first one is suspended.
    OxsDevIdUnion id = MakeId("oxav", 2, 0x160), other = MakeId("oxav", 2, 0x161);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id), *otherState = OxsDeviceIdOpen(&other);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_EQ(OxsConfigDeviceId(otherState), 0u);
    // The user device is attached before the suspension starts, so that the unmap and the
    // suspension at top have a held column beneath them.
    UserDevice dev(11);
    DeviceIdFlagRecord attach{};
    attach.identity = id;
    attach.value = 11;
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_ATTACH_USER_DEV, &attach, sizeof attach), 0u);
    ExtDeviceRecord record{};
    record.identity = id;
    // The name "oxav" picks the platform's own device at the bottom of the column rather than one
    // of an extension.
    strncpy(record.extension, "oxav", sizeof record.extension);
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_OP_START, &record, sizeof record), 0u);

    OxsSwapTopRecord swap{};
    swap.first = other;
    swap.second = id;
    // The waiting mode would have to drain the held column, and the refusal takes the place of
    // that wait.
    swap.mode = OXS_SWAP_TOP_WAIT;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SWAP_TOP, &swap, sizeof swap), OXS_STATUS_BUSY);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNCONFIG_DEVICE_ID, &id, sizeof id), OXS_STATUS_BUSY);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNMAP_DEVICE_ID, &attach, sizeof attach), OXS_STATUS_BUSY);
    UserDevKeyRecord key{11, 0, 0x121};
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &key, sizeof key), OXS_STATUS_BUSY);
    // The refused commands changed nothing: the suspension at top did not count, and the column is
    // still configured.
    EXPECT_EQ(dev.ds->suspendNesting, 0);
    EXPECT_NE(state->top, nullptr);

    // Once the suspension ends, the same commands succeed. The resume comes before the unmap and
    // the unmap before the unconfigure, so each step takes back what sits on the next.
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_OP_STOP, &record, OXS_EXT_OP_STOP_RECORD_SIZE), 0u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_SUSPEND_AT_TOP, &key, sizeof key), 0u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_RESUME_AT_TOP, &key, sizeof key), 0u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNMAP_DEVICE_ID, &attach, sizeof attach), 0u);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNCONFIG_DEVICE_ID, &id, sizeof id), 0u);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(OxsUnconfigDeviceId(otherState), 0u);
    OxsDeviceIdClose(otherState);
    OxsDeviceIdClose(state);
}

struct SizeCase {
    uint32_t command;
    uint32_t length;
};

TEST_F(IocmdBaseTest, WrongRecordLengthsAreRefusedFirst)
{
    // Zeroed and larger than the lengths tried, so a refusal comes from the length and not from
    // reading past the end.
    uint8_t buffer[512] = {};
    // The lengths are wrong by a little or a lot, in both directions. For the suspension at top, 8
    // is half of its 16-byte record; a prefix of a record is not accepted.
    const SizeCase cases[] = {
        {OXS_IOCMD_GET_DEVICE_ID, 119},   {OXS_IOCMD_GET_USER_DEV, 121},  {OXS_IOCMD_SET_DEVICE_FLAG, 64},
        {OXS_IOCMD_CONFIG_DEVICE_ID, 72}, {OXS_IOCMD_CONFIG_USER_DEV, 8}, {OXS_IOCMD_SUSPEND_AT_TOP, 8},
        {OXS_IOCMD_GET_GROUP_VALUE, 12},  {OXS_IOCMD_EXT_OP_START, 80},   {OXS_IOCMD_EXT_OP_STOP, 88},
        {OXS_IOCMD_GET_LOG_SETTINGS, 60}, {OXS_IOCMD_SWAP_TOP, 128},
    };
    for (const SizeCase &c : cases)
        EXPECT_EQ(ZarvoIocmd(c.command, buffer, c.length), OXS_STATUS_BAD_SIZE) << c.command;
    // Refused outright, even with an empty record. The next two numbers go beyond the core's
    // commands: 1024 comes back with the platform hook's own answer, while 4711 is unknown to
    // both.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_PLATFORM_192, buffer, 0), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(ZarvoIocmd(1024, nullptr, 0), 0x1024u);
    EXPECT_EQ(ZarvoIocmd(4711, nullptr, 0), OXS_STATUS_UNKNOWN_COMMAND);
}

TEST_F(IocmdBaseTest, UserDeviceQueries)
{
    UserDevice dev(9);
    OxsDeviceIdInfo info{};
    info.userDev = 9;
    // Filled with a pattern, so the zero owner below shows that the command cleared the identity
    // and did not just leave it alone.
    memset(&info.deviceId, 0x5A, sizeof info.deviceId);
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info), 0u);
    EXPECT_EQ(info.deviceId.owner[0], 0); // nothing mapped at top: zeros
    // There is no user device 10, which is an invalid argument here. A device that exists but has
    // nothing mapped succeeds with zeros.
    info.userDev = 10;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info), OXS_STATUS_INVALID_ARGUMENT);

    // 108 maps an id to the user device; 104 then reports its number.
    DeviceIdFlagRecord attach{};
    attach.identity = MakeId("oxav", 1, 9);
    attach.value = 9;
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_ATTACH_USER_DEV, &attach, sizeof attach), 0u);
    info.deviceId = attach.identity;
    // Cleared first, so the 9 must come from the mapping. The query after it goes the other way,
    // from the number to the identity, and has to return the identical bytes.
    info.userDev = 0;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_USER_DEV, &info, sizeof info), 0u);
    EXPECT_EQ(info.userDev, 9u);
    info.userDev = 9;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info), 0u);
    EXPECT_EQ(memcmp(&info.deviceId, &attach.identity, sizeof attach.identity), 0);
    // Already mapped at top: no user device is assigned.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_ASSIGN_USER_DEV, &attach, sizeof attach), OXS_STATUS_EXISTS);
    // Undone while the user device still exists, because the mapping ties the id's column to it.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_UNMAP_DEVICE_ID, &attach, sizeof attach), 0u);

    OxsDevIdUnion unknown = MakeId("oxav", 1, 12345);
    info.deviceId = unknown;
    // A query for an id without a state answers not found. It must not open one on the way, or
    // queries would leave states behind.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_GET_USER_DEV, &info, sizeof info), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(OxsDeviceIdFind(&unknown), nullptr); // the query created nothing
}

// The number hook of command 102: whether a device-id state of the identity
// existed while the number was taken.
bool stateSeenByAssign;
uint32_t AssignSeeingStates(const OxsDevIdUnion *identity)
{
    // Looks the state up without creating it. A state that is found comes back open and has to be
    // closed, or the hook would keep it alive.
    OxsDeviceIdState *state = OxsDeviceIdFind(identity);
    stateSeenByAssign = state != nullptr;
    if (state)
        OxsDeviceIdClose(state);
    // A fixed number, so the test can see it arrive in the record's value.
    return 77;
}

TEST_F(IocmdBaseTest, AssigningAUserDeviceMakesNoStateForAnIdentityWithoutOne)
{
    zarvoAssignUserDevHook = AssignSeeingStates;
    DeviceIdFlagRecord record{};
    record.identity = MakeId("oxav", 1, 0x102);
    // Starts as true, so the false expected below proves that the hook ran and found no state.
    stateSeenByAssign = true;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record), 0u);
    EXPECT_EQ(record.value, 77u);
    EXPECT_FALSE(stateSeenByAssign);

    // An identity with a state (not mapped at top) gets its number too.
    OxsDeviceIdState *state = OxsDeviceIdOpen(&record.identity);
    ASSERT_NE(state, nullptr);
    // Reset, because the first call left 77 in it. This time the test holds a state open, and the
    // hook must see it while the number is still assigned.
    record.value = 0;
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record), 0u);
    EXPECT_TRUE(stateSeenByAssign);
    OxsDeviceIdClose(state);

    record.identity.owner[0] = '\0';
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record), OXS_STATUS_INVALID_ARGUMENT);
    // The hook is global and would otherwise stay in place for tests that run later in the same
    // process.
    zarvoAssignUserDevHook = nullptr;
}

} // namespace
} // namespace iocmd_base_test
