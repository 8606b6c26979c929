// The private volume information, version and module log settings over the
// test transport.
#include "snapshot_fixture.h"

#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

namespace pvt_volinfo_test
{

namespace
{

// Queries the library against the fixture's driver object, whose volumes, paths and log blocks the
// tests fill in by hand. The volume tests follow one path: populate() describes volumes in the
// driver, refresh() brings them into the session, and run() asks for them. The returned list and
// status rows belong to the caller, who frees them before using the same variables again. The
// version and log mask tests need no volumes, and the latter also looks at the bytes the driver
// holds after a set.
class PvtVolInfo : public snapfix::Library
{
protected:
    // Hands back the status unasserted, so that tests of refused requests can use it too. The
    // configuration id is a fresh one per call and is dropped.
    int run(qvmp_InBuf_t &in, uint32_t &count, qvmp_pvtVolInfo_t *&vols, qvmp_OutBuf_t &out,
            qvmp_StatusMsg_t &s)
    {
        qvmp_ConfigId_t id{};
        return qvmp_PvtVolInfo(session, &id, &in, &count, &vols, &out, &s);
    }
    // Call it after changing the driver's volumes. A failed ASSERT here ends only this helper, and
    // the calling test goes on.
    void refresh()
    {
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    }
};

TEST_F(PvtVolInfo, EveryVolumeWithItsPathsNamesAndIdentities)
{
    populate(4, 4, true);
    // Marked before the refresh, so that the session picks up the dead path.
    driver.volumes[2].paths[3].dead = 1;
    refresh();
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(run(in, count, vols, out, s), 0);
    expect_clean(s);
    ASSERT_EQ(count, 4u);
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(vols[v].pseudoDevName, "harddisk" + std::to_string(v + 1));
        // The volumes alternate between the two arrays: indexes 0 and 2 are type 0, indexes 1 and
        // 3 type 1.
        EXPECT_EQ(vols[v].pvtVolData.lamType, v % 2 ? 1 : 0);
        EXPECT_STREQ(vols[v].pvtVolData.printableLamName, v % 2 ? "Vortagen" : "Kalderion");
        ASSERT_EQ(vols[v].nPaths, 4);
        for (int p = 0; p < 4; ++p) {
            const qvmp_pvtPathInfo_t *info = vols[v].pvtPathInfo[p];
            ASSERT_NE(info, nullptr);
            // Native names count on across the volumes: path 3 of volume 2 is 100 + 2 * 4 + 3,
            // harddisk111.
            EXPECT_EQ(info->nativeDevName, "harddisk" + std::to_string(100 + v * 4 + p));
            uint8_t id[80] = {};
            // The identity travels as base64 text. Decoded, it must be exactly the first 64 bytes
            // of the path record the driver builds for the same path.
            ASSERT_EQ(OxavUtilBase64ToUchar(info->devIdUnion, strlen(info->devIdUnion), id, sizeof id), 64u);
            uint8_t expected[MPAPI_PATH_RECORD_BYTES];
            uint8_t volumeId[64];
            snapfix::Driver::volume_id(driver.volumes[v], volumeId);
            snapfix::Driver::fill_path(expected, driver.volumes[v], driver.volumes[v].paths[p], volumeId);
            EXPECT_EQ(memcmp(id, expected, 64), 0);
        }
    }
    // One dead path of four leaves the volume itself alive.
    EXPECT_EQ(vols[2].pvtPathInfo[3]->pvtPathData.bDead, 1u);
    EXPECT_EQ(vols[2].pvtVolData.bDead, 0u);
    EXPECT_STREQ(vols[1].pvtPathInfo[2]->pvtPathData.hwPath, "port2\\path0\\tgt2\\lun1");
    // Freed here because the next run() overwrites vols, the only pointer to this list.
    qvmp_PvtVolInfoFree(vols, count);
    // The short hardware path travels with the request's flags.
    in.optionMask = QVMP_VOLINFO_SHORT_HW_PATH;
    ASSERT_EQ(run(in, count, vols, out, s), 0);
    EXPECT_STREQ(vols[1].pvtPathInfo[2]->pvtPathData.hwPath, "port2\\path0");
    qvmp_PvtVolInfoFree(vols, count);
}

TEST_F(PvtVolInfo, NamedDevicesAreSelectedAndUnknownNamesGiveARowAndAZeroedEntry)
{
    populate(3, 2, true);
    refresh();
    qvmp_Name_t names[3] = {"harddisk2", "harddisk99", "harddisk105"}; // the last a path's native name
    qvmp_InBuf_t in{};
    in.optionMask = QVMP_VOLINFO_BY_DEVICE;
    in.numDevs = 3;
    in.devNames = names;
    qvmp_OutBuf_t out{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(run(in, count, vols, out, s), 0);
    // One entry per requested name, in the order asked, so an unknown name keeps its place as an
    // empty entry and the later ones do not move up.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(vols[0].pseudoDevName, "harddisk2");
    EXPECT_STREQ(vols[1].pseudoDevName, "");
    EXPECT_EQ(vols[1].nPaths, 0);
    // With two paths per volume, harddisk105 is 100 + 2 * 2 + 1, the second path of the third
    // volume, so its owner harddisk3 is returned.
    EXPECT_STREQ(vols[2].pseudoDevName, "harddisk3");
    ASSERT_EQ(out.numStatus, 3u);
    EXPECT_EQ(out.pStatus[0].errNo, 0);
    EXPECT_EQ(out.pStatus[1].errStatus, -2);
    EXPECT_EQ(static_cast<uint32_t>(out.pStatus[1].errNo), 0x0EBAD005u);
    EXPECT_STREQ(out.pStatus[1].data, "Bad dev value harddisk99, or not under Quorvanel control.");
    qvmp_PvtVolInfoFree(vols, count);
    qvmp_OutBufFreeLists(&out);
    // A class with no volume of it.
    qvmp_InBuf_t byClass{};
    // Of the three alternating volumes only index 1 has type 1, so the result is harddisk2 alone.
    // Class 3 matches nothing: it gets a status row but, unlike an unknown name, no empty entry.
    // That makes two rows for one volume.
    byClass.optionMask = QVMP_VOLINFO_BY_ARRAY;
    byClass.numArrays = 2;
    byClass.arrayIdxs[0] = 1;
    byClass.arrayIdxs[1] = 3;
    ASSERT_EQ(run(byClass, count, vols, out, s), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(vols[0].pseudoDevName, "harddisk2");
    ASSERT_EQ(out.numStatus, 2u);
    EXPECT_STREQ(out.pStatus[1].data, "hitachi device(s) not found.");
    qvmp_PvtVolInfoFree(vols, count);
    qvmp_OutBufFreeLists(&out);
}

TEST_F(PvtVolInfo, RefusedRequestsSendNothing)
{
    populate(1, 1);
    refresh();
    // Counted after the refresh, so that only commands sent by the refused requests would show up
    // as a difference.
    size_t sent = driver.commands[1];
    qvmp_OutBuf_t out{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_StatusMsg_t s;
    // The two selecting masks come with zero counts and no names, and a selection of nothing is
    // refused instead of being read as every volume.
    for (uint32_t mask : {QVMP_VOLINFO_REFUSED, QVMP_VOLINFO_BY_ARRAY, QVMP_VOLINFO_BY_DEVICE}) {
        qvmp_InBuf_t in{};
        in.optionMask = mask;
        EXPECT_EQ(run(in, count, vols, out, s), -1);
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
    }
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    // A null configuration id and a null status message are each refused as well.
    EXPECT_EQ(qvmp_PvtVolInfo(session, nullptr, &in, &count, &vols, &out, &s), -1);
    EXPECT_EQ(qvmp_PvtVolInfo(session, &id, &in, &count, &vols, &out, nullptr), -1);
    EXPECT_EQ(driver.commands[1], sent);
    EXPECT_EQ(driver.commands[50], 0u);
}

TEST_F(PvtVolInfo, NoVolumesGiveAnEmptyResult)
{
    refresh();
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    // Starts at 7 to show that the call writes the count even when there is nothing to return.
    uint32_t count = 7;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(run(in, count, vols, out, s), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vols, nullptr);
}

TEST_F(PvtVolInfo, TheObjectsTakenAreGivenBack)
{
    populate(2, 2);
    refresh();
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(run(in, count, vols, out, s), 0);
    qvmp_PvtVolInfoFree(vols, count);
    // The lists are session objects that outlive the query. Their reference count sits in the
    // header directly in front of the object, hence the step back by its size. After the query and
    // the free it must be 1 again; a reference not given back would leave it higher.
    for (uint32_t type : {QVMP_OBJ_VOL_LIST, QVMP_OBJ_PATH_LIST}) {
        auto *object = static_cast<uint8_t *>(qvmp_SessionObjFindByType(session, type));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(reinterpret_cast<qvmp_MemHeader_t *>(object - sizeof(qvmp_MemHeader_t))->mb_refCount, 1u);
    }
}

TEST_F(PvtVolInfo, TheTableCarriesTheOperations)
{
    // Addresses are compared as plain pointers, so the slots must hold these very functions,
    // whatever type the table declares for them.
    EXPECT_EQ(reinterpret_cast<void *>(qvmp_PvtExportedFuncs.qvmp_PvtVolInfo),
              reinterpret_cast<void *>(qvmp_PvtVolInfo));
    EXPECT_EQ(reinterpret_cast<void *>(qvmp_PvtExportedFuncs.qvmp_PvtGetVersion),
              reinterpret_cast<void *>(qvmp_PvtGetVersion));
}

TEST_F(PvtVolInfo, VersionComesFromTheLibraryWithASessionAndFromTheRegistryWithout)
{
    qvmp_ConfigId_t id{};
    qvmp_pvtVersionInfo_t v{};
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_PvtGetVersion(session, &id, &v, &s), 0);
    expect_clean(s);
    EXPECT_EQ(v.versionInfo.major, 6);
    EXPECT_EQ(v.versionInfo.minor, 4);
    EXPECT_EQ(v.versionInfo.build, 220);
    EXPECT_EQ(id.boot_time, 0xDEADBEEFu);
    // A zeroed session that was never opened does not make the call fail: it yields the same major
    // and build numbers.
    qvmp_Session_t stranger{};
    qvmp_pvtVersionInfo_t w{};
    EXPECT_EQ(qvmp_PvtGetVersion(&stranger, &id, &w, &s), 0);
    EXPECT_EQ(w.versionInfo.major, 6);
    EXPECT_EQ(w.versionInfo.build, 220);
    EXPECT_STREQ(w.versionStr, "6.4 (build 220)");
    EXPECT_EQ(qvmp_PvtGetVersion(session, nullptr, &v, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(PvtVolInfo, LogMasksReachTheDriverAndReadBack)
{
    qvmp_StatusMsg_t s;
    qvmp_ConfigId_t id{};
    qvmp_pvtLogMaskInfo_t set{};
    strcpy(set.strExtensionName, "Mpx");
    // The driver must know the module first; a name without a block is refused, as the last case
    // shows.
    driver.logBlocks["Mpx"].assign(64, 0);
    for (uint32_t index : {0u, 65u}) {
        set.em_u32MaskIndex = index;
        set.bSetDefaultLogMask = 1;
        ASSERT_EQ(qvmp_PvtLogMask(&id, &set, &s), 0) << index;
        expect_clean(s);
    }
    // The block began as zeros, so these values come from the two sets. Index 65 filled logMask
    // and notifyMask, index 0 the pair ending in 2, and the second set left the first pair alone.
    MpapiModuleLogBlock block;
    memcpy(&block, driver.logBlocks["Mpx"].data(), sizeof block);
    EXPECT_EQ(block.level, 3u);
    EXPECT_EQ(block.logMask, 0x7F7187CFFull);
    EXPECT_EQ(block.notifyMask, 0x7F7187CFEull);
    EXPECT_EQ(block.logMask2, 0u);
    EXPECT_EQ(block.notifyMask2, 0xFFE8000ull);
    qvmp_pvtLogMaskInfo_t get{};
    strcpy(get.strExtensionName, "Mpx");
    get.bGetLogMask = 1;
    get.em_u32MaskIndex = 0;
    ASSERT_EQ(qvmp_PvtLogMask(&id, &get, &s), 0);
    EXPECT_EQ(get.em_u64EventIdLogMask, 0u);
    EXPECT_EQ(get.em_u64LogEventIdNotifyMask, 0xFFE8000ull);
    EXPECT_EQ(get.em_eventTypeLogLevel, 3u);
    qvmp_pvtLogMaskInfo_t mpap{};
    strcpy(mpap.strExtensionName, "Mpap");
    // The driver has a block for this module, so the refusal concerns the defaults and not an
    // unknown name.
    driver.logBlocks["Mpap"].assign(64, 0);
    mpap.em_u32MaskIndex = 65;
    mpap.bSetDefaultLogMask = 1;
    EXPECT_EQ(qvmp_PvtLogMask(&id, &mpap, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD00Cu);
    EXPECT_STREQ(s.data, "Default settings is not supported for module Mpap");
    // Only the index changes, yet the error does too: 1 is refused as an argument before command
    // 130 goes out.
    mpap.em_u32MaskIndex = 1;
    size_t sent = driver.commands[130];
    EXPECT_EQ(qvmp_PvtLogMask(&id, &mpap, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(driver.commands[130], sent);
    // A set the driver refuses is a failure with the driver's status.
    qvmp_pvtLogMaskInfo_t refused{};
    strcpy(refused.strExtensionName, "ReadOnly");
    driver.logBlocks["ReadOnly"].assign(64, 0);
    refused.em_u32MaskIndex = 65;
    EXPECT_EQ(qvmp_PvtLogMask(&id, &refused, &s), -1);
    // Here errStatus is -3 and errNo holds the driver's own status, whereas the requests refused
    // in RefusedRequestsSendNothing give -2.
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, 0x8150u);
    // A module the driver does not know: its status, and a failure.
    strcpy(get.strExtensionName, "Nope");
    // The read flag and index 0 are still set from the successful read above, so the name alone
    // causes the failure.
    EXPECT_EQ(qvmp_PvtLogMask(&id, &get, &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, 0x8150u);
}

} // namespace
} // namespace pvt_volinfo_test
