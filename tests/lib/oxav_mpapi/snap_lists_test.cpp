// The item operations of the snapshot's three list kinds.
#include "oxav_mpapi/mpapi_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace snap_lists_test
{

namespace
{

TEST(SnapLists, ArraysCompareByTheirKeyAndHbasByAllTheirBytes)
{
    MpapiSnapArray a{}, b{};
    // The 17 characters are copied without a terminator; the value-initialized struct leaves the
    // rest of the key zero.
    memcpy(a.key, "SERIAL-0000000012", 17);
    b = a;
    // Giving one array a port name leaves the result at 0, so port names take no part in an
    // array's identity.
    strcpy(b.portNames[0], "SPA0");
    EXPECT_EQ(MpapiSnapArrayCompare(&a, &b), 0);
    // Byte 19 lies past the text, which ends at index 16, and past the zero at 17. A comparison
    // that stopped at the terminator would miss it.
    b.key[19] = 1;
    EXPECT_EQ(MpapiSnapArrayCompare(&a, &b), 1);
    MpapiSnapHba h{}, k{};
    strcpy(h.portName, "50:06:01:60");
    h.busId = 2;
    k = h;
    EXPECT_EQ(MpapiSnapHbaCompare(&h, &k), 0);
    k.busId = 3;
    EXPECT_EQ(MpapiSnapHbaCompare(&h, &k), 1);
}

TEST(SnapLists, AVolumeListFreesItsEntriesPathRecordsAndArrayInformation)
{
    OxavList *list = MpapiSnapVolumeListNew();
    ASSERT_NE(list, nullptr);
    struct Entry {
        OxavListNode node;
        MpapiSnapVolume volume;
    };
    auto *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
    // The node and its item share one block, so freeing the entry must not free the item
    // separately; the two buffers below are separate allocations of their own.
    e->node.item = &e->volume;
    e->volume.nPaths = 2;
    e->volume.pathRecords = static_cast<uint8_t *>(malloc(2 * MPAPI_PATH_RECORD_BYTES));
    e->volume.arrayInfo = static_cast<uint8_t *>(malloc(MPAPI_ARRAY_INFO_BYTES));
    ASSERT_EQ(OxavListPushBack(list, &e->node), OXAV_LIST_OK);
    // The sanitizers report a block left behind.
    EXPECT_EQ(OxavListDestroy(&list), OXAV_LIST_OK);
}

TEST(SnapLists, PrintsShowAVolumeByItsPseudoName)
{
    MpapiSnapVolume v{};
    v.instance = 3;
    // The three low bytes 01, 02 and 03 become controller, target and disk, hence c1t2d3 in the
    // expected text.
    v.devNum = static_cast<int32_t>(0x80010203u);
    v.nPaths = 4;
    v.arrayClass = 1;
    testing::internal::CaptureStdout();
    MpapiSnapVolumePrint(&v);
    // A device number of -1 has no name and prints as question marks, while the print itself still
    // goes through.
    v.devNum = -1;
    MpapiSnapVolumePrint(&v);
    MpapiSnapHba h{};
    strcpy(h.portName, "wwn");
    h.busId = 7;
    MpapiSnapHbaPrint(&h);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Instance: 3\nPseudo dev name: c1t2d3\nPseudo dev: 0x80010203\nnPaths: 4\n"
                       "Array class: Mpc (1)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Pseudo dev name: ???\n"), std::string::npos);
    EXPECT_NE(out.find("HBA Bus Id: 7\nHBA Port WWN: wwn\n"), std::string::npos);
}

} // namespace
} // namespace snap_lists_test
