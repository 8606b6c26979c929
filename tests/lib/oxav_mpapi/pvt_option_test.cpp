// Private slot 1 over a scripted control device: the fourteen extension-mode
// queries in slot order, the module states of the module list file, the
// driver-wide settings of the last reply and the performance service.
#include "demux_fixture.h"

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

#include <filesystem>
#include <fstream>

namespace pvt_option_test
{

namespace
{

// The options trace is looked up once per process: on from the start.
[[maybe_unused]] const int kTraceOn = setenv("OXAVMPAPI_DBG", "1", 1);

// The order matters: the position of a key is its slot in the record's arrays, and the queries are
// expected in the same order.
const char *const kKeys[QVMP_LAM_SLOTS] = {"kald",   "vortagen", "malvine", "hitachi", "hpxp",
                                           "ess",    "hphsx",    "generic", "dorva",   "zep",
                                           "netapp", "fenquil",  "quend",   "bv"};

class Options : public demuxfix::Library
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        std::filesystem::create_directories(common());
        // The generic module has no line, so its state must come out empty while the other
        // thirteen have one.
        writeLams(
            "global:version:6.4.0\nmanaged:kald\nmanaged:vortagen\nunmanaged:malvine\nunmanaged:hitachi\n"
            "unmanaged:hpxp\nunmanaged:ess\nunmanaged:hphsx\nunmanaged:dorva\nunmanaged:zep\n"
            "unmanaged:netapp\nunmanaged:fenquil\nunmanaged:quend\nunmanaged:bv\n");
        answers[MP_IOCMD_GET_EXT_MODE] = [this](void *data, int32_t length) -> uint32_t {
            EXPECT_EQ(length, 228);
            auto *m = static_cast<MpxExtModeInfo *>(data);
            keys.push_back(m->moduleName);
            // The slot is taken from the order of arrival, not from the name. The name is kept
            // before the failure check, so a failed query is counted in keys as well.
            uint32_t slot = static_cast<uint32_t>(keys.size() - 1);
            if (slot == failAt)
                return OXS_STATUS_INVALID_ARGUMENT;
            m->proxThreshold = 100 + slot;
            m->proxEnabled = slot % 2;
            m->noAutoPathTests = 1;
            m->hostRegEnabled = slot;
            m->devUsageEnabled = slot + 1;
            // The driver-wide words differ per reply: the last one counts.
            m->latencyMonitor = slot == 13;
            m->latencyThreshold = 50 + slot;
            m->iopfLimit = slot == 13 ? 10 : 99;
            m->iopfAging = 600;
            return 0;
        };
        answers[MP_IOCMD_GET_PERF_SVC] = [this](void *data, int32_t length) -> uint32_t {
            EXPECT_EQ(length, 184);
            auto *w = static_cast<uint32_t *>(data);
            perfOperation = w[0];
            w[1] = 1;
            w[2] = 1000;
            w[3] = 60;
            w[4] = 400;
            w[5] = 17;
            w[6] = 0xDEAD; // not the caller's
            return 0;
        };
    }
    std::string common() const { return dsm.dir + "/fs/C/Program Files/oxa/ZarvoCommon"; }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // this returns.
    void writeLams(const std::string &text) { std::ofstream(common() + "/mpaa.lams") << text; }

    int run(qvmp_pvtOptionInfo_t &o, qvmp_StatusMsg_t &s)
    {
        using Op = int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_pvtOptionInfo_t *, qvmp_StatusMsg_t *);
        // The call goes through the exported table, whose entry has to be cast back to the
        // operation's own type. The session passed is null, as these queries work without one.
        auto op = reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtOption);
        qvmp_ConfigId_t id{};
        return op(nullptr, &id, &o, &s);
    }

    std::vector<std::string> keys;
    // No slot reaches this value, so by default no query fails.
    uint32_t failAt = UINT32_MAX;
    uint32_t perfOperation = 0;
};

TEST_F(Options, FourteenQueriesInSlotOrderAndOnePerformanceReadFillTheRecord)
{
    qvmp_pvtOptionInfo_t o;
    // The fill shows that the call writes its own zeros and empty strings, such as the generic
    // module's state and the driver-wide federation flag.
    memset(&o, 0xAB, sizeof o);
    qvmp_StatusMsg_t s{};
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(o, s), 0) << s.errStatus << " " << std::hex << s.errNo;
    std::string trace = testing::internal::GetCapturedStdout();
    expect_clean(s);
    ASSERT_EQ(keys.size(), 14u);
    for (uint32_t k = 0; k < 14; ++k)
        EXPECT_EQ(keys[k], kKeys[k]);
    EXPECT_EQ(sent(MP_IOCMD_GET_PERF_SVC), 1u);
    EXPECT_EQ(perfOperation, 3u);

    const char *names[14] = {"Kalderion", "Vortagen", "Malvine", "Hitachi", "HP xp",   "Ess",   "HP HSx",
                             "Generic",   "DORVA",    "ZEP",     "NetApp",  "Fenquil", "Quend", "BV"};
    for (uint32_t k = 0; k < 14; ++k) {
        SCOPED_TRACE(kKeys[k]);
        EXPECT_STREQ(o.printableLamName[k], names[k]);
        EXPECT_STREQ(o.lamState[k], k < 2 ? "managed" : k == 7 ? "" : "unmanaged");
        EXPECT_EQ(o.ASBProxLatencyThreshold[k], 100 + k);
        EXPECT_EQ(o.bLamFederationAutoStandbyEnable[k], k % 2);
        EXPECT_EQ(o.bPeriodicAutoRestore[k], 1u);
        EXPECT_EQ(o.bAutoHostRegistrationEnable[k], k);
        EXPECT_EQ(o.bStatusDevInUseReport[k], k + 1);
    }
    EXPECT_EQ(o.bPathLatencyMonitor, 1u);
    // Only the reply of slot 13 fits: 50 + 13 is 63, and monitoring was on there alone. Its limit
    // of 10 comes out as 3 below.
    EXPECT_EQ(o.pathLatencyThreshold, 63u);
    EXPECT_EQ(o.nIopfAutostandbyLimitUser, 3u);
    EXPECT_EQ(o.secsIopfAutostandbyAgingPeriod, 600u);
    // The odd slots reported proximity on, yet that goes only into the slot arrays and leaves this
    // driver-wide flag at 0.
    EXPECT_EQ(o.bFederationAutoStandbyEnable, 0u);
    EXPECT_EQ(o.perfSvcsInfo.ver, 3u);
    EXPECT_EQ(o.perfSvcsInfo.iMsecInt, 1000u);
    EXPECT_EQ(o.perfSvcsInfo.iCurRaw, 17u);
    EXPECT_EQ(o.perfSvcsInfo.driverWords[0], 0u);
    EXPECT_NE(
        trace.find(
            "pvtoption: perf bEnabled 1\npvtoption: perf nSamples 60\npvtoption: perf current raw 17\n"),
        std::string::npos)
        << trace;
}

// A failed lookup of the module states is an internal error: status -2, one event logged, and the
// performance service is not asked.
TEST_F(Options, WithoutTheModuleListTheLookupFailsTheCall)
{
    std::filesystem::remove(common() + "/mpaa.lams");
    size_t before = events().size();
    qvmp_pvtOptionInfo_t o{};
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(run(o, s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
    std::vector<std::string> after = events();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "MPAPI: Error: Internal error occured.");
    EXPECT_EQ(sent(MP_IOCMD_GET_PERF_SVC), 0u);
}

TEST_F(Options, AFailedQueryStopsTheCallAndKeepsTheSlotsBeforeIt)
{
    // Slots 0 to 4 are asked and the fifth query is refused. A slot is filled only after its
    // reply, so slot 3 is complete and the name of slot 4 is still empty. Status -3 marks the
    // driver's refusal, with the driver's own status in errNo.
    failAt = 4;
    qvmp_pvtOptionInfo_t o{};
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(run(o, s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_STREQ(o.printableLamName[3], "Hitachi");
    EXPECT_STREQ(o.lamState[3], "unmanaged");
    EXPECT_STREQ(o.printableLamName[4], "");
    EXPECT_EQ(sent(MP_IOCMD_GET_PERF_SVC), 0u);
}

TEST_F(Options, APerformanceServiceTheDriverRefusesFailsTheCall)
{
    // With its answer gone, the control device rejects the command as unknown. The fourteen slots
    // were filled before the performance read, so the record still holds the last name.
    answers.erase(MP_IOCMD_GET_PERF_SVC);
    qvmp_pvtOptionInfo_t o{};
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(run(o, s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, OXS_STATUS_UNKNOWN_COMMAND);
    EXPECT_STREQ(o.printableLamName[13], "BV");
}

TEST_F(Options, MissingRecordsAreRefused)
{
    qvmp_pvtOptionInfo_t o{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s{};
    // Called directly, since run() always supplies the records. Without a status record there is
    // only the result to report by; a missing id or options record also sets errNo. All three
    // calls are refused before the first query.
    EXPECT_EQ(qvmp_PvtOption(nullptr, &id, &o, nullptr), -1);
    EXPECT_EQ(qvmp_PvtOption(nullptr, nullptr, &o, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvmp_PvtOption(nullptr, &id, nullptr, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_TRUE(keys.empty());
}

TEST_F(Options, MethodOneAnswersTheOptionsRecord)
{
    // This local name hides the fixture's sent() for the rest of the test.
    qvmp_pvtOptionInfo_t sent{};
    sent.bPathLatencyMonitor = 7; // never applied
    std::string doc = demuxfix::request(0, 4, "qvmp_pvtOptionInfo_t_cmd", [&](MpapiXmlWriter *w) {
        return qvmp_PvtOptionInfoStruct2Xml(w, &sent);
    });
    demuxfix::Call c = call(1, doc);
    ASSERT_EQ(c.result, 0) << std::hex << c.status.errNo;
    demuxfix::Reply r(c.reply, "qvmp_pvtOptionInfo_t_cmd");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.word, 0);
    qvmp_pvtOptionInfo_t got{};
    ASSERT_TRUE(qvmp_PvtOptionInfoXml2Struct(r.r, &got)) << c.reply;
    EXPECT_STREQ(got.printableLamName[0], "Kalderion");
    EXPECT_STREQ(got.lamState[1], "managed");
    // The 1 comes from the driver's last reply; the 7 sent in the request would show here if the
    // record were merely echoed.
    EXPECT_EQ(got.bPathLatencyMonitor, 1u);
    EXPECT_EQ(got.nIopfAutostandbyLimitUser, 3u);
    EXPECT_EQ(c.reply.find("UnsupportedCmd"), std::string::npos);
}

} // namespace
} // namespace pvt_option_test
