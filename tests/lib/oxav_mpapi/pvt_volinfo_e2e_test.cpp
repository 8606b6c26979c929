// The snapshot and the private volume information on a booted default
// machine with the multipath driver (--mpio): one volume per fabric LUN with
// its four paths, named by the array modules, paths dying with their HBA
// port, device selection, and the "Mpx" log masks through the driver. It
// uses the user-mode array modules (the module state file is written
// first: without it no module claims a device) and the driver's commands
// 1, 50, 259, 262 and "mpio" 130 and 131, and needs root: the machine's
// devices admit administrators only. simsan and simhost go down with the
// suite.
#include "../../platform/sim/machine_harness.h"
#include "qvtest/regex.h"
#include "mpio_status.h"

#include "oxav_mpapi/mpapi_query.h"
#include "status_check.h"

#include "qvtest/require.h"

#include <map>
#include <set>
#include <sstream>

namespace pvt_volinfo_e2e_test
{

namespace
{

constexpr const char *kHost = "VOLINFOHOST";

class VolInfoMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's devices admit administrators only");
        const MpapiLamOps *ops = MpapiLamBinding();
        ASSERT_TRUE(ops->load && ops->saveStateFiles)
            << "the user-mode array modules and their state file writer";
        e2e::SuiteMachine::SetUp();
        // Every path is dead until its first test.
        std::string out;
        ASSERT_TRUE(eventually([&] {
            out = run_simctl({"status", machine_}).out;
            std::vector<std::string> states = path_states(out);
            return states.size() == 24 &&
                   std::all_of(states.begin(), states.end(), [](auto &p) { return p == "active"; });
        })) << out;
        // The driver has loaded and tested its paths: its control device must
        // answer now.
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0)
            << "the multipath control device does not open: " << std::hex << s.errNo;
        for (auto [module, command, length] : {std::tuple<const char *, uint32_t, uint32_t>{"Mp", 61, 120},
                                               {"Mpx", 50, 68},
                                               {"Mpx", 259, 1336},
                                               {"Mpx", 262, 1336},
                                               {"mpio", 130, 64}}) {
            std::vector<uint8_t> buffer(length);
            uint32_t driverStatus = 0;
            int r = MpapiState()->transport(&MpapiState()->driver, module, command, buffer.data(), length,
                                            &driverStatus);
            ASSERT_FALSE(r == -3 && (driverStatus == OXS_STATUS_UNKNOWN_COMMAND ||
                                     driverStatus == OXS_STATUS_UNAVAILABLE))
                << "the multipath driver does not answer " << module << " command " << command;
        }
        // Without the module state file no module claims a device; it is
        // written from the driver's module commands (61 to 63).
        uint32_t st = 0;
        ASSERT_EQ(MpapiLamBinding()->saveStateFiles(&st), 0) << std::hex << st;
        ASSERT_EQ(qvmp_SessionOpen(0, &session_, 0, 0, &s), 0) << s.errNo;
        // Each volume's pseudo disk comes up after its paths' tests: on a
        // loaded machine a volume can be seen before it has its disk.
        ASSERT_TRUE(eventually([&] {
            std::vector<qvmp_pvtVolInfo_t> vols = volumes();
            return vols.size() == 6 && std::all_of(vols.begin(), vols.end(), [](const qvmp_pvtVolInfo_t &v) {
                       return std::string(v.pseudoDevName).rfind("harddisk", 0) == 0;
                   });
        }));
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t s;
        if (session_)
            qvmp_SessionClose(session_, 0, 0, &s);
        session_ = nullptr;
        qvmp_CleanUp(0, 0, &s);
    }

    // The volume information of every volume after a refresh.
    std::vector<qvmp_pvtVolInfo_t> volumes(const qvmp_InBuf_t &request = {}, qvmp_OutBuf_t *rows = nullptr)
    {
        qvmp_StatusMsg_t s;
        EXPECT_EQ(qvmp_SessionRefresh(session_, &s), 0) << s.errNo;
        qvmp_InBuf_t in = request;
        qvmp_OutBuf_t out{};
        qvmp_ConfigId_t id{};
        uint32_t n = 0;
        qvmp_pvtVolInfo_t *list = nullptr;
        EXPECT_EQ(qvmp_PvtVolInfo(session_, &id, &in, &n, &list, rows ? rows : &out, &s), 0) << s.errNo;
        std::vector<qvmp_pvtVolInfo_t> copy;
        for (uint32_t v = 0; v < n; ++v)
            copy.push_back(list[v]);
        for (qvmp_pvtVolInfo_t &v : copy)
            for (int p = 0; p < v.nPaths; ++p) {
                auto *own = new qvmp_pvtPathInfo_t(*v.pvtPathInfo[p]);
                v.pvtPathInfo[p] = own;
            }
        qvmp_PvtVolInfoFree(list, n);
        if (!rows)
            qvmp_OutBufFreeLists(&out);
        owned_.push_back(copy);
        return copy;
    }
    ~VolInfoMachine() override
    {
        for (auto &set : owned_)
            for (auto &v : set)
                for (int p = 0; p < v.nPaths; ++p)
                    delete v.pvtPathInfo[p];
    }

    qvmp_Session_t *session_ = nullptr;
    std::vector<std::vector<qvmp_pvtVolInfo_t>> owned_;
};

TEST_F(VolInfoMachine, EveryLunIsOneVolumeOfFourPathsNamedByItsModule)
{
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session_, &s), 0);
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session_, QVMP_OBJ_SNAP_VOLUMES));
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->volumeCount, 6u);
    EXPECT_EQ(snapshot->pathCount, 24u);
    EXPECT_EQ(snapshot->hbaCount, 2u);
    EXPECT_EQ(snapshot->arrayCount, 2u); // kald1 and qrt1
    // The identities the driver gives each path, to compare with the text.
    std::set<std::string> identities;
    // The array port descriptions the paths of each array carry (serial at
    // 776, description at 1216 of a path record).
    std::map<std::string, std::set<std::string>> portsOf;
    for (OxavListNode *n = snapshot->volumes->first; n; n = n->next) {
        auto *v = static_cast<MpapiSnapVolume *>(n->item);
        for (uint32_t p = 0; p < v->nPaths; ++p) {
            const uint8_t *record = v->pathRecords + p * MPAPI_PATH_RECORD_BYTES;
            identities.insert(std::string(reinterpret_cast<const char *>(record), 64));
            portsOf[std::string(reinterpret_cast<const char *>(record + 776), MPAPI_SNAP_ARRAY_KEY_BYTES)]
                .insert(std::string(reinterpret_cast<const char *>(record + 1216)));
        }
    }
    auto *arrays = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session_, QVMP_OBJ_SNAP_ARRAYS));
    for (OxavListNode *n = arrays->list->first; n; n = n->next) {
        auto *a = static_cast<MpapiSnapArray *>(n->item);
        const auto &names =
            portsOf[std::string(reinterpret_cast<const char *>(a->key), MPAPI_SNAP_ARRAY_KEY_BYTES)];
        EXPECT_EQ(a->portCount, names.size()); // one name per distinct port of the array
        for (uint32_t i = 0; i < a->portCount; ++i)
            EXPECT_EQ(names.count(a->portNames[i]), 1u) << a->portNames[i];
    }
    std::vector<qvmp_pvtVolInfo_t> vols = volumes();
    ASSERT_EQ(vols.size(), 6u);
    std::set<std::string> names;
    size_t kalderion = 0;
    for (const qvmp_pvtVolInfo_t &v : vols) {
        kalderion += v.pvtVolData.lamType == 0;
        names.insert(v.pseudoDevName);
        EXPECT_EQ(std::string(v.pseudoDevName).rfind("harddisk", 0), 0u) << v.pseudoDevName;
        const qvmp_pvtVolShowData_t &d = v.pvtVolData;
        if (d.lamType == 0)
            EXPECT_STREQ(d.printableLamName, "Kalderion");
        else
            EXPECT_TRUE(d.lamType == 1 && strcmp(d.printableLamName, "Vortagen") == 0) << d.lamType;
        ASSERT_EQ(v.nPaths, 4);
        for (int p = 0; p < 4; ++p) {
            const qvmp_pvtPathInfo_t &path = *v.pvtPathInfo[p];
            EXPECT_TRUE(qvtest::regex_match(path.pvtPathData.hwPath, R"(port\d+\\path\d+\\tgt\d+\\lun\d+)"))
                << path.pvtPathData.hwPath;
            uint8_t id[80] = {};
            ASSERT_EQ(OxavUtilBase64ToUchar(path.devIdUnion, strlen(path.devIdUnion), id, sizeof id), 64u);
            EXPECT_TRUE(identities.count(std::string(reinterpret_cast<char *>(id), 64)));
        }
    }
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(kalderion, 3u); // three LUNs on each array
}

TEST_F(VolInfoMachine, PathsThroughADownHbaPortReadDeadAndTheVolumeOnlyWhenBothAre)
{
    qvmp_ConfigId_t before{}, after{};
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_getConfigId(&before, 0, 0, 0, &s), 0);
    struct Clear {
        ~Clear() { run_simctl({"fault", "clear", "--fabric", fabric_, "all"}); }
    } clear;
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "hba", "hba0-p0"}).exit_code, 0);
    auto dead_paths = [](const std::vector<qvmp_pvtVolInfo_t> &vols) {
        size_t n = 0;
        for (const auto &v : vols)
            for (int p = 0; p < v.nPaths; ++p)
                n += v.pvtPathInfo[p]->pvtPathData.bDead;
        return n;
    };
    // Without I/O a live path waits for its next periodic test: a small read
    // on every disk lets the driver find the dead paths now.
    auto touch_disks = [&] {
        for (int drive = 0; drive < 6; drive++)
            run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                       std::chrono::seconds(60));
    };
    std::vector<qvmp_pvtVolInfo_t> vols;
    EXPECT_TRUE(eventually(
        [&] {
            vols = volumes();
            if (dead_paths(vols) == 12)
                return true;
            touch_disks();
            return false;
        },
        std::chrono::seconds(120)));
    for (const auto &v : vols) {
        size_t dead = 0;
        for (int p = 0; p < v.nPaths; ++p)
            dead += v.pvtPathInfo[p]->pvtPathData.bDead;
        EXPECT_EQ(dead, 2u) << v.pseudoDevName;
        EXPECT_EQ(v.pvtVolData.bDead, 0u) << v.pseudoDevName;
    }
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "hba", "hba1-p0"}).exit_code, 0);
    EXPECT_TRUE(eventually(
        [&] {
            vols = volumes();
            if (std::all_of(vols.begin(), vols.end(),
                            [](const qvmp_pvtVolInfo_t &v) { return v.pvtVolData.bDead == 1; }))
                return true;
            touch_disks();
            return false;
        },
        std::chrono::seconds(120)));
    ASSERT_EQ(qvmp_getConfigId(&after, 0, 0, 0, &s), 0);
    EXPECT_EQ(before.boot_time, 0xDEADBEEFu);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST_F(VolInfoMachine, NamingAVolumeSelectsItAndUnknownNamesOrClassesGiveRows)
{
    std::vector<qvmp_pvtVolInfo_t> all = volumes();
    ASSERT_FALSE(all.empty());
    qvmp_Name_t names[2];
    snprintf(names[0], sizeof names[0], "%s", all[0].pseudoDevName);
    strcpy(names[1], "harddisk99");
    qvmp_InBuf_t in{};
    in.optionMask = QVMP_VOLINFO_BY_DEVICE;
    in.numDevs = 2;
    in.devNames = names;
    qvmp_OutBuf_t rows{};
    std::vector<qvmp_pvtVolInfo_t> chosen = volumes(in, &rows);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_STREQ(chosen[0].pseudoDevName, all[0].pseudoDevName);
    EXPECT_STREQ(chosen[1].pseudoDevName, "");
    ASSERT_EQ(rows.numStatus, 2u);
    EXPECT_EQ(static_cast<uint32_t>(rows.pStatus[1].errNo), 0x0EBAD005u);
    EXPECT_STREQ(rows.pStatus[1].data, "Bad dev value harddisk99, or not under Quorvanel control.");
    qvmp_OutBufFreeLists(&rows);
    qvmp_InBuf_t byClass{};
    byClass.optionMask = QVMP_VOLINFO_BY_ARRAY;
    byClass.numArrays = 1;
    byClass.arrayIdxs[0] = 3; // no Hitachi volume on this fabric
    std::vector<qvmp_pvtVolInfo_t> none = volumes(byClass, &rows);
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(rows.numStatus, 1u);
    EXPECT_STREQ(rows.pStatus[0].data, "hitachi device(s) not found.");
    qvmp_OutBufFreeLists(&rows);
}

TEST_F(VolInfoMachine, TheMpxDefaultLogMasksReachTheDriverAndReadBack)
{
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    // A set writes the record's level, event queue size and performance-log
    // switch with the masks, so a caller reads them first: the driver refuses
    // a queue of no events and keeps what it had.
    qvmp_pvtLogMaskInfo_t unread{};
    strcpy(unread.strExtensionName, "Mpx");
    unread.em_u32MaskIndex = 65;
    unread.bSetDefaultLogMask = 1;
    EXPECT_EQ(qvmp_PvtLogMask(&id, &unread, &s), -1);
    EXPECT_EQ(s.errNo, OXS_STATUS_INVALID_ARGUMENT);
    for (uint32_t index : {65u, 0u}) {
        qvmp_pvtLogMaskInfo_t set{};
        strcpy(set.strExtensionName, "Mpx");
        set.em_u32MaskIndex = index;
        set.bGetLogMask = 1;
        ASSERT_EQ(qvmp_PvtLogMask(&id, &set, &s), 0) << s.errStatus << " " << std::hex << s.errNo;
        EXPECT_GE(set.gsem_eventQueueSize, 1u);
        set.bGetLogMask = 0;
        set.bSetDefaultLogMask = 1;
        ASSERT_EQ(qvmp_PvtLogMask(&id, &set, &s), 0) << s.errStatus << " " << std::hex << s.errNo;
    }
    qvmp_pvtLogMaskInfo_t first{}, second{};
    strcpy(first.strExtensionName, "Mpx");
    first.bGetLogMask = 1;
    first.em_u32MaskIndex = 65;
    second = first;
    second.em_u32MaskIndex = 0;
    ASSERT_EQ(qvmp_PvtLogMask(&id, &first, &s), 0);
    ASSERT_EQ(qvmp_PvtLogMask(&id, &second, &s), 0);
    EXPECT_EQ(first.em_eventTypeLogLevel, 3u);
    EXPECT_EQ(first.em_u64EventIdLogMask, 0x7F7187CFFull);
    EXPECT_EQ(first.em_u64LogEventIdNotifyMask, 0x7F7187CFEull);
    EXPECT_EQ(second.em_u64EventIdLogMask, 0u);
    EXPECT_EQ(second.em_u64LogEventIdNotifyMask, 0xFFE8000ull);
}

TEST_F(VolInfoMachine, HbaShowIsForTheSimulatorOnly)
{
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0, c = 1;
    ASSERT_EQ(qvmp_getHbaList(session_, 0, &list, &n, 0, 0, &s), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(qvmp_getHbaShow(session_, 0, 0, list[0], &show, &c, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD00Cu);
}

} // namespace
} // namespace pvt_volinfo_e2e_test
