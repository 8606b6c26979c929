// A TEST migration between two pseudo disks of a booted default machine,
// through the engine's operations: setup, sync, target selection, commit and
// cleanup, and an abort; each state's driver settings, KMD records and
// database record.
#include "migration_fixture.h"
#include "wolt_options.h"

#include <random>
#include <thread>

namespace wolt_e2e_test
{

namespace
{

using woltfix::Migration;

// Drives TEST migrations on a booted machine and compares the state each operation reports with
// the driver settings, KMD records, logs and disk sectors it leaves. The usual path is setup,
// sync, target selection, commit and cleanup; an abort leads from syncing back to setup.
// Operations take the handle that setup returned, and a refusal is result 100 with a detail code.
// WOLT_SHIM_PCT_INSYNC holds the reported copy progress at a chosen value, so that a test can act
// while the migration is still syncing.
TEST_F(Migration, ATestMigrationRunsFromSetupToCleanup)
{
    // The start-up run without migrations logs nothing and lets writes reach
    // clones.
    uint32_t code = 0;
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    EXPECT_EQ(Log("DAVO").find("Device fault transitions"), std::string::npos);
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    // The fixture's Setup returns either a handle or the result with the top bit set, such as
    // 0x80000064 for result 100. The mask takes that bit off again for the error text.
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    EXPECT_EQ(State(handle), WOLT_STATE_SETUP);
    // While the source is the selected device the limit lies on the target. Target selection below
    // moves it to the source.
    EXPECT_EQ(AccessMask(target_.identity), 3u);
    // Both devices' I/O is funnelled, and the settings have their records.
    for (const machinefix::PseudoDisk *disk : {&source_, &target_}) {
        DmFunnelIoBlock funnel = {};
        funnel.device = disk->identity;
        EXPECT_EQ(Status(DM_IOCMD_FUNNEL_IO_STATUS, funnel).on, 1u);
        EXPECT_NE(Fields(WOLT_KMD_FUNNEL, "tgt", Hex(disk->identity).c_str()), "");
    }
    // The records carry the migration's key.
    char migrationKey[32];
    snprintf(migrationKey, sizeof migrationKey, "%llx", static_cast<unsigned long long>(Wolt_Key(handle)));
    EXPECT_EQ(Fields(WOLT_KMD_ACCESS, "src", Hex(target_.identity).c_str()),
              std::string("bm=3\nkey=") + migrationKey + "\n");
    std::string audit = Log("oxavAudit");
    char text[16];
    Wolt_HandleText(handle, text, sizeof text);
    std::string line =
        std::string("handle=") + text + ", event=stateChanged, state=setup, cmd=setup, tech=TEST, src=";
    EXPECT_NE(audit.find(line), std::string::npos) << audit;
    EXPECT_EQ(audit.find(", clus="), std::string::npos);

    // The table holds one record, keyed by the source's identity.
    char key[OXS_DEVICE_ID_HEX_CHARS];
    // The dump prints identities in lower case, so the text is lowered first. The space before it
    // and the line end after it make the whole last column match.
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&source_.identity), key);
    std::string lower = key;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(DumpTable().find(" " + lower + "\n"), std::string::npos) << DumpTable();

    // The source again, and the source as both devices, are refused.
    EXPECT_EQ(Setup(Name(source_), Name(target_), &code), 0x80000000u | 100);
    EXPECT_EQ(code, 14u);
    EXPECT_EQ(Setup(Name(target_), Name(target_), &code), 0x80000000u | 100);
    // This pair is one device twice, and that device already belongs to a migration, so either
    // refusal is right.
    EXPECT_TRUE(code == 62u || code == 14u) << code;

    EXPECT_GT(DmRecords(source_.identity), 0);
    // 0x32 is 50 per cent. Held there, the copy cannot be reported as complete, and the checks up
    // to the removal of the variable see the syncing state.
    setenv("WOLT_SHIM_PCT_INSYNC", "0x32", 1);
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    // The migration is syncing already, so a second sync is refused with detail 1 and the state
    // stays as it was.
    EXPECT_EQ(WoltApi_Sync(&handle, &code), 100u);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(State(handle), WOLT_STATE_SYNCING);
    // Writes to the source while it is copied reach the target.
    SimctlRun io = run_simctl({"io", machine_, "--disk", std::to_string(source_.disk), "--offset", "1048576",
                               "--size", "65536", "--seed", "7", "--write-only"},
                              {}, std::chrono::seconds(60));
    EXPECT_EQ(io.exit_code, 0) << io.out << io.err;
    EXPECT_EQ(Bytes(target_.identity, 1048576, 65536), Bytes(source_.identity, 1048576, 65536));
    // Progress is no longer held at 50, so the next state query can find the copy complete.
    unsetenv("WOLT_SHIM_PCT_INSYNC");
    EXPECT_EQ(State(handle), WOLT_STATE_SOURCE_SELECTED); // the first full refresh ends the copy
    // A handle without a record fails before anything is logged.
    const size_t failures = machinefix::Count(Log("DAVO"), "Sync failed");
    // Within the range of handles, which ends at 30000, but no record has it.
    uint32_t unknown = 29999;
    EXPECT_EQ(WoltApi_Sync(&unknown, &code), 100u);
    EXPECT_EQ(code, 6u);
    EXPECT_EQ(machinefix::Count(Log("DAVO"), "Sync failed"), failures);

    ASSERT_EQ(WoltApi_SelectTarget(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    EXPECT_EQ(State(handle), WOLT_STATE_TARGET_SELECTED);
    // The two masks have changed places: the source is now the limited device and the target is
    // open.
    EXPECT_EQ(AccessMask(source_.identity), 3u);
    EXPECT_EQ(AccessMask(target_.identity), 0u);
    DmRedirectIoBlock redirect = {};
    redirect.source = source_.identity;
    EXPECT_EQ(Status(DM_IOCMD_REDIRECT_IO_STATUS, redirect).on, 1u);
    // Cloning runs the other way now, from the target to the source. The old source thus stays
    // current, which is what lets the migration go back to it below.
    DmCloneWritesBlock cloning = {};
    cloning.source = target_.identity;
    cloning = Status(DM_IOCMD_CLONE_WRITES_STATUS, cloning);
    EXPECT_EQ(cloning.on, 1u);
    EXPECT_EQ(memcmp(&cloning.target, &source_.identity, sizeof cloning.target), 0);
    ASSERT_EQ(WoltApi_SelectSource(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    EXPECT_EQ(State(handle), WOLT_STATE_SOURCE_SELECTED);
    ASSERT_EQ(WoltApi_SelectTarget(&handle, &code), 0u) << Wolt_ErrorText(100, code);

    // Read before the commit, which exchanges the two values.
    const long sourceTop = TopOf(source_.identity), targetTop = TopOf(target_.identity);
    uint32_t rc = WoltApi_Commit(&handle, &code);
    ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code);
    EXPECT_EQ(State(handle), WOLT_STATE_COMMITTED);
    // The pseudo disks' mappings are exchanged, in the driver and in their
    // "dev_conf" records.
    EXPECT_EQ(Current(source_).userDev, target_.userDev);
    EXPECT_EQ(Current(target_).userDev, source_.userDev);
    EXPECT_EQ(TopOf(source_.identity), targetTop);
    EXPECT_EQ(TopOf(target_.identity), sourceTop);

    rc = WoltApi_Cleanup(&handle, 0, 0, &code);
    ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code);
    // The state query gives -6 for a handle without a record, the negative of detail code 6.
    EXPECT_EQ(State(handle), -6);
    EXPECT_EQ(DmRecords(source_.identity), 0);
    EXPECT_EQ(DmRecords(target_.identity), 0);
    // After a commit the source is the abandoned device: a new signature and
    // no partition types. The commit gave its identity the target's disk.
    std::vector<uint8_t> sector = Sector0(Current(source_).disk);
    EXPECT_NE(Current(source_).disk, source_.disk);
    // Bytes 440 to 443 of an MBR are the disk signature, low byte first, so 44 33 22 11 is the
    // 0x11223344 the disk had before. Byte 450 is the type of the first partition entry, which
    // starts at 446.
    EXPECT_FALSE(sector[440] == 0x44 && sector[441] == 0x33 && sector[442] == 0x22 && sector[443] == 0x11);
    EXPECT_EQ(sector[450], 0);
    EXPECT_EQ(machinefix::Count(Log("DAVO"), "Platf_Scrub: ScrubDevice(original)"), 4u);
}

TEST_F(Migration, AnAbortReturnsToSetupAndItsCleanupScrubsTheTarget)
{
    uint32_t code = 0;
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    // Holds the copy at 0x32, which the session below reports as 50 per cent, so that the abort
    // meets a migration that is still syncing.
    setenv("WOLT_SHIM_PCT_INSYNC", "0x32", 1);
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    uint32_t count = 1, detail = 0;
    WoltSessionInfo info = {};
    // The handle in the block picks the session to report, so it has to be set before the call.
    info.handle = handle;
    WoltSessionInfo *sessions = &info;
    ASSERT_EQ(Wolt_GetSessions(&count, &sessions, 1, &detail), 0u);
    EXPECT_EQ(info.state, WOLT_STATE_SYNCING);
    EXPECT_EQ(info.percent, 50);
    ASSERT_EQ(WoltApi_Abort(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    uint32_t recover = handle;
    // An abort that ran to its end leaves nothing to recover, which is detail 8.
    EXPECT_EQ(WoltApi_Recover(&recover, &code), 100u);
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(State(handle), WOLT_STATE_SETUP);
    uint32_t rc = WoltApi_Cleanup(&handle, 0, 0, &code);
    ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code);
    // After an abort the source remains in use and the target is the abandoned device. The target
    // therefore loses its partition type, while the source keeps 0x07.
    std::vector<uint8_t> sector = Sector0(target_.disk);
    EXPECT_EQ(sector[450], 0);
    EXPECT_FALSE(sector[440] == 0x44 && sector[441] == 0x33);
    EXPECT_EQ(Sector0(source_.disk)[450], 0x07);
}

TEST_F(Migration, AWriteFaultOfTheTargetWhileSyncingMustBeAborted)
{
    uint32_t code = 0;
    // The start-up run lets writes reach clones. The fault below depends on this, because it is
    // the cloned copy of a source write that has to fail on the target.
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    // Keeps the copy unfinished, so that the fault arrives in the syncing state.
    setenv("WOLT_SHIM_PCT_INSYNC", "10", 1);
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    // The fault covers 128 blocks from block 2048. With 512-byte blocks that is 65536 bytes from
    // offset 1048576, exactly the range written next.
    SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "lun", "qrt1", "0", "medium", "2048",
                                  "128", "--only", "writes"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
    SimctlRun io = run_simctl({"io", machine_, "--disk", std::to_string(source_.disk), "--offset", "1048576",
                               "--size", "65536", "--seed", "9", "--write-only"},
                              {}, std::chrono::seconds(60));
    // Cleared before the sessions are read, so the fault reported below is one the engine has kept
    // and not a new failure.
    run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    uint32_t count = 1, detail = 0;
    WoltSessionInfo info = {};
    info.handle = handle;
    WoltSessionInfo *sessions = &info;
    // The call reports the fault as an error and still fills the block in, so deviceFault can be
    // read after a result of 100.
    EXPECT_EQ(Wolt_GetSessions(&count, &sessions, 1, &detail), 100u) << io.out;
    EXPECT_EQ(detail, 22u);
    EXPECT_STREQ(Wolt_ErrorText(100, detail), "DAVO error(22): Target faulted, must abort migration");
    EXPECT_EQ(info.deviceFault, WOLT_FAULT_TARGET);
    EXPECT_NE(Log("oxavAudit").find("event=faultDetected, targetLUfault"), std::string::npos);
    // A faulted target cannot be selected either; the abort below is what gets the migration out
    // of this state.
    EXPECT_EQ(WoltApi_SelectTarget(&handle, &code), 100u);
    EXPECT_EQ(code, 22u);
    ASSERT_EQ(WoltApi_Abort(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    info = {};
    // Clearing the block wiped the handle as well, and without it the query would not name this
    // migration.
    info.handle = handle;
    ASSERT_EQ(Wolt_GetSessions(&count, &sessions, 0, &detail), 0u);
    EXPECT_EQ(info.state, WOLT_STATE_SETUP);
    // The state is setup again, and the previous state tells that an abort led there.
    EXPECT_EQ(info.previousState, WOLT_STATE_ABORT);
    unsetenv("WOLT_SHIM_PCT_INSYNC");
}

TEST_F(Migration, SetupRefusesPairsItCannotMigrate)
{
    // A larger disk cannot move onto the source.
    uint64_t blocks = 0, larger = 0;
    uint32_t block = 0;
    ASSERT_EQ(getDiskSize(Name(source_).c_str(), &blocks, &block, nullptr), 0);
    std::string bigger;
    // Takes the first pseudo disk that has more blocks than the source and 512-byte blocks. The
    // size call overwrites larger and block for each disk, so both are tested in the same
    // condition that fills them.
    for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_))
        if (bigger.empty() && getDiskSize(Name(d).c_str(), &larger, &block, nullptr) == 0 &&
            larger > blocks && block == 512)
            bigger = Name(d);
    MigCliSetupParams thin = {};
    thin.thin = 1;
    struct Case {
        const char *what;
        std::string source, target;
        int32_t tech;
        const MigCliSetupParams *params;
        uint32_t code;
    } cases[] = {
        {"onto a smaller disk", bigger, Name(source_), WOLT_TECH_TEST, nullptr, 51},
        {"thin with KalClone", Name(source_), Name(target_), WOLT_TECH_KALCLONE, &thin, 2},
        {"the same device", Name(source_), Name(source_), WOLT_TECH_TEST, nullptr, 62},
        {"an unknown technology", Name(source_), Name(target_), 6, nullptr, 11},
    };
    for (const Case &c : cases) {
        // Without a larger disk the row is left out, since an empty name would be refused for
        // another reason. The check after the loop still fails the test in that case.
        if (c.source.empty())
            continue;
        MigCliSetupParams none = {};
        uint32_t handle = 0, code = 0;
        // Rows without parameters of their own pass a zeroed block, not a null pointer.
        EXPECT_EQ(WoltApi_Setup(c.tech, c.source.c_str(), c.target.c_str(), c.params ? c.params : &none,
                                &handle, &code),
                  100u)
            << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        // A refused setup leaves the caller's handle untouched.
        EXPECT_EQ(handle, 0u) << c.what;
    }
    EXPECT_FALSE(bigger.empty());
    // Handles are given out from 1 in a new database, so a record left behind by a refused setup
    // would show up here.
    EXPECT_EQ(State(1), -6);
}

TEST_F(Migration, OperationsTheTestTechnologyLacksAreRefusedAndOptionsAreKept)
{
    uint32_t code = 0;
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    // 3 is a valid throttle value, so detail 5 is about what the technology supports. The 12 below
    // is out of range and gives detail 2, which shows that the block is checked before the
    // technology.
    MigCliThrottleBlock block = {MIG_THROTTLE_VALUE, 3, 0, 0};
    EXPECT_EQ(WoltApi_Throttle(&handle, &block, &code), 100u);
    EXPECT_EQ(code, 5u);
    block.throttle = 12;
    EXPECT_EQ(WoltApi_Throttle(&handle, &block, &code), 100u);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(WoltApi_PauseResume(&handle, 1, &code), 100u);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(WoltApi_UndoRedirect(&handle, 0, &code), 100u);
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(WoltApi_Recover(&handle, &code), 100u);
    EXPECT_EQ(code, 8u);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);

    WoltOptions options = {};
    // With flags 0x8 the call stores startupInProgress. The zeroed block further down has no flags
    // and just reads the options back.
    options.flags = 0x8;
    options.startupInProgress = 1;
    ASSERT_EQ(WoltApi_Options(&options, &code), 0u) << Wolt_ErrorText(100, code);
    WoltOptions read = {};
    ASSERT_EQ(WoltApi_Options(&read, &code), 0u);
    EXPECT_EQ(read.startupInProgress, 1u);
    // Both fields were 0 in the block that was stored, yet the read gives 8 and 300.
    EXPECT_EQ(read.activeSessions, 8u);
    EXPECT_EQ(read.checkpointInterval, 300u);
    // Storing 0 takes the setting back, and the read that follows shows no flag any more.
    options.startupInProgress = 0;
    ASSERT_EQ(WoltApi_Options(&options, &code), 0u);
    read = {};
    ASSERT_EQ(WoltApi_Options(&read, &code), 0u);
    EXPECT_EQ(read.flags, 0u);
}

TEST_F(Migration, ATargetInUseIsRefusedUnlessForced)
{
    // An open handle is enough to make the target count as in use, even though it reads only and
    // shares both reading and writing.
    HANDLE open = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(target_.disk)).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE) << GetLastError();
    uint32_t code = 0;
    EXPECT_EQ(Setup(Name(source_), Name(target_), &code), 0x80000000u | 100);
    EXPECT_EQ(code, 63u);
    EXPECT_EQ(AccessMask(target_.identity), 0u); // the failed setup was undone
    EXPECT_EQ(State(1), -6);
    MigCliSetupParams forced = {};
    // The handle is still open at this point, so it is force alone that lets the same pair
    // through.
    forced.force = 1;
    uint32_t handle = 0;
    ASSERT_EQ(
        WoltApi_Setup(WOLT_TECH_TEST, Name(source_).c_str(), Name(target_).c_str(), &forced, &handle, &code),
        0u)
        << Wolt_ErrorText(100, code);
    // Closed only after the forced setup, which had to meet a target in use, and before the
    // cleanup, which then finds it free.
    CloseHandle(open);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);
}

TEST_F(Migration, ACleanupStraightAfterSetupScrubsNothing)
{
    uint32_t code = 0;
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);
    // No sync has run, so neither device holds a copy of the other. Both keep partition type 0x07,
    // unlike after a commit or an abort.
    EXPECT_EQ(Sector0(source_.disk)[450], 0x07);
    EXPECT_EQ(Sector0(target_.disk)[450], 0x07);
    EXPECT_EQ(AccessMask(target_.identity), 0u);
    EXPECT_EQ(DmRecords(target_.identity), 0);
}

TEST_F(Migration, AStepKilledInItsFirstKmdChangeIsFinishedByRecovery)
{
    uint32_t code = 0;
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    // Holds the copy at 0 per cent, so that the state after the recovery is syncing and not
    // already source selected.
    setenv("WOLT_SHIM_PCT_INSYNC", "0", 1);
    // A client holds the kernel/user lock with a change of its own.
    int heldOut = -1;
    pid_t holder = Client(KMD_CLIENT_PATH, {"qv_hold", "n", "held", "1", "hold"}, &heldOut);
    char ready[8] = {};
    // The read waits until the client has written something. The sync starts only after that, so
    // it cannot get to the lock first.
    ASSERT_GT(read(heldOut, ready, sizeof ready - 1), 0);
    // The sync stores its pending operation, suspends the source and then
    // waits for the lock in its first KMD change; it is killed there.
    int syncOut = -1;
    pid_t sync = Client(WOLT_CLIENT_PATH, {"sync", std::to_string(handle)}, &syncOut);
    // A suspended source shows that the sync has got past storing its pending operation, which is
    // the point the test needs to interrupt.
    EXPECT_TRUE(machinefix::Eventually([&] { return SourceSuspended(); }));
    // The sync has to die before the holder does. If the lock were freed first, the sync could go
    // on and finish its step.
    KillClient(sync, syncOut);
    KillClient(holder, heldOut);

    EXPECT_EQ(State(handle), WOLT_STATE_NEEDS_RECOVERY);
    using Operation = uint32_t (*)(const uint32_t *, uint32_t *);
    // While a recovery is due these operations are turned down with detail 7 and do not build on a
    // half-made change.
    for (Operation refused :
         {Operation(WoltApi_Sync), Operation(WoltApi_SelectTarget), Operation(WoltApi_Commit)}) {
        EXPECT_EQ(refused(&handle, &code), 100u);
        EXPECT_EQ(code, 7u);
        EXPECT_STREQ(Wolt_ErrorText(100, code), "DAVO error(7): Needs recovery");
    }
    uint32_t rc = WoltApi_Recover(&handle, &code);
    ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code);
    EXPECT_NE(Log("DAVO").find("Recovery of handle " + std::to_string(handle) + " succeeded"),
              std::string::npos);
    // The recovery completes the interrupted sync and does not take the migration back to setup.
    EXPECT_EQ(State(handle), WOLT_STATE_SYNCING);
    // A second recovery finds nothing pending, which shows that the first one cleared the stored
    // operation.
    EXPECT_EQ(WoltApi_Recover(&handle, &code), 100u);
    EXPECT_EQ(code, 8u);
    // The killed step had left the source suspended, so the recovery also has to let its I/O run
    // again.
    EXPECT_FALSE(SourceSuspended());
    ASSERT_EQ(WoltApi_Abort(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);
}

TEST_F(Migration, AScrubTakesOnlyASupportedSectorOfTheKeptDevice)
{
    struct Case {
        uint8_t keptType;
        bool signature;
        uint32_t result;
        uint32_t detail;
    } cases[] = {{0x83, true, 100, 30}, {0xEE, false, 0, 0}, {0x07, true, 0, 0}};
    for (const Case &c : cases) {
        WriteMbr(source_.disk, 0x07);
        // The target is the kept device here and supplies the sector. The source, written with
        // type 0x07 just before, is the one to be scrubbed.
        WriteMbr(target_.disk, c.keptType, c.signature);
        // Detail starts at 9, a value no row expects, so the 0 of a successful scrub must have
        // been written by the call.
        uint32_t status = 0, detail = 9;
        ASSERT_EQ(WoltQV_OxavInit(&status), 0);
        EXPECT_EQ(patf_preShowScrub(&source_.identity, &target_.identity, 512, 0, &detail), c.result)
            << std::hex << int(c.keptType);
        EXPECT_EQ(detail, c.detail);
        WoltQV_OxavFini(&status);
        std::vector<uint8_t> sector = Sector0(source_.disk);
        if (c.result == 0) {
            // The scrubbed device holds the kept sector with a new signature
            // and no partition types.
            EXPECT_EQ(sector[450], 0);
            EXPECT_EQ(sector[510], 0x55);
            // Must hold for the 0xEE row as well, whose kept sector was written without a
            // signature: the scrub makes a new one and does not copy the missing one.
            EXPECT_FALSE(sector[440] == 0 && sector[441] == 0 && sector[442] == 0 && sector[443] == 0);
            EXPECT_FALSE(sector[440] == 0x44 && sector[441] == 0x33 && sector[442] == 0x22 &&
                         sector[443] == 0x11);
        } else {
            // A kept sector of type 0x83 is refused before anything is written, so the source
            // still has its own partition type.
            EXPECT_EQ(sector[450], 0x07);
        }
    }
    EXPECT_NE(Log("DAVO").find("patf_preShowScrub:: "), std::string::npos);
}

// The resource library's build of the engine (selected for a case): its
// scrub reads only the kept device, and its cleanup has no force.
class LibraryBuild
{
public:
    // The selected build is a setting of the whole process. Tying it to an object's lifetime
    // brings the default back even when a failed ASSERT leaves the test early.
    explicit LibraryBuild(bool on) { Wolt_SelectBuild(on ? &g_woltResourceLibraryBuild : nullptr); }
    ~LibraryBuild() { Wolt_SelectBuild(nullptr); }
};

TEST_F(Migration, TheLibrarysForcedCleanupStopsAtAnUnreadableKeptSector)
{
    struct Case {
        bool library;
        uint32_t rc, code;
    } cases[] = {{false, 0, 0}, {true, 100, 26}};
    for (const Case &c : cases) {
        // The handles the MBRs were written through are closed once the
        // target no longer counts as in use.
        WriteMbr(source_.disk, 0x07);
        WriteMbr(target_.disk, 0x07);
        // Setup refuses a target in use with detail 63, so the test waits until the device is
        // reported free. The result of the query is checked too, since inUse means nothing if the
        // call failed.
        EXPECT_TRUE(machinefix::Eventually([&] {
            int32_t inUse = 1;
            uint32_t error = 0;
            return platf_OxavCoreDeviceInUse(&target_.identity, &inUse, &error) == 0 && inUse == 0;
        }));
        uint32_t code = 0;
        uint32_t handle = Setup(Name(source_), Name(target_), &code);
        ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
        setenv("WOLT_SHIM_PCT_INSYNC", "0", 1);
        ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
        ASSERT_EQ(WoltApi_Abort(&handle, &code), 0u) << Wolt_ErrorText(100, code);
        unsetenv("WOLT_SHIM_PCT_INSYNC");
        // After an abort the source is kept and the target scrubbed; the
        // kept device's first sector cannot be read.
        for (const char *lun : {"0", "1", "2"}) {
            // Only reads of the single block 0 fail. That is the sector a scrub takes from the
            // kept device, and writes still pass.
            SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "lun", "kald1", lun, "medium",
                                          "0", "1", "--only", "reads"});
            ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
        }
        // The log runs on over both cases, so its length is noted and only the text added after
        // this point is searched.
        const size_t logged = Log("DAVO").size();
        uint32_t rc = 0;
        {
            // The block ends right after the cleanup, so the later checks and the second cleanup
            // run with the default build.
            LibraryBuild build(c.library);
            rc = WoltApi_Cleanup(&handle, 0, 1, &code);
        }
        // Cleared before any check, so the second cleanup below finds the kept sector readable.
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        EXPECT_EQ(rc, c.rc) << Wolt_ErrorText(rc, code);
        // On success the detail is taken as 0, so whatever the call left in code is not compared.
        EXPECT_EQ(rc == 0 ? 0u : code, c.code);
        std::string log = Log("DAVO").substr(logged);
        EXPECT_NE(log.find("(nonScrubDev) was not readable at cleanup"), std::string::npos);
        // Neither case may complain about the device to be scrubbed: the sector that fails belongs
        // to the kept one.
        EXPECT_EQ(log.find("(ScrubDevice) could not be read"), std::string::npos) << log;
        EXPECT_EQ(log.find("force flag overide was used"), std::string::npos);
        if (rc != 0) {
            // The target keeps its sector (read beneath its access limit);
            // a cleanup of the readable pair ends it.
            EXPECT_EQ(Bytes(target_.identity, 0, 512)[450], 0x07);
            rc = WoltApi_Cleanup(&handle, 0, 1, &code);
            ASSERT_EQ(rc, 0u) << Wolt_ErrorText(rc, code);
        }
    }
}

TEST_F(Migration, AnUnsupportedSourcePartitionTypeIsRefused)
{
    // The type that a scrub refuses on the kept device is refused on a source at setup already,
    // with detail 12, before there is a migration that could not be cleaned up.
    WriteMbr(source_.disk, 0x83);
    uint32_t code = 0;
    EXPECT_EQ(Setup(Name(source_), Name(target_), &code), 0x80000000u | 100);
    EXPECT_EQ(code, 12u);
    EXPECT_NE(Log("DAVO").find("that is not supported"), std::string::npos);
}

} // namespace

} // namespace wolt_e2e_test
