// Target selection over the snapshot fixture's volumes (two paths or more
// each, over HBAs 0 and 1) and a scripted control device that answers the
// path and volume commands: which targets each selection reaches, its rows
// and warnings, and what a failure leaves behind.
#include "manage_test_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/qvxml.h"
#include "status_check.h"

namespace manage_targets_test
{

namespace
{

using managefix::Key;

// The commands that the tests script or count. The count of delete and mode commands shows how
// many paths a selection reached.
const Key kDelete{"Mpx", MP_IOCMD_DELETE_PATH}, kUnconfigure{"mpio", 111},
    kVolMode{"Mpx", MP_IOCMD_SET_VOL_MODE}, kPathInfo{"Mpx", MP_IOCMD_GET_PATH_INFO_FROM_DEVICE_ID},
    kPathMode{"Mpx", MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID}, kLookup{"mpio", OXS_IOCMD_GET_DEVICE_ID};

// A test populates the fixture, refreshes the session so that its snapshot holds the volumes,
// fills in the request and calls run(). The results stay in the members until the next run() or
// the teardown.
class Targets : public managefix::SnapshotDriver
{
protected:
    // Set in the constructor because that runs before SetUp.
    Targets() { pseudoNames = true; }
    void TearDown() override
    {
        qvmp_OutBufFreeLists(&out);
        // The marks are allocated by the call with malloc and handed over through the selection,
        // so they are released with free; the names come from new[] in name_devices and need
        // delete[].
        free(selection.rowMarks);
        delete[] names;
        snapfix::Library::TearDown();
    }
    void refresh()
    {
        qvmp_StatusMsg_t st;
        ASSERT_EQ(qvmp_SessionRefresh(session, &st), 0);
    }
    // The request with the selection given; names kept for the call.
    void name_devices(std::vector<std::string> devices)
    {
        // The array is owned by the fixture and is overwritten without being freed, so a test that
        // names devices twice must delete the first array itself.
        names = new qvmp_Name_t[devices.size()]();
        for (size_t d = 0; d < devices.size(); ++d)
            snprintf(names[d], sizeof names[d], "%s", devices[d].c_str());
        in.optionMask |= QVMP_OPT_BY_DEVICE;
        in.numDevs = static_cast<uint32_t>(devices.size());
        in.devNames = names;
    }
    int run()
    {
        // Releases what the previous run left and clears the selection, whose marks pointer would
        // otherwise dangle. The request is kept, so a test can change one field and run again.
        qvmp_OutBufFreeLists(&out);
        free(selection.rowMarks);
        selection = {};
        forget();
        return MpapiPerformCommands(session, &id, &in, &selection, &out, &s);
    }
    size_t count(const Key &key)
    {
        size_t n = 0;
        for (const Key &k : commands())
            n += k == key;
        return n;
    }
    // The snapshot's path record p of volume v (valid until the next refresh).
    uint8_t *path(uint32_t v, uint32_t p)
    {
        // Walks from the list record to its entry, the volume and then the path records, which lie
        // MPAPI_PATH_RECORD_BYTES apart. The list is given back before the pointer is returned,
        // which relies on the session's own reference to keep the snapshot alive. The path index
        // is not checked, so p must be below the volume's path count.
        void **list = nullptr;
        uint16_t n = 0;
        qvmp_StatusMsg_t st;
        if (qvmp_getVolList(session, 0, &list, &n, 0, 0, &st) != 0 || v >= n)
            return nullptr;
        auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
        qvmp_SessionObjRelease(session, list, &st);
        return e->volume->pathRecords + p * MPAPI_PATH_RECORD_BYTES;
    }

    qvmp_Name_t *names = nullptr;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ManageSelection_t selection{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s{};
};

TEST_F(Targets, TwoBusyPathsOfOneVolumeRemovedByHbaGiveOneWarningAndMarkTheRow)
{
    // Four paths over two HBAs put two on HBA 0. Both are tried and both are busy, but they share
    // the volume harddisk1 and so its warning.
    populate(1, 4);
    refresh();
    script[kUnconfigure] = [](void *, int32_t) { return OXS_STATUS_BUSY; };
    in.cmd = QVMP_MANAGE_REMOVE;
    in.optionMask = QVMP_OPT_BY_HBA;
    in.numHbas = 1;
    in.hbaNums[0] = 0;
    ASSERT_EQ(run(), 0) << s.errStatus << " " << std::hex << s.errNo;
    EXPECT_EQ(count(kDelete), 2u) << "both paths on HBA 0";
    ASSERT_EQ(out.numPathStatus, 1u);
    EXPECT_STREQ(out.pPathStatus[0].data, "Cannot remove device that is in use: harddisk1");
    EXPECT_EQ(out.pPathStatus[0].errNo, static_cast<int32_t>(OXS_STATUS_BUSY));
    ASSERT_EQ(out.numStatus, 1u);
    // A busy path is a warning, not a failure: the row stays 0 and the code goes into the row
    // mark. The call also sets the no-audit option in the caller's request.
    EXPECT_EQ(out.pStatus[0].errStatus, 0);
    EXPECT_EQ(selection.rowMarks[0].errNo, OXS_STATUS_BUSY);
    EXPECT_TRUE(in.optionMask & QVMP_OPT_NO_AUDIT);
}

TEST_F(Targets, AVolumeRemovedByNameStopsAtItsFirstBusyPath)
{
    populate(1, 4);
    refresh();
    // The same answer as in the test before, but a volume chosen by name gives up at its first
    // busy path, so one delete is sent instead of one per path.
    script[kUnconfigure] = [](void *, int32_t) { return OXS_STATUS_BUSY; };
    in.cmd = QVMP_MANAGE_REMOVE;
    name_devices({"harddisk1"});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(count(kDelete), 1u) << "the later paths stay";
    EXPECT_EQ(out.numPathStatus, 1u);
    EXPECT_EQ(out.numStatus, 1u);
}

TEST_F(Targets, WithNothingNamedAFailingVolumeDoesNotStopTheLaterOnes)
{
    populate(3, 2);
    refresh();
    // The counter makes the first volume fail and the second and third succeed. All three are
    // tried, and since nothing was named there are no rows to hold the first one's error.
    int calls = 0;
    script[kVolMode] = [&](void *, int32_t) { return ++calls == 1 ? OXS_STATUS_INVALID_ARGUMENT : 0u; };
    in.cmd = QVMP_MANAGE_STREAM_THRESHOLD;
    in.setVal = 64;
    EXPECT_EQ(run(), 0) << "the last volume's result";
    EXPECT_EQ(count(kVolMode), 3u);
    EXPECT_EQ(out.numStatus, 0u);
}

TEST_F(Targets, WithoutVolumesTheOneNamedItemIsTheText)
{
    // With no volumes and a single item, the item's text goes into the status itself and the call
    // fails, leaving neither rows nor warnings allocated.
    populate(0, 0);
    refresh();
    in.cmd = QVMP_MANAGE_REMOVE;
    in.optionMask = QVMP_OPT_BY_HBA;
    in.numHbas = 1;
    in.hbaNums[0] = 3;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD005u);
    EXPECT_STREQ(s.data, "Bad hba value 3, or not under Quorvanel control.");
    EXPECT_EQ(out.pStatus, nullptr);
    EXPECT_EQ(out.pPathStatus, nullptr);

    in = qvmp_InBuf_t{};
    in.cmd = QVMP_MANAGE_REMOVE;
    in.optionMask = QVMP_OPT_BY_CLASS;
    // The slot is left at 0 by the fresh request, which is why the text names kald.
    in.numArrays = 1;
    EXPECT_EQ(run(), -1);
    EXPECT_STREQ(s.data, "kald device(s) not found.");
}

TEST_F(Targets, ItemsThatNameNothingGetRowTextsAndTheCallSucceeds)
{
    populate(2, 2, true); // harddisk1 "kald", harddisk2 "vortagen"
    refresh();
    // Slot 20 is no class at all, while slot 5 is a known class without a volume here, so their
    // texts differ. An empty text marks the item that did reach something.
    struct Case {
        uint32_t option;
        std::vector<uint32_t> items;
        std::vector<std::string> texts;
    } cases[] = {
        {QVMP_OPT_BY_HBA, {7, 1}, {"Bad hba value 7, or not under Quorvanel control.", ""}},
        {QVMP_OPT_BY_CLASS, {20, 5, 1}, {"Unsupported class.", "ess device(s) not found.", ""}},
    };
    for (const Case &k : cases) {
        in = qvmp_InBuf_t{};
        in.cmd = QVMP_MANAGE_PATH_MODE;
        in.optionMask = k.option;
        // The option picks the array to fill, and the line after the loop picks the matching count
        // in the same way.
        for (size_t i = 0; i < k.items.size(); ++i)
            (k.option == QVMP_OPT_BY_HBA ? in.hbaNums : in.arrayIdxs)[i] = k.items[i];
        (k.option == QVMP_OPT_BY_HBA ? in.numHbas : in.numArrays) = static_cast<uint32_t>(k.items.size());
        ASSERT_EQ(run(), 0);
        ASSERT_EQ(out.numStatus, k.texts.size());
        for (size_t i = 0; i < k.texts.size(); ++i)
            EXPECT_EQ(out.pStatus[i].data, k.texts[i]) << i;
        EXPECT_EQ(count(kPathMode), 2u) << "HBA 1 carries one path of each volume; vortagen's two paths";
    }
}

TEST_F(Targets, AFailedMethodFreesItsRowsAndWarnings)
{
    populate(2, 2);
    refresh();
    // The failure comes after rows and warnings were prepared. They must be released and the
    // counts set back to 0, so the caller neither leaks them nor reads freed entries.
    script[kPathInfo] = [](void *, int32_t) { return OXS_STATUS_INVALID_ARGUMENT; };
    in.cmd = QVMP_MANAGE_PATH_MODE;
    in.optionMask = QVMP_OPT_BY_CLASS;
    in.numArrays = 1;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(out.pStatus, nullptr);
    EXPECT_EQ(out.pPathStatus, nullptr);
    EXPECT_EQ(out.numStatus, 0u);
    EXPECT_EQ(out.numPathStatus, 0u);
}

TEST_F(Targets, NativeNamesReachOnePathAndPseudoNamesTheirVolume)
{
    populate(5, 2);
    refresh();
    in.cmd = QVMP_MANAGE_PATH_MODE;
    name_devices({"c1t1d3"}); // bus 1, target 1, LUN 3: harddisk4's second path
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(count(kPathMode), 1u);
    EXPECT_STREQ(out.pStatus[0].data, "");

    // The first array has to go before name_devices replaces the pointer.
    delete[] names;
    in = qvmp_InBuf_t{};
    in.cmd = QVMP_MANAGE_PATH_MODE;
    // A bare number stands for the pseudo device of that number. No path has LUN 9, so the second
    // name gets a text in its row while the first still takes effect.
    name_devices({"5", "c1t1d9"});
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(count(kPathMode), 2u) << "harddisk5's two paths";
    ASSERT_EQ(out.numStatus, 2u);
    EXPECT_STREQ(out.pStatus[1].data, "Bad dev value c1t1d9, or not under Quorvanel control.");

    // The port command accepts native names alone, so the "5" still in the request fails the whole
    // call.
    in.cmd = QVMP_MANAGE_PORT_MODE;
    EXPECT_EQ(run(), -1);
    EXPECT_STREQ(s.data, "Device specified must be a native device.");
}

TEST_F(Targets, AnIdentityOwnedByTheLibraryNamesThePathWithIt)
{
    populate(2, 2);
    refresh();
    uint8_t *target = path(1, 1);
    ASSERT_NE(target, nullptr);
    OxsDevIdUnion identity{};
    strcpy(identity.owner, "oxav");
    identity.version = 1;
    identity.kind = 5;
    identity.value[0] = 0x42;
    // Overwrites the start of the path record inside the live snapshot. A refresh after this would
    // invalidate the pointer, so none follows.
    memcpy(target, &identity, sizeof identity);
    char text[128] = "";
    OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(&identity), sizeof identity, text, sizeof text);
    std::vector<qvmp_Name_t> ids(1);
    snprintf(ids[0], sizeof ids[0], "%s", text);
    in.cmd = QVMP_MANAGE_REMOVE;
    // The name matches no device, so reaching a path at all shows that the identity was used in
    // its place.
    name_devices({"anything"});
    in.devIds = ids.data();
    // Copies eight characters without a terminator; the field marks the request as carrying
    // identities.
    memcpy(&in.OxsDevIdMagic, "OxsDevId", 8);
    ASSERT_EQ(run(), 0) << std::hex << s.errNo;
    ASSERT_EQ(count(kDelete), 1u);
    EXPECT_EQ(memcmp(byKey[kDelete].data(), &identity, sizeof identity), 0);

    // A text that is not a whole identity fails the call.
    OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(&identity), sizeof identity - 1, text,
                          sizeof text);
    // Encoded from one byte less than the structure, so the text is valid Base64 but decodes to an
    // incomplete identity.
    snprintf(ids[0], sizeof ids[0], "%s", text);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
    // The texts belong to a local vector, so the pointer is cleared before the request outlives
    // them.
    in.devIds = nullptr;
}

TEST_F(Targets, TheObjectsTakenAreGivenBack)
{
    populate(2, 2);
    refresh();
    in.cmd = QVMP_MANAGE_PATH_MODE;
    ASSERT_EQ(run(), 0);
    // A count of 1 is the session's own reference. A higher one would mean that the call kept a
    // list it had taken; the count is read from the header directly in front of the object.
    for (uint32_t type : {QVMP_OBJ_VOL_LIST, QVMP_OBJ_PATH_LIST}) {
        auto *object = static_cast<uint8_t *>(qvmp_SessionObjFindByType(session, type));
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(reinterpret_cast<qvmp_MemHeader_t *>(object - sizeof(qvmp_MemHeader_t))->mb_refCount, 1u)
            << type;
    }
}

} // namespace

} // namespace manage_targets_test
