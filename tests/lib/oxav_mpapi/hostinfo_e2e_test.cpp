// Host registration, the audit record and the driver's events as JSON on a
// booted default machine with the multipath driver (--mpio): slot 7 stores
// the machine's record and reads it back, slot 8 writes its entry to the
// machine's event log, and a waiting client of slot 24 sees a link go down
// and up and a path set to standby as one valid JSON text per call. The
// machine's devices admit administrators only: the tests need root.
#include "../../platform/sim/machine_harness.h"

#include "machine_values.h"
#include "oxav_mpapi/host_info.h"
#include "oxav_mpapi/mpapi_events.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/mpx_events.h"
#include "qvtest/require.h"
#include "qvwin/windows.h"
#include "status_check.h"

#include <nlohmann/json.hpp>

#include <future>
#include <memory>

namespace hostinfo_e2e_test
{

namespace
{

using nlohmann::json;

// Used three times: to create the machine, as the expected host name, and as the input from which
// the expected host id is computed.
constexpr const char *kHost = "HOSTINFOHOST";

// One machine is booted for the whole suite and each test opens its own session on it. What a test
// changes on the machine, such as faults, standby paths, the stored record or log entries,
// therefore outlives the test unless it is undone. The helpers wrap the table slots with their
// real signatures and turn the driver's path records into copies that stay valid after a list is
// released.
class HostInfoMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }
    static void TearDownTestSuite()
    {
        // The library is shut down while the machine still runs; after Stop() there would be no
        // device left to close against.
        qvmp_StatusMsg_t s;
        qvmp_CleanUp(0, 0, &s);
        Stop();
    }
    void SetUp() override
    {
        // Asked before the base setup and before the library is initialized, both of which need
        // the machine's devices.
        QV_REQUIRE_ROOT("the machine's devices admit administrators only");
        e2e::SuiteMachine::SetUp();
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0)
            << "the multipath control device does not open: " << std::hex << s.errNo;
        const MpapiLamOps *lams = MpapiLamBinding();
        // This entry of the binding may be null and is then passed over. When it is present it has
        // to succeed before the session opens.
        if (lams->saveStateFiles) {
            uint32_t st = 0;
            ASSERT_EQ(lams->saveStateFiles(&st), 0) << st;
        }
        // Opened without a snapshot, so a refresh has to come before a volume list is asked for,
        // as dead_paths() and the standby step do.
        ASSERT_EQ(qvmp_SessionOpen(0, &session_, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0) << s.errNo;
    }
    void TearDown() override
    {
        // Clears the faults even when an assertion ended the test early; a link left down would
        // otherwise carry over to the next test on the shared machine.
        if (!IsSkipped())
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        qvmp_StatusMsg_t s;
        // Still null when SetUp stopped before the session was opened, since TearDown runs in that
        // case too.
        if (session_)
            qvmp_SessionClose(session_, 0, 0, &s);
        session_ = nullptr;
    }

    int slot7(uint32_t mode, const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
              qvmp_StatusMsg_t &s)
    {
        using Op = int (*)(qvmp_Session_t *, uint32_t, uint32_t *, const qvmp_pvtHostRegInfo_t *,
                           qvmp_pvtHostRegInfo_t *, uint32_t, qvmp_StatusMsg_t *);
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtGetSetHostRegInfo)(
            session_, QVMP_HOST_REG_BYTES, &mode, current, result, QVMP_HOST_REG_BYTES, &s);
    }

    // One call of slot 24; its text, released.
    struct Batch {
        int result = 0;
        uint32_t count = 0;
        std::string text;
        qvmp_StatusMsg_t status{};
    };
    // The count goes in as the number of events wanted and comes back as the number delivered. The
    // text belongs to the library, so it is copied and then released through the same session that
    // returned it.
    static Batch get_events(qvmp_Session_t *session, uint32_t wanted, int32_t mode, uint64_t lastTime,
                            uint32_t lastInstance)
    {
        using Op = int (*)(qvmp_Session_t *, char **, uint32_t, uint64_t, uint64_t, int32_t, uint64_t,
                           uint32_t, uint32_t *, uint64_t, uint64_t, qvmp_StatusMsg_t *);
        Batch b;
        b.count = wanted;
        char *text = nullptr;
        b.result = reinterpret_cast<Op>(qvmp_ExportedFuncs.qvmp_GetEvents)(
            session, &text, 0, 0, 0, mode, lastTime, lastInstance, &b.count, 0, 0, &b.status);
        // Without a text b.text stays empty. The release uses a status of its own, so the status
        // of the event call survives in the batch.
        if (text) {
            b.text = text;
            qvmp_StatusMsg_t s;
            EXPECT_EQ(qvmp_SessionObjRelease(session, text, &s), 0);
        }
        return b;
    }

    void touch_disks()
    {
        // Sends 4K of I/O to each of the drives 0 to 5, so that the driver uses its paths and can
        // notice one that no longer works. The exit codes are not looked at, so one failing drive
        // does not end the round.
        for (int drive = 0; drive < 6; drive++)
            run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                       std::chrono::seconds(60));
    }
    // The Kalderion paths (those behind FA-1A-0 among them) the driver holds
    // dead (the word at 432 of its path records), from a fresh snapshot.
    std::vector<std::vector<uint8_t>> dead_paths()
    {
        std::vector<std::vector<uint8_t>> out;
        qvmp_StatusMsg_t s;
        // A session keeps the state of its last snapshot, so without the refresh a path that died
        // or came back since would not show. An empty result stands for no dead path and also for
        // a refresh or list that failed.
        if (qvmp_SessionRefresh(session_, &s) != 0)
            return out;
        void **list = nullptr;
        uint16_t count = 0;
        if (qvmp_getVolList(session_, 0, &list, &count, 0, 0, &s) != 0)
            return out;
        for (uint16_t v = 0; v < count; ++v) {
            auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
            if (e->volume->arrayClass != 0)
                continue;
            for (uint32_t p = 0; p < e->volume->nPaths; ++p) {
                // The path records lie one after another in a byte array, so record p starts at p
                // times the record size.
                const uint8_t *path = e->volume->pathRecords + p * MPAPI_PATH_RECORD_BYTES;
                uint32_t word;
                // Copied out because a position in a byte array gives no promise of alignment for
                // a 32-bit read.
                std::memcpy(&word, path + 432, sizeof word);
                if (word != 0)
                    out.emplace_back(path, path + MPAPI_PATH_RECORD_BYTES);
            }
        }
        // Released only after the dead records were copied whole into out; pathRecords must not be
        // used past this line.
        qvmp_SessionObjRelease(session_, list, &s);
        return out;
    }

    qvmp_Session_t *session_ = nullptr;
};

TEST_F(HostInfoMachine, SlotSevenStoresTheMachinesRecordOnceAndReadsItBack)
{
    auto current = std::make_unique<qvmp_pvtHostRegInfo_t>(qvmp_pvtHostRegInfo_t{});
    auto stored = std::make_unique<qvmp_pvtHostRegInfo_t>(qvmp_pvtHostRegInfo_t{});
    auto back = std::make_unique<qvmp_pvtHostRegInfo_t>(qvmp_pvtHostRegInfo_t{});
    qvmp_StatusMsg_t s;
    // The current record is all zero and differs from what the machine gives, so this update has
    // something to send.
    ASSERT_EQ(slot7(QVMP_HOSTREG_MODE_UPDATE, current.get(), stored.get(), s), 0)
        << s.errStatus << " " << std::hex << s.errNo;
    expect_clean(s);
    ASSERT_EQ(slot7(QVMP_HOSTREG_MODE_READ, current.get(), back.get(), s), 0) << s.errStatus;
    EXPECT_STREQ(back->hostName, kHost);
    EXPECT_STREQ(back->osVendorVer, "Windows Server 2019 Datacenter Build 17763");
    EXPECT_STREQ(back->osVersion, "Windows 2019");
    EXPECT_STREQ(back->osRevision, "Datacenter Build 17763");
    char id[64];
    std::snprintf(id, sizeof id, "0x%X", machinevalues::default_host_id(kHost));
    EXPECT_STREQ(back->hostId, id) << "the host id the drivers use";
    EXPECT_STREQ(back->quorvanelVersion1, "6.4.0");
    EXPECT_STREQ(back->quorvanelVersion2, "00.00-220");
    EXPECT_EQ(std::strlen(back->hostUUID), 36u);
    EXPECT_STREQ(back->clusterName, "");
    EXPECT_STREQ(back->clusterNodeName, "");
    // Compares the complete records, reserved bytes included: what the driver gives back is
    // exactly what the update handed to its caller.
    EXPECT_EQ(std::memcmp(back.get(), stored.get(), sizeof *back), 0);

    // With what it registered the host is unchanged: nothing to send.
    EXPECT_EQ(slot7(QVMP_HOSTREG_MODE_UPDATE, stored.get(), back.get(), s), -1);
    // The clean status is what marks this -1 as unchanged; the refused mode 2 below also gives -1,
    // but with its status set.
    expect_clean(s);
    EXPECT_EQ(slot7(2, stored.get(), back.get(), s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(HostInfoMachine, SlotEightWritesTheAuditEntryToTheMachinesEventLog)
{
    // Zeroed first, so the fields not set below, such as hostname, are empty texts.
    qvmp_pvt_LogData_t r{};
    r.log_type = 1;
    std::strcpy(r.message_source, "QVMT");
    std::strcpy(r.uid_real, "root");
    std::strcpy(r.uid_effective, "root");
    std::strcpy(r.command_name, "zarvomt");
    std::strcpy(r.msg, "set policy=ro dev=harddisk0");
    r.msgId = 14007;
    r.intTimeElapsed = 3;
    // The fraction counts millionths of a second: 3 and 250000 give 3 + 0.25, printed with three
    // decimals as "3.250".
    r.fracTimeElapsed = 250000;
    using Op = int (*)(qvmp_Session_t *, uint32_t, const qvmp_pvt_LogData_t *, qvmp_StatusMsg_t *);
    qvmp_StatusMsg_t s;
    ASSERT_EQ(reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtLogData)(session_, sizeof r, &r, &s), 0);
    // The log is read with the machine's own tool rather than through the library, so the entry
    // must really have reached the machine.
    SimctlRun log = run_simctl({"eventlog", machine_});
    EXPECT_NE(log.out.find("cmd=zarvomt: set policy=ro dev=harddisk0 Time Elapsed: 3.250 seconds (user ID "
                           "real=root effective=root)"),
              std::string::npos)
        << log.out;
    // The message text above does not contain "QVMT", so finding it shows that the source was
    // written as well.
    EXPECT_NE(log.out.find("QVMT"), std::string::npos);
}

TEST_F(HostInfoMachine, AWaitingClientSeesALinkGoDownAndUpAndAPathSetToStandby)
{
    // The driver notifies nothing until a client asks for the default masks
    // (both mask pairs of module "Mpx"), as the product service does.
    for (uint32_t index : {65u, 0u}) {
        // Runs once for each mask pair, index 65 and index 0, and has to be done before the link
        // is cut, or the driver would notify nothing about it.
        qvmp_pvtLogMaskInfo_t masks{};
        std::strcpy(masks.strExtensionName, "Mpx");
        masks.em_u32MaskIndex = index;
        masks.bGetLogMask = 1;
        qvmp_ConfigId_t id{};
        qvmp_StatusMsg_t set;
        ASSERT_EQ(qvmp_PvtLogMask(&id, &masks, &set), 0) << index << " " << std::hex << set.errNo;
        // The same structure is used again, so the get flag is taken back before the set flag goes
        // in; the second call then asks for one operation only.
        masks.bGetLogMask = 0;
        masks.bSetDefaultLogMask = 1;
        ASSERT_EQ(qvmp_PvtLogMask(&id, &masks, &set), 0) << index << " " << std::hex << set.errNo;
    }
    // A client waits for the oldest queued record: the first one the driver
    // notifies now that it notifies, whenever the client's wait began.
    qvmp_Session_t *waiter = nullptr;
    qvmp_StatusMsg_t s;
    // The waiter has its own session because it blocks in another thread while this thread goes on
    // using session_.
    ASSERT_EQ(qvmp_SessionOpen(0, &waiter, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0);
    // Declared before the future on purpose. Locals are destroyed in reverse order, and the future
    // of std::async waits for its thread when it is destroyed, so the session is closed only after
    // the waiting call has ended, also when an assertion leaves the test early.
    std::unique_ptr<qvmp_Session_t, void (*)(qvmp_Session_t *)> closeWaiter(waiter, [](qvmp_Session_t *w) {
        qvmp_StatusMsg_t ignored;
        qvmp_SessionClose(w, 0, 0, &ignored);
    });
    auto first = std::async(std::launch::async, [&] {
        Batch b;
        // A wait can end without an event, so it is repeated, up to six times, until one is
        // delivered.
        for (int tries = 0; tries < 6 && b.count == 0; ++tries)
            b = get_events(waiter, 1, OXS_EVENT_WAIT_OLDEST, 0, 0);
        return b;
    });
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    ASSERT_TRUE(eventually(
        [&] {
            // Looks for a dead path first and sends I/O only while there is none, so the loop ends
            // as soon as the driver has noticed the cut link.
            if (!dead_paths().empty())
                return true;
            touch_disks();
            return false;
        },
        std::chrono::seconds(60)))
        << run_simctl({"status", machine_}).out;
    // Blocks until the waiting thread is done; only then is its batch read here.
    Batch one = first.get();
    ASSERT_EQ(one.result, 0) << std::hex << one.status.errNo;
    ASSERT_EQ(one.count, 1u);
    // Checked before parsing, because json::parse throws on invalid text, while this check fails
    // with the text shown.
    ASSERT_TRUE(json::accept(one.text)) << one.text;
    json start = json::parse(one.text)["Events"][0];

    // Taken while the link is still down, so that the paths to restore are known before the fault
    // is cleared.
    std::vector<std::vector<uint8_t>> dead = dead_paths();
    ASSERT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    // Restored at once rather than at the next periodic test of dead paths.
    for (const std::vector<uint8_t> &path : dead)
        EXPECT_TRUE(
            eventually([&] { return MpapiRestorePath(path.data(), MPAPI_RESTORE_BY_METHOD, &s) == 0; },
                       std::chrono::seconds(30)))
            << std::hex << s.errNo;
    // A path that died after the list above was taken is restored the same
    // way, rather than waiting for the periodic test.
    ASSERT_TRUE(eventually(
        [&] {
            // A round that still found dead paths returns false even if it restored them all; the
            // next round confirms it from a fresh snapshot.
            std::vector<std::vector<uint8_t>> left = dead_paths();
            for (const std::vector<uint8_t> &path : left)
                MpapiRestorePath(path.data(), MPAPI_RESTORE_BY_METHOD, &s);
            return left.empty();
        },
        std::chrono::seconds(30)));

    // Mpx command 6 sets a live path of the first volume to standby.
    ASSERT_EQ(qvmp_SessionRefresh(session_, &s), 0);
    void **list = nullptr;
    uint16_t volumes = 0;
    ASSERT_EQ(qvmp_getVolList(session_, 0, &list, &volumes, 0, 0, &s), 0);
    ASSERT_GT(volumes, 0);
    auto *entry = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[0])->entry);
    // The record is copied before the list is released, because both mode calls, here and after
    // the loop, still need it.
    std::vector<uint8_t> path(entry->volume->pathRecords,
                              entry->volume->pathRecords + MPAPI_PATH_RECORD_BYTES);
    qvmp_SessionObjRelease(session_, list, &s);
    qvmp_InBuf_t in{};
    in.setVal = 1;
    ASSERT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0) << s.errStatus << " " << std::hex << s.errNo;
    // Prepares the call after the loop that takes the path out of standby again.
    in.setVal = 0;

    // From the first event's position on: the later events, one valid text
    // per call, until the standby shows.
    uint64_t time0 = std::stoull(start["TimeOfInstance0"].get<std::string>());
    uint32_t position = static_cast<uint32_t>(std::stoul(start["EventInstance"].get<std::string>()));
    json deadEvent, alive, standby;
    // Ends once the standby event was seen, when a call brings no event, or after 500 calls, so a
    // missing event fails the test instead of hanging it.
    for (int calls = 0; calls < 500 && standby.is_null(); ++calls) {
        // time0 stays as the first event gave it; only the position moves on, to the last event
        // read.
        Batch b = get_events(session_, 1, OXS_EVENT_WAIT_AFTER, time0, position);
        ASSERT_EQ(b.result, 0) << std::hex << b.status.errNo;
        if (b.count == 0)
            break;
        ASSERT_TRUE(json::accept(b.text)) << b.text;
        json events = json::parse(b.text)["Events"];
        ASSERT_EQ(events.size(), b.count);
        for (const json &e : events) {
            uint32_t instance = static_cast<uint32_t>(std::stoul(e["EventInstance"].get<std::string>()));
            // Positions must rise strictly. A repeated event would show here as an instance equal
            // to the position already reached.
            EXPECT_GT(instance, position) << "only later events";
            position = instance;
            // Only the first death and the first return are kept, so later events of other paths
            // do not replace them. A null json value means not seen yet.
            if (e["Type"] == "OXAV_EVENT_MP_PATH_IS_DEAD" && deadEvent.is_null())
                deadEvent = e;
            if (e["Type"] == "OXAV_EVENT_MP_PATH_IS_ALIVE" && alive.is_null())
                alive = e;
            if (e["Type"] == "OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY")
                standby = e;
        }
    }
    // Undone before the ASSERTs below, which could leave the test with the path still in standby
    // on the shared machine.
    EXPECT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0);
    // The loop reads only events after the first one, so a death that came first is found in start
    // alone and is taken from there.
    if (start["Type"] == "OXAV_EVENT_MP_PATH_IS_DEAD")
        deadEvent = start;
    ASSERT_FALSE(deadEvent.is_null());
    EXPECT_EQ(deadEvent["Severity"], "Error");
    EXPECT_EQ(deadEvent["Previous_state"], "Alive");
    EXPECT_EQ(deadEvent["Category"], "Lifecycle");
    EXPECT_NE(deadEvent["LunID"], "");
    ASSERT_FALSE(alive.is_null());
    EXPECT_EQ(alive["Previous_state"], "Dead");
    ASSERT_FALSE(standby.is_null());
    EXPECT_EQ(standby["Severity"], "Warning");
    EXPECT_EQ(standby["Mode"], "Standby");
    EXPECT_EQ(standby["Reason"], "Manual");
    EXPECT_EQ(standby["Category"], "Alarm");
    EXPECT_EQ(standby["AlertType"], "Device Alert");

    // 4 is not an accepted wait mode. The refusal carries 0x0EBAD000, not the 0x0EBAD001 that slot
    // 7 gives for its bad arguments.
    Batch refused = get_events(session_, 1, 4, 0, 0);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.status.errNo, 0x0EBAD000u);
}

} // namespace
} // namespace hostinfo_e2e_test
