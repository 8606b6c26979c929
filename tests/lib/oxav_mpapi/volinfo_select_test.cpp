// The selection helpers: array class names to slots, the deep copy, the
// non-virtual device lookup, the configuration-change check and the device
// identity print.
#include "fake_dsm.h"

#include "oxav_mpapi/mpapi_query.h"
#include "status_check.h"

namespace volinfo_select_test
{

namespace
{

// Checks the helpers that pick volume records and fill in what they lack, against records built by
// hand. volume() makes each record with calloc'ed path blocks, which a test then frees one by one
// or through qvmp_PvtVolInfoFree along with the array that holds them. The two lookup tests put a
// callback table in place with MpapiLamBind and bind nullptr again straight after the call, so
// that their callbacks do not stay bound for later tests.
TEST(ArrayClassToSlot, ListedSpellingsOnlyAndKaldAsKalderion)
{
    struct {
        const char *name;
        // 14 is the answer for no match, one past the last slot, 13. Case counts: "hitachi" gives
        // 3 but "HITACHI" gives 14, while "kald" and "Kalderion" share slot 0.
        uint32_t slot;
    } rows[] = {{"Kalderion", 0}, {"kald", 0},     {"vortagen", 1}, {"Vortagen", 1}, {"Malvine", 2},
                {"hitachi", 3},   {"HP xp", 4},    {"Ess", 5},      {"HP HSx", 6},   {"generic", 7},
                {"DORVA", 8},     {"ZEP", 9},      {"netapp", 10},  {"fenquil", 11}, {"QUEND", 12},
                {"bv", 13},       {"HITACHI", 14}, {"Generic", 14}, {"", 14}};
    for (auto &r : rows)
        EXPECT_EQ(MpapiArrayClassToSlot(r.name), r.slot) << r.name;
    EXPECT_EQ(MpapiArrayClassToSlot(nullptr), 14u);
    EXPECT_STREQ(MpapiLamSlotKey[13], "bv");
}

// The record comes back by value but holds raw pointers to its path blocks, so a plain struct copy
// shares them and only one copy may free them. Nothing checks `paths` against the size of
// pvtPathInfo.
qvmp_pvtVolInfo_t volume(const char *name, int slot, int paths)
{
    qvmp_pvtVolInfo_t v{};
    snprintf(v.pseudoDevName, sizeof v.pseudoDevName, "%s", name);
    v.nPaths = paths;
    for (int p = 0; p < paths; ++p) {
        v.pvtPathInfo[p] = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
        snprintf(v.pvtPathInfo[p]->nativeDevName, QVMP_DEV_NAME_BYTES, "%s-p%d", name, p);
        v.pvtPathInfo[p]->pvtPathData.lamType = slot;
    }
    return v;
}

TEST(CopyVolInfo, CopiesThePathRecordsAfresh)
{
    qvmp_pvtVolInfo_t a = volume("harddisk1", 0, 3), b{};
    qvmp_StatusMsg_t s{};
    ASSERT_EQ(MpapiCopyVolInfo(&b, &a, &s), 0);
    EXPECT_STREQ(b.pseudoDevName, "harddisk1");
    EXPECT_EQ(b.nPaths, 3);
    for (int p = 0; p < 3; ++p) {
        // Pointers must differ while the text agrees. A shallow copy would also make the loop
        // below free each block twice.
        EXPECT_NE(b.pvtPathInfo[p], a.pvtPathInfo[p]);
        EXPECT_STREQ(b.pvtPathInfo[p]->nativeDevName, a.pvtPathInfo[p]->nativeDevName);
    }
    for (int p = 0; p < 3; ++p) {
        free(a.pvtPathInfo[p]);
        free(b.pvtPathInfo[p]);
    }
}

TEST(SelectVolInfo, NativeNamesAndCtdNamesAndClassesChooseTheirVolumes)
{
    fakedsm::FakeDsm dsm; // name checks reach a driver that knows no device
    qvmp_pvtVolInfo_t *all = static_cast<qvmp_pvtVolInfo_t *>(calloc(3, sizeof(qvmp_pvtVolInfo_t)));
    all[0] = volume("harddisk1", 0, 2);
    all[1] = volume("harddisk2", 1, 2);
    all[2] = volume("harddisk3", 1, 1);
    // Only the native name changes; the pseudo name stays harddisk3, which is how the result is
    // recognised further down.
    strcpy(all[2].pvtPathInfo[0]->nativeDevName, "c1t2d3");
    // Three ways to name a volume: by a path's native name, by a ctd name and by the pseudo name.
    // The results keep this order.
    qvmp_Name_t names[3] = {"harddisk2-p1", "c1t2d3", "harddisk1"};
    qvmp_InBuf_t in{};
    in.optionMask = QVMP_VOLINFO_BY_DEVICE | QVMP_VOLINFO_BY_ARRAY;
    in.numDevs = 3;
    in.devNames = names;
    in.numArrays = 1;
    // Slot 1 holds harddisk2 and harddisk3. The name harddisk1 does match a volume, but one in
    // slot 0, so the class filter drops it.
    in.arrayIdxs[0] = 1;
    qvmp_OutBuf_t out{};
    qvmp_pvtVolInfo_t *chosen = nullptr;
    uint32_t n = 0;
    qvmp_StatusMsg_t s{};
    MpapiStatusReset(&s);
    ASSERT_EQ(MpapiSelectVolInfo(&in, 3, all, &chosen, &n, &out, &s), 0);
    // The count follows the names asked for, not the matches: the third entry is blank and its
    // message sits at the same index in pStatus.
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(chosen[0].pseudoDevName, "harddisk2");
    EXPECT_STREQ(chosen[1].pseudoDevName, "harddisk3");
    EXPECT_STREQ(chosen[2].pseudoDevName, ""); // a Kalderion volume, class "vortagen" named
    EXPECT_STREQ(out.pStatus[2].data, "vortagen device(s) not found.");
    EXPECT_EQ(out.numStatus, 3u);
    qvmp_PvtVolInfoFree(chosen, n);
    qvmp_OutBufFreeLists(&out);
    // Nothing named: a copy of every volume.
    qvmp_InBuf_t none{};
    ASSERT_EQ(MpapiSelectVolInfo(&none, 3, all, &chosen, &n, &out, &s), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out.numStatus, 0u);
    qvmp_PvtVolInfoFree(chosen, n);
    EXPECT_EQ(MpapiSelectVolInfo(nullptr, 3, all, &chosen, &n, &out, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    qvmp_PvtVolInfoFree(all, 3);
}

TEST(FillNonvirtualInfo, VolumesWhosePathsAreAllDeadKeepAnEmptyBlock)
{
    qvmp_pvtVolInfo_t *all = static_cast<qvmp_pvtVolInfo_t *>(calloc(2, sizeof(qvmp_pvtVolInfo_t)));
    all[0] = volume("harddisk1", 2, 2);
    all[1] = volume("harddisk2", 0, 1);
    for (int p = 0; p < 2; ++p)
        all[0].pvtPathInfo[p]->pvtPathData.bDead = 1;
    // Static, because a lambda must capture nothing to convert to the plain function pointer in
    // the table.
    static int asked = 0;
    MpapiLamOps ops{};
    ops.getDevIdUnion = [](const char *, uint32_t *, OxsDevIdUnion *, uint32_t *) {
        asked++;
        return 0;
    };
    MpapiLamBind(&ops);
    EXPECT_EQ(MpapiFillNonvirtualInfo(2, all), 0);
    MpapiLamBind(nullptr);
    // Neither volume leads to a query: harddisk1 (slot 2) has only dead paths, and harddisk2 has a
    // live path but is in slot 0.
    EXPECT_EQ(asked, 0);
    qvmp_WyrlInfo_t empty{};
    EXPECT_EQ(memcmp(&all[0].pvtVolData.wyrlInfo, &empty, sizeof empty), 0);
    qvmp_PvtVolInfoFree(all, 2);
}

TEST(FillNonvirtualInfo, AMalvineVolumeFindsItsBackEndByTheIdentityText)
{
    qvmp_pvtVolInfo_t *all = static_cast<qvmp_pvtVolInfo_t *>(calloc(2, sizeof(qvmp_pvtVolInfo_t)));
    all[0] = volume("harddisk1", 2, 1);
    all[1] = volume("harddisk2", 1, 1);
    all[1].pvtVolData.arrayType = 1;
    // This is the upper-case hex of the callback's sixteen bytes without separators: 0x11 * i runs
    // 00, 11, 22 up to FF.
    strcpy(all[1].pvtVolData.logicDeviceId, "00112233445566778899AABBCCDDEEFF");
    MpapiLamOps ops{};
    ops.getDevIdUnion = [](const char *name, uint32_t *, OxsDevIdUnion *id, uint32_t *status) {
        // Other names fail, so harddisk2 can be found only through its stored logicDeviceId, not
        // by a second query.
        if (strcmp(name, "harddisk1") != 0)
            return 1;
        id->kind = 5;
        for (int i = 0; i < 16; ++i)
            id->value[i] = static_cast<uint8_t>(0x11 * i);
        *status = 0;
        return 0;
    };
    MpapiLamBind(&ops);
    MpapiFillNonvirtualInfo(2, all);
    MpapiLamBind(nullptr);
    const qvmp_WyrlInfo_t &w = all[0].pvtVolData.wyrlInfo;
    // Expected to be 1 even though the callback returned 0 and wrote a status of 0.
    EXPECT_EQ(w.bNotReady, 1u);
    EXPECT_STREQ(w.nonvirtualDevId, "00112233445566778899AABBCCDDEEFF");
    EXPECT_STREQ(w.nonvirtualDevName, "harddisk2");
    EXPECT_EQ(w.bNonvirtualPseudo, 1u);
    qvmp_PvtVolInfoFree(all, 2);
}

TEST(ConfigChangeCheck, KeepsTheIdAndNeedsTheRetainedLists)
{
    qvmp_StatusMsg_t s;
    EXPECT_EQ(MpapiConfigChangeCheck(&s), -1); // not initialised: no retained lists
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
    EXPECT_EQ(MpapiConfigChangeCheck(nullptr), -1);
}

TEST(PrintDeviceId, DumpsTheIdentifierAndItsText)
{
    OxsDevIdUnion id{};
    strcpy(id.owner, "Mpc");
    id.kind = 5;
    // Only the first byte is set, so the text is 60 followed by thirty zeros.
    id.value[0] = 0x60;
    testing::internal::CaptureStdout();
    MpapiPrintDeviceId(&id);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Device Id:\n", 0), 0u) << out;
    EXPECT_NE(out.find("  Array LU identifier:\n    "), std::string::npos) << out;
    EXPECT_NE(out.find("LunWWN: 60000000000000000000000000000000\n"), std::string::npos) << out;
}

} // namespace
} // namespace volinfo_select_test
