// The volume and path lists and show data over the test transport: list
// objects built once per snapshot with a reference per call, the fields of
// the show records, the selection and copy forms, command 50 once per array
// port, and the array modules loaded and unloaded by each call.
#include "snapshot_fixture.h"

#include "oxav_mpapi/qvxml.h"
#include "status_check.h"

namespace query_volumes_test
{

namespace
{

// Reads the count straight from the qvmp_MemHeader_t that lies directly before an object's data.
// The argument must be the start of a live session object: an address inside one, or one already
// freed, would make the step back land on bytes that are no header.
uint32_t refs(const void *object)
{
    return reinterpret_cast<const qvmp_MemHeader_t *>(static_cast<const uint8_t *>(object) -
                                                      sizeof(qvmp_MemHeader_t))
        ->mb_refCount;
}

// The two helpers list first and then show, because a show call selects its first record through a
// record taken from the list.
class Queries : public snapfix::Library
{
protected:
    void refresh()
    {
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    }
    // Asks for the show records of the whole list: it starts at list[0] and passes the list's own
    // count. With no copy flag and no buffer the result points into session memory, so nothing is
    // freed here. The entry of the first record is returned, and callers index on from it, e[1]
    // being the second volume. The reference taken by the list call stays held.
    MpapiVolEntry *volumes(uint64_t flags = 0)
    {
        qvmp_StatusMsg_t s;
        void **list = nullptr, **show = nullptr;
        uint16_t n = 0;
        EXPECT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), 0);
        uint16_t c = n;
        EXPECT_EQ(qvmp_getVolShow(session, flags, 0, list[0], &show, &c, 0, nullptr, &s), 0);
        expect_clean(s);
        return static_cast<MpapiVolEntry *>(static_cast<MpapiVolShowRecord *>(show[0])->entry);
    }
    // Works like volumes(), over paths: e[1] is the second path of the first volume when that
    // volume has at least two. Each call takes one more list reference and leaves it held.
    MpapiPathEntry *paths(uint64_t flags = 0)
    {
        qvmp_StatusMsg_t s;
        void **list = nullptr, **show = nullptr;
        uint16_t n = 0;
        EXPECT_EQ(qvmp_getPathList(session, 0, &list, &n, 0, 0, &s), 0);
        uint16_t c = n;
        EXPECT_EQ(qvmp_getPathShow(session, flags, 0, list[0], &show, &c, 0, nullptr, &s), 0);
        expect_clean(s);
        return static_cast<MpapiPathEntry *>(static_cast<MpapiPathShowRecord *>(show[0])->entry);
    }
};

TEST_F(Queries, TwoVolumeListCallsReturnTheSameArrayAndAReferenceEach)
{
    populate(3, 2);
    refresh();
    qvmp_StatusMsg_t s;
    void **a = nullptr, **b = nullptr;
    uint16_t n = 0, m = 0;
    ASSERT_EQ(qvmp_getVolList(session, 0, &a, &n, 0, 0, &s), 0);
    expect_clean(s);
    ASSERT_EQ(qvmp_getVolList(session, 0, &b, &m, 0, 0, &s), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(n, 3);
    // The array has one slot more than the count, a null that ends it: three volumes fill a[0] to
    // a[2].
    EXPECT_EQ(a[3], nullptr);
    void *object = qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST);
    EXPECT_EQ(refs(object), 3u); // its own and the two calls'
    // One release goes through a record and the other through the array start. Both addresses
    // belong to the same object, so the count goes from 3 to 2 to 1.
    EXPECT_EQ(qvmp_SessionObjRelease(session, a[1], &s), 0);
    EXPECT_EQ(qvmp_SessionObjRelease(session, b, &s), 0);
    EXPECT_EQ(refs(object), 1u);
    // Still readable after both releases, because the object's own reference keeps it alive.
    auto *r = static_cast<MpapiVolListRecord *>(a[0]);
    EXPECT_STREQ(r->pseudoDevName, "harddisk1");
    EXPECT_STREQ(r->volIdText, "0010000000000000");
    // Compares the nine characters and leaves out whatever follows them in the field.
    EXPECT_EQ(memcmp(r->arraySerial, "KALDARRAY", 9), 0);
}

TEST_F(Queries, AVolumeWithoutANameShowsQuestionMarksAndTheCallSucceeds)
{
    populate(2, 1);
    // Has to be set before refresh(), since the list is built from the snapshot taken there.
    driver.volumes[1].devNum = -1;
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), 0);
    // A return of 0 does not mean an empty status here: the missing name leaves its code in errNo
    // while the list is still delivered.
    EXPECT_EQ(s.errNo, 0x0EBAD005u);
    EXPECT_STREQ(static_cast<MpapiVolListRecord *>(list[1])->pseudoDevName, "???");
}

TEST_F(Queries, ListsAndShowsNeedASnapshotAndARegisteredSession)
{
    qvmp_StatusMsg_t s;
    void **list = nullptr;
    uint16_t n = 0;
    // These two calls must stay ahead of refresh(), as they test a session that is open but has no
    // snapshot yet.
    EXPECT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), -1); // never refreshed
    EXPECT_EQ(qvmp_getPathList(session, 0, &list, &n, 0, 0, &s), -1);
    // A zeroed record that was never opened, so it is refused as a session although its address is
    // valid.
    qvmp_Session_t stranger{};
    EXPECT_EQ(qvmp_getVolList(&stranger, 0, &list, &n, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    refresh();
    EXPECT_EQ(qvmp_getVolList(session, 0, nullptr, &n, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // A show without its list object.
    uint16_t c = 1;
    void **show = nullptr;
    // No list call has succeeded on this session, so there is no list object to select from. The
    // code is 0x0EBAD000, not the 0x0EBAD001 given for a bad argument.
    MpapiVolListRecord record{};
    EXPECT_EQ(qvmp_getVolShow(session, 0, 0, &record, &show, &c, 0, nullptr, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
}

TEST_F(Queries, VolumeShowFillsTheRecordFromSnapshotModulesAndArrayInformation)
{
    populate(2, 4, true); // volume 0 Kalderion, volume 1 QRT ("Mpc")
    // The driver's values are changed before refresh(), which copies them into the snapshot that
    // the show reads.
    driver.volumes[0].policy = 3;
    driver.volumes[1].lunName = "lun-one";
    driver.volumes[1].arrayName = "array-one";
    // With each of its four paths dead, volume 0 itself is expected to show as dead below.
    for (snapfix::Path &p : driver.volumes[0].paths)
        p.dead = 1;
    refresh();
    // Taken after refresh(), so that the difference counts the loads of the list and show calls
    // alone.
    size_t loads = snapfix::Modules::loads();
    MpapiVolEntry *e = volumes();
    // One load serves the whole call, although the two volumes belong to different arrays.
    EXPECT_EQ(snapfix::Modules::loads(), loads + 1);
    // Equal totals mean that no module stays loaded once the call has returned.
    EXPECT_EQ(snapfix::Modules::unloads(), snapfix::Modules::loads());
    const qvmp_pvtVolShowData_t &k = e[0].pvt;
    EXPECT_EQ(k.lamType, 0);
    EXPECT_STREQ(k.printableLamName, "Kalderion");
    EXPECT_EQ(k.arrayType, 0);
    EXPECT_EQ(k.policy, 3);
    EXPECT_EQ(k.bDead, 1u);
    EXPECT_EQ(k.numQios, 8u);                  // 2 queued on each of 4 paths
    EXPECT_STREQ(k.logicDeviceNum, "1000");    // the module's volume text
    EXPECT_STREQ(k.logicDeviceId, "wwn-1000"); // inquiry version 5
    EXPECT_EQ(k.defaultOwner, 0);              // "Mp": no array information
    const qvmp_pvtVolShowData_t &q = e[1].pvt;
    EXPECT_EQ(q.lamType, 1);
    EXPECT_STREQ(q.printableLamName, "Vortagen");
    EXPECT_EQ(q.arrayType, 1);
    EXPECT_STREQ(q.logicDeviceId, "1001");
    EXPECT_EQ(q.defaultOwner, 1);
    EXPECT_EQ(q.groupMember, 7);
    EXPECT_EQ(q.vortagenVolArrayFailoverMode, 1); // 4 maps to 1
    EXPECT_STREQ(q.vortagenLunNiceName, "lun-one");
    EXPECT_STREQ(q.vortagenArrayNiceName, "array-one");
    EXPECT_STREQ(e[1].pub.volIdText, "01100000000000000000000000000000");
    // The vendor is a field of eight characters padded with spaces, so it is compared by length
    // and not as a string.
    EXPECT_EQ(memcmp(e[1].pub.vendor, "QRT     ", 8), 0);
}

TEST_F(Queries, PathShowFromTheThirdOfFiveWithCountTenGivesThree)
{
    populate(1, 5);
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(qvmp_getPathList(session, 0, &list, &n, 0, 0, &s), 0);
    ASSERT_EQ(n, 5);
    // The count goes in as the most records wanted and comes back as the number given. Starting at
    // index 2 of 5 leaves 5 - 2 = 3, so 10 is cut to 3.
    uint16_t c = 10;
    ASSERT_EQ(qvmp_getPathShow(session, 0, 0, list[2], &show, &c, 0, nullptr, &s), 0);
    EXPECT_EQ(c, 3);
    auto *object = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_PATH_LIST));
    // The result is a position inside the list object's own array of show records, not a new
    // array, so it lives only as long as that object.
    EXPECT_EQ(show, &object->showRecords[2]);
    // A list record equal to the third's by its name selects the same.
    MpapiPathListRecord copy = *static_cast<MpapiPathListRecord *>(list[2]);
    // Set again because the call before wrote 3 into it.
    c = 10;
    ASSERT_EQ(qvmp_getPathShow(session, 0, 0, &copy, &show, &c, 0, nullptr, &s), 0);
    EXPECT_EQ(show, &object->showRecords[2]);
    // The copy now differs from the third record in its name alone, and that is enough for the
    // selection to fail.
    strcpy(copy.nativeDevName, "harddisk999");
    EXPECT_EQ(qvmp_getPathShow(session, 0, 0, &copy, &show, &c, 0, nullptr, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(Queries, TheCopyFormNeedsCountTimesTheRecordSize)
{
    populate(2, 2);
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(qvmp_getPathList(session, 0, &list, &n, 0, 0, &s), 0);
    // Two volumes with two paths each give 4 records, and 4 * 872 = 3488 bytes is the exact need.
    std::vector<uint8_t> buffer(4 * 872);
    uint16_t c = 4;
    // One byte too few, 3487, is refused outright instead of giving three records.
    EXPECT_EQ(qvmp_getPathShow(session, MPAPI_SHOW_COPY_FLAG, 0, list[0], &show, &c, 4 * 872 - 1,
                               buffer.data(), &s),
              -1);
    EXPECT_EQ(s.errNo, 0x0EBAD01Cu);
    c = 4;
    ASSERT_EQ(
        qvmp_getPathShow(session, MPAPI_SHOW_COPY_FLAG, 0, list[0], &show, &c, 4 * 872, buffer.data(), &s),
        0);
    // The second record starts at 872, and its private part follows 512 bytes of public data, so
    // this points at byte 1384.
    auto *copied = reinterpret_cast<qvmp_pvtPathShowData_t *>(buffer.data() + 872 + 512);
    EXPECT_STREQ(copied->hwPath, "port1\\path1\\tgt1\\lun0");
    EXPECT_STREQ(reinterpret_cast<char *>(buffer.data() + 872), "\\\\.\\harddisk101");
    ASSERT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), 0);
    std::vector<uint8_t> volumes(2 * 6228);
    c = 2;
    // Here the size is reckoned with the path record's 872 bytes: 1744 against the 12456 that two
    // volume records need.
    EXPECT_EQ(
        qvmp_getVolShow(session, MPAPI_SHOW_COPY_FLAG, 0, list[0], &show, &c, 2 * 872, volumes.data(), &s),
        -1);
    EXPECT_EQ(s.errNo, 0x0EBAD01Cu);
    c = 2;
    ASSERT_EQ(
        qvmp_getVolShow(session, MPAPI_SHOW_COPY_FLAG, 0, list[0], &show, &c, 2 * 6228, volumes.data(), &s),
        0);
    // The private part of a volume record comes after 1024 public bytes, so the second volume's is
    // at 6228 + 1024 = 7252.
    EXPECT_STREQ(reinterpret_cast<qvmp_pvtVolShowData_t *>(volumes.data() + 6228 + 1024)->printableLamName,
                 "Kalderion");
}

TEST_F(Queries, PathShowFieldsHardwarePathFormsAndDeadState)
{
    populate(1, 4);
    snapfix::Path &p = driver.volumes[0].paths[1];
    p.dead = 1;
    p.standby = 1;
    p.reason = 2;
    p.alua = 14;
    // Keyed by the port's name, which is the storageInterface of path 1. Path 0 lies on another
    // port and must keep bPortStandby at 0.
    driver.portStandby["SP A1"] = 1;
    refresh();
    MpapiPathEntry *e = paths();
    EXPECT_STREQ(e[0].pvt.hwPath, "port0\\path0\\tgt0\\lun0");
    EXPECT_EQ(e[0].pub.state, 0u);
    // Path 1 carries the dead, standby and reason values set above, while the untouched path 0
    // shows state 0.
    EXPECT_EQ(e[1].pub.state, 9u);
    const qvmp_pvtPathShowData_t &d = e[1].pvt;
    EXPECT_EQ(d.bDead, 1u);
    EXPECT_EQ(d.bStandby, 1u);
    EXPECT_EQ(d.pathModeReasonCode, 2);
    EXPECT_EQ(d.aluaState, 14);
    EXPECT_EQ(d.busId, 1u);
    EXPECT_STREQ(d.storageInterface, "SP A1");
    EXPECT_STREQ(d.frameId, "KALDARRAY");
    EXPECT_EQ(d.lamType, 0);
    EXPECT_EQ(d.wtQueue, 256u);
    EXPECT_EQ(d.bPortStandby, 1u);
    EXPECT_EQ(e[0].pvt.bPortStandby, 0u);
    EXPECT_STREQ(e[1].pub.devicePath, "\\\\.\\harddisk101");
    // The short form stops after the path part and drops target and lun. The flag belongs to the
    // call, so the same snapshot gives both forms without a refresh.
    e = paths(MPAPI_SHOW_FLAGS_SHORT_HW_PATH);
    EXPECT_STREQ(e[1].pvt.hwPath, "port1\\path1");
}

TEST_F(Queries, CommandFiftyGoesOncePerArrayPortAndCall)
{
    populate(6, 8); // four array ports over every volume
    refresh();
    paths();
    // The 6 * 8 = 48 paths share four ports, so the command goes out 4 times and not 48. As the
    // count is total, it also shows that refresh() sent none.
    EXPECT_EQ(driver.commands[50], 4u);
    paths();
    // Nothing is kept from the first call: the second asks the four ports again, 4 + 4 = 8.
    EXPECT_EQ(driver.commands[50], 8u);
}

TEST_F(Queries, AFailingModuleEndsTheShow)
{
    populate(1, 2);
    // An inquiry identity that the show cannot serve. Vendor and product are padded to 8 and 16
    // characters as in SCSI inquiry data.
    driver.volumes[0].vendor = "ACME    ";
    driver.volumes[0].product = "DISK            ";
    refresh();
    qvmp_StatusMsg_t s;
    void **list = nullptr, **show = nullptr;
    uint16_t n = 0;
    // The list still succeeds for this volume; it is the show that fails.
    ASSERT_EQ(qvmp_getVolList(session, 0, &list, &n, 0, 0, &s), 0);
    uint16_t c = 1;
    EXPECT_EQ(qvmp_getVolShow(session, 0, 0, list[0], &show, &c, 0, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD025u);
    // The failing way out must unload what it loaded, just as the successful one does.
    EXPECT_EQ(snapfix::Modules::unloads(), snapfix::Modules::loads());
}

} // namespace
} // namespace query_volumes_test
