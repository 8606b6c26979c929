// Private slot 3 on a booted default machine with the multipath driver
// (--mpio), called as a client calls it: module and driver-wide settings
// read back from the driver, their audit entries in the machine's event log,
// the codes it refuses and the module file they leave alone, and the volume
// and path methods by name, HBA, class and identity over the session's
// snapshot. The machine's devices admit administrators only: root.
#include "manage_machine.h"

#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/qvxml.h"
#include "status_check.h"

#include "qvtest/require.h"

#include <fstream>
#include <sstream>

namespace manage_method_e2e_test
{

namespace
{

constexpr const char *kHost = "METHODHOST";
// Module slots: the same number goes into arrayIdxs of a request by class and is compared with the
// lamType of a volume entry, so one constant serves both the request and the check of its effect.
constexpr uint32_t kKaldSlot = 0, kVortagenSlot = 1, kGenericSlot = 7;

// Copies the four bytes out, because the offset carries no promise of alignment. The range is not
// checked: offset + 4 must lie within the record. Taking a void pointer lets it read path records,
// volume fields and the driver's extension-mode record alike.
uint32_t word(const void *record, size_t offset)
{
    uint32_t w;
    memcpy(&w, static_cast<const uint8_t *>(record) + offset, 4);
    return w;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name and slot are copies and outlive a refresh. The record points into the session's
// snapshot, so anything needed from it after the next manage() or volumes() must be copied first.
struct Volume {
    std::string name;
    uint32_t slot;
    MpapiSnapVolume *record;
    // Path records lie one after another at a fixed stride; p must be below record->nPaths.
    const uint8_t *path(uint32_t p) const { return record->pathRecords + p * MPAPI_PATH_RECORD_BYTES; }
};

// Tests build a request with request(), send it with manage(), then read the result in three
// places: the rows in out_ and status in s_, the driver's own records through ext_word() and
// perf_service(), and a new snapshot through volumes(). Since both manage() and volumes() refresh
// the one session, each of them invalidates the record pointers gathered before.
class MethodMachine : public managefix::Machine
{
protected:
    static void SetUpTestSuite() { StartMachine(kHost); }
    // Releases the rows the last call left in out_ before the base class closes the session. It
    // also runs when SetUp skipped the test, with out_ still zeroed.
    void TearDown() override
    {
        qvmp_OutBufFreeLists(&out_);
        managefix::Machine::TearDown();
    }

    // Slot 3 on a fresh snapshot, as the XML method calls it.
    int manage(qvmp_InBuf_t &in)
    {
        // out_ is reused for every call, so the rows of the previous call go first. A test must
        // read the rows it wants before it calls manage() again.
        qvmp_OutBufFreeLists(&out_);
        // The refresh has a status of its own, so that s_ holds what the method reported and
        // nothing else.
        qvmp_StatusMsg_t refresh;
        EXPECT_EQ(qvmp_SessionRefresh(session_, &refresh), 0) << std::hex << refresh.errNo;
        qvmp_ConfigId_t id{};
        using Op =
            int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *, qvmp_StatusMsg_t *);
        // The table entry is cast to the method's real signature before the call. The compiler
        // cannot check this cast, so Op has to change together with the method.
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtManageMethod)(session_, &id, &in, &out_,
                                                                                &s_);
    }
    // Without classes the option mask stays 0 and the caller may assign it. With classes the
    // by-class bit is already set, so a further option has to be added with |=, or the request
    // loses its class selection. The class count must fit arrayIdxs.
    static qvmp_InBuf_t request(uint32_t cmd, uint32_t setVal, std::vector<uint32_t> classes = {})
    {
        qvmp_InBuf_t in{};
        in.cmd = cmd;
        in.setVal = setVal;
        if (!classes.empty())
            in.optionMask = QVMP_OPT_BY_CLASS;
        in.numArrays = static_cast<uint32_t>(classes.size());
        for (size_t k = 0; k < classes.size(); ++k)
            in.arrayIdxs[k] = classes[k];
        return in;
    }
    // A word of the driver's extension-mode record of a module key.
    uint32_t ext_word(const char *key, size_t offset)
    {
        // One buffer is both question and answer: the module key goes in and the driver's record
        // comes back in its place. It starts zeroed, so a 0 from this method means something only
        // if the expectation on the call held.
        MpxExtModeInfo r{};
        snprintf(r.moduleName, sizeof r.moduleName, "%s", key);
        uint32_t st = 0;
        EXPECT_EQ(
            DsmExtensionCommand(MpapiLibraryDriverHandle(), "Mpx", MP_IOCMD_GET_EXT_MODE, &r, sizeof r, &st),
            0)
            << std::hex << st;
        return word(&r, offset);
    }
    GetSetPerfSvc perf_service()
    {
        GetSetPerfSvc p{};
        // The version is part of the request and has to be set before the call, which answers in
        // the same structure.
        p.ver = 3;
        uint32_t st = 0;
        EXPECT_EQ(
            DsmExtensionCommand(MpapiLibraryDriverHandle(), "Mpx", MP_IOCMD_GET_PERF_SVC, &p, sizeof p, &st),
            0);
        return p;
    }
    // The volumes of a fresh snapshot with their slots (valid until the next
    // refresh).
    std::vector<Volume> volumes()
    {
        qvmp_StatusMsg_t s;
        std::vector<Volume> vols;
        EXPECT_EQ(qvmp_SessionRefresh(session_, &s), 0);
        void **list = nullptr, **show = nullptr;
        uint16_t count = 0, shown = 0;
        if (qvmp_getVolList(session_, 0, &list, &count, 0, 0, &s) != 0 || count == 0)
            return vols;
        // The slots are read only after this call has succeeded. If it fails, the result is empty
        // although volumes were listed, which is why callers check for an empty result before they
        // index it.
        if (qvmp_getVolShow(session_, 0, 0, list[0], &show, &shown, 0, nullptr, &s) == 0) {
            for (uint16_t v = 0; v < count; ++v) {
                auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
                // The device name is copied here because the list is released below; the volume
                // pointer is kept as it is and belongs to the snapshot.
                vols.push_back({e->list.pseudoDevName, static_cast<uint32_t>(e->pvt.lamType), e->volume});
            }
            qvmp_SessionObjRelease(session_, show, &s);
        }
        qvmp_SessionObjRelease(session_, list, &s);
        return vols;
    }
    // Takes a new snapshot each time, so results of an earlier call lose their records.
    std::vector<Volume> of_slot(uint32_t slot)
    {
        std::vector<Volume> out;
        for (const Volume &v : volumes())
            if (v.slot == slot)
                out.push_back(v);
        return out;
    }
    static std::string eventlog() { return run_simctl({"eventlog", machine_}).out; }
    // Counts instead of merely finding, because the machine is booted once for the suite and its
    // logs still hold lines from earlier tests; callers compare a count from before with one from
    // after.
    static size_t occurrences(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // The machine's C drive is a directory on the host, so a test can plant and read this file
    // directly.
    static std::string lams_file()
    {
        return machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/mpaa.lams";
    }

    qvmp_OutBuf_t out_{};
    qvmp_StatusMsg_t s_{};
};

TEST_F(MethodMachine, PeriodicAutoRestoreForKaldReachesTheDriverAndIsAudited)
{
    // The setting is saved, switched on, then off, so at least one of the two requests is a real
    // change whatever the start value was. The last request puts the saved value back.
    uint32_t original = ext_word("kald", 100);
    qvmp_InBuf_t in = request(QVMP_MANAGE_PERIODIC_RESTORE, 1, {kKaldSlot});
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    EXPECT_EQ(ext_word("kald", 100), 1u);
    in = request(QVMP_MANAGE_PERIODIC_RESTORE, 0, {kKaldSlot});
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    expect_clean(s_);
    EXPECT_EQ(ext_word("kald", 100), 0u);
    // One class was named, so there is one row.
    EXPECT_EQ(out_.numStatus, 1u);
    std::string log = eventlog();
    EXPECT_NE(log.find("oxavAudit: Info: cmd=MPAPI: Succeeded to set periodic auto restore:on on kald"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("oxavAudit: Info: cmd=MPAPI: Succeeded to set periodic auto restore:off on kald"),
              std::string::npos);
    in = request(QVMP_MANAGE_PERIODIC_RESTORE, original, {kKaldSlot});
    EXPECT_EQ(manage(in), 0);
}

TEST_F(MethodMachine, RefusedRequestsLeaveTheModuleFileAloneUnlessTheyAreRefusedAfterIt)
{
    // The text stands in for the module list. If it is still there after a refusal, the request
    // was turned down before the list was written; if it is gone, the refusal came later. It is
    // planted once, so the case that rewrites the file has to come last.
    const std::string marker = "left by the test\n";
    std::ofstream(lams_file()) << marker;
    struct Case {
        uint32_t cmd, option;
        uint32_t errNo;
        bool rewritten;
    } cases[] = {
        {28, 0, 0x0EBAD010, false},
        {QVMP_MANAGE_PERIODIC_RESTORE, QVMP_OPT_BY_CLASS, 0x0EBAD001, false},
        {25, 0, 0x0EBAD010, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cmd);
        qvmp_InBuf_t in = request(k.cmd, 0);
        // request() was given no classes, so the second case sets the by-class option with
        // numArrays at 0: a selection by class that names none, refused as 0x0EBAD001 and not as
        // an unsupported command.
        in.optionMask = k.option;
        EXPECT_EQ(manage(in), -1);
        EXPECT_EQ(s_.errStatus, -2);
        EXPECT_EQ(s_.errNo, k.errNo);
        if (k.errNo == 0x0EBAD010) {
            EXPECT_STREQ(s_.data, "Received unsupported command.");
        }
        std::string now = read_all(lams_file());
        EXPECT_EQ(now == marker, !k.rewritten) << now;
    }
    // The last case was refused, yet left a real module list in place of the marker.
    EXPECT_NE(read_all(lams_file()).find("managed:kald"), std::string::npos);
}

TEST_F(MethodMachine, TheLatencyMonitorSwitchedOffClearsTheMaximaAndAThresholdForAllIsNotAudited)
{
    qvmp_InBuf_t in = request(QVMP_MANAGE_LATENCY_MONITOR, 1);
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    EXPECT_EQ(ext_word("kald", 132), 1u);
    run_simctl({"io", machine_, "--disk", "0", "--size", "256K"}, {}, std::chrono::seconds(60));
    // Adds up the word at 956 of every path in a new snapshot. The words are unsigned and the sum
    // has 64 bits, so a sum of 0 means that each single one is 0.
    auto maxima = [&] {
        uint64_t sum = 0;
        for (const Volume &v : volumes())
            for (uint32_t p = 0; p < v.record->nPaths; ++p)
                sum += word(v.path(p), 956);
        return sum;
    };
    // The threshold in force is sent back unchanged: the request runs in full, and there is
    // nothing to restore afterwards.
    uint32_t threshold = ext_word("", 136);
    size_t audits = occurrences(eventlog(), "oxavAudit: ");
    in = request(QVMP_MANAGE_LATENCY_THRESHOLD, threshold);
    ASSERT_EQ(manage(in), 0);
    EXPECT_EQ(occurrences(eventlog(), "oxavAudit: "), audits) << "nothing named, nothing audited";
    // Taken before the monitor is switched off, to show in the failure message what there was to
    // clear.
    uint64_t on = maxima();
    in = request(QVMP_MANAGE_LATENCY_MONITOR, 0);
    ASSERT_EQ(manage(in), 0);
    EXPECT_EQ(ext_word("kald", 132), 0u);
    EXPECT_EQ(maxima(), 0u) << "before " << on;
}

TEST_F(MethodMachine, AutostandbyAndTheKalderionReportsKeepToTheirModules)
{
    qvmp_InBuf_t in = request(QVMP_MANAGE_AUTOSTANDBY, QVMP_ASB_IOPF_LIMIT);
    in.xtraSetVal[0] = 10;
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    // The driver's word and the user's number differ: the limit of 10 sent above stands as 30 in
    // the driver, while qvmp_PvtOption below reports 10 again.
    EXPECT_EQ(ext_word("", 164), 30u);
    qvmp_pvtOptionInfo_t options{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(qvmp_PvtOption(session_, &id, &options, &s), 0);
    EXPECT_EQ(options.nIopfAutostandbyLimitUser, 10u);

    // The machine starts with I/O-failure autostandby on.
    uint32_t iopf = ext_word("", 160);
    in = request(QVMP_MANAGE_AUTOSTANDBY, QVMP_ASB_OFF);
    in.optionMask = QVMP_OPT_IOPF;
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    EXPECT_EQ(ext_word("", 160), 0u);
    in = request(QVMP_MANAGE_AUTOSTANDBY, QVMP_ASB_REINITIALIZE);
    in.optionMask = QVMP_OPT_IOPF;
    // Depends on the switch-off just before: reinitializing is refused while I/O-failure
    // autostandby is off.
    EXPECT_EQ(manage(in), -1);
    EXPECT_STREQ(s_.data, "Enable iopf based Autostandby first.");
    in = request(QVMP_MANAGE_AUTOSTANDBY, iopf ? QVMP_ASB_ON : QVMP_ASB_OFF);
    in.optionMask = QVMP_OPT_IOPF;
    EXPECT_EQ(manage(in), 0);
    EXPECT_EQ(ext_word("", 160), iopf);
    in = request(QVMP_MANAGE_AUTOSTANDBY, QVMP_ASB_ON, {kVortagenSlot});
    // Added with |= to keep the by-class bit from request(); the refusal has to name the module.
    in.optionMask |= QVMP_OPT_PROXIMITY;
    EXPECT_EQ(manage(in), -1);
    EXPECT_STREQ(s_.data, "vortagen is not a federated storage\n");

    in = request(QVMP_MANAGE_APP_FINGERPRINT, 1, {kVortagenSlot});
    // A class that does not support fingerprints is not a failure of the call: it returns 0 and
    // the reason stands in that class's row. The proximity request above, in contrast, fails as a
    // whole with its text in s_.
    ASSERT_EQ(manage(in), 0);
    ASSERT_EQ(out_.numStatus, 1u);
    EXPECT_STREQ(out_.pStatus[0].data, "Unsupported class.");
    in = request(QVMP_MANAGE_APP_FINGERPRINT, 1, {kKaldSlot});
    ASSERT_EQ(manage(in), 0);
    EXPECT_EQ(ext_word("kald", 192), 1u);
    in = request(QVMP_MANAGE_APP_FINGERPRINT, 0, {kKaldSlot});
    EXPECT_EQ(manage(in), 0);
}

TEST_F(MethodMachine, ThePerformanceMonitorKeepsItsRangeAndHostRegistrationItsModules)
{
    qvmp_InBuf_t in = request(QVMP_MANAGE_PERF_MONITOR, 1);
    // The interval is given in milliseconds and judged in seconds: 59000 is 59 and falls below the
    // minimum of 60, while 60000 further down is exactly 60 and is accepted. The second value is
    // the number of samples.
    in.xtraSetVal[0] = 59000;
    in.xtraSetVal[1] = 10;
    EXPECT_EQ(manage(in), -1);
    EXPECT_STREQ(s_.data, "perfmon interval of is 59 out of range.\n\tSupported range is 60to 86400seconds");
    EXPECT_EQ(perf_service().bEnable, 0u);
    in.xtraSetVal[0] = 60000;
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    GetSetPerfSvc on = perf_service();
    EXPECT_EQ(on.bEnable, 1u);
    // Data kept from an earlier sampling run is gone with the switch.
    const std::string persisted = machine_ + "/fs/C/Program Files/OXA/Quorvanel/quorvanel_pmi.txt";
    EXPECT_EQ(read_all(persisted), "0:There's no Data\n");
    // Planted while the monitor runs, so that the check after the switch-off cannot pass on the
    // text left by the switch-on. The temporary stream closes at the end of the statement, so the
    // text is in the file by then.
    std::ofstream(persisted) << "7:stale";
    EXPECT_EQ(on.iMsecInt, 60000u);
    EXPECT_EQ(on.nSamples, 10u);
    // The same request again, with a valid interval: it is refused because the monitor already
    // runs.
    EXPECT_EQ(manage(in), -1);
    EXPECT_STREQ(s_.data, "PerfMon is already enabled.\nTo change interval, set perfmon off first");
    in.setVal = 0;
    ASSERT_EQ(manage(in), 0);
    EXPECT_EQ(perf_service().bEnable, 0u);
    EXPECT_EQ(read_all(persisted), "0:There's no Data\n");

    // The host's record goes to the driver, which registers the host again.
    in = request(QVMP_MANAGE_UPDATE_HOST_REG, 0);
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    qvmp_pvtHostRegInfo_t info{};
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(qvmp_PvtGetHostRegInfo(&info, &s), 0) << std::hex << s.errNo;
    EXPECT_STRCASEEQ(info.hostName, kHost);
    EXPECT_EQ(eventlog().find("Succeeded to update host registration"), std::string::npos)
        << "a request naming nothing is not audited";

    in = request(QVMP_MANAGE_HOST_REGISTRATION, 1, {kGenericSlot});
    EXPECT_EQ(manage(in), -1);
    // The same code as for an unsupported command, so the text is what tells the two refusals
    // apart.
    EXPECT_EQ(s_.errNo, 0x0EBAD010u);
    EXPECT_STREQ(s_.data, "generic does not support host registration.\n");
}

TEST_F(MethodMachine, NamesReachTheirPathOrVolumeAndAnHbaWithoutPathsGetsItsRow)
{
    std::vector<Volume> kald = of_slot(kKaldSlot);
    ASSERT_FALSE(kald.empty());
    const uint8_t *first = kald[0].path(0);
    char ctd[64];
    // Builds the native device name from the path record: words 2, 0 and 5 at 32, 760 and 768 give
    // c2t0d5. It has to be done before manage(), whose refresh invalidates the record.
    snprintf(ctd, sizeof ctd, "c%ut%ud%u", word(first, 32), word(first, 760), word(first, 768));
    std::string volume = kald[0].name;
    std::vector<qvmp_Name_t> names(2);
    qvmp_InBuf_t in = request(QVMP_MANAGE_PATH_MODE, 1);
    in.optionMask = QVMP_OPT_BY_DEVICE;
    in.numDevs = 1;
    // The request only points at the names, so the vector must live as long as requests use it; a
    // new name can be written in place between calls.
    in.devNames = names.data();
    snprintf(names[0], sizeof names[0], "%s", ctd);
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo << " " << ctd;
    size_t standby = 0;
    // Looks at the paths of all volumes, not just the named one, so a count of 1 also shows that
    // no other path was switched.
    for (const Volume &v : volumes())
        for (uint32_t p = 0; p < v.record->nPaths; ++p)
            standby += word(v.path(p), 404) != 0;
    EXPECT_EQ(standby, 1u) << ctd;
    in.setVal = 0;
    ASSERT_EQ(manage(in), 0);

    // A bare number names its disk.
    in = request(QVMP_MANAGE_PATH_MODE, 0);
    in.optionMask = QVMP_OPT_BY_DEVICE;
    in.numDevs = 1;
    in.devNames = names.data();
    snprintf(names[0], sizeof names[0], "5");
    ASSERT_EQ(manage(in), 0);
    ASSERT_EQ(out_.numStatus, 1u);
    EXPECT_STREQ(out_.pStatus[0].data, "");
    in.cmd = QVMP_MANAGE_PORT_MODE;
    snprintf(names[0], sizeof names[0], "harddisk5");
    // The disk that path mode just accepted is refused for port mode, and the whole call fails
    // instead of one row.
    EXPECT_EQ(manage(in), -1);
    EXPECT_STREQ(s_.data, "Device specified must be a native device.");

    in = request(QVMP_MANAGE_PATH_MODE, 0);
    in.optionMask = QVMP_OPT_BY_HBA;
    in.numHbas = 1;
    in.hbaNums[0] = 99;
    // An adapter number without paths does not fail the call; its row carries the message.
    ASSERT_EQ(manage(in), 0);
    ASSERT_EQ(out_.numStatus, 1u);
    EXPECT_STREQ(out_.pStatus[0].data, "Bad hba value 99, or not under Quorvanel control.");
}

TEST_F(MethodMachine, APolicyByClassReachesEveryVolumeOfTheClassAndNoOther)
{
    std::vector<Volume> all = volumes();
    std::vector<uint32_t> original;
    for (const Volume &v : all)
        original.push_back(word(v.record->volumeFields, MPAPI_SNAP_VOL_POLICY));
    // Picks a policy that differs from the present one, 2 if it is 3 and otherwise 3, so that the
    // change can be seen. It stays 0 if there is no volume of the class, which the assertion below
    // catches.
    uint32_t policy = 0;
    for (size_t k = 0; k < all.size(); ++k)
        if (all[k].slot == kVortagenSlot)
            policy = original[k] == 3 ? 2 : 3;
    ASSERT_NE(policy, 0u) << "a vortagen volume";
    // Counted before the request, since only the lines added by it matter.
    size_t logged = occurrences(debug_log(), "set to Policy");
    qvmp_InBuf_t in = request(QVMP_MANAGE_POLICY, policy, {kVortagenSlot});
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo << " " << s_.data;
    size_t changed =
        std::count_if(all.begin(), all.end(), [](const Volume &v) { return v.slot == kVortagenSlot; });
    // The driver logs each volume it changed: "Volume %s set to Policy %s".
    EXPECT_TRUE(eventually([&] { return occurrences(debug_log(), "set to Policy") >= logged + changed; }))
        << occurrences(debug_log(), "set to Policy") << " lines, " << logged << " before";
    // manage() refreshed the session, so the old records are gone. Old and new volumes are matched
    // by index, which relies on the snapshot listing them in the same order; the size check guards
    // the indexing into original.
    all = volumes();
    ASSERT_EQ(all.size(), original.size());
    for (size_t k = 0; k < all.size(); ++k) {
        uint32_t now = word(all[k].record->volumeFields, MPAPI_SNAP_VOL_POLICY);
        EXPECT_EQ(now, all[k].slot == kVortagenSlot ? policy : original[k]) << all[k].name;
        qvmp_StatusMsg_t s{};
        // Restores by record and not through manage(), whose refresh would invalidate the records
        // this loop has yet to visit.
        EXPECT_EQ(MpapiSetVolModePolicy(all[k].record, original[k], &s), 0) << all[k].name;
    }
}

TEST_F(MethodMachine, ARestoreByHbaOverADownedLinkWarnsOfTheDeadPathAndMarksItsRow)
{
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    // Means that no dead path has been seen yet. Once one is found, this holds the number in its
    // word at 32, which is then used as the HBA number of the request.
    uint32_t bus = UINT32_MAX;
    ASSERT_TRUE(eventually(
        [&] {
            for (const Volume &v : volumes())
                for (uint32_t p = 0; p < v.record->nPaths; ++p)
                    if (word(v.path(p), 432) != 0)
                        bus = word(v.path(p), 32);
            if (bus != UINT32_MAX)
                return true;
            // Small reads on each disk send I/O down the broken link, so the driver notices the
            // dead path sooner than by waiting alone.
            for (int drive = 0; drive < 6; drive++)
                run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                           std::chrono::seconds(30));
            return false;
        },
        std::chrono::seconds(45)));
    qvmp_InBuf_t in = request(QVMP_MANAGE_RESTORE, 0);
    in.optionMask = QVMP_OPT_BY_HBA;
    in.numHbas = 1;
    in.hbaNums[0] = bus;
    qvmp_ManageSelection_t selection{};
    qvmp_ConfigId_t id{};
    // Called directly because manage() does not give out the selection, whose row marks are
    // checked here. There is no refresh in between: the request acts on the snapshot in which the
    // dead path was just found.
    ASSERT_EQ(MpapiPerformCommands(session_, &id, &in, &selection, &out_, &s_), 0)
        << s_.errStatus << " " << std::hex << s_.errNo;
    // At least one, since several volumes can have a dead path through the same adapter.
    ASSERT_GE(out_.numPathStatus, 1u);
    EXPECT_NE(std::string(out_.pPathStatus[0].data).find("is currently dead."), std::string::npos)
        << out_.pPathStatus[0].data;
    EXPECT_EQ(out_.pPathStatus[0].errNo, 0x940);
    ASSERT_NE(selection.rowMarks, nullptr);
    EXPECT_EQ(selection.rowMarks[0].errNo, 0x940u);
    // The row marks are not part of out_, so the test frees them itself.
    free(selection.rowMarks);
}

// The driver's paths carry identities of its own ("mpio"): one of those is
// not the library's, and the request falls back to the name it came with.
TEST_F(MethodMachine, AnIdentityOfAnotherOwnerIsNotTakenAndNamesNothing)
{
    std::vector<Volume> kald = of_slot(kKaldSlot);
    ASSERT_FALSE(kald.empty());
    OxsDevIdUnion identity;
    // The identity sits at the very start of the path record and is copied out before manage()
    // refreshes the snapshot.
    memcpy(&identity, kald[0].path(0), sizeof identity);
    EXPECT_STREQ(identity.owner, "mpio");
    std::vector<qvmp_Name_t> names(1), ids(1);
    snprintf(names[0], sizeof names[0], "by-identity");
    OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(&identity), sizeof identity, ids[0],
                          sizeof ids[0]);
    qvmp_InBuf_t in = request(QVMP_MANAGE_REMOVE, 0);
    in.optionMask = QVMP_OPT_BY_DEVICE;
    in.numDevs = 1;
    in.devNames = names.data();
    in.devIds = ids.data();
    // Exactly eight characters without a terminating zero, sent along with the encoded identities
    // in devIds.
    memcpy(&in.OxsDevIdMagic, "OxsDevId", 8);
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    ASSERT_EQ(out_.numStatus, 1u);
    EXPECT_STREQ(out_.pStatus[0].data, "Bad dev value by-identity, or not under Quorvanel control.");
}

// MPIO holds a live path's device: the removal is refused as busy, which
// is a warning for that device and not a failure, and the path stays.
TEST_F(MethodMachine, ARemovalByNativeNameOfAPathInUseWarnsAndKeepsThePath)
{
    std::vector<Volume> kald = of_slot(kKaldSlot);
    ASSERT_FALSE(kald.empty());
    // The name is taken from the last path of the volume, which needs nPaths to be at least 1.
    const uint8_t *last = kald[0].path(kald[0].record->nPaths - 1);
    std::vector<qvmp_Name_t> names(1);
    snprintf(names[0], sizeof names[0], "c%ut%ud%u", word(last, 32), word(last, 760), word(last, 768));
    qvmp_InBuf_t in = request(QVMP_MANAGE_REMOVE, 0);
    in.optionMask = QVMP_OPT_BY_DEVICE;
    in.numDevs = 1;
    in.devNames = names.data();
    // Path count and volume name are copied now, because kald's records do not survive the refresh
    // in manage().
    uint32_t before = kald[0].record->nPaths;
    std::string name = kald[0].name;
    ASSERT_EQ(manage(in), 0) << s_.errStatus << " " << std::hex << s_.errNo;
    // The warning arrives among the path rows, with the busy code, while the call itself returns
    // 0.
    ASSERT_EQ(out_.numPathStatus, 1u);
    EXPECT_EQ(out_.pPathStatus[0].data, std::string("Cannot remove device that is in use: ") + names[0]);
    EXPECT_EQ(out_.pPathStatus[0].errStatus, -3);
    EXPECT_EQ(static_cast<uint32_t>(out_.pPathStatus[0].errNo), OXS_STATUS_BUSY);
    for (const Volume &v : volumes()) {
        if (v.name == name) {
            EXPECT_EQ(v.record->nPaths, before);
        }
    }
}

} // namespace
} // namespace manage_method_e2e_test
