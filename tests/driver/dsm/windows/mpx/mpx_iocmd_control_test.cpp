// Volume mode, path standby and restore, the dead mark, directed SCSI, array
// port modes and the small control commands.
#include "iocmd_fixture.h"

#include "oxav_mpapi/mpx_directed_io.h"

#include "mpx_iocmd_control.h"
#include "mpx_start.h"

// Sends control commands through MpxIocmd to paths and volumes set up with the fixture's Add, then
// checks the returned status, the fields of the path and volume objects, and the log text. A test
// gives a path its user number with Number when the command finds paths by number, fills a zeroed
// record and sends it. Refusals are provoked by changing one thing in an otherwise good record, so
// the status can be tied to that change. The directed SCSI tests that reach a device also set a
// target below the path, and must clear it before they delete the device.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_iocmd_control_test
{
namespace
{

using namespace iocmdfix;

// Builds a record the set command accepts as it stands, so a test can spoil one field and know
// what caused the refusal. The zero fill is needed: the reserved words, the reserved flag and the
// check area are refused when they are not zero.
MpxVolMode ValidMode(uint8_t volume, uint32_t policy)
{
    MpxVolMode mode;
    std::memset(&mode, 0, sizeof mode);
    mode.identity = VolIdentity(volume);
    mode.mode.policy = policy;
    mode.mode.priority = 10;
    mode.mode.streamThreshold = 16;
    return mode;
}

TEST_F(IocmdTest, VolumeModeValidatesEverythingBeforeAnyChange)
{
    MpxDevice *path = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxVol *volume = path->vol;
    // The baseline is read before the first command. A handler that stored policy 3 before it
    // reached a bad threshold or reserved word would be caught by the comparison in the loop.
    const uint32_t policy = volume->policy, threshold = volume->streamThreshold;
    struct Case {
        const char *what;
        void (*spoil)(MpxVolMode *);
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Case. The
    // check area and the reserved words are spoiled past their first element, which a test of the
    // first element alone would miss.
    const Case cases[] = {
        {"policy 10", [](MpxVolMode *m) { m->mode.policy = 10; }},
        {"word at 68", [](MpxVolMode *m) { m->mode.reserved = 1; }},
        {"priority 1001", [](MpxVolMode *m) { m->mode.priority = 1001; }},
        {"flag 2", [](MpxVolMode *m) { m->mode.reservedFlag = 2; }},
        {"threshold 0", [](MpxVolMode *m) { m->mode.streamThreshold = 0; }},
        {"check area", [](MpxVolMode *m) { m->mode.check[31] = 1; }},
        {"reserved at 128", [](MpxVolMode *m) { m->reserved[1] = 1; }},
    };
    for (const Case &c : cases) {
        // A new record for every case; a reused one would keep the earlier fault and hide whether
        // the current one is noticed.
        MpxVolMode mode = ValidMode(1, 3);
        c.spoil(&mode);
        EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode), OXS_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(volume->policy, policy) << c.what;
        EXPECT_EQ(volume->streamThreshold, threshold) << c.what;
    }
    EXPECT_TRUE(LogHas("- Invalid Parameter"));
    // The record is valid but volume 9 was never added, so the refusal comes from the lookup.
    MpxVolMode other = ValidMode(9, 3);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_MODE, &other, sizeof other), OXS_STATUS_NO_SUCH_VOLUME);
    EXPECT_TRUE(LogHas("- No such Vol."));
    // The same unknown volume, one byte short, now answers with the size status: the length is
    // checked before the identity.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_MODE, &other, sizeof other - 1), OXS_STATUS_BAD_SIZE);
}

TEST_F(IocmdTest, VolumeModeStoresAndLogsOnlyWhatChanged)
{
    MpxDevice *path = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxVol *volume = path->vol;
    MpxVolMode mode = ValidMode(1, 3);
    // 5 is binary 101: bits 0 and 2 are on and bit 1 is off, which the log line below spells as
    // Error and Info on, Warn off.
    mode.mode.loggingFlags = 5;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode), 0u);
    EXPECT_EQ(volume->policy, 3u);
    EXPECT_EQ(volume->priority, 10u);
    EXPECT_EQ(volume->logMask, 5u);
    EXPECT_EQ(volume->streamThreshold, 16u);
    EXPECT_TRUE(LogHas(std::string("Volume ") + volume->idName + " set to Policy RoundRobin"));
    EXPECT_TRUE(LogHas("logging changed to: Error=On Warn=Off Info=On."));
    EXPECT_TRUE(LogHas("StreamIo threshold is set to 16 ios from"));

    // The volume record returns the mode block as set.
    auto info = Zeroed<MpxVolInfoById>();
    info->identity = VolIdentity(1);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, info.get(), sizeof *info), 0u);
    EXPECT_EQ(info->info.mode.policy, 3u);
    EXPECT_EQ(info->info.mode.priority, 10u);

    // The first set has already logged these lines, so LogHas could not reveal a repeat. Counting
    // before and after the identical second set does.
    size_t policyLines = LogCount("set to Policy"), thresholdLines = LogCount("StreamIo threshold");
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode), 0u);
    EXPECT_EQ(LogCount("set to Policy"), policyLines);
    EXPECT_EQ(LogCount("StreamIo threshold"), thresholdLines);
}

TEST_F(IocmdTest, PathModeByNumberAndByIdentity)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(2, 0, Inq("FRAME1", 2), 1);
    Number(a, 7);
    Number(b, 8);
    MpxPathMode mode;
    std::memset(&mode, 0, sizeof mode);
    mode.userDevice = 7;
    // Any nonzero mode would not prove much if it were 1: with 5 sent and 1 read back, the field
    // is seen to hold a yes or no and not the caller's number.
    mode.mode = 5;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode), 0u);
    EXPECT_EQ(a->standby, 1u);
    // A standby asked for by the user carries reason 0, unlike the reason 2 that
    // SmallControlCommands sets up and clears.
    EXPECT_EQ(a->standbyReason, 0u);
    EXPECT_EQ(b->standby, 0u);
    EXPECT_TRUE(LogHas("is set to standby by user."));

    mode.reserved[23] = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode), OXS_STATUS_INVALID_ARGUMENT);
    // Zeroed again so that the unknown number 99 is the sole cause of the next refusal.
    mode.reserved[23] = 0;
    mode.userDevice = 99;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode), OXS_STATUS_INVALID_ARGUMENT);

    MpxPathModeById byId;
    std::memset(&byId, 0, sizeof byId);
    byId.identity = a->devId;
    byId.mode = 0;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID, &byId, sizeof byId), 0u);
    EXPECT_EQ(a->standby, 0u);
    EXPECT_TRUE(LogHas("is set to active by user."));
    // Inverting a byte guarantees a different identity. An unknown identity answers not found,
    // whereas an unknown number above answers invalid argument.
    byId.identity.value[20] ^= 0xFF;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID, &byId, sizeof byId), OXS_STATUS_NOT_FOUND);
}

TEST_F(IocmdTest, RestoreOfAPathThatStaysDeadKeepsItsDeadCount)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    Number(a, 7);
    a->dead = 1;
    a->deadCount = 3;
    MpxRestorePath restore{7, 1, 0};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESTORE_PATH, &restore, sizeof restore), MP_STATUS_PATH_STILL_DEAD);
    // The failed restore neither resets the count nor adds to it.
    EXPECT_EQ(a->deadCount, 3u);
    // The failing way out must also give back any hold on the path, or the count would stay above
    // zero.
    EXPECT_EQ(a->busyCount, 0);
    EXPECT_TRUE(LogHas("MpxIocmdRestorePath returning 2368."));
    restore.reserved = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESTORE_PATH, &restore, sizeof restore), OXS_STATUS_INVALID_ARGUMENT);

    MpxRestorePathById byId;
    std::memset(&byId, 0, sizeof byId);
    byId.identity = a->devId;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID, &byId, sizeof byId), MP_STATUS_PATH_STILL_DEAD);
    byId.identity.value[20] ^= 0xFF;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESTORE_PATH_FROM_DEVICE_ID, &byId, sizeof byId), OXS_STATUS_NOT_FOUND);
}

TEST_F(IocmdTest, ResurrectClearsTheDeadMarkOfAnOpenVolume)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    // The mark is set directly on the volume, so the test needs no failing I/O to get there.
    a->vol->dead = 1;
    MpxResurrectVol request;
    std::memset(&request, 0, sizeof request);
    request.identity = VolIdentity(1);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_RESURRECT_VOL, &request, sizeof request), 0u);
    EXPECT_EQ(a->vol->dead, 0u);
    EXPECT_TRUE(LogHas(std::string(a->vol->idName) + " is alive."));
    request.reserved[0] = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESURRECT_VOL, &request, sizeof request), OXS_STATUS_INVALID_ARGUMENT);
    // Cleared so that the next refusal is due to volume 2, which was never added.
    request.reserved[0] = 0;
    request.identity = VolIdentity(2);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESURRECT_VOL, &request, sizeof request), OXS_STATUS_NO_SUCH_VOLUME);
}

TEST_F(IocmdTest, DirectedInquiryGoesDownTheChosenPathIntoTheCallersBuffer)
{
    fakePath.inquiry = DiskInquiry("TST", "ARRAY");
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    Number(a, 7);
    DEVICE_OBJECT *device = NewPathDevice();
    DsmZarvoDevSetTargets(a->lower, device, nullptr);

    uint8_t data[96] = {};
    DirectedIoRequest block;
    std::memset(&block, 0, sizeof block);
    block.pathId = 7;
    block.cdbLength = 6;
    // 0x12 is the SCSI INQUIRY operation code, and byte 4 of its CDB is the allocation length,
    // here 96, matching the data length of the block.
    block.cdb[0] = 0x12;
    block.cdb[4] = sizeof data;
    block.dataLength = sizeof data;
    block.data = (uint64_t)(uintptr_t)data;
    block.direction = MPX_DIRECTED_IO_FROM_DEVICE;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, sizeof block), 0u);
    EXPECT_EQ(block.resultFlags, 14u);
    EXPECT_EQ(block.commandStatus, 0u);
    EXPECT_EQ(block.scsiStatus, 0u);
    EXPECT_EQ(block.transferred, sizeof data);
    // Standard INQUIRY data holds the vendor identification from byte 8, so finding TST there
    // shows the reply landed in the caller's buffer at the right offset.
    EXPECT_EQ(std::memcmp(data + 8, "TST", 3), 0);
    EXPECT_EQ(a->busyCount, 0);

    // The same from a 32-bit program's block.
    mpxDirectedIo32Hook = MpxWinDirectedIo32;
    mpxEngineHooks.directedIo = MpIocmdDirectedIo;
    // Its address is 32 bits wide at 28, so everything from the direction
    // on sits 8 bytes lower; no data moves.
    uint8_t narrow[MPX_DIRECTED_IO32_BYTES] = {};
    // The first 24 bytes, up to the end of the CDB, are the same in both layouts. The rest of the
    // narrow block stays zero, so it carries no data length and no address.
    std::memcpy(narrow, &block, 24);
    // The CDB starts at byte 8, so this is its byte 4: an allocation length of 0 asks for no data,
    // in keeping with the missing buffer.
    narrow[8 + 4] = 0;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, narrow, sizeof narrow), 0u);
    uint32_t flags;
    std::memcpy(&flags, narrow + 40, 4);
    EXPECT_EQ(flags, 14u);
    // Both hooks are global and would outlast this test; a later one expects a 380-byte block to
    // be refused because no converter is set.
    mpxDirectedIo32Hook = nullptr;
    mpxEngineHooks.directedIo = nullptr;

    // The targets go first, since the path would otherwise still point at a deleted device.
    DsmZarvoDevClearTargets(a->lower);
    IoDeleteDevice(device);
}

TEST_F(IocmdTest, DirectedIoWaitsNoLongerThanTheLongestScsiTimeOut)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    Number(a, 7);
    DEVICE_OBJECT *device = NewPathDevice();
    DsmZarvoDevSetTargets(a->lower, device, nullptr);
    // Milliseconds become whole seconds, rounded down; a result of 0 means 30 and anything above
    // 100 is cut to 100. So 999 gives 0 and then 30, 20000 gives 20, and 0xFFFFFFFF, some 4.29
    // million seconds, gives 100.
    const struct {
        uint32_t milliseconds;
        ULONG seconds;
    } cases[] = {{0, 30}, {999, 30}, {20000, 20}, {100999, 100}, {0xFFFFFFFFu, 100}};
    for (const auto &c : cases) {
        DirectedIoRequest block;
        std::memset(&block, 0, sizeof block);
        block.pathId = 7;
        block.cdbLength = 6; // TEST UNIT READY
        block.timeoutMs = c.milliseconds;
        ASSERT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, sizeof block), 0u);
        EXPECT_EQ(fakePath.lastTimeout, c.seconds) << c.milliseconds;
    }
    DsmZarvoDevClearTargets(a->lower);
    IoDeleteDevice(device);
}

TEST_F(IocmdTest, DirectedIoRefusesLongCdbsUnknownDevicesAndOtherLengths)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    Number(a, 7);
    DirectedIoRequest block;
    std::memset(&block, 0, sizeof block);
    block.pathId = 7;
    // One more than the 16 CDB bytes of the block; path 7 exists, so the length alone is at fault.
    block.cdbLength = 17;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, sizeof block), OXS_STATUS_INVALID_ARGUMENT);
    block.cdbLength = 6;
    block.pathId = 99;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, sizeof block), OXS_STATUS_INVALID_ARGUMENT);
    // The path number is still the unknown 99, yet the size status comes back: the length is
    // judged first.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_DIRECTED_IO, &block, 380), OXS_STATUS_BAD_SIZE); // no 32-bit converter
}

TEST_F(IocmdTest, PortModesByArrayPortKey)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(2, 0, Inq("FRAME1", 2), 1);
    MpxPortMode request;
    std::memset(&request, 0, sizeof request);
    // A marker value, so that a get which wrongly wrote this field would be noticed.
    request.standbyMode = 0xABCD;
    // No port has the key: 256 at 60, 64 untouched.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_PORT_MODE, &request, sizeof request), 0u);
    EXPECT_EQ(request.answer, MP_PORT_MODE_ANSWER);
    EXPECT_EQ(request.standbyMode, 0xABCDu);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_PORT_MODE, &request, 67), OXS_STATUS_BAD_SIZE);
    // With a key no port has, the standby command reports a missing port, while the get above and
    // the plain set below answer 0.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PORT_MODE_STANDBY, &request, sizeof request), OXS_STATUS_NO_SUCH_PORT);
    EXPECT_EQ(a->standby + b->standby, 0u);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PORT_MODE, &request, sizeof request), 0u);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PORT_MODE, &request, 60), OXS_STATUS_BAD_SIZE);
    EXPECT_TRUE(LogHas("SetPortMode: wrong size!"));

    // The key is taken from the port behind a; b was added on another one and must stay active.
    std::memcpy(request.key, &a->bus->port->key, MP_PORT_KEY_BYTES);
    request.standbyMode = 1;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_PORT_MODE_STANDBY, &request, sizeof request), 0u);
    EXPECT_EQ(a->standby, 1u);
    EXPECT_EQ(b->standby, 0u);
    // Preset to something other than the expected 1, so the value read back must have been written
    // by the get.
    request.standbyMode = 7;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_PORT_MODE, &request, sizeof request), 0u);
    EXPECT_EQ(request.standbyMode, 1u);
}

TEST_F(IocmdTest, SmallControlCommands)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    // 80 and 107 take any record, none included.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_RESET_PATH_LATENCY, nullptr, 0), 0u);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_UPDATE_LUN_NAMES, nullptr, 0), 0u);

    MpxProxAutoStandby prox;
    std::memset(&prox, 0, sizeof prox);
    prox.operation = 4;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PROX_AUTOSTANDBY, &prox, sizeof prox), OXS_STATUS_INVALID_ARGUMENT);
    // Standby with reason 2 is put in place by hand; the reset operation below has to bring the
    // path back to active.
    a->standby = 1;
    a->standbyReason = 2;
    prox.operation = MP_PROX_RESET_IOPF_STANDBY;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PROX_AUTOSTANDBY, &prox, sizeof prox), 0u);
    EXPECT_EQ(a->standby, 0u);
}

} // namespace
} // namespace mpx_iocmd_control_test
