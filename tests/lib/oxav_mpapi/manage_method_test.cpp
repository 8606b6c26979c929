// The dispatcher of private slot 3 over the snapshot fixture's volumes and a
// scripted driver that keeps extension-mode records and one module ("kald"
// of "Mp") for the module files: what it refuses before touching anything,
// the codes it does not carry, the audit entries of settings changes and the
// configuration id it returns.
#include "ext_mode_store.h"

#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

namespace manage_method_test
{

namespace
{

using managefix::Key;

// Command codes the scripts below answer for the module files. The tests count them to tell
// whether a call went to the module files at all.
constexpr uint32_t kLamInfo = 61, kExcluded = 71;

// Each test fills `in`, runs call() and then looks at four things: the return value with `s`, the
// rows in `out`, the commands the scripted driver saw and the audit entries. `modes` keeps the
// extension-mode records the driver holds, so a setting can be read back after the call.
class Method : public managefix::SnapshotDriver
{
protected:
    void SetUp() override
    {
        managefix::SnapshotDriver::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function. Without this
        // check the lines below would go on with a session that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        modes.install(*this);
        // The request carries its index in the first four bytes and the reply puts the name at
        // offset 20 of the same buffer. Only index 0 of "Mp" is found, so a reader that counts up
        // until it gets "not found" asks "Mp" twice: index 0 gives "kald", index 1 ends the walk.
        for (const char *extension : {"Mp", "Mpc", "Mpaa", "Mpap"})
            script[{extension, kLamInfo}] = [extension](void *data, int32_t) {
                uint32_t index;
                memcpy(&index, data, 4);
                if (strcmp(extension, "Mp") != 0 || index > 0)
                    return OXS_STATUS_NOT_FOUND;
                snprintf(static_cast<char *>(data) + 20, 64, "kald");
                return 0u;
            };
        script[{"Mpaa", kExcluded}] = [](void *, int32_t) { return OXS_STATUS_NOT_FOUND; };
        populate(2, 2, true);
        qvmp_StatusMsg_t st;
        // The volumes were added on the driver's side. The session works from its own snapshot, so
        // it is refreshed before a test uses it.
        ASSERT_EQ(qvmp_SessionRefresh(session, &st), 0);
    }
    void TearDown() override
    {
        qvmp_OutBufFreeLists(&out);
        // The state is shared by the whole process, so a simulator flag left at 1 by one test
        // would make the dispatcher refuse the calls of the next.
        MpapiState()->simulator = 0;
        managefix::SnapshotDriver::TearDown();
    }
    int call()
    {
        // `out` is reused between calls. Its lists are released first because the dispatcher
        // refuses a reply that already has rows, and forget() drops the earlier commands so that
        // count() and commands() speak of this call only.
        qvmp_OutBufFreeLists(&out);
        forget();
        using Op =
            int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *, qvmp_StatusMsg_t *);
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtManageMethod)(session, &id, &in, &out, &s);
    }
    size_t count(const std::string &module, uint32_t command)
    {
        size_t n = 0;
        for (const Key &k : commands())
            n += k == Key{module, command};
        return n;
    }
    std::vector<std::string> audits()
    {
        std::vector<std::string> out;
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test. Other event-log entries are left out.
        for (const std::string &e : events())
            if (e.rfind("oxavAudit: ", 0) == 0)
                out.push_back(e);
        return out;
    }
    void name_classes(std::vector<uint32_t> slots)
    {
        // The bit is added to the mask, so options a test set before stay in force. The caller
        // must not pass more slots than arrayIdxs holds, since nothing here checks the count.
        in.optionMask |= QVMP_OPT_BY_CLASS;
        in.numArrays = static_cast<uint32_t>(slots.size());
        for (size_t k = 0; k < slots.size(); ++k)
            in.arrayIdxs[k] = slots[k];
    }

    managefix::ExtModes modes;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    // Three nines are a mark: they are still there after a call that returned no configuration id.
    qvmp_ConfigId_t id{9, 9, 9};
    qvmp_StatusMsg_t s{};
};

TEST_F(Method, RequestsThatDoNotHoldTogetherAreRefusedBeforeAnythingIsSent)
{
    qvmp_pvtErrMsg_t row{};
    // Each case spoils one thing in a request that is otherwise carried out. The counts are
    // checked even when their selection bit is clear, as "33 HBAs not selected" shows, and a
    // selection bit with a count of zero is refused too.
    struct Case {
        const char *what;
        std::function<void(qvmp_InBuf_t &, qvmp_OutBuf_t &)> make;
    } cases[] = {
        {"33 HBAs",
         [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) {
             i.optionMask = QVMP_OPT_BY_HBA;
             i.numHbas = 33;
         }},
        {"33 HBAs not selected", [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) { i.numHbas = 33; }},
        {"15 classes",
         [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) {
             i.optionMask = QVMP_OPT_BY_CLASS;
             i.numArrays = 15;
         }},
        {"class bit, no class", [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) { i.optionMask = QVMP_OPT_BY_CLASS; }},
        {"device bit, no device",
         [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) { i.optionMask = QVMP_OPT_BY_DEVICE; }},
        {"HBA bit, no HBA", [](qvmp_InBuf_t &i, qvmp_OutBuf_t &) { i.optionMask = QVMP_OPT_BY_HBA; }},
        {"a reply with rows", [&row](qvmp_InBuf_t &, qvmp_OutBuf_t &o) { o.pStatus = &row; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        in = qvmp_InBuf_t{};
        in.cmd = QVMP_MANAGE_PERIODIC_RESTORE;
        out = qvmp_OutBuf_t{};
        k.make(in, out);
        forget();
        using Op =
            int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *, qvmp_StatusMsg_t *);
        // The slot is called directly and not through call(), which would first try to free the
        // lists of `out`. In the last case pStatus points at `row` on the stack.
        auto op = reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtManageMethod);
        EXPECT_EQ(op(session, &id, &in, &out, &s), -1);
        // An errStatus of -2 goes with the library's own refusals. Where a driver status is passed
        // on, as in the failed method below, it is -3.
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
        EXPECT_TRUE(commands().empty());
        // Drops the pointer to `row` before TearDown hands `out` to the routine that frees its
        // lists.
        out = qvmp_OutBuf_t{};
    }
    in = qvmp_InBuf_t{};
    EXPECT_EQ(qvmp_PvtManageMethod(session, nullptr, &in, &out, &s), -1);
    EXPECT_EQ(qvmp_PvtManageMethod(session, &id, nullptr, &out, &s), -1);
    EXPECT_EQ(qvmp_PvtManageMethod(session, &id, &in, nullptr, &s), -1);
    // The storage of `id` stands in for a session, so the call has to recognise a pointer that is
    // not null but leads to no session.
    EXPECT_EQ(qvmp_PvtManageMethod(reinterpret_cast<qvmp_Session_t *>(&id), &id, &in, &out, &s), -1);
    // With no status message to fill, the return value is the only sign of the refusal.
    EXPECT_EQ(qvmp_PvtManageMethod(session, &id, &in, &out, nullptr), -1);
    EXPECT_TRUE(commands().empty());

    MpapiState()->simulator = 1;
    EXPECT_EQ(call(), -1);
    EXPECT_STREQ(s.data, "Not support for simulator.");
    EXPECT_TRUE(commands().empty());
}

TEST_F(Method, CodesNotCarriedAreRefusedAfterTheModuleFilesAndTwentyEightWithout)
{
    // For these codes the refusal comes after the module files were gone through, which is why
    // commands are counted here and not expected to be absent. Code 28 is the exception and asks
    // the driver for neither of the two.
    for (uint32_t code : {0u, 2u, 6u, 9u, 24u, 25u, 26u, 28u, 46u, 50u}) {
        SCOPED_TRACE(code);
        in = qvmp_InBuf_t{};
        in.cmd = code;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD010u);
        EXPECT_STREQ(s.data, "Received unsupported command.");
        // Two queries are index 0, which finds "kald", and index 1, which finds nothing more.
        EXPECT_EQ(count("Mp", kLamInfo), code == 28 ? 0u : 2u);
        EXPECT_EQ(count("Mpaa", kExcluded), code == 28 ? 0u : 1u);
    }
    in = qvmp_InBuf_t{};
    in.cmd = QVMP_MANAGE_LATENCY_THRESHOLD;
    // This code is carried, and the option alone keeps the module files from being read: the call
    // succeeds with no module query.
    in.optionMask = QVMP_OPT_NO_FILE_SAVE;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(count("Mp", kLamInfo), 0u);
}

TEST_F(Method, ASettingIsAuditedPerNamedClassThatItChangedAndReturnsTheConfigurationId)
{
    size_t before = audits().size();
    // setVal stays 0, which for this command means on: the record holds 0 and the audit text says
    // "on".
    in.cmd = QVMP_MANAGE_PERIODIC_RESTORE;
    // Slot 20 names no supported class. It sits between two good ones to show that it costs a row
    // of its own, the second, but does not stop slot 1 after it. Three rows come back, yet only
    // the two changed classes are audited.
    name_classes({0, 20, 1});
    ASSERT_EQ(call(), 0) << s.errStatus << " " << std::hex << s.errNo;
    expect_clean(s);
    EXPECT_EQ(modes.held("kald", 100), 0u);
    ASSERT_EQ(out.numStatus, 3u);
    EXPECT_STREQ(out.pStatus[1].data, "Unsupported class.");
    std::vector<std::string> after = audits();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], "oxavAudit: Info: cmd=MPAPI: Succeeded to set periodic auto restore:on on kald");
    EXPECT_EQ(after[before + 1],
              "oxavAudit: Info: cmd=MPAPI: Succeeded to set periodic auto restore:on on vortagen");
    EXPECT_EQ(id.boot_time, MpapiState()->configId.boot_time);
    EXPECT_EQ(id.config_id, MpapiState()->configId.config_id);
    EXPECT_EQ(id.minor_config_id, MpapiState()->configId.minor_config_id);
}

TEST_F(Method, NothingNamedAndVolumeMethodsAreNotAudited)
{
    size_t before = audits().size();
    in.cmd = QVMP_MANAGE_LATENCY_THRESHOLD;
    // No class is named here, so the value reaches the records without an audit entry, in contrast
    // to the named classes of the test above.
    in.setVal = 250;
    ASSERT_EQ(call(), 0);
    EXPECT_EQ(modes.held("bv", 136), 250u);

    in = qvmp_InBuf_t{};
    in.cmd = QVMP_MANAGE_PATH_MODE;
    name_classes({0});
    ASSERT_EQ(call(), 0) << s.errStatus << " " << std::hex << s.errNo;
    // The dispatcher sets the no-audit bit in the caller's own request. Whoever reuses `in` after
    // a volume method must clear it, or later settings go unaudited.
    EXPECT_TRUE(in.optionMask & QVMP_OPT_NO_AUDIT);
    EXPECT_EQ(count("Mpx", MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID), 2u);
    EXPECT_EQ(out.numStatus, 1u);
    EXPECT_EQ(audits().size(), before);
}

TEST_F(Method, AFailedMethodReturnsItsResultWithoutRowsOrAudit)
{
    size_t before = audits().size();
    script[{"Mpx", MP_IOCMD_SET_EXT_MODE}] = [](void *, int32_t) { return OXS_STATUS_INVALID_ARGUMENT; };
    in.cmd = QVMP_MANAGE_NON_RW_BALANCING;
    // Slot 20 comes first because it would leave an "Unsupported class." row before slot 0 fails.
    // The reply must still come back empty, so rows gathered before the failure are given up.
    name_classes({20, 0});
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(out.pStatus, nullptr);
    EXPECT_EQ(out.numStatus, 0u);
    EXPECT_EQ(audits().size(), before);
    EXPECT_EQ(id.config_id, 9u) << "no configuration id after a failure";
}

TEST_F(Method, AuditTextsFillTheirPlaceholdersAndNameTheRow)
{
    qvmp_Name_t devices[1] = {"harddisk7"};
    // `row` picks an entry from the list the option bit selects: hbaNums, arrayIdxs or devNames.
    // With -1 the text names nothing. For code 27, row 1 reads arrayIdxs[1], which is 1, and gives
    // "vortagen". The sense of setVal depends on the command: 1 is "on" for code 10 but "off" for
    // code 27.
    struct Case {
        uint32_t cmd, setVal, x0, x1, option;
        int32_t row;
        const char *text;
    } cases[] = {
        {10, 1, 0, 0, QVMP_OPT_BY_HBA, 0, "Succeeded to set path latency monitor:on on 3"},
        {11, 250, 0, 0, 0, -1, "Succeeded to set path latency threshold:250ms"},
        {27, 1, 0, 0, QVMP_OPT_BY_CLASS, 1, "Succeeded to set reactive auto restore:off on vortagen"},
        {18, 0, 0, 0, 0, -1, "Succeeded to set Autostandby:off"},
        {18, 2, 0, 0, 0, -1, "Succeeded to set Autostandby:reinitialize"},
        {18, 3, 30, 0, 0, -1, "Succeeded to set Autostandby:SetAgingPeriodadd val 30 secs"},
        {18, 4, 10, 0, 0, -1, "Succeeded to set Autostandby:SetIopfLimitadd val 10"},
        {18, 9, 0, 0, 0, -1, "Succeeded to set Autostandby:unknown"},
        {19, 1, 60000, 10, 0, -1, "Succeeded to set perf monitor:on interval 60000msecs, samples 10"},
        {32, 0, 0, 0, QVMP_OPT_BY_DEVICE, 0, "Succeeded to set auto host registration:off on harddisk7"},
        {5, 0, 0, 0, 0, -1, "Succeeded to config"},
        {16, 0, 0, 0, 0, -1, "Succeeded to update lun names"},
        {45, 0, 0, 0, 0, -1, "Succeeded to update host registration"},
        {47, 1, 0, 0, QVMP_OPT_BY_CLASS, 2, "Succeeded to perform unknown command"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        qvmp_InBuf_t r{};
        r.cmd = k.cmd;
        r.setVal = k.setVal;
        r.xtraSetVal[0] = k.x0;
        r.xtraSetVal[1] = k.x1;
        r.optionMask = k.option;
        r.numHbas = 1;
        r.hbaNums[0] = 3;
        r.numArrays = 3;
        r.arrayIdxs[1] = 1;
        // Only the case of code 47 selects this third entry, and its "unknown command" text
        // carries no name.
        r.arrayIdxs[2] = 14;
        r.numDevs = 1;
        r.devNames = devices;
        ASSERT_EQ(OxavUtil_audit_cmd(0, &r, k.row, &out), 0);
        EXPECT_EQ(events().back(), std::string("oxavAudit: Info: cmd=MPAPI: ") + k.text);
    }
    qvmp_InBuf_t r{};
    r.cmd = 12;
    size_t before = events().size();
    // The first argument is the result being reported: 0 gave "Succeeded" above, 1 gives "Failed".
    // The call itself returns 0 either way.
    EXPECT_EQ(OxavUtil_audit_cmd(1, &r, -1, &out), 0);
    EXPECT_EQ(events().back(), "oxavAudit: Info: cmd=MPAPI: Failed to set periodic auto restore:on");
    r.optionMask = QVMP_OPT_NO_AUDIT;
    EXPECT_EQ(OxavUtil_audit_cmd(0, &r, -1, &out), 0);
    // The one new entry is that of the failed command. With the no-audit bit the call also returns
    // 0 but writes nothing.
    EXPECT_EQ(events().size(), before + 1);
    EXPECT_EQ(OxavUtil_audit_cmd(0, nullptr, -1, &out), -1);
    // The no-audit bit is still set in `r`, yet the missing reply gives -1, so the arguments are
    // checked before the bit is honoured.
    EXPECT_EQ(OxavUtil_audit_cmd(0, &r, -1, nullptr), -1);
}

} // namespace

} // namespace manage_method_test
