// The path warnings of a management call's reply: the text each code
// writes, one in-use warning per volume, the row mark, and the refusals
// when no entry is left.
#include "oxav_mpapi/mpapi_manage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace manage_selection_test
{

namespace
{

// A path record with the fields a warning reads.
std::vector<uint8_t> path_record(int32_t deviceNumber, uint32_t bus = 2)
{
    // Everything the record does not set stays zero. The device number sits at byte 752 and the
    // bus at byte 32; the default bus of 2 is what the restore warning below prints as "bus 2".
    std::vector<uint8_t> r(MPAPI_PATH_RECORD_BYTES, 0);
    memcpy(r.data() + 752, &deviceNumber, 4);
    memcpy(r.data() + 32, &bus, 4);
    return r;
}

// Holds the buffers one call needs. The output and the selection point into this object's own
// vectors, so a copy would still write to the original's storage. There is at least one mark even
// for zero rows, which keeps rowMarks a valid pointer while selection.rows says 0.
struct Reply {
    explicit Reply(uint32_t entries, uint32_t rows = 0) : warnings(entries), marks(rows ? rows : 1)
    {
        out.pPathStatus = warnings.data();
        selection.pathEntries = entries;
        selection.rows = rows;
        selection.rowMarks = marks.data();
    }
    // Repeated calls build on the same output and selection, so warnings accumulate and a later
    // call can see the texts of earlier ones. The path record lives just for the call.
    int add(uint32_t cmd, int32_t deviceNumber, const char *current, uint32_t options = 0)
    {
        in.cmd = cmd;
        in.optionMask = options;
        snprintf(selection.currentName, sizeof selection.currentName, "%s", current);
        std::vector<uint8_t> path = path_record(deviceNumber);
        return MpapiAddPathWarning(&in, &selection, path.data(), &out, &local);
    }
    std::vector<qvmp_pvtErrMsg_t> warnings;
    std::vector<qvmp_RowMark_t> marks;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ManageSelection_t selection{};
    qvmp_StatusMsg_t local{};
};

TEST(PathWarnings, EachCodeWritesItsTextAndStatus)
{
    // The current name is harddisk4 while the path's number, 7, gives harddisk7, so each expected
    // text shows which of the two names it takes. The last-path text needs the reconfigure option
    // on top of the check command.
    struct Case {
        uint32_t cmd, options;
        const char *text;
        int32_t errStatus;
        uint32_t errNo;
    } cases[] = {
        {QVMP_MANAGE_REMOVE, 0, "Cannot remove device that is in use: harddisk4", -3, 0x81C0},
        {QVMP_MANAGE_CHECK, 0, "Cannot remove device that is in use: harddisk4", -3, 0x81C0},
        {QVMP_MANAGE_CHECK, QVMP_OPT_RECONFIGURE, "Cannot reconfigure last path (harddisk7) to volume in use",
         -3, 0x81C0},
        {QVMP_MANAGE_RESTORE, 0, "Warning: Device harddisk4 bus 2 path harddisk7 is currently dead.", -3,
         0x940},
        {QVMP_MANAGE_PATH_MODE, 0, "Warning: harddisk7 is in Autostandby, force option required", -2,
         0x0EBAD010},
        {QVMP_MANAGE_PORT_MODE, 0, "Warning: harddisk7 is in Autostandby, force option required", -2,
         0x0EBAD010},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Reply r(2, 1);
        ASSERT_EQ(r.add(k.cmd, 7, "harddisk4", k.options), 0);
        ASSERT_EQ(r.out.numPathStatus, 1u);
        EXPECT_STREQ(r.warnings[0].data, k.text);
        EXPECT_EQ(r.warnings[0].errStatus, k.errStatus);
        EXPECT_EQ(static_cast<uint32_t>(r.warnings[0].errNo), k.errNo);
        // The row carries the warning's mark, so that it is not audited.
        EXPECT_EQ(r.marks[0].errStatus, k.errStatus);
        EXPECT_EQ(r.marks[0].errNo, k.errNo);
    }
    // A command without a warning of its own succeeds and uses up no entry.
    Reply other(2);
    EXPECT_EQ(other.add(QVMP_MANAGE_POLICY, 7, "harddisk4"), 0);
    EXPECT_EQ(other.out.numPathStatus, 0u);
}

TEST(PathWarnings, ABusyVolumeIsNamedOnceAndANameThatMerelyContainsAnotherStillCounts)
{
    // The second harddisk10 adds nothing although its path number differs, since the volume's name
    // decides. harddisk1 is a substring of the text already stored, so a plain substring search
    // would drop it; c1t2d3 and c1t2d30 try the same from the other side. Counts run 1, 1, 2, 3, 4
    // and just fill the four entries.
    Reply r(4);
    EXPECT_EQ(r.add(QVMP_MANAGE_REMOVE, 10, "harddisk10"), 0);
    EXPECT_EQ(r.add(QVMP_MANAGE_REMOVE, 11, "harddisk10"), 0);
    EXPECT_EQ(r.out.numPathStatus, 1u);
    EXPECT_EQ(r.add(QVMP_MANAGE_REMOVE, 12, "harddisk1"), 0);
    ASSERT_EQ(r.out.numPathStatus, 2u);
    EXPECT_STREQ(r.warnings[1].data, "Cannot remove device that is in use: harddisk1");
    EXPECT_EQ(r.add(QVMP_MANAGE_REMOVE, 13, "c1t2d3"), 0);
    EXPECT_EQ(r.add(QVMP_MANAGE_REMOVE, 14, "c1t2d30"), 0);
    EXPECT_EQ(r.out.numPathStatus, 4u);
}

TEST(PathWarnings, NoEntryOrRowLeftIsOutOfRangeAndWritesNothing)
{
    Reply full(1);
    ASSERT_EQ(full.add(QVMP_MANAGE_RESTORE, 1, "harddisk1"), 0);
    EXPECT_EQ(full.add(QVMP_MANAGE_RESTORE, 2, "harddisk2"), -1);
    EXPECT_EQ(full.local.errStatus, -2);
    EXPECT_EQ(full.local.errNo, 0x0EBAD01Cu);
    EXPECT_EQ(full.out.numPathStatus, 1u);

    // With one row the valid index is 0, so row 1 is refused even though both warning entries are
    // free.
    Reply rowless(2, 1);
    rowless.selection.row = 1;
    EXPECT_EQ(rowless.add(QVMP_MANAGE_RESTORE, 1, "harddisk1"), -1);
    EXPECT_EQ(rowless.local.errNo, 0x0EBAD01Cu);
    EXPECT_EQ(rowless.out.numPathStatus, 0u);

    // A text longer than an entry holds is refused rather than cut.
    Reply longName(2);
    // Both entries are free here, so the length of the text is the sole reason for the refusal.
    EXPECT_EQ(longName.add(QVMP_MANAGE_RESTORE, 1, std::string(100, 'x').c_str()), -1);
    EXPECT_EQ(longName.local.errNo, 0x0EBAD01Cu);
    EXPECT_EQ(longName.out.numPathStatus, 0u);

    qvmp_StatusMsg_t s{};
    EXPECT_EQ(MpapiAddPathWarning(nullptr, &full.selection, nullptr, &full.out, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // Without a status record the failure can be told by the result alone.
    EXPECT_EQ(MpapiAddPathWarning(&full.in, &full.selection, nullptr, &full.out, nullptr), -1);
}

TEST(PathWarnings, APathIsNamedByItsDeviceNumber)
{
    // In 0x80010203 the bytes under the top bit's byte are 1, 2 and 3, giving c1t2d3. The value -1
    // has the top bit set too, so it must be told apart from that packed form.
    struct Case {
        int32_t number;
        const char *name;
    } cases[] = {{-1, "unknown"}, {static_cast<int32_t>(0x80010203u), "c1t2d3"}, {5, "harddisk5"}};
    for (const Case &k : cases) {
        char name[24];
        MpapiPathName(k.number, name);
        EXPECT_STREQ(name, k.name);
    }
}

TEST(PathWarnings, RemovalIsAllowedForAnyPathOfAVolume)
{
    // A zeroed volume is enough for a yes. A missing argument gives -2 as the result itself, not
    // the -1 that MpapiAddPathWarning returns.
    MpapiSnapVolume volume{};
    std::vector<uint8_t> path = path_record(1);
    qvmp_StatusMsg_t s{};
    EXPECT_EQ(MpapiRemoveAllowed(&volume, path.data(), &s), 0);
    EXPECT_EQ(MpapiRemoveAllowed(nullptr, path.data(), &s), -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(MpapiRemoveAllowed(&volume, nullptr, &s), -2);
}

} // namespace
} // namespace manage_selection_test
