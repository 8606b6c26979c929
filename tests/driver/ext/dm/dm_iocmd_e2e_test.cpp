// DM's commands on a booted default machine, sent by device id through the
// generic extension as the migration engine sends them: routing, suspension,
// the set-up commands on two pseudo disks, pending commands for an absent
// id, the SCSI and capacity commands, and the shutdown event.
#include "dm_fixture.h"

#include "qv/san/fabric.h"

#include <atomic>
#include <sys/mman.h>
#include <thread>

namespace dm_iocmd_e2e_test
{

namespace
{

using dmfix::Dm;
using machinefix::Eventually;

// The suite boots one machine and all its tests share it, so a suspension, redirection or clone
// that a test leaves in force would change what the next one sees. Tests therefore undo these
// under the key that set them. By convention Id(0) is the source and Id(1) the target.
class DmCommands : public dmfix::DmMachine
{
protected:
    static void SetUpTestSuite() { BootLogging("DMHOST"); }
    static void TearDownTestSuite() { Halt(); }

    // Only builds the block; the test sends it. Zeroing first keeps the reserved word 0, which the
    // command insists on. The same key must be given to switch on and off.
    DmRedirectIoBlock Redirect(uint32_t on, uint64_t key) const
    {
        DmRedirectIoBlock b = {};
        b.source = Id(0);
        b.target = Id(1);
        b.on = on;
        b.key = key;
        return b;
    }
    // Returned unsent so that a test can still set further fields, such as hostManagedCopy, before
    // sending it.
    DmCloneWritesBlock Clone(uint32_t on, uint64_t key) const
    {
        DmCloneWritesBlock b = {};
        b.source = Id(0);
        b.target = Id(1);
        b.on = on;
        b.key = key;
        return b;
    }
    // The raw status is returned, not checked, because some callers expect a refusal.
    uint32_t Suspend(size_t disk, uint32_t suspend, uint64_t key)
    {
        DmSuspendIoBlock b = {Id(disk), suspend, 0, key, 0};
        return Dm(control_, DM_IOCMD_SUSPEND_IO, b);
    }
    // The command writes its answer into the block it was given. A failing command is recorded as
    // a test failure, but the function still returns the block's initial 0, which reads as "not
    // suspended". EXPECT is needed here because gtest's ASSERT cannot be used in a function that
    // returns a value.
    uint32_t Suspended(size_t disk)
    {
        DmSuspendIoBlock b = {Id(disk), 0, 0, 0, 0};
        EXPECT_EQ(Dm(control_, DM_IOCMD_SUSPEND_IO_STATUS, b), 0u);
        return b.suspend;
    }
};

TEST_F(DmCommands, DmAttachesAtBootAndAnswersByDeviceId)
{
    EXPECT_NE(DebugLog().find("DmInstall &DmManagerNode 0x"), std::string::npos);
    // The expected statuses tell the layers apart: an unknown manager gives UNAVAILABLE, a known
    // manager with an unknown command gives UNKNOWN_COMMAND, and a length the command does not
    // take gives BAD_SIZE. The last three rows pass the length check and are refused for their
    // contents.
    struct Route {
        const char *name;
        const char *manager;
        uint32_t command;
        uint32_t length;
        uint32_t expected;
    } routes[] = {
        {"status of a pseudo disk", "DM", DM_IOCMD_SUSPEND_IO_STATUS, sizeof(DmSuspendIoBlock), 0},
        {"unknown DM command", "DM", 3, sizeof(DmSuspendIoBlock), OXS_STATUS_UNKNOWN_COMMAND},
        {"unknown manager", "XX", DM_IOCMD_SUSPEND_IO_STATUS, sizeof(DmSuspendIoBlock),
         OXS_STATUS_UNAVAILABLE},
        {"wrong length", "DM", DM_IOCMD_SUSPEND_IO_STATUS, 87, OXS_STATUS_BAD_SIZE},
        {"read/write of no bytes", "DM", DM_IOCMD_RW, sizeof(DmRwBlock), OXS_STATUS_INVALID_ARGUMENT},
        {"block copy without a key", "DM", DM_IOCMD_COPY_EXTENT, sizeof(DmCopyExtentBlock),
         OXS_STATUS_INVALID_ARGUMENT},
        {"SAN copy without a key", "DM", DM_IOCMD_SAN_COPY, sizeof(DmSanCopyBlock),
         OXS_STATUS_INVALID_ARGUMENT},
    };
    for (const Route &r : routes) {
        // Everything after the leading device id stays zero. That supplies the "no bytes" and
        // "without a key" cases without a block of their own.
        uint8_t block[256] = {};
        memcpy(block, &Id(0), sizeof(OxsDevIdUnion));
        EXPECT_EQ(dmfix::ManagerCommand(control_, r.manager, r.command, block, r.length), r.expected)
            << r.name;
    }
}

TEST_F(DmCommands, SuspensionHoldsTheDisksIoUntilItsKeyResumesIt)
{
    ASSERT_EQ(Suspend(0, 1, 5), 0u);
    ASSERT_EQ(Suspend(0, 1, 5), 0u); // twice suspends once
    EXPECT_EQ(Suspended(0), 1u);
    // Key 6 did not suspend the disk, so its resume is refused and the disk is still held when the
    // writer starts below.
    EXPECT_EQ(Suspend(0, 0, 6), OXS_STATUS_BUSY);

    std::atomic<bool> done{false};
    SimctlRun io;
    // The result is stored before the flag is set, and the main thread reads it only after the
    // join. Until that join the checks are EXPECTs: an ASSERT would return with the thread still
    // joinable, and its destructor would end the whole test program.
    std::thread writer([&] {
        io = run_simctl({"io", machine_, "--disk", std::to_string(disks_[0].disk), "--size", "64K"});
        done = true;
    });
    // The I/O stays held while the disk is suspended.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    // Leaves early if the I/O finishes, so the check below fails at once instead of after the full
    // 800 ms.
    while (std::chrono::steady_clock::now() < until && !done)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // One resume is enough although the disk was suspended twice: suspensions under one key are
    // not counted.
    EXPECT_EQ(Suspend(0, 0, 5), 0u);
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    writer.join();
    EXPECT_EQ(io.exit_code, 0) << io.out << io.err;
    EXPECT_EQ(Suspended(0), 0u);
}

TEST_F(DmCommands, RedirectionAndCloningAreSetAndShownUnderTheirKey)
{
    // Malformed redirections change nothing.
    DmRedirectIoBlock same = Redirect(1, 5);
    // Each of the three blocks has a single defect (target equal to source, key 0, reserved word
    // 1), so each refusal can be put down to that one check.
    same.target = same.source;
    DmRedirectIoBlock noKey = Redirect(1, 0);
    DmRedirectIoBlock reserved = Redirect(1, 5);
    reserved.reserved = 1;
    for (DmRedirectIoBlock *b : {&same, &noKey, &reserved})
        EXPECT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, *b), OXS_STATUS_INVALID_ARGUMENT);

    DmRedirectIoBlock on = Redirect(1, 5);
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, on), 0u);
    // Only the source is filled in; the flag, key and target compared below must come from the
    // driver.
    DmRedirectIoBlock status = {};
    status.source = Id(0);
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO_STATUS, status), 0u);
    EXPECT_EQ(status.on, 1u);
    EXPECT_EQ(status.key, 5u);
    EXPECT_EQ(memcmp(&status.target, &Id(1), sizeof status.target), 0);

    // Another migration's key is refused and changes nothing.
    size_t busy = DebugLog().size();
    DmCloneWritesBlock other = Clone(1, 6);
    EXPECT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES, other), OXS_STATUS_BUSY);
    // This names the target, not the source: a redirection holds both its devices under its key,
    // so key 6 is refused on either.
    DmFunnelIoBlock funnel = {Id(1), 1, 0, 6};
    EXPECT_EQ(Dm(control_, DM_IOCMD_FUNNEL_IO, funnel), OXS_STATUS_BUSY);
    std::string refusals = DebugLog().substr(busy);
    EXPECT_NE(refusals.find("CloneWritesGuts: cw_key 0x6 dmd_key(X) 0x5."), std::string::npos) << refusals;
    EXPECT_NE(refusals.find("FunnelIoGuts: fi_key 0x6 dmd_key 0x5."), std::string::npos) << refusals;
    EXPECT_NE(refusals.find("DmIocmdCloneWrites: status 81c0."), std::string::npos) << refusals;
    DmCloneWritesBlock cloning = {};
    cloning.source = Id(0);
    ASSERT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES_STATUS, cloning), 0u);
    EXPECT_EQ(cloning.on, 0u);

    DmRedirectIoBlock off = Redirect(0, 5);
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, off), 0u);
    // Cleared because the block still holds the earlier answer, on 1 and key 5.
    status = {};
    status.source = Id(0);
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO_STATUS, status), 0u);
    EXPECT_EQ(status.on, 0u);
    EXPECT_EQ(status.key, 0u); // the device is no longer held
}

TEST_F(DmCommands, CloningHidesTheTargetsPseudoDiskOnlyUntilItEnds)
{
    size_t mark = DebugLog().size();
    DmCloneWritesBlock on = Clone(1, 9);
    on.hostManagedCopy = 1;
    ASSERT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES, on), 0u);
    DmCloneWritesBlock status = {};
    status.source = Id(0);
    ASSERT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES_STATUS, status), 0u);
    EXPECT_EQ(status.on, 1u);
    EXPECT_EQ(status.key, 9u);
    EXPECT_EQ(status.hostManagedCopy, 1u);
    EXPECT_EQ(memcmp(&status.target, &Id(1), sizeof status.target), 0);
    std::string log = DebugLog().substr(mark);
    // The text must match the logged spelling letter by letter.
    EXPECT_NE(log.find("DmWinDisablePseudoCallout: Disbale, Device: 0x"), std::string::npos) << log;
    // The source's pseudo disk, which applications use, stays.
    EXPECT_EQ(log.find("Disbale", log.find("Disbale") + 1), std::string::npos) << log;
    // Fetches the list afresh on each call, so it can be polled, and compares whole identities
    // because disk numbers may change.
    auto shown = [&](size_t i) {
        for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_))
            if (memcmp(&d.identity, &Id(i), sizeof d.identity) == 0)
                return true;
        return false;
    };
    // Polled, as the disk may leave the list some time after the command has answered. The source
    // is checked only once the target has gone.
    EXPECT_TRUE(Eventually([&] { return !shown(1); }));
    EXPECT_TRUE(shown(0));

    // hostManagedCopy is 0 here although cloning began with 1; the key is what the switch-off has
    // to match.
    DmCloneWritesBlock off = Clone(0, 9);
    ASSERT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES, off), 0u);
    EXPECT_NE(DebugLog().substr(mark).find("DmWinDisablePseudoCallout: Enable, Device: 0x"),
              std::string::npos);
    EXPECT_TRUE(Eventually([&] { return shown(1); }));
}

TEST_F(DmCommands, ScsiSizeAndThrottleCommands)
{
    // INQUIRY through DM, the record and its data in this process.
    uint8_t inquiry[96] = {};
    DmScsiCmdRecord record = {};
    // INQUIRY is a six-byte command whose byte 4 is the allocation length, here 96.
    record.cdb.arCommandBytes[0] = 0x12;
    record.cdb.arCommandBytes[4] = sizeof inquiry;
    record.cdb.nCommandBytes = 6;
    record.cdb.pExtendedData = (uint64_t)(uintptr_t)inquiry;
    record.cdb.nExtendedDataBytes = sizeof inquiry;
    record.cdb.flags = ZARVO_CDB_DATA_IN;
    // Preset to a value other than success, so that the 0 expected below proves the outcome was
    // copied back.
    record.status.cmdStatus = 0xFFFFFFFF;
    // There are two levels of user addresses: the block points to the record, and the record's cdb
    // points to the data buffer.
    DmScsiCmdBlock scsi = {Id(0), (uint64_t)(uintptr_t)&record, sizeof record, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_SCSI_CMD, scsi), 0u);
    EXPECT_EQ(record.status.cmdStatus, 0u);
    EXPECT_EQ(record.status.scsiStatus, 0u);
    // 36 bytes is the standard INQUIRY data up to the product revision; it covers the vendor field
    // at bytes 8 to 15 checked below.
    EXPECT_GE(record.status.nBytesXfered, 36u);
    EXPECT_EQ(inquiry[0] & 0x1F, 0); // a disk
    EXPECT_NE(std::string((const char *)inquiry + 8, 8), std::string(8, '\0'));
    // A record of another size, or one whose address is not mapped.
    scsi.length = 48;
    EXPECT_EQ(Dm(control_, DM_IOCMD_SCSI_CMD, scsi), OXS_STATUS_BAD_SIZE);
    scsi = {Id(0), 0x10, sizeof record, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_SCSI_CMD, scsi), OXS_STATUS_COPY_IN_FAILED);
    // A record the caller may read but not write gets no outcome back.
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The record is copied in while the page is still writable. Once it is read-only the command
    // can still fetch the record, and fails only when it stores the outcome.
    memcpy(page, &record, sizeof record);
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
    scsi = {Id(0), (uint64_t)(uintptr_t)page, sizeof record, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_SCSI_CMD, scsi), OXS_STATUS_COPY_OUT_FAILED);
    munmap(page, 4096);

    DmDiskSizeBlock size = {Id(0), 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_WIN_GET_DISK_SIZE, size), 0u);
    qv::san::Topology topology;
    std::string error;
    ASSERT_TRUE(qv::san::load_topology(fabric_, topology, error)) << error;
    bool listed = false;
    // Matches on size alone, over every array's LUNs: it shows that the capacity is one the fabric
    // has, not which LUN lies behind the disk.
    for (const auto &array : topology.arrays)
        for (const auto &lun : array.luns)
            listed = listed || (int64_t)lun.sizeBytes == size.capacity;
    EXPECT_TRUE(listed) << size.capacity;
    EXPECT_EQ(size.blockLength, 512u);

    // Commands for devices DM must already hold, or that must be present.
    DmPseudoBlock pseudo = {Id(2), 1, 0, 0, 0};
    // The command itself succeeds; the missing device is reported in the block's own status field.
    ASSERT_EQ(Dm(control_, DM_IOCMD_WIN_16388, pseudo), 0u);
    EXPECT_EQ(pseudo.status, OXS_STATUS_NOT_FOUND);
    DmCopyExtentBlock copy = {};
    copy.source = Id(2);
    EXPECT_EQ(Dm(control_, DM_IOCMD_COPY_STATUS, copy), OXS_STATUS_NOT_FOUND);
    DmEnableSplitPirpBlock split = {dmfix::AbsentId(), 1, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_ENABLE_SPLIT_PIRP, split), OXS_STATUS_NOT_FOUND);
    // The same disk had no copy status above, yet this command accepts it: being present is
    // enough, while an absent id is refused.
    split.device = Id(2);
    EXPECT_EQ(Dm(control_, DM_IOCMD_ENABLE_SPLIT_PIRP, split), 0u);

    DmHostThrottleBlock throttle = {-1, 0, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_SET_HOST_THROTTLE, throttle), OXS_STATUS_INVALID_ARGUMENT);
    throttle = {1000, 4, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_SET_HOST_THROTTLE, throttle), 0u);
    DmHostThrottleBlock read = {};
    ASSERT_EQ(Dm(control_, DM_IOCMD_GET_HOST_THROTTLE, read), 0u);
    EXPECT_EQ(read.rate, 1000);
    EXPECT_EQ(read.count, 4);
}

TEST_F(DmCommands, AnAbsentIdGetsPendingCommandsOnly)
{
    DmRedirectIoBlock redirect = Redirect(1, 5);
    redirect.source = dmfix::AbsentId();
    EXPECT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, redirect), OXS_STATUS_NOT_FOUND);
    // Switching off a redirection that an absent device never had succeeds.
    redirect.on = 0;
    EXPECT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, redirect), 0u);

    DmLimitAccessBlock limit = {dmfix::AbsentId(), DM_ACCESS_NO_WRITES, 0, 7};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, limit), 0u);
    DmLimitAccessBlock status = {dmfix::AbsentId(), 0, 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS_STATUS, status), 0u);
    EXPECT_EQ(status.mask, DM_ACCESS_NO_WRITES);
    EXPECT_EQ(status.key, 7u);
    // Another key may not change it; its own key switches it off.
    size_t busy = DebugLog().size();
    DmLimitAccessBlock other = {dmfix::AbsentId(), 0, 0, 8};
    EXPECT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, other), OXS_STATUS_BUSY);
    // The right key is not enough to alter a pending limit: another mask is refused too, so it
    // must be switched off before a different one is set.
    DmLimitAccessBlock changed = {dmfix::AbsentId(), DM_ACCESS_NO_READS, 0, 7};
    EXPECT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, changed), OXS_STATUS_BUSY);
    std::string refusals = DebugLog().substr(busy);
    EXPECT_NE(refusals.find("IocmdInKmd: DEV_IS_BUSY kin_key 0x7 key 0x8."), std::string::npos) << refusals;
    EXPECT_NE(refusals.find("IocmdInKmd: DEV_IS_BUSY *pData != *kin_pData."), std::string::npos) << refusals;
    DmLimitAccessBlock off = {dmfix::AbsentId(), 0, 0, 7};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, off), 0u);
    EXPECT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS_STATUS, status), OXS_STATUS_NOT_FOUND);
    // Configuring the devices pending records wait for finds none for it.
    DmLimitAccessBlock again = {dmfix::AbsentId(), DM_ACCESS_NO_WRITES, 0, 7};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, again), 0u);
    size_t mark = DebugLog().size();
    EXPECT_EQ(Dm(control_, DM_IOCMD_CONFIG_GHOSTS, nullptr, 0), 0u);
    EXPECT_NE(DebugLog().substr(mark).find("DmConfigDeviceIdCallout: Configuring pDeviceIdState"),
              std::string::npos);
    // The configured identity's column came, and with it the device the
    // record waited for: the limit is in force and no record is left.
    EXPECT_EQ(DebugLog().substr(mark).find("DmConfigGhosts: KMD records remain."), std::string::npos);
    status = {dmfix::AbsentId(), 0, 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS_STATUS, status), 0u);
    EXPECT_EQ(status.mask, DM_ACCESS_NO_WRITES);
    // Lifted before the identity is unconfigured, while the device is still there to take the
    // command.
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, off), 0u);
    OxsDevIdUnion ghost = dmfix::AbsentId();
    EXPECT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_UNCONFIG_DEVICE_ID, &ghost, sizeof ghost), 0u);
    // An identity with no owner is no identity at all.
    DmLimitAccessBlock empty = {};
    // Mask and key are filled in so that the missing owner is the only reason left to refuse the
    // block.
    empty.mask = 1;
    empty.key = 7;
    EXPECT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, empty), OXS_STATUS_INVALID_ARGUMENT);
}

// Last of the suite: the shutdown waits for the program's event, which the
// program sets; DM leaves nothing behind, the queued 16389 blocks included.
TEST_F(DmCommands, ShutdownFlushWaitsForTheProgramsEvent)
{
    DmSetEventBlock bogus = {0, 0, 0x7777};
    // The command answers 0 even for a handle that is no event; the failure shows only in the
    // result field.
    ASSERT_EQ(Dm(control_, DM_IOCMD_WIN_SET_EVENT, bogus), 0u);
    EXPECT_EQ(bogus.result, -1);
    // Both are manual-reset events, so one that is set stays signalled until it is reset.
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DmSetEventBlock set = {0, 0, (uint64_t)(uintptr_t)first};
    ASSERT_EQ(Dm(control_, DM_IOCMD_WIN_SET_EVENT, set), 0u);
    EXPECT_EQ(set.result, 0);
    // A second event replaces the first.
    set = {0, 0, (uint64_t)(uintptr_t)second};
    ASSERT_EQ(Dm(control_, DM_IOCMD_WIN_SET_EVENT, set), 0u);
    EXPECT_EQ(set.result, 0);
    // Only the second event is ever set. Had the first stayed registered, the flush would have
    // nothing to end its wait.
    CloseHandle(first);

    uint8_t block[DM_WIN_16389_BYTES] = {1};
    // The third block repeats the first one's contents and must be accepted as well.
    for (uint8_t tag : {1, 2, 1}) {
        block[0] = tag;
        EXPECT_EQ(Dm(control_, DM_IOCMD_WIN_16389, block, sizeof block), 0u);
    }

    // Set before the shutdown begins, so that the flush finds it signalled.
    ASSERT_TRUE(SetEvent(second));
    ShutDownClean();
    std::string log = DebugLog();
    EXPECT_NE(log.find("DmWinShutdownFlush Entered"), std::string::npos);
    EXPECT_NE(log.find("DmWinShutdownFlush Exited, final status: 0 "), std::string::npos) << log;
    // Closed only now because the flush waits on this event during the shutdown.
    CloseHandle(second);
}

} // namespace

} // namespace dm_iocmd_e2e_test
