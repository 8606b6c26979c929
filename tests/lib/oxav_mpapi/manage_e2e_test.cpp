// The options, the volume policy and the path operations on a booted
// default machine with the multipath driver (--mpio), acting on the records
// of the session's snapshot: the options after the module list is written,
// slot 20 on a pseudo disk, a path set to standby and back, an array port
// set to standby, a path restored while its link is down and after, a dead
// path that MPIO still holds refused as busy, and the LUN names refreshed.
// The machine's devices admit administrators only: the tests need root.
#include "manage_machine.h"
#include "qvtest/regex.h"

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

#include "qvtest/require.h"

#include <set>
#include <sstream>

namespace manage_e2e_test
{

namespace
{

constexpr const char *kHost = "MANAGEHOST";
constexpr int kKald = 0, kQrt = 1; // extensions "Mp" and "Mpc"

uint32_t word(const uint8_t *record, size_t offset)
{
    uint32_t w;
    memcpy(&w, record + offset, 4);
    return w;
}

// The array port a path goes through: the array's serial and word (776,
// 20 bytes) and the port's identity (816, 16 bytes).
std::string port_key(const uint8_t *path)
{
    return std::string(reinterpret_cast<const char *>(path + 776), 20) +
           std::string(reinterpret_cast<const char *>(path + 816), 16);
}

struct Volume {
    std::string name;
    MpapiSnapVolume *record;
    const uint8_t *path(uint32_t p) const { return record->pathRecords + p * MPAPI_PATH_RECORD_BYTES; }
};

class ManageMachine : public managefix::Machine
{
protected:
    static void SetUpTestSuite() { StartMachine(kHost); }

    // The volumes of a fresh snapshot (valid until the next refresh).
    std::vector<Volume> volumes()
    {
        qvmp_StatusMsg_t s;
        std::vector<Volume> out;
        EXPECT_EQ(qvmp_SessionRefresh(session_, &s), 0) << std::hex << s.errNo;
        void **list = nullptr;
        uint16_t count = 0;
        if (qvmp_getVolList(session_, 0, &list, &count, 0, 0, &s) != 0)
            return out;
        for (uint16_t v = 0; v < count; ++v) {
            auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
            out.push_back({e->list.pseudoDevName, e->volume});
        }
        qvmp_SessionObjRelease(session_, list, &s);
        return out;
    }
    // The volumes of one extension (0 "Mp" .. 3 "Mpap").
    std::vector<Volume> of_class(int extension)
    {
        std::vector<Volume> out;
        seen_.clear();
        for (const Volume &v : volumes()) {
            seen_ += v.name + "/" + std::to_string(MpapiVolumeExtensionIndex(v.record)) + " ";
            if (MpapiVolumeExtensionIndex(v.record) == extension)
                out.push_back(v);
        }
        return out;
    }
    std::string seen_; // the volumes of_class saw last
    // A small read on every disk, so that the driver meets a downed path
    // before its next periodic test.
    void touch_disks()
    {
        for (int drive = 0; drive < 6; drive++)
            run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                       std::chrono::seconds(60));
    }
};

TEST_F(ManageMachine, OptionsNameEveryModuleWithItsStateFromTheModuleList)
{
    qvmp_pvtOptionInfo_t o{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s{};
    using Op = int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_pvtOptionInfo_t *, qvmp_StatusMsg_t *);
    int result = reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtOption)(session_, &id, &o, &s);
    // The per-module part comes before the performance service.
    const char *names[] = {"Kalderion", "Vortagen", "Malvine", "Hitachi", "HP xp",   "Ess",   "HP HSx",
                           "Generic",   "DORVA",    "ZEP",     "NetApp",  "Fenquil", "Quend", "BV"};
    for (int k = 0; k < QVMP_LAM_SLOTS; ++k)
        EXPECT_STREQ(o.printableLamName[k], names[k]) << k;
    EXPECT_STREQ(o.lamState[0], "managed");
    EXPECT_STREQ(o.lamState[1], "managed");
    EXPECT_STREQ(o.lamState[7], "") << "the generic module lists no device yet";
    ASSERT_EQ(result, 0) << s.errStatus << " " << std::hex << s.errNo;
    expect_clean(s);
    EXPECT_EQ(o.bFederationAutoStandbyEnable, 0u);
}

TEST_F(ManageMachine, SlotTwentySetsAPseudoDisksPolicyAndRefusesWhatItsClassDoesNotTake)
{
    std::vector<Volume> kald = of_class(kKald);
    ASSERT_FALSE(kald.empty()) << seen_;
    std::string name = kald[0].name;
    uint32_t original = word(kald[0].record->volumeFields, MPAPI_SNAP_VOL_POLICY);
    auto op = reinterpret_cast<int (*)(qvmp_Session_t *, uint64_t, const char *, uint32_t, uint64_t, uint64_t,
                                       qvmp_StatusMsg_t *)>(qvmp_ExportedFuncs.qvmp_SetVolPolicy);
    qvmp_StatusMsg_t s{};
    uint32_t bit = original == 3 ? 0x2 : 0x1, code = original == 3 ? 2 : 3;
    ASSERT_EQ(op(session_, 0, name.c_str(), bit, 0, 0, &s), 0) << s.errStatus << " " << std::hex << s.errNo;
    std::vector<Volume> after = of_class(kKald);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(word(after[0].record->volumeFields, MPAPI_SNAP_VOL_POLICY), code);
    for (uint32_t refused : {0x8u, 0x10000u}) {
        EXPECT_EQ(op(session_, 0, name.c_str(), refused, 0, 0, &s), -1);
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
    }
    // Back to what it was.
    qvmp_StatusMsg_t restore{};
    EXPECT_EQ(MpapiSetVolModePolicy(after[0].record, original, &restore), 0);
}

TEST_F(ManageMachine, APathSetToStandbyByTheUserLetsIoGoOnAndComesBackActive)
{
    std::vector<Volume> kald = of_class(kKald);
    ASSERT_FALSE(kald.empty()) << seen_;
    std::vector<uint8_t> path(kald[0].path(0), kald[0].path(0) + MPAPI_PATH_RECORD_BYTES);
    qvmp_InBuf_t in{};
    in.setVal = 1;
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0) << s.errStatus << " " << std::hex << s.errNo;
    expect_clean(s);
    std::vector<Volume> now = of_class(kKald);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(word(now[0].path(0), 404), 1u);
    EXPECT_EQ(now[0].path(0)[412], 0) << "a user's standby";
    SimctlRun io =
        run_simctl({"io", machine_, "--disk", "0", "--size", "256K"}, {}, std::chrono::seconds(60));
    EXPECT_EQ(io.exit_code, 0) << io.err;
    in.setVal = 0;
    ASSERT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0);
    now = of_class(kKald);
    EXPECT_EQ(word(now[0].path(0), 404), 0u);
}

TEST_F(ManageMachine, AnArrayPortSetToStandbyTakesEveryPathThroughItAndNoOther)
{
    std::vector<Volume> qrt = of_class(kQrt);
    ASSERT_FALSE(qrt.empty());
    std::vector<uint8_t> path(qrt[0].path(0), qrt[0].path(0) + MPAPI_PATH_RECORD_BYTES);
    std::string port = port_key(path.data());
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    in.setVal = 1;
    in.optionMask = QVMP_OPT_FORCE;
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(MpapiSetPortMode(&id, &in, path.data(), &s), 0) << s.errStatus << " " << std::hex << s.errNo;
    size_t through = 0;
    for (const Volume &v : of_class(kQrt))
        for (uint32_t p = 0; p < v.record->nPaths; ++p) {
            bool same = port_key(v.path(p)) == port;
            through += same;
            EXPECT_EQ(word(v.path(p), 404), same ? 1u : 0u) << v.name << " path " << p;
        }
    EXPECT_EQ(through, qrt.size());
    in.setVal = 0;
    EXPECT_EQ(MpapiSetPortMode(&id, &in, path.data(), &s), 0);
    for (const Volume &v : of_class(kQrt))
        for (uint32_t p = 0; p < v.record->nPaths; ++p)
            EXPECT_EQ(word(v.path(p), 404), 0u) << v.name;
}

// The path of a Kalderion volume through the link hba0-p0 to FA-1A-0, once
// the driver found it dead.
std::vector<uint8_t> dead_kald_path(const std::vector<Volume> &kald)
{
    for (const Volume &v : kald)
        for (uint32_t p = 0; p < v.record->nPaths; ++p)
            if (word(v.path(p), 432) != 0)
                return std::vector<uint8_t>(v.path(p), v.path(p) + MPAPI_PATH_RECORD_BYTES);
    return {};
}

TEST_F(ManageMachine, ARestoreOfAPathOnADownedLinkStaysDeadUntilTheLinkReturns)
{
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    std::vector<uint8_t> path;
    ASSERT_TRUE(eventually(
        [&] {
            path = dead_kald_path(of_class(kKald));
            if (!path.empty())
                return true;
            touch_disks();
            return false;
        },
        std::chrono::seconds(120)));
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(MpapiRestorePath(path.data(), MPAPI_RESTORE_BY_METHOD, &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, 0x940u);
    qvmp_InBuf_t in{};
    in.cmd = QVMP_MANAGE_RESTORE;
    qvmp_ManageSelection_t selection{};
    selection.pathEntries = 1;
    strcpy(selection.currentName, "harddisk1");
    qvmp_pvtErrMsg_t warning{};
    qvmp_OutBuf_t out{};
    out.pPathStatus = &warning;
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), 0);
    EXPECT_EQ(out.numPathStatus, 1u);
    EXPECT_EQ(warning.errStatus, -3);
    EXPECT_EQ(static_cast<uint32_t>(warning.errNo), 0x940u);
    EXPECT_NE(std::string(warning.data).find("is currently dead."), std::string::npos) << warning.data;

    ASSERT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return MpapiRestorePath(path.data(), MPAPI_RESTORE_BY_METHOD, &s) == 0; },
                           std::chrono::seconds(60)))
        << std::hex << s.errNo;
    out.numPathStatus = 0;
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), 0);
    EXPECT_EQ(out.numPathStatus, 0u);
}

// MPIO holds a dead path's device until its remove period ends: the driver
// refuses to unconfigure it (0x81C0), the path stays, and the call logs the
// busy device and names the path for the in-use warning.
TEST_F(ManageMachine, ADeadPathThatMpioStillHoldsIsRefusedAsBusyAndStays)
{
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "link", "hba0-p0", "FA-1A-0"}).exit_code, 0);
    std::vector<uint8_t> path;
    ASSERT_TRUE(eventually(
        [&] {
            path = dead_kald_path(of_class(kKald));
            if (!path.empty())
                return true;
            touch_disks();
            return false;
        },
        std::chrono::seconds(120)));
    qvmp_ManageSelection_t selection{};
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(MpapiRemovePath(path.data(), &selection, &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, OXS_STATUS_BUSY);
    EXPECT_TRUE(qvtest::regex_match(selection.currentName, R"(c\d+t\d+d\d+|harddisk\d+)"))
        << selection.currentName;
    std::vector<Volume> kald = of_class(kKald);
    size_t whole = 0, still = 0;
    for (const Volume &v : kald) {
        whole += v.record->nPaths == 4;
        for (uint32_t p = 0; p < v.record->nPaths; ++p)
            still += memcmp(v.path(p), path.data(), sizeof(OxsDevIdUnion)) == 0;
    }
    EXPECT_EQ(whole, kald.size()) << seen_;
    EXPECT_EQ(still, 1u);
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_NE(log.find("MPAPI: Error: Device is busy."), std::string::npos) << log;
}

TEST_F(ManageMachine, UpdatingTheLunNamesBringsTheFabricsQrtNames)
{
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(MpapiUpdateLunNames(&s), 0) << s.errStatus << " " << std::hex << s.errNo;
    std::set<std::string> names;
    EXPECT_TRUE(eventually([&] {
        names.clear();
        for (const Volume &v : of_class(kQrt))
            names.insert(std::string(v.record->names[0], strnlen(v.record->names[0], MPAPI_SNAP_NAME_BYTES)));
        return names == std::set<std::string>{"qrt-vol0", "qrt-vol1", "qrt-vol2"};
    })) << names.size();
}

} // namespace
} // namespace manage_e2e_test
