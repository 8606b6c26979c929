// The persistent configuration's reads and applies over the snapshot
// fixture's volumes, with every command the operations send recorded: the
// volume and path records, the commands of a present and of an unknown
// volume, the status entries of method 9, the port key, the array-module
// loop and the driver-wide record's version and performance rules.
#include "ext_mode_store.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_persist.h"

namespace persist_config_test
{

namespace
{

using managefix::Key;

const Key kAdd{"Mpx", MP_IOCMD_ADD_PATH}, kDelete{"Mpx", MP_IOCMD_DELETE_PATH},
    kConfigure{"mpio", MPAPI_MPIO_CONFIGURE}, kPathMode{"Mpx", MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID},
    kVolMode{"Mpx", MP_IOCMD_SET_VOL_MODE}, kVolInfo{"Mpx", MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID},
    kGetPerf{"Mpx", MP_IOCMD_GET_PERF_SVC}, kSetPerf{"Mpx", MP_IOCMD_SET_PERF_SVC},
    kProx{"Mpx", MP_IOCMD_SET_PROX_AUTOSTANDBY};

std::string b64(const void *bytes, size_t n)
{
    std::string text(n * 2 + 8, '\0');
    size_t k = OxavUtilUcharToBase64(static_cast<const uint8_t *>(bytes), n, text.data(), text.size());
    return text.substr(0, k);
}

// Gives a test one session over two volumes. SetUp changes the driver and refreshes the session so
// that its snapshot shows them; a test then reads the configuration out of that snapshot, or
// applies a saved record to it, and checks which commands were recorded.
class Persist : public managefix::SnapshotDriver
{
protected:
    void SetUp() override
    {
        managefix::SnapshotDriver::SetUp();
        // A skip or a fatal failure in the base only returns from the base's own SetUp, so it has
        // to be asked for here before the driver is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        modes.install(*this);
        populate(2, 2);
        // With no reason set this standby belongs to the configuration and is read back as 1; the
        // one below with reason 1 is read back as 0.
        driver.volumes[0].paths[1].standby = 1; // chosen by an administrator
        driver.volumes[1].paths[0].standby = 1;
        driver.volumes[1].paths[0].reason = 1; // auto-standby
        refresh();
    }
    void TearDown() override
    {
        qvmp_PvtVolsPersistDataFree(&vols);
        qvmp_OutBufFreeLists(&out);
        managefix::SnapshotDriver::TearDown();
    }
    void refresh()
    {
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    }
    OxavList *snapshot()
    {
        return static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES))
            ->volumes;
    }
    // Counts exact matches of module and command since the last forget(), so a test that runs
    // several cases calls forget() before each one.
    size_t count(const Key &key)
    {
        size_t n = 0;
        for (const Key &k : commands())
            n += k == key;
        return n;
    }
    // A saved volume of kind 2 and its path identities (tags 1, 2, ...).
    qvmp_pvtVol_PersistData_t *saved(uint64_t id, std::vector<uint8_t> tags, const char *lam = "kald")
    {
        // The old contents are simply overwritten, so a test that calls this more than once frees
        // vols first. The records come from calloc because qvmp_PvtVolsPersistDataFree releases
        // them, and the zeros leave nPaths at 0 for the loop below.
        vols.nVols = 1;
        vols.vols = static_cast<qvmp_pvtVol_PersistData_t *>(calloc(1, sizeof(qvmp_pvtVol_PersistData_t)));
        qvmp_pvtVol_PersistData_t *v = vols.vols;
        uint8_t u[40]{};
        // The kind sits in the first four bytes, low byte first, and the value starts at byte 8.
        // The id is copied as the machine holds it, so 0x1000 is stored as 00 10 followed by six
        // zero bytes.
        u[0] = 2;
        memcpy(u + 8, &id, 8);
        snprintf(v->OxsDiskIdUnion, sizeof v->OxsDiskIdUnion, "%s", b64(u, 40).c_str());
        snprintf(v->lamName, sizeof v->lamName, "%s", lam);
        v->policy = 3;
        for (uint8_t tag : tags) {
            auto *p =
                static_cast<qvmp_pvtPath_PersistData_t *>(calloc(1, sizeof(qvmp_pvtPath_PersistData_t)));
            // Saved paths differ only in the first value byte of this identity, so the tag alone
            // decides whether the snapshot already has the path: tag 0 is the fixture's own, while
            // 7 and 8 are unknown to it.
            OxsDevIdUnion pid{};
            strcpy(pid.owner, "mpio");
            pid.version = 1;
            pid.kind = 1;
            pid.value[0] = tag;
            snprintf(p->OxsDevIdUnion, sizeof p->OxsDevIdUnion, "%s", b64(&pid, sizeof pid).c_str());
            uint8_t inq[255]{};
            memcpy(inq + 8, "OXA     KALDERION       ", 24);
            snprintf(p->InqBlob, sizeof p->InqBlob, "%s", b64(inq, sizeof inq).c_str());
            v->paths[v->nPaths++] = p;
        }
        return v;
    }

    managefix::ExtModes modes;
    qvmp_pvtVols_PersistData_t vols{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t s{};
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
};

// Kinds 2 and 5 print their 8 and 16 bytes in hexadecimal in stored order, kind 7 prints its 32
// bytes as characters, and kind 6 prints characters after skipping the first four. Kind 4 has no
// text and gives 0.
TEST(PersistIds, TheNotFoundTextNamesTheIdByItsKind)
{
    struct Case {
        uint32_t kind;
        std::vector<uint8_t> id;
        const char *text;
    } cases[] = {
        {2, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "Volume 0123456789ABCDEF not found."},
        {5, std::vector<uint8_t>(16, 0xA5), "Volume A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5 not found."},
        {7, std::vector<uint8_t>(32, 'Q'), "Volume QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ not found."},
        {6, {'x', 'x', 'x', 'x', 'N', 'A', 'M', 'E'}, "Volume NAME not found."},
        {4, {1}, nullptr},
    };
    for (const Case &c : cases) {
        uint8_t u[40]{};
        memcpy(u, &c.kind, 4);
        memcpy(u + 8, c.id.data(), c.id.size());
        char text[200] = "";
        EXPECT_EQ(qvmp_PersistVolumeIdText(u, text, sizeof text), c.text ? 1 : 0) << c.kind;
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

// The OPEN products of both vendors are cut to their first five characters, so OPEN-V and OPEN-E
// give the same field, and RAIDZ is replaced by another word. KALDERION keeps all 16 characters,
// trailing spaces included.
TEST(PersistPortKey, OpenAndVortagenProductsFollowTheKeyRule)
{
    struct Case {
        const char *vendor, *product, *field;
    } cases[] = {{"HITACHI ", "OPEN-V          ", "OPEN-"},
                 {"HP      ", "OPEN-E          ", "OPEN-"},
                 {"QRT     ", "RAIDZ           ", "Vortagen"},
                 {"OXA     ", "KALDERION       ", "KALDERION       "}};
    for (const Case &c : cases) {
        char field[17]{};
        MpapiPortKeyProduct(c.vendor, c.product, field);
        EXPECT_STREQ(field, c.field) << c.vendor;
    }
}

TEST_F(Persist, VolumesAreReadWithTheirPathsOnlyWhilePersistPathInfoIsOn)
{
    for (uint32_t persist : {1u, 0u}) {
        // Word 140 holds the switch. Both passes write into the same structures, so the first
        // pass's records are freed before the second read.
        modes.set("", 140, persist);
        qvmp_PvtVolsPersistDataFree(&vols);
        qvmp_OutBufFreeLists(&out);
        ASSERT_EQ(qvmp_PvtVolsPersistRead(session, &id, &in, &vols, &out, &s), 0) << s.errNo;
        ASSERT_EQ(vols.nVols, 2u);
        EXPECT_STREQ(vols.vols[0].lamName, "kald");
        EXPECT_EQ(out.numStatus, 1u);
        if (!persist) {
            EXPECT_EQ(vols.vols[0].nPaths, 0u);
            continue;
        }
        ASSERT_EQ(vols.vols[0].nPaths, 2u);
        EXPECT_EQ(vols.vols[0].paths[0]->bStandby, 0u);
        EXPECT_EQ(vols.vols[0].paths[1]->bStandby, 1u);
        EXPECT_EQ(vols.vols[1].paths[0]->bStandby, 0u) << "an auto-standby is not the configuration's";
        uint8_t u[40]{};
        ASSERT_GT(
            OxavUtilBase64ToUchar(vols.vols[0].OxsDiskIdUnion, strlen(vols.vols[0].OxsDiskIdUnion), u, 40),
            0u);
        uint64_t got = 0;
        memcpy(&got, u + 8, 8);
        EXPECT_EQ(u[0], 2);
        EXPECT_EQ(got, 0x1000u);
    }
}

// Both saved paths are already in the snapshot, so the apply sends no add, two path modes and one
// volume mode. The threshold follows the saved module name: 1024 for kald and vortagen, 128 for an
// empty name.
TEST_F(Persist, APresentVolumeGetsOneModePerPathAndOneVolumeModeWithTheThresholdRule)
{
    struct Case {
        const char *lam;
        uint32_t threshold;
    } cases[] = {{"kald", 1024}, {"vortagen", 1024}, {"", 128}};
    for (const Case &c : cases) {
        qvmp_PvtVolsPersistDataFree(&vols);
        // The snapshot's first volume (id 0x1000) with both its paths.
        saved(0x1000, {0, 0}, c.lam);
        forget();
        int matched = 0;
        // The fixture's path identities all carry tag 0: both saved paths are present.
        ASSERT_EQ(qvmp_PvtVolPersistApply(&vols.vols[0], snapshot(), &matched, &s), 0);
        EXPECT_EQ(matched, 1);
        EXPECT_EQ(count(kAdd), 0u);
        EXPECT_EQ(count(kPathMode), 2u);
        ASSERT_EQ(count(kVolMode), 1u);
        const std::vector<uint8_t> &block = byKey[kVolMode];
        EXPECT_EQ(word(block, 64), 3u) << "policy";
        EXPECT_EQ(word(block, 84), c.threshold) << c.lam;
    }
}

// Both adds are tried although the first is refused, and the apply still returns 0. With no path
// taken, neither the volume information nor the volume mode command goes out, and matched, which
// starts at 1, must come back as 0.
TEST_F(Persist, AnUnknownVolumeWhosePathsAreRefusedSendsNoVolumeCommand)
{
    script[kAdd] = [](void *, int32_t) { return 0x8150u; };
    saved(0x9999, {7, 8});
    int matched = 1;
    EXPECT_EQ(qvmp_PvtVolPersistApply(&vols.vols[0], snapshot(), &matched, &s), 0);
    EXPECT_EQ(matched, 0);
    EXPECT_EQ(count(kAdd), 2u);
    EXPECT_EQ(count(kVolInfo), 0u);
    EXPECT_EQ(count(kVolMode), 0u);
}

// The add succeeds and the device-id command is refused, so the path is taken back with a delete
// and gets no mode. The apply returns 0 even so.
TEST_F(Persist, AnAddedPathWhoseDeviceIdCannotBeConfiguredIsDeletedAgain)
{
    script[kConfigure] = [](void *, int32_t) { return 0x8150u; };
    saved(0x9999, {7});
    // A process-wide flag that travels in the last word of the add block, at byte 320. It is put
    // back right after the call so that later tests do not inherit it.
    qvmp_PersistOlderRelease = 1;
    int matched = 0;
    EXPECT_EQ(qvmp_PvtVolPersistApply(&vols.vols[0], snapshot(), &matched, &s), 0);
    qvmp_PersistOlderRelease = 0;
    EXPECT_EQ(count(kAdd), 1u);
    EXPECT_EQ(word(byKey[kAdd], 320), 1u) << "the older-release flag";
    EXPECT_EQ(count(kDelete), 1u);
    EXPECT_EQ(byKey[kDelete].size(), 320u);
    EXPECT_EQ(count(kPathMode), 0u);
}

TEST_F(Persist, MethodNineGivesNotFoundOnlyToAVolumeNothingTook)
{
    // One unknown pathless volume after a known one whose volume mode the
    // driver refuses: the first keeps the refusal, the second is not found.
    script[kVolMode] = [](void *, int32_t) { return 0x8150u; };
    qvmp_pvtVols_PersistData_t list{};
    list.nVols = 2;
    list.vols = static_cast<qvmp_pvtVol_PersistData_t *>(calloc(2, sizeof(qvmp_pvtVol_PersistData_t)));
    for (uint32_t v = 0; v < 2; ++v) {
        uint8_t u[40]{};
        u[0] = 2;
        uint64_t vid = v == 0 ? 0x1000 : 0x0123456789ABCDEFull;
        // Volume 0 is written low byte first so that it matches the snapshot's 0x1000; in stored
        // order it would print as 0010000000000000. Volume 1 is written high byte first, so its
        // text reads 0123456789ABCDEF.
        for (int b = 0; b < 8; ++b)
            u[8 + b] = static_cast<uint8_t>(vid >> (v == 0 ? 8 * b : 8 * (7 - b)));
        snprintf(list.vols[v].OxsDiskIdUnion, sizeof list.vols[v].OxsDiskIdUnion, "%s", b64(u, 40).c_str());
    }
    qvmp_InBuf_t apply{};
    apply.cmd = QVMP_PERSIST_APPLY;
    qvmp_OutBuf_t none{};
    qvmp_StatusMsg_t header;
    MpapiStatusReset(&header);
    char *text = nullptr;
    ASSERT_EQ(qvmp_PvtVolsPersistDataCmdStruct2Xml(&text, &list, &apply, &none, &id, 0, &header, &s), 0);
    qvmp_PvtVolsPersistDataFree(&list);
    char *reply = nullptr;
    ASSERT_EQ(CmdDemuxPvtVolsPersistData(session, text, &id, &s, &reply), 0);
    free(text);
    ASSERT_NE(reply, nullptr);
    std::string doc(reply);
    free(reply);
    EXPECT_NE(doc.find("Volume 0123456789ABCDEF not found."), std::string::npos) << doc;
    EXPECT_NE(doc.find("settings refused (status 0x8150)"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("Volume 0010000000000000 not found."), std::string::npos) << doc;
}

TEST_F(Persist, EveryModuleTakesItsSettingsWhenAnEarlierOnesProximityFails)
{
    // Slot 0 is federated with proximity on, and its re-application fails.
    modes.set("kald", 148, 1);
    modes.set("kald", 156, 1);
    script[kProx] = [](void *, int32_t) { return 0x8150u; };
    qvmp_pvtMp_ExtsPersistData_t list{};
    list.nExts = 2;
    qvmp_pvtMp_ExtPersistData_t e[2]{};
    strcpy(e[0].arrayExtName, "Mpx");
    strcpy(e[0].lamName, "kald");
    e[0].bFederationAutoStandbyEnable = 1;
    strcpy(e[1].arrayExtName, "Mpx");
    strcpy(e[1].lamName, "vortagen");
    e[1].bMonitorPathLatency = 1;
    e[1].pathLatencyThreshold = 30000;
    list.exts = e;
    // The refused proximity command does not become the result and does not end the loop: the
    // second entry's latency settings still reach words 132 and 136 of vortagen.
    EXPECT_EQ(qvmp_PvtMpExtsPersistApply(session, &id, &list, &s), 0);
    EXPECT_EQ(modes.held("vortagen", 132), 1u);
    EXPECT_EQ(modes.held("vortagen", 136), 30000u);
    EXPECT_EQ(modes.held("vortagen", 68), 1u);
}

// Sampling is started only when both values are in range: 30000 fails on the interval, 2 on the
// samples, and 60000 with 3 passes. An out-of-range record is passed over and the call still
// returns 0.
TEST_F(Persist, AGlobalRecordSwitchesSamplingOnOnlyWithinItsRanges)
{
    struct Case {
        uint32_t interval, samples;
        size_t sets;
    } cases[] = {{30000, 3, 0}, {60000, 2, 0}, {60000, 3, 1}};
    for (const Case &c : cases) {
        forget();
        qvmp_pvtMp_GlobalPersistData_t g{}, back{};
        g.bPerfmonEnable = 1;
        g.msecsPmiInterval = c.interval;
        g.nSamples = c.samples;
        qvmp_InBuf_t apply{};
        apply.cmd = QVMP_PERSIST_APPLY;
        EXPECT_EQ(qvmp_PvtMpGlobalPersistReadApply(session, &id, &apply, &g, &back, nullptr, &s), 0);
        EXPECT_EQ(count(kSetPerf), c.sets) << c.interval << "/" << c.samples;
        if (c.sets) {
            EXPECT_EQ(word(byKey[kSetPerf], 8), c.interval);
        }
    }
}

TEST_F(Persist, AnOlderSavedVersionSetsTheOlderReleaseFlag)
{
    OxavVersionInfo_t running{};
    uint32_t st = 0;
    if (OxavGetFullVersion(&running, &st) != 0)
        GTEST_FAIL() << "the product version of the fixture's machine";
    struct Case {
        int32_t minorDelta;
        uint32_t flag;
    } cases[] = {{-1, 1}, {0, 0}, {1, 0}};
    for (const Case &c : cases) {
        qvmp_pvtMp_GlobalPersistData_t g{}, back{};
        g.version = running;
        // Only the minor number moves: one below the running version counts as older, while the
        // same or the next higher one does not.
        g.version.minor += c.minorDelta;
        qvmp_InBuf_t apply{};
        apply.cmd = QVMP_PERSIST_APPLY;
        // 7 is neither of the expected results, so a flag the call leaves untouched is noticed.
        qvmp_PersistOlderRelease = 7;
        EXPECT_EQ(qvmp_PvtMpGlobalPersistReadApply(session, &id, &apply, &g, &back, nullptr, &s), 0);
        EXPECT_EQ(qvmp_PersistOlderRelease, c.flag) << c.minorDelta;
    }
    qvmp_PersistOlderRelease = 0;
}

} // namespace

} // namespace persist_config_test
