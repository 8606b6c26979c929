// The array-module and driver-wide settings over a scripted driver that
// keeps an extension-mode record per module key: the words each setting
// writes and for which modules, the commands beside them, the rows of named
// classes and the refusals with their texts.
#include "ext_mode_store.h"

#include "status_check.h"

namespace manage_settings_test
{

namespace
{

using managefix::Key;

// A key pairs a device name with a command code. The same key selects the scripted answer, the
// recorded block and the entries in the command log.
const Key kGetExt{"Mpx", MP_IOCMD_GET_EXT_MODE}, kSetExt{"Mpx", MP_IOCMD_SET_EXT_MODE},
    kResetLatency{"Mpx", MP_IOCMD_RESET_PATH_LATENCY}, kProx{"Mpx", MP_IOCMD_SET_PROX_AUTOSTANDBY},
    kGetPerf{"Mpx", MP_IOCMD_GET_PERF_SVC}, kSetPerf{"Mpx", MP_IOCMD_SET_PERF_SVC};

// The store answers the extension-mode commands and logs the writes, while proximity blocks are
// collected separately. Request, output and status are members, so values set for one call carry
// over to the next within a test unless they are replaced.
class Settings : public managefix::Driver
{
protected:
    void SetUp() override
    {
        // The base must be set up before the store installs its handlers on this driver.
        managefix::Driver::SetUp();
        modes.install(*this);
        // The block is copied out because the data belongs to the caller and need not outlive the
        // command.
        script[kProx] = [this](void *data, int32_t) {
            MpxProxAutoStandby block;
            memcpy(&block, data, sizeof block);
            prox.push_back(block);
            return 0u;
        };
    }
    void TearDown() override
    {
        // Frees the rows of the last call. A test that makes several calls with rows releases the
        // earlier ones itself.
        qvmp_OutBufFreeLists(&out);
        managefix::Driver::TearDown();
    }
    // Builds a whole new request, so assigning it to the member wipes the command and value; tests
    // therefore set those afterwards. An empty list still sets the by-class option, which is how
    // the zero-class refusals are reached.
    qvmp_InBuf_t classes(std::vector<uint32_t> slots)
    {
        qvmp_InBuf_t r{};
        r.optionMask = QVMP_OPT_BY_CLASS;
        r.numArrays = static_cast<uint32_t>(slots.size());
        for (size_t k = 0; k < slots.size(); ++k)
            r.arrayIdxs[k] = slots[k];
        return r;
    }
    // Keeps the order of the writes and any repeats, so comparing the result checks both which
    // modules were written and in what order.
    std::vector<std::string> set_keys()
    {
        std::vector<std::string> keys;
        for (auto &s : modes.sets)
            keys.push_back(s.first);
        return keys;
    }
    size_t count(const Key &key)
    {
        size_t n = 0;
        for (const Key &k : commands())
            n += k == key;
        return n;
    }

    managefix::ExtModes modes;
    std::vector<MpxProxAutoStandby> prox;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t s{};
};

// The position in this list is also the class slot used in requests: 0 is kald, 1 vortagen, 7
// generic and 9 zep. With fourteen entries, slot 20 names no class.
std::vector<std::string> every_key()
{
    return {"kald",    "vortagen", "malvine", "hitachi", "hpxp",    "ess",   "hphsx",
            "generic", "dorva",    "zep",     "netapp",  "fenquil", "quend", "bv"};
}

TEST_F(Settings, TheLatencyMonitorGoesToEveryModuleAndOffAlsoClearsTheMaxima)
{
    // The log and the recorded commands are cleared for each pass, so the counts belong to one
    // setting alone.
    for (uint32_t on : {1u, 0u}) {
        SCOPED_TRACE(on);
        modes.sets.clear();
        forget();
        in.setVal = on;
        ASSERT_EQ(MpapiSetPathLatencyMonitor(&in, &s), 0);
        expect_clean(s);
        EXPECT_EQ(set_keys(), every_key());
        for (auto &set : modes.sets)
            EXPECT_EQ(managefix::ExtModes::word(set.second, 132), on);
        EXPECT_EQ(count(kResetLatency), on ? 0u : 1u);
        // Switching off ends with the reset, after the modules have been written; switching on
        // ends with a module write and sends no reset.
        EXPECT_EQ(commands().back(), on ? kSetExt : kResetLatency);
    }
}

TEST_F(Settings, DriverWideWordsGoToEveryModuleOrOnceUnderAnEmptyKey)
{
    // The threshold is written into word 136 of each module's record, whereas the persistence
    // setting below is a single write of word 140 under the empty key.
    in.setVal = 250;
    ASSERT_EQ(MpapiSetPathLatencyThreshold(&in, &s), 0);
    EXPECT_EQ(set_keys(), every_key());
    EXPECT_EQ(modes.held("bv", 136), 250u);

    modes.sets.clear();
    in.setVal = 1;
    ASSERT_EQ(MpapiSetPersistPathInfo(&in, &s), 0);
    EXPECT_EQ(set_keys(), std::vector<std::string>{""});
    EXPECT_EQ(modes.held("", 140), 1u);

    // A failing module stops the walk; the ones before keep the value.
    script[kSetExt] = [this](void *data, int32_t) {
        // This replaces the handler for the write command. malvine is third in module order, so
        // kald and vortagen are accepted before the walk meets the failure.
        return managefix::ExtModes::key_of(data) == "malvine" ? OXS_STATUS_INVALID_ARGUMENT : 0u;
    };
    // Taken before the failing call to show that it logs exactly one event.
    size_t before = events().size();
    in.setVal = 300;
    EXPECT_EQ(MpapiSetPathLatencyThreshold(&in, &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(events().size(), before + 1);
    EXPECT_EQ(events().back(), "MPAPI: Error: Internal error occured.");
}

TEST_F(Settings, AutoRestoreSetsTheSelectorAndItsDisableWordPerNamedClassWithARowEach)
{
    // With no class option the setting goes to all modules and produces no rows. The periodic form
    // writes words 68 and 100, the reactive form further down uses word 108.
    in.cmd = QVMP_MANAGE_PERIODIC_RESTORE;
    in.setVal = 1;
    ASSERT_EQ(MpapiSetAutoRestore(&in, &out, &s), 0);
    EXPECT_EQ(set_keys(), every_key());
    EXPECT_EQ(modes.held("zep", 68), 1u);
    EXPECT_EQ(modes.held("zep", 100), 1u);
    EXPECT_EQ(out.numStatus, 0u);

    modes.sets.clear();
    in = classes({0, 20, 9});
    in.cmd = QVMP_MANAGE_REACTIVE_RESTORE;
    in.setVal = 0;
    // Preset to 1, so that finding 0 afterwards proves the word was written and not merely left at
    // its default.
    modes.set("kald", 108, 1);
    ASSERT_EQ(MpapiSetAutoRestore(&in, &out, &s), 0);
    expect_clean(s);
    EXPECT_EQ(set_keys(), (std::vector<std::string>{"kald", "zep"}));
    EXPECT_EQ(modes.held("kald", 108), 0u);
    // Rows follow the order of the request: slot 0 and slot 9 succeed, and slot 20 between them
    // gets the refusal. The bad slot neither stops the later one nor fails the call.
    ASSERT_EQ(out.numStatus, 3u);
    EXPECT_EQ(out.pStatus[0].errStatus, 0);
    EXPECT_EQ(out.pStatus[1].errStatus, -2);
    EXPECT_EQ(out.pStatus[1].errNo, 0x0EBAD001);
    EXPECT_STREQ(out.pStatus[1].data, "Unsupported class.");
    EXPECT_EQ(out.pStatus[2].errStatus, 0);
    qvmp_OutBufFreeLists(&out);

    in = classes({});
    // Asking by class with no class is an error and does not fall back to all modules.
    EXPECT_EQ(MpapiSetAutoRestore(&in, &out, &s), -1);
    EXPECT_STREQ(s.data, "Got 0 class.");
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(Settings, NonReadWriteBalancingNeedsClassesAndTellsABadSizeApart)
{
    // Three calls below fail but just two events are expected: the missing option and the bad size
    // are logged, while the empty class list reports through the status text alone.
    size_t before = events().size();
    // The request is still without the by-class option, which this setting refuses where auto
    // restore would take it as all modules.
    in.cmd = QVMP_MANAGE_NON_RW_BALANCING;
    EXPECT_EQ(MpapiSetNonRwLoadBalancing(&in, &out, &s), -1);
    EXPECT_EQ(events().back(), "MPAPI: Error: Invalid arguments passed to API.");
    in = classes({});
    EXPECT_EQ(MpapiSetNonRwLoadBalancing(&in, &out, &s), -1);
    EXPECT_STREQ(s.data, "No class found.");

    in = classes({1});
    in.setVal = 1;
    ASSERT_EQ(MpapiSetNonRwLoadBalancing(&in, &out, &s), 0);
    EXPECT_EQ(modes.held("vortagen", 144), 1u);
    qvmp_OutBufFreeLists(&out);

    // A bad size gets its own event text, unlike the invalid argument in the threshold test, which
    // is logged as an internal error.
    script[kSetExt] = [](void *, int32_t) { return OXS_STATUS_BAD_SIZE; };
    EXPECT_EQ(MpapiSetNonRwLoadBalancing(&in, &out, &s), -1);
    EXPECT_EQ(events().back(), "MPAPI: Error: Wrong buffer size.");
    EXPECT_EQ(events().size(), before + 2);
}

TEST_F(Settings, KalderionReportsGoToTheKaldModuleOnlyAndOtherClassesGetARow)
{
    // Each command has its own word in the kald record; the three requests in the loop are
    // otherwise the same.
    struct Case {
        uint32_t code;
        size_t word;
    } cases[] = {
        {QVMP_MANAGE_APP_FINGERPRINT, 192}, {QVMP_MANAGE_PERF_REPORT, 200}, {QVMP_MANAGE_IN_USE_REPORT, 208}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        modes.sets.clear();
        in = classes({1});
        in.cmd = k.code;
        in.setVal = 1;
        // Naming vortagen is not a failure of the call: nothing is written and the row carries the
        // refusal.
        ASSERT_EQ(MpapiSetKaldReport(&in, &out, &s), 0);
        EXPECT_TRUE(modes.sets.empty());
        ASSERT_EQ(out.numStatus, 1u);
        EXPECT_STREQ(out.pStatus[0].data, "Unsupported class.");
        qvmp_OutBufFreeLists(&out);

        in = classes({0});
        in.cmd = k.code;
        in.setVal = 1;
        ASSERT_EQ(MpapiSetKaldReport(&in, &out, &s), 0);
        EXPECT_EQ(set_keys(), std::vector<std::string>{"kald"});
        EXPECT_EQ(modes.held("kald", k.word), 1u);
        qvmp_OutBufFreeLists(&out);

        modes.sets.clear();
        in = qvmp_InBuf_t{};
        in.cmd = k.code;
        // With no class named the request still reaches kald alone, and the zero value of a fresh
        // request switches the report off again.
        ASSERT_EQ(MpapiSetKaldReport(&in, &out, &s), 0);
        EXPECT_EQ(set_keys(), std::vector<std::string>{"kald"});
        EXPECT_EQ(modes.held("kald", k.word), 0u);
    }
}

TEST_F(Settings, HostRegistrationNeedsAModuleThatSupportsIt)
{
    in = classes({7});
    // Slot 7 is generic, whose record has no support word set, so the refusal must come before any
    // write.
    in.setVal = 1;
    EXPECT_EQ(mpapi_SetHostRegistration(&in, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD010u);
    EXPECT_STREQ(s.data, "generic does not support host registration.\n");
    EXPECT_TRUE(modes.sets.empty());

    // Word 180 is what the support check reads and word 184 is what the call writes. Changing the
    // slot to 0 turns the same request into one for kald.
    modes.set("kald", 180, 1);
    in.arrayIdxs[0] = 0;
    ASSERT_EQ(mpapi_SetHostRegistration(&in, &s), 0);
    EXPECT_EQ(modes.held("kald", 184), 1u);

    // When the record cannot be read, support cannot be judged and the call fails. The number in
    // the event is the error status, -3, not the driver's code.
    script[kGetExt] = [](void *, int32_t) { return OXS_STATUS_INVALID_ARGUMENT; };
    EXPECT_EQ(mpapi_SetHostRegistration(&in, &s), -1);
    EXPECT_EQ(events().back(), "MPAPI: Error: Getting Ext Mode failed with error=-3");
}

TEST_F(Settings, TheHostRecordIsCopiedFieldByFieldWithEverythingElseZero)
{
    qvmp_pvtHostRegInfo_t from, to;
    // The source has no terminator anywhere, so the lengths below show that the copy ends each
    // string itself: 256 characters for the two long names and 63 for the shorter fields.
    memset(&from, 'x', sizeof from);
    ASSERT_EQ(MpapiCopyHostRegInfo(&to, &from), 0);
    EXPECT_EQ(strlen(to.hostName), 256u);
    EXPECT_EQ(strlen(to.canonName), 256u);
    EXPECT_EQ(strlen(to.ipAddress), 63u);
    EXPECT_EQ(strlen(to.hwVendor), 63u);
    EXPECT_EQ(strlen(to.reserved1090), 63u);
    // This field and the cluster name are compared to their last byte, since they are copied whole
    // with no terminator put in.
    for (size_t i = 0; i < sizeof to.reserved1218; ++i)
        ASSERT_EQ(to.reserved1218[i], 'x') << i;
    EXPECT_EQ(memcmp(to.clusterName, from.clusterName, 128), 0);
    EXPECT_EQ(MpapiCopyHostRegInfo(&to, nullptr), -1);
}

TEST_F(Settings, AnUpdateSendsTheHostsRecordAndThenRegistersAgain)
{
    const Key kSetInfo{"Mpx", MP_IOCMD_SET_HOST_REG_INFO}, kUpdate{"Mpx", MP_IOCMD_UPDATE_HOST_REGISTRATION};
    ASSERT_EQ(mpapi_UpdateHostRegistration(&s), 0) << s.errStatus << " " << std::hex << s.errNo;
    std::vector<Key> sent = commands();
    ASSERT_GE(sent.size(), 2u);
    // Other commands may come earlier in the call, so just the last two are compared; the size
    // check before keeps end() - 2 inside the vector. The record must go out before the driver is
    // told to register with it.
    EXPECT_EQ(std::vector<Key>(sent.end() - 2, sent.end()), (std::vector<Key>{kSetInfo, kUpdate}));
    EXPECT_EQ(byKey[kSetInfo].size(), 8522u);
    EXPECT_TRUE(byKey[kUpdate].empty());

    struct Case {
        Key refused;
        const char *event;
    } cases[] = {
        {kSetInfo, "MPAPI: Error: Setting host reg info failed with error=-3"},
        {kUpdate, "MPAPI: Error: Update host registration failed with error=-3"},
    };
    // Each step is refused in turn. The refused command has to be the last one sent, so a rejected
    // record means the update is not attempted.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.event);
        script[k.refused] = [](void *, int32_t) { return OXS_STATUS_NOT_STARTED; };
        forget();
        EXPECT_EQ(mpapi_UpdateHostRegistration(&s), -1);
        EXPECT_EQ(s.errStatus, -3);
        EXPECT_EQ(s.errNo, OXS_STATUS_NOT_STARTED);
        EXPECT_EQ(events().back(), k.event);
        EXPECT_EQ(commands().back(), k.refused);
        // Drops the refusal again; otherwise the second case would stop at the first command and
        // not reach the update.
        script.erase(k.refused);
    }
}

TEST_F(Settings, ThePerformanceMonitorChecksItsStateAndRangesBeforeSwitching)
{
    uint32_t enabled = 0;
    // The handler reads the local by reference, so each table row decides the state the driver
    // reports.
    script[kGetPerf] = [&](void *data, int32_t) {
        static_cast<GetSetPerfSvc *>(data)->bEnable = enabled;
        return 0u;
    };
    // The interval is given in thousandths of a second but checked and printed in seconds: 59000
    // prints as 59 and is refused, 60000 and 86400000 are the accepted ends. For samples, 2 is
    // refused and 200 accepted. Switching on twice is an error, while switching off what is
    // already off succeeds without sending a command.
    struct Case {
        uint32_t enabled, setVal, interval, samples;
        int result;
        const char *text;
        bool sent;
    } cases[] = {
        {1, 1, 60000, 10, -1, "PerfMon is already enabled.\nTo change interval, set perfmon off first",
         false},
        {1, 0, 0, 0, 0, "", true},
        {0, 0, 0, 0, 0, "", false},
        {0, 1, 59000, 10, -1,
         "perfmon interval of is 59 out of range.\n\tSupported range is 60to 86400seconds", false},
        // The status record holds 79 characters of it.
        {0, 1, 86401000, 10, -1,
         "perfmon interval of is 86401 out of range.\n\tSupported range is 60to 86400second", false},
        {0, 1, 60000, 2, -1, "perfmon samples count of is out of range.\n\tSupported range is 3to 200seconds",
         false},
        {0, 1, 60000, 10, 0, "", true},
        {0, 1, 86400000, 200, 0, "", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.interval);
        enabled = k.enabled;
        forget();
        // Removes the block recorded for an earlier row, so the checks below cannot pass on old
        // data.
        byKey.erase(kSetPerf);
        in = qvmp_InBuf_t{};
        in.setVal = k.setVal;
        in.xtraSetVal[0] = k.interval;
        in.xtraSetVal[1] = k.samples;
        EXPECT_EQ(MpapiSetPerfMonitor(&in, &s), k.result);
        EXPECT_STREQ(s.data, k.text);
        ASSERT_EQ(count(kSetPerf), k.sent ? 1u : 0u);
        if (!k.sent)
            continue;
        const std::vector<uint8_t> &set = byKey[kSetPerf];
        ASSERT_EQ(set.size(), 184u);
        EXPECT_EQ(managefix::Recorder::word(set, 0), 3u) << "the sampling service";
        EXPECT_EQ(managefix::Recorder::word(set, 4), k.setVal);
        // Interval and sample count matter when switching on; for switching off nothing is claimed
        // about them.
        if (k.setVal) {
            EXPECT_EQ(managefix::Recorder::word(set, 8), k.interval);
            EXPECT_EQ(managefix::Recorder::word(set, 12), k.samples);
        }
        // The current settings are read again just before the switch.
        std::vector<Key> sent = commands();
        EXPECT_EQ(std::vector<Key>(sent.end() - 2, sent.end()), (std::vector<Key>{kGetPerf, kSetPerf}));
    }
}

TEST_F(Settings, AutostandbyAgingAndLimitAreDriverWideWordsAndTheLimitIsKeptTripled)
{
    // The limit of 10 is stored as 30 in word 164, while the aging period of 45 goes unchanged
    // into word 168. Both are single writes under the empty key, hence the two empty strings in
    // the log.
    in.cmd = QVMP_MANAGE_AUTOSTANDBY;
    in.setVal = QVMP_ASB_IOPF_LIMIT;
    in.xtraSetVal[0] = 10;
    ASSERT_EQ(MpapiSetAutostandby(session, &in, &s), 0);
    EXPECT_EQ(modes.held("", 164), 30u);
    in.setVal = QVMP_ASB_AGING_PERIOD;
    in.xtraSetVal[0] = 45;
    ASSERT_EQ(MpapiSetAutostandby(session, &in, &s), 0);
    EXPECT_EQ(modes.held("", 168), 45u);
    EXPECT_EQ(set_keys(), (std::vector<std::string>{"", ""}));

    in.setVal = QVMP_ASB_IOPF_LIMIT;
    // Three times 0x60000000 is 0x120000000, which needs more than 32 bits and would wrap to
    // 0x20000000. The call has to refuse it before the multiplication is stored.
    in.xtraSetVal[0] = 0x60000000;
    EXPECT_EQ(MpapiSetAutostandby(session, &in, &s), -1) << "a limit whose triple does not fit";
    in.setVal = 5;
    EXPECT_EQ(MpapiSetAutostandby(session, &in, &s), -1);
}

TEST_F(Settings, AutostandbyReinitializeNeedsThePartsSwitchedOn)
{
    in.cmd = QVMP_MANAGE_AUTOSTANDBY;
    in.setVal = QVMP_ASB_REINITIALIZE;
    // The option mask chooses the part to reinitialize, and the text names the part that is still
    // off. With neither option the general text is used.
    struct Case {
        uint32_t parts;
        const char *text;
    } cases[] = {
        {QVMP_OPT_IOPF, "Enable iopf based Autostandby first."},
        {QVMP_OPT_PROXIMITY, "Enable proximity based Autostandby first."},
        {0, "Enable Autostandby first."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        in.optionMask = k.parts;
        EXPECT_EQ(MpapiSetAutostandby(session, &in, &s), -1);
        EXPECT_EQ(s.errNo, 0x0EBAD010u);
        EXPECT_STREQ(s.data, k.text);
    }
    // The refusals come before any proximity command is sent.
    EXPECT_TRUE(prox.empty());

    // With I/O-failure autostandby on, its part is reinitialised.
    modes.set("", 160, 1);
    // Word 160 under the empty key is now 1, so the request that the first table row saw refused
    // goes through and sends a single reset block.
    in.optionMask = QVMP_OPT_IOPF;
    ASSERT_EQ(MpapiSetAutostandby(session, &in, &s), 0);
    ASSERT_EQ(prox.size(), 1u);
    EXPECT_EQ(prox[0].operation, MP_PROX_RESET_IOPF_STANDBY);
}

TEST_F(Settings, ProximityAutostandbyNeedsAFederatedModuleAndIsAppliedAgainWhenSwitchedOn)
{
    in = classes({1});
    in.cmd = QVMP_MANAGE_AUTOSTANDBY;
    in.setVal = QVMP_ASB_ON;
    // The option is added with |= because classes() has already set the by-class bit, which a
    // plain assignment would lose.
    in.optionMask |= QVMP_OPT_PROXIMITY;
    in.xtraSetVal[0] = 700;
    EXPECT_EQ(MpapiSetAutostandby(session, &in, &s), -1);
    EXPECT_STREQ(s.data, "vortagen is not a federated storage\n");
    EXPECT_EQ(s.errNo, 0x0EBAD010u);

    // Word 148 marks the module as federated; with it set, the unchanged request is accepted.
    modes.set("vortagen", 148, 1);
    ASSERT_EQ(MpapiSetAutostandby(session, &in, &s), 0);
    EXPECT_EQ(modes.held("vortagen", 156), 1u);
    EXPECT_EQ(modes.held("vortagen", 172), 700u);
    // Switching on first clears the measured minimum and then applies the threshold. The second
    // block carries 1, while the requested 700 is kept in word 172 of the module's record.
    ASSERT_EQ(prox.size(), 2u);
    EXPECT_EQ(prox[0].operation, MP_PROX_RESET_MIN_LATENCY);
    EXPECT_STREQ(prox[0].federationName, "vortagen");
    EXPECT_EQ(prox[1].operation, MP_PROX_SET_THRESHOLD);
    EXPECT_EQ(prox[1].threshold, 1u);

    // The module's word 156 is 1 by now, so switching on again is refused and the caller is sent
    // to the reinitialize option.
    EXPECT_EQ(MpapiSetAutostandby(session, &in, &s), -1);
    EXPECT_STREQ(s.data, "Use reinitialize option to change the threshold value");

    // Off over every module: each one's proximity part is switched off.
    prox.clear();
    in = qvmp_InBuf_t{};
    // The fresh request has value 0 and names no class, so the switch-off walks all fourteen
    // modules and sends one block for each, in module order.
    in.cmd = QVMP_MANAGE_AUTOSTANDBY;
    in.optionMask = QVMP_OPT_PROXIMITY;
    ASSERT_EQ(MpapiSetAutostandby(session, &in, &s), 0);
    EXPECT_EQ(modes.held("vortagen", 156), 0u);
    ASSERT_EQ(prox.size(), 14u);
    for (size_t k = 0; k < prox.size(); ++k) {
        EXPECT_EQ(prox[k].operation, MP_PROX_SET_THRESHOLD_1);
        EXPECT_EQ(prox[k].federationName, every_key()[k]);
    }
}

TEST_F(Settings, SwitchingTheServiceSendsTheReadSettingsWithTheSamplingOperation)
{
    // The scripted state is on while the caller asks for off, which lets the test tell the
    // settings read from those requested.
    script[kGetPerf] = [](void *data, int32_t) {
        auto *b = static_cast<GetSetPerfSvc *>(data);
        EXPECT_EQ(b->ver, 3u);
        b->bEnable = 1;
        return 0u;
    };
    GetSetPerfSvc settings{}, scratch{};
    settings.bEnable = 0;
    ASSERT_EQ(PerfSetService(&settings, &s, &scratch), 0);
    // The scratch block ends up holding what the driver reported, so it shows the state before the
    // switch. The requested settings were zeroed, yet the block sent starts with 3, so the call
    // fills in that word.
    EXPECT_EQ(scratch.bEnable, 1u);
    EXPECT_EQ(managefix::Recorder::word(byKey[kSetPerf], 0), 3u);

    script[kSetPerf] = [](void *, int32_t) { return OXS_STATUS_BAD_VALUE; };
    size_t before = events().size();
    // The read still succeeds here; the refused write alone causes the failure and its one event.
    EXPECT_EQ(PerfSetService(&settings, &s, &scratch), -1);
    EXPECT_EQ(s.errNo, OXS_STATUS_BAD_VALUE);
    EXPECT_EQ(events().size(), before + 1);
    EXPECT_EQ(PerfSetService(nullptr, &s, &scratch), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

} // namespace

} // namespace manage_settings_test
