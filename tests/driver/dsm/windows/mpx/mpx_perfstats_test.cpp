// Statistics reporting to arrays: the LOG SELECT and LOG SENSE senders, the
// switches that queue on and off jobs, the performance report with its
// daemon (payload, idle volumes, lists of 400), its stop after the module's
// word went off, device usage, finger printing and the mount-statistics
// interval.
#include "objects_fixture.h"
#include "scripted_path.h"

#include <functional>
#include <map>
#include <mutex>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"

#include "mpx_iocmd.h"
#include "mpx_iocmd_settings.h"
#include "mpx_logpage.h"
#include "mpx_objects_internal.h"
#include "mpx_perfstats.h"
#include "mpx_periodic.h"
#include "platform_services.h"

// Checks how the driver turns statistics reporting on and off per storage system and what it sends
// to the array. Fake hooks stand in for the module's switches, device keys and host information,
// while a scripted device records the SCSI commands that reach it. Switch checks compare what is
// wanted with reportingFlags and queue jobs; enabling then creates records per volume, from which
// the gathering pass builds LOG SELECT payloads. Much of this runs on worker threads, so tests
// wait with Eventually, usually for busyCount to fall to zero, before they read results. Enabling,
// stopping and gathering are done under the global write lock.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_perfstats_test
{
namespace
{

using namespace objfix;

constexpr uint64_t kSecond = 1000000000ull;
constexpr char kUuid[] = "0f9e8d7c-6b5a-4938-2716-05f4e3d2c1b0";

// What the test module and the host-registration hook answer.
struct Fake {
    std::map<int32_t, int32_t> switches; // master switch answers; absent: 1
    bool stored = true;                  // host-registration information stored
    std::string host = "host1.example.com";
    int32_t pntAnswer = 0;
    // Atomic because the hook that counts runs from a queued job while the test thread reads it.
    std::atomic<int> mountReports{0};
    // The extension-mode command sets this to 0 to ask for a refresh of the port data.
    int64_t portDataTime = 0;
    // Guards jobs, which worker threads append to and the test thread reads.
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> jobs; // recorded (kind, value)
};
// The hooks are plain functions without a context argument, so they reach the test's state through
// this pointer. It has to stay valid until the daemons that may call them have stopped.
Fake *fake = nullptr;

// The tests use switch 2 for finger printing, 3 for the performance report and 6 for device usage.
// Callers count a switch as on when the answer is exactly 1.
int32_t FakeSwitch(MpxStsys *, int32_t sw)
{
    auto it = fake->switches.find(sw);
    return it == fake->switches.end() ? 1 : it->second;
}

// The device key: a mark and the array port byte of the path's INQUIRY data.
void FakeKey(const uint8_t *inquiry, uint8_t *record, uint32_t size)
{
    std::memset(record, 0, size);
    record[0] = 0xD0;
    // This lets a test see which path's INQUIRY data made the key: port 1 shows up as byte 7 of
    // the volume's record.
    record[7] = inquiry[57];
}

void FakeHostRegInfo(char *identity, char *name)
{
    // Both buffers are left as they were, so a name the caller already holds survives; an empty
    // host with stored set wipes it instead.
    if (!fake->stored)
        return;
    std::memset(name, 0, 32);
    // The name field is 32 bytes, and a name that fills it has no terminating zero.
    std::memcpy(name, fake->host.data(), std::min<size_t>(fake->host.size(), 32));
    // The 36 characters are copied without a terminating zero, just as they later stand in the
    // payload.
    std::memcpy(identity, kUuid, 36);
}

// Zero means the table was set up; another answer keeps the finger-printing flag from being set.
int32_t FakePnt(MpxDevice *)
{
    return fake->pntAnswer;
}

void FakeMountStats(void *)
{
    fake->mountReports++;
}

// One hook both writes and reads: with set nonzero it stores the time first, and it returns the
// kept time either way.
int64_t FakePortDataTime(MpxDevice *, int32_t set, int64_t time)
{
    if (set)
        fake->portDataTime = time;
    return fake->portDataTime;
}

int32_t FakePortData(MpxDevice *)
{
    return 0;
}

uint64_t Get64(const uint8_t *p)
{
    // Counters in the payload are big-endian, so the first byte ends up highest: six zero bytes
    // followed by 01 and 00 read as 256.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

uint32_t Get16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

// Adds to ObjectsTest the module hooks, the daemon and semaphore the periodic code needs, and
// devices that answer from the script. Tests build paths with Volume(), fill counters with Used()
// and read the commands back with LogSelects().
class ReportTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        fake = new Fake;
        scripted::script.Reset(nullptr);
        // Tests change these global settings, such as the report interval, so copies are kept for
        // TearDown to put back.
        savedTunables = mpxTunables;
        savedSettings = mpxPerfStats;
        lam->getMasterSwitch = FakeSwitch;
        lam->getArrayRecord = FakeKey;
        lam->getPNTData = FakePnt;
        lam->getMountStats = FakeMountStats;
        lam->perfRptSupported = lam->perfRptEnabled = 1;
        lam->devUsageSupported = lam->appFpSupported = 1;
        MpxPerfStatsInstall();
        // Set after the install call so that the fake is what remains in the hook.
        mpxPerfStats.hostRegInfo = FakeHostRegInfo;
        winDaemon = ZarvoCreateThreadedDaemon("MpxWinDaemon", 1);
        swapAll = static_cast<ZarvoRWSema *>(ZarvoPlatformMalloc(sizeof(ZarvoRWSema), ZARVO_MALLOC_ZERO, 0));
        ZarvoRWSemaInit(swapAll, "pRWSemaForSwapAll");
        MpxPeriodicBind(nullptr, winDaemon, swapAll);
    }
    void TearDown() override
    {
        // Reporting is stopped on each storage system first, so that no daemon gathers from
        // volumes that are about to go away.
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        MpxForEach<MpxFederation>(
            mpxGlobals.federations, offsetof(MpxFederation, links), [](MpxFederation *f) {
                MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [](MpxStsys *s) {
                    MpxStopPerfStatsReporting(s);
                    // One test points this at its own static array, which is not an allocation, so
                    // it is detached before the base class tears the records down.
                    s->arrayData = nullptr;
                });
            });
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        // A queued job holds its path through busyCount; the daemon and the devices below may go
        // only once no path is held.
        EXPECT_TRUE(Eventually([&] {
            for (MpxDevice *p : added)
                if (p != nullptr && p->busyCount != 0)
                    return false;
            return true;
        }));
        // The periodic code uses both the daemon and the semaphore, so it stops before either is
        // destroyed.
        MpxPeriodicStop();
        ZarvoDestroyDaemon(winDaemon);
        ZarvoFreeRWSema(swapAll);
        ZarvoPlatformFree(swapAll);
        mpxPeriodicHooks = {};
        mpxReportingHooks = {};
        mpxTunables = savedTunables;
        mpxPerfStats = savedSettings;
        for (Equipment &e : equipment) {
            // The path lets go of its lower device before the record and the device object behind
            // it are given up.
            e.path->lower = nullptr;
            DsmZarvoDevClearTargets(e.record);
            DsmZarvoDevRelease(e.record);
            IoDeleteDevice(e.device);
        }
        delete fake;
        fake = nullptr;
        ObjectsTest::TearDown();
    }
    // The only path of volume n, alive, on FRAME1.
    MpxDevice *Volume(uint32_t n, bool equip = true)
    {
        // Each n gives its own LUN and volume identity, while the frame and port stay the same, so
        // all volumes share one storage system. With equip false the path gets no scripted device,
        // which suits tests that send no command.
        MpxDeviceIdRecord record = DevRecord(n, 0, n);
        OxsDiskIdUnion id{};
        id.di_typeTag = 5;
        id.di_value[0] = 0x5E;
        // Two bytes carry n, because 401 volumes do not fit in one: 401 is 0x191 and gives 0x01
        // and 0x91.
        id.di_value[1] = (uint8_t)(n >> 8);
        id.di_value[2] = (uint8_t)n;
        MpxDevice *p = MpxAddPath(&record, Inq("FRAME1", 1).data(), &id, lam);
        added.push_back(p);
        EXPECT_NE(p, nullptr);
        // A new path starts dead, and a dead path carries no report.
        p->dead = 0;
        if (equip)
            Equip(p);
        return p;
    }
    // The path's device answers as the test's script says.
    void Equip(MpxDevice *path)
    {
        Equipment e;
        e.path = path;
        EXPECT_EQ(IoCreateDevice(scripted::driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &e.device),
                  STATUS_SUCCESS);
        // Windows clears this flag itself only for devices created in DriverEntry; for one created
        // later the creator has to, or the device cannot be opened or attached to.
        e.device->Flags &= ~DO_DEVICE_INITIALIZING;
        e.record = DsmZarvoDevOpen(&path->devId);
        // Commands sent to the path's lower record now end up at the scripted device.
        DsmZarvoDevSetTargets(e.record, e.device, nullptr);
        path->lower = e.record;
        equipment.push_back(e);
    }
    // Takes the global lock for writing around f, as the enable, stop and gather calls in these
    // tests expect.
    static void Locked(const std::function<void()> &f)
    {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        f();
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    // Reads and writes on the array: counters and the last use (now, or
    // `ahead` nanoseconds later).
    static void Used(MpxVol *volume, uint64_t reads, uint64_t writes, uint64_t ahead = 0)
    {
        ZarvoPlatformLock(&volume->volLock);
        // The record must already exist, either because reporting was enabled or because the test
        // allocated it; this line does not check.
        MpxVolArrayPerf *r = volume->arrayPerf[0];
        r->completed[0] = reads;
        r->completed[1] = writes;
        // Different factors keep the two counters apart in the payload: 3 reads give 12 and 5
        // writes give 40.
        r->kilobytes[0] = reads * 4;
        r->kilobytes[1] = writes * 8;
        // Wider than 32 bits, so a value cut short on its way into the payload would be noticed.
        r->latencyUs[0] = 0x1122334455ull;
        r->latencyUs[1] = 7;
        // The gathering pass goes by this time to decide whether the volume is in use; a volume
        // never given one is skipped.
        volume->arrayLastIo[0] = OxsPlatformGetTime() + ahead;
        ZarvoPlatformUnlock(&volume->volLock);
    }
    static std::vector<scripted::Seen> LogSelects()
    {
        // The script's lock is held while copying, since commands can arrive from a worker thread
        // at the same time.
        std::lock_guard<std::mutex> g(scripted::script.lock);
        std::vector<scripted::Seen> out;
        // Operation code 0x4C is LOG SELECT; anything else the device saw is left out.
        for (const scripted::Seen &s : scripted::script.seen)
            if (!s.cdb.empty() && s.cdb[0] == 0x4C)
                out.push_back(s);
        return out;
    }
    static void RecordJob(uint32_t kind, uint32_t value)
    {
        std::lock_guard<std::mutex> g(fake->lock);
        fake->jobs.emplace_back(kind, value);
    }
    struct Equipment {
        MpxDevice *path;
        DEVICE_OBJECT *device;
        DsmZarvoDev *record;
    };
    std::vector<Equipment> equipment;
    ZarvoDaemon *winDaemon = nullptr;
    ZarvoRWSema *swapAll = nullptr;
    MpxPeriodicTunables savedTunables{};
    MpxPerfStatsSettings savedSettings{};
};

// ---- LOG SELECT and LOG SENSE -------------------------------------------------------------------------

TEST_F(ReportTest, LogSelectAndLogSenseSendTheirCdbWithTheData)
{
    MpxDevice *p = Volume(1);
    // Bytes 7 and 8 of the CDB carry the length, high byte first: 1024 becomes 4 and 0, and 300,
    // which is 0x12C, becomes 1 and 0x2C. A check condition gives result 1, as does a length that
    // was never sent.
    struct Case {
        bool select;
        uint8_t page;
        uint32_t length;
        scripted::Answer answer;
        int32_t result;
        std::vector<uint8_t> cdb;
    } cases[] = {
        {true, 0x3E, 3, scripted::Good(), 0, {0x4C, 0, 0x3E, 0, 0, 0, 0, 0, 3, 0}},
        {false, 0x3D, 1024, scripted::Good({0x3D, 0, 0, 4}), 0, {0x4D, 0, 0x3D, 0, 0, 0, 0, 4, 0, 0}},
        {true, 0x7C, 300, scripted::Check(5, 0x26), 1, {0x4C, 0, 0x7C, 0, 0, 0, 0, 1, 0x2C, 0}},
        {false, 0x3C, 0x10000, scripted::Good(), 1, {}}, // beyond the CDB's length field: not sent
    };
    for (const Case &c : cases) {
        scripted::Answer answer = c.answer;
        // Resetting per row also empties the list of seen commands, which the zero count of the
        // unsent row relies on.
        scripted::script.Reset([answer](const std::vector<uint8_t> &, int) { return answer; });
        std::vector<uint8_t> buffer(c.length, 0x5A);
        ZarvoSCSIStatus_t status{};
        int32_t result = c.select ? MpxSendLogSelect(p->lower, c.page, buffer.data(), c.length, &status)
                                  : MpxSendLogSense(p->lower, c.page, buffer.data(), c.length, &status);
        EXPECT_EQ(result, c.result) << (int)c.page;
        if (c.cdb.empty()) {
            EXPECT_EQ(scripted::script.Count(), 0u);
            // With no command sent there is no SCSI status to report, so the refusal shows in
            // cmdStatus.
            EXPECT_EQ(status.cmdStatus, ZARVO_SCSI_CMD_INVALID);
            continue;
        }
        ASSERT_GE(scripted::script.Count(), 1u);
        const scripted::Seen &seen = scripted::script.seen.back();
        EXPECT_EQ(seen.cdb, c.cdb);
        EXPECT_EQ(seen.length, c.length);
        if (c.select) {
            EXPECT_EQ(seen.dataOut, buffer);
        } else {
            // The buffer was filled with 0x5A, so this byte proves that the device's answer
            // reached it.
            EXPECT_EQ(buffer[0], 0x3D);
        }
        EXPECT_EQ(status.scsiStatus, answer.scsiStatus);
    }
}

// ---- switches -----------------------------------------------------------------------------------------

TEST_F(ReportTest, SwitchesQueueOnAndOffWhereTheWishDiffersFromTheFlags)
{
    MpxDevice *p = Volume(1, false);
    // The hooks that would do the work are replaced by recorders, so a job shows up as its kind
    // and the wanted value and leaves the flags alone.
    mpxReportingHooks.devUsageReport = [](MpxDevice *, uint32_t v) { RecordJob(MPX_JOB_DEV_USAGE, v); };
    mpxReportingHooks.perfReport = [](MpxDevice *, uint32_t v) { RecordJob(MPX_JOB_PERF_REPORT, v); };
    mpxReportingHooks.appFingerPrinting = [](MpxDevice *, uint32_t v) {
        RecordJob(MPX_JOB_APP_FINGERPRINT, v);
    };
    using Jobs = std::vector<std::pair<uint32_t, uint32_t>>;
    // A job is expected only where the wish, module word on and switch answering 1, differs from
    // the flag. Kind 12 is device usage, 10 the performance report and 13 finger printing; flags 7
    // means all three are on. In the third row the report is on but its switch is off, so it gets
    // an off job, usage is already right, and finger printing gets an on job.
    struct Case {
        uint32_t enabled;
        std::map<int32_t, int32_t> switches;
        uint16_t flags;
        Jobs jobs;
    } cases[] = {
        {1, {}, 0, {{12, 1}, {10, 1}, {13, 1}}},
        {0, {}, 7, {{12, 0}, {10, 0}, {13, 0}}},
        {1, {{3, 0}}, MPX_REPORT_PERF | MPX_REPORT_DEV_USAGE, {{10, 0}, {13, 1}}},
        {1, {{2, 5}}, 0, {{12, 1}, {10, 1}}}, // a switch counts only when it answers 1
        {1, {}, 7, {}},
    };
    for (const Case &c : cases) {
        fake->jobs.clear();
        fake->switches = c.switches;
        lam->devUsageEnabled = lam->perfRptEnabled = lam->appFpEnabled = c.enabled;
        p->stsys->reportingFlags = c.flags;
        MpxCheckReportingSwitches(p);
        // The jobs run on a worker; with busyCount back at zero they have all been recorded, and
        // an empty list really means none was queued.
        EXPECT_TRUE(Eventually([&] { return p->busyCount == 0; }));
        std::lock_guard<std::mutex> g(fake->lock);
        EXPECT_EQ(fake->jobs, c.jobs) << c.enabled << " " << c.flags;
        EXPECT_EQ(p->stsys->reportingFlags, c.flags) << "only a job changes a flag";
    }
}

// ---- the performance report ----------------------------------------------------------------------------

TEST_F(ReportTest, ReportCarriesTheHostAndBigEndianCountersOfTheVolumesInUse)
{
    MpxDevice *p1 = Volume(1), *p2 = Volume(2), *idle = Volume(3);
    MpxFederation *federation = p1->vol->federation;
    // The counters are filled under the same hold of the lock as the enable, so that the first
    // report already finds two volumes in use. The third volume gets no counters and must be left
    // out.
    Locked([&] {
        EXPECT_EQ(MpxEnablePerfStatsReporting(federation, 1), 0u);
        ASSERT_NE(p1->stsys->perfContext, nullptr);
        EXPECT_EQ(p1->stsys->reportingFlags, MPX_REPORT_PERF);
        Used(p1->vol, 3, 5);
        Used(p2->vol, 0x10000, 1);
    });
    ASSERT_TRUE(Eventually([] { return LogSelects().size() == 1; }));
    scripted::Seen seen = LogSelects()[0];
    // The header takes 80 bytes and each volume 72, so two volumes give 224, which fits in the
    // last length byte of the CDB.
    const uint32_t length = 80 + 72 * 2;
    EXPECT_EQ(seen.cdb, (std::vector<uint8_t>{0x4C, 0, 0x3E, 0, 0, 0, 0, 0, (uint8_t)length, 0}));
    ASSERT_EQ(seen.dataOut.size(), length);
    const uint8_t *d = seen.dataOut.data();
    EXPECT_EQ(d[0], 0x3E);
    // The page length does not count the four bytes up to and including itself: 224 becomes 220.
    EXPECT_EQ(Get16(d + 2), length - 4);
    EXPECT_EQ(Get16(d + 4), 1u);
    EXPECT_EQ(d[9], 1);
    // The host name is cut at its first dot and fills 32 bytes from offset 10; the identity
    // follows at 42 with 36 bytes, and the volume count at 78.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 10), 6), std::string("host1\0", 6));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d + 42), 36), kUuid);
    EXPECT_EQ(Get16(d + 78), 2u);
    // The key comes from each path's INQUIRY data.
    std::map<uint64_t, const uint8_t *> byReads;
    // The order of the volumes in the payload is not fixed, so the records are found by their read
    // counts, 3 and 0x10000, at offset 8.
    for (int i = 0; i < 2; i++)
        byReads[Get64(d + 80 + 72 * i + 8)] = d + 80 + 72 * i;
    ASSERT_EQ(byReads.count(3), 1u);
    ASSERT_EQ(byReads.count(0x10000), 1u);
    const uint8_t *r = byReads[3];
    EXPECT_EQ(r[0], 0xD0);
    EXPECT_EQ(r[7], 1);
    // After the key and the reads come, eight bytes each, the writes, kilobytes read (3 * 4 = 12),
    // kilobytes written (5 * 8 = 40) and the two latencies; the last sixteen bytes are zero.
    EXPECT_EQ(Get64(r + 16), 5u);
    EXPECT_EQ(Get64(r + 24), 12u);
    EXPECT_EQ(Get64(r + 32), 40u);
    EXPECT_EQ(Get64(r + 40), 0x1122334455ull);
    EXPECT_EQ(Get64(r + 48), 7u);
    EXPECT_EQ(Get64(r + 56) | Get64(r + 64), 0u);
    EXPECT_EQ(p1->vol->arrayPerf[0]->deviceKey[0], 0xD0) << "the key is kept";
    EXPECT_TRUE(LogHas(std::string("Skipping device ") + idle->vol->idName + " NOT IN USE - curTime "));
    EXPECT_TRUE(LogHas("Reporting 2 Volume performance statistics to array FRAME1 idx 0"));

    // Turning reporting off undoes all of it: the context, the flag and the record of each volume,
    // including the idle one.
    Locked([&] { EXPECT_EQ(MpxEnablePerfStatsReporting(federation, 0), 0u); });
    EXPECT_EQ(p1->stsys->perfContext, nullptr);
    EXPECT_EQ(p1->stsys->reportingFlags, 0u);
    for (MpxDevice *p : {p1, p2, idle})
        EXPECT_EQ(p->vol->arrayPerf[0], nullptr);
}

TEST_F(ReportTest, ReportsFollowEachIntervalUntilStopped)
{
    // Set before reporting is enabled so that the daemon starts with the short interval; several
    // reports then arrive within the wait.
    mpxPerfStats.reportIntervalMs = 20;
    MpxDevice *p = Volume(1);
    Locked([&] {
        MpxEnablePerfStatsReporting(p->vol->federation, 1);
        Used(p->vol, 1, 1, 3600 * kSecond); // a last use ahead of the clock still counts as in use
    });
    ASSERT_TRUE(Eventually([] { return LogSelects().size() >= 3; }));
    // Stops this one storage system directly instead of going through its federation.
    Locked([&] { MpxStopPerfStatsReporting(p->stsys); });
    EXPECT_EQ(p->stsys->perfContext, nullptr);
}

TEST_F(ReportTest, FourHundredAndOneVolumesGoInListsOf400And1)
{
    std::vector<MpxDevice *> paths;
    for (uint32_t i = 1; i <= 401; i++) {
        paths.push_back(Volume(i, false));
        // All 401 volumes are reported, but the list has to go out through the one path that is
        // alive and has a device.
        paths.back()->dead = i != 1 ? 1u : 0u; // one path carries the reports
    }
    Equip(paths[0]);
    Locked([&] {
        MpxEnablePerfStatsReporting(paths[0]->vol->federation, 1);
        for (MpxDevice *p : paths)
            Used(p->vol, 1, 2);
    });
    // The full list is 80 + 72 * 400 = 28880 bytes, which still fits in the 16-bit length field;
    // the volume left over goes in a second command of 152 bytes.
    ASSERT_TRUE(Eventually([] { return LogSelects().size() == 2; }));
    std::vector<scripted::Seen> sent = LogSelects();
    EXPECT_EQ(sent[0].dataOut.size(), 80u + 72 * 400);
    EXPECT_EQ(Get16(sent[0].dataOut.data() + 78), 400u);
    EXPECT_EQ(Get16(sent[0].cdb.data() + 7), 80u + 72 * 400);
    EXPECT_EQ(sent[1].dataOut.size(), 80u + 72);
    EXPECT_EQ(Get16(sent[1].dataOut.data() + 78), 1u);
}

TEST_F(ReportTest, ASendNeedsAUsablePathAndLogsARefusal)
{
    // The rows share one path, so the last one also shows that neither a refusal nor an unusable
    // path stops later reports.
    struct Case {
        bool lunz;
        bool dead;
        scripted::Answer answer;
        size_t sent;
        const char *log;
    } cases[] = {
        {false, false, scripted::Check(5, 0x24), 1, "Performance Stats Rpt Failed with S:5 ASC:24 ASCQ:0"},
        {true, false, scripted::Good(), 0, nullptr},  // a KOTH LUNZ path carries no report
        {false, true, scripted::Good(), 0, nullptr},  // nor does a dead one
        {false, false, scripted::Good(), 1, nullptr}, // the next one is sent
    };
    MpxDevice *p = Volume(1);
    // The record is allocated by hand instead of enabling reporting, so no daemon runs and each
    // LOG SELECT comes from the direct call below.
    p->vol->arrayPerf[0] =
        static_cast<MpxVolArrayPerf *>(ZarvoPlatformMalloc(sizeof(MpxVolArrayPerf), ZARVO_MALLOC_ZERO, 0));
    for (const Case &c : cases) {
        scripted::Answer answer = c.answer;
        scripted::script.Reset([answer](const std::vector<uint8_t> &, int) { return answer; });
        QvkDebugLogClear();
        // INQUIRY bytes 8 to 15 hold the vendor and the product starts at 16; these 16 bytes are
        // what marks a KOTH LUNZ path.
        std::memcpy(p->inquiry[0] + 8, c.lunz ? "OXA     KOTHLUNZ" : "TST     ARRAY   ", 16);
        p->dead = c.dead;
        Used(p->vol, 1, 1);
        Locked([&] { MpxGatherVolPerfStats(p->stsys); });
        EXPECT_EQ(LogSelects().size(), c.sent) << c.lunz << c.dead;
        // The line is logged even in the rows where no path can carry the report, so it does not
        // prove that anything was sent.
        EXPECT_TRUE(LogHas("Reporting 1 Volume performance statistics"));
        if (c.log != nullptr) {
            EXPECT_TRUE(LogHas(c.log));
        }
        // The pass must give back its hold on the path whether the command succeeded, was refused
        // or was never sent.
        EXPECT_EQ(p->busyCount, 0);
    }
}

TEST_F(ReportTest, NothingIsGatheredWithoutTheModuleWordOrAHostName)
{
    MpxDevice *p = Volume(1);
    p->vol->arrayPerf[0] =
        static_cast<MpxVolArrayPerf *>(ZarvoPlatformMalloc(sizeof(MpxVolArrayPerf), ZARVO_MALLOC_ZERO, 0));
    Used(p->vol, 1, 1);
    // The two conditions are tried one at a time: first the module's word is off, then it is on
    // again but no host name can be had.
    lam->perfRptEnabled = 0;
    Locked([&] { MpxGatherVolPerfStats(p->stsys); });
    lam->perfRptEnabled = 1;
    fake->stored = false;
    // The name is kept in a global between passes, so one left from earlier would hide the missing
    // registration information.
    mpxDriverSwitches.hostName[0] = '\0';
    Locked([&] { MpxGatherVolPerfStats(p->stsys); });
    EXPECT_FALSE(LogHas("Gathering Volume performance statistics"));
    EXPECT_EQ(scripted::script.Count(), 0u);
    fake->stored = true;
    Locked([&] { MpxGatherVolPerfStats(p->stsys); });
    EXPECT_STREQ(mpxDriverSwitches.hostName, "host1") << "filled and cut at its first dot";
    EXPECT_EQ(LogSelects().size(), 1u);
}

// The module's word turned off by the extension-mode command: the next
// pass refreshes the switches and queues the off request, which frees the
// records and stops the daemon.
TEST_F(ReportTest, PerformanceWordOffStopsTheDaemonAfterTheNextPass)
{
    // Static, because the storage system still points at it when TearDown runs, after the test
    // body has returned.
    static uint32_t arrayData[4];
    MpxExtSettingsInit();
    lam->portDataTime = FakePortDataTime;
    lam->getPortData = FakePortData;
    MpxDevice *p = Volume(1);
    p->stsys->arrayData = arrayData;
    MpxPeriodicCallout(1);
    // The callout only queues the on request; the context appears once the job has run, and
    // busyCount shows that it has finished.
    ASSERT_TRUE(Eventually([&] { return p->stsys->perfContext != nullptr && p->busyCount == 0; }));
    EXPECT_NE(p->vol->arrayPerf[0], nullptr);
    EXPECT_TRUE(
        Eventually([] { return LogHas("Gathering Volume performance statistics for array FRAME1 Idx 0"); }));

    MpxExtModeInfo info{};
    std::strcpy(info.moduleName, "testlam");
    // The current settings are read first and written back with one field changed, so the module's
    // other words keep their values.
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_EXT_MODE, &info, sizeof info), 0u);
    info.perfRptEnabled = 0;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), 0u);
    EXPECT_EQ(fake->portDataTime, 0) << "the command asks for a refresh";
    // This pass does the refresh the command asked for, finds the word off while the flag is still
    // on, and queues the off job.
    MpxPeriodicCallout(1);
    EXPECT_TRUE(Eventually([&] { return p->stsys->perfContext == nullptr && p->busyCount == 0; }));
    EXPECT_EQ(p->vol->arrayPerf[0], nullptr);
    EXPECT_EQ(p->stsys->reportingFlags, 0u);
    EXPECT_TRUE(LogHas("Uninitialized device performance reporting flag -> 0"));
    MpxExtSettingsFini();
}

TEST_F(ReportTest, EnablingWithoutAFederationTakesThoseWhoseSwitchIsOn)
{
    // With an interval of 0 no daemon is started: the records and the flag appear, but perfContext
    // stays null.
    mpxPerfStats.reportIntervalMs = 0; // records and flags only
    // No path has been added yet, so there is no federation to go through, and that is an error.
    Locked([] { EXPECT_EQ(MpxEnablePerfStatsReporting(nullptr, 1), OXS_STATUS_NO_OBJECT); });
    MpxDevice *p = Volume(1, false);
    fake->switches[3] = 0;
    // A switch that is off is not an error: the call returns 0 and leaves the volume without a
    // record.
    Locked([] { EXPECT_EQ(MpxEnablePerfStatsReporting(nullptr, 1), 0u); });
    EXPECT_EQ(p->vol->arrayPerf[0], nullptr);
    fake->switches[3] = 1;
    Locked([] { EXPECT_EQ(MpxEnablePerfStatsReporting(nullptr, 1), 0u); });
    EXPECT_NE(p->vol->arrayPerf[0], nullptr);
    EXPECT_EQ(p->stsys->reportingFlags, MPX_REPORT_PERF);
    EXPECT_EQ(p->stsys->perfContext, nullptr);
    EXPECT_TRUE(LogHas("Initialized device performance reporting flag  -> 4"));
}

// ---- device usage, finger printing, mount statistics ------------------------------------------------------

TEST_F(ReportTest, DeviceUsageKeepsARecordPerVolumeWhileTheArraySwitchIsOn)
{
    MpxDevice *p = Volume(1, false);
    MpxFederation *federation = p->vol->federation;
    // Unlike the performance report, device usage does not take a null federation to mean all of
    // them.
    EXPECT_EQ(MpxSetupDevUsageReporting(nullptr, 1), OXS_STATUS_INVALID_ARGUMENT);
    fake->switches[6] = 0;
    // Success is returned although the array's switch is off; the missing record and flag are what
    // show it.
    Locked([&] { EXPECT_EQ(MpxSetupDevUsageReporting(federation, 1), 0u); });
    EXPECT_EQ(p->vol->usageKept, 0u);
    EXPECT_EQ(p->stsys->reportingFlags, 0u);
    fake->switches[6] = 1;
    Locked([&] { EXPECT_EQ(MpxSetupDevUsageReporting(federation, 1), 0u); });
    EXPECT_EQ(p->vol->usageKept, 1u);
    EXPECT_EQ(p->stsys->reportingFlags, MPX_REPORT_DEV_USAGE);
    EXPECT_TRUE(LogHas("Initialized device mount status reporting flag -> 1"));
    // Set by hand to show that turning reporting off also clears what was noted about use, not
    // just the record's flag.
    p->vol->usageInUse = 1;
    Locked([&] { EXPECT_EQ(MpxSetupDevUsageReporting(federation, 0), 0u); });
    EXPECT_EQ(p->vol->usageKept, 0u);
    EXPECT_EQ(p->vol->usageInUse, 0u);
    EXPECT_EQ(p->stsys->reportingFlags, 0u);
    EXPECT_TRUE(LogHas("UnInitialized device mount status reporting flag -> 0"));
}

// A volume that comes to a storage system whose reporting is set up gets
// its records at its first good path test.
TEST_F(ReportTest, AGoodPathTestGivesALateVolumeItsRecords)
{
    MpxDevice *p = Volume(1, false);
    lam->devUsageEnabled = 1;
    // Called three times with one thing changed each time: no flags set, flags set but a KOTH LUNZ
    // path, then an ordinary path. The last call alone creates the records.
    MpxKeepReportingRecords(p, p->vol);
    EXPECT_EQ(p->vol->arrayPerf[0], nullptr) << "nothing set up yet";
    EXPECT_EQ(p->vol->usageKept, 0u);
    p->stsys->reportingFlags = MPX_REPORT_PERF | MPX_REPORT_DEV_USAGE;
    std::memcpy(p->inquiry[0] + 8, "OXA     KOTHLUNZ", 16);
    MpxKeepReportingRecords(p, p->vol);
    EXPECT_EQ(p->vol->arrayPerf[0], nullptr) << "not through a KOTH LUNZ path";
    std::memcpy(p->inquiry[0] + 8, "TST     ARRAY   ", 16);
    MpxKeepReportingRecords(p, p->vol);
    EXPECT_NE(p->vol->arrayPerf[0], nullptr);
    EXPECT_EQ(p->vol->usageKept, 1u);
}

TEST_F(ReportTest, FingerPrintingNeedsTheTableAndIsTornDownWhicheverSideTurnedItOff)
{
    MpxDevice *p = Volume(1, false);
    // A nonzero answer means that the table could not be set up.
    fake->pntAnswer = 1;
    MpxSetupAppFingerPrinting(p, 1);
    EXPECT_EQ(p->stsys->reportingFlags, 0u) << "no table, no flag";
    fake->pntAnswer = 0;
    MpxSetupAppFingerPrinting(p, 1);
    EXPECT_EQ(p->stsys->reportingFlags, MPX_REPORT_APP_FP);
    EXPECT_TRUE(LogHas("Initialized flag set -> 2 for App finger printing Feature inkernel"));
    // The array turned its switch off itself: the flag goes all the same,
    // so that the next refresh asks for nothing more.
    fake->switches[2] = 0;
    lam->appFpEnabled = 1;
    // Takes the performance report out of the picture, so that a busy path below would point to
    // finger printing.
    lam->perfRptEnabled = 0;
    MpxSetupAppFingerPrinting(p, 0);
    EXPECT_EQ(p->stsys->reportingFlags, 0u);
    // The switch is off and the flag is now off too, so wish and flag agree; a flag left on would
    // queue another off job with each refresh.
    MpxCheckReportingSwitches(p);
    EXPECT_EQ(p->busyCount, 0) << "nothing queued";
}

TEST_F(ReportTest, MountStatisticsFallDueByTheIntervalOfCommand328)
{
    uint32_t seconds = 5;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_MOUNT_STATS_INTERVAL, &seconds, sizeof seconds), 0u);
    EXPECT_EQ(mpxTunables.mountStatsInterval, 5u);
    // The size has to be exactly that of the 4-byte value, and a null buffer gets the same answer
    // as a wrong size.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_MOUNT_STATS_INTERVAL, &seconds, 8), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_MOUNT_STATS_INTERVAL, nullptr, 4), OXS_STATUS_BAD_SIZE);

    MpxDevice *p = Volume(1, false);
    MpxVol *volume = p->vol;
    lam->devUsageEnabled = 1;
    Locked([&] { MpxSetupDevUsageReporting(volume->federation, 1); });
    // No report has been made for this volume yet, so the first one is due at once. It is queued,
    // hence the wait for the count.
    MpxPeriodicMountStats(p, volume);
    ASSERT_TRUE(Eventually([] { return fake->mountReports == 1; }));
    EXPECT_TRUE(LogHas(std::string("Enqueuing mount stats request device ")));
    EXPECT_STREQ(mpxDriverSwitches.hostName, "host1");
    MpxPeriodicMountStats(p, volume);
    EXPECT_EQ(p->busyCount, 0) << "not due within 5 s";
    // The time of the last report is moved back by the whole interval, in nanoseconds, instead of
    // waiting five seconds.
    volume->lastMountReport -= 5 * kSecond;
    MpxPeriodicMountStats(p, volume);
    ASSERT_TRUE(Eventually([] { return fake->mountReports == 2; }));

    // No host name to report with: nothing is sent.
    fake->host.clear();
    volume->lastMountReport = 0;
    MpxPeriodicMountStats(p, volume);
    EXPECT_TRUE(LogHas(" Host Name not avaliable. Avoid sending Mount stats"));
    // The pass that could not report leaves the time alone, so the volume remains due.
    EXPECT_EQ(volume->lastMountReport, 0u);
    EXPECT_TRUE(Eventually([&] { return p->busyCount == 0; }));
    EXPECT_EQ(fake->mountReports, 2);
}

} // namespace
} // namespace mpx_perfstats_test
