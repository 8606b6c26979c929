// DM's KMD records read into the blocks of their commands.
#include "dm.h"
#include "kmd_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dm_kmd_test
{

namespace
{

// Reserved word, owner "oxav", version 1, kind 0, reserved word, value.
const std::string kSource = "00000000"
                            "6f786176" +
                            std::string(24, '0') +
                            "01000000"
                            "00000000"
                            "00000000" +
                            std::string(62, '0') + "11";
// Keeps the first 126 of kSource's 128 digits and replaces the last two, so the two identities
// differ only in their final byte, 0x22 against 0x11.
const std::string kTarget = kSource.substr(0, 126) + "22";

// A record of name=value pairs as the KMD set holds it.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Owns the storage behind a KmdRecord: record.pairs points into fields, whose entries point into
// the strings held in pairs. The object must outlive any use of record, and pairs and fields must
// not change after construction.
struct Record {
    Fields pairs;
    std::vector<KmdField> fields;
    KmdRecord record = {};
    explicit Record(Fields p) : pairs(std::move(p))
    {
        // Bound by reference because c_str() has to point into the member strings; pointers taken
        // from a loop copy would dangle after each pass.
        for (auto &[name, value] : pairs)
            fields.push_back({name.c_str(), value.c_str()});
        // Taken only after the last push_back, since growing the vector can move its array.
        record.pairs = fields.data();
        record.count = (uint32_t)fields.size();
    }
    // A copy would still point into the original's strings and array. Deleting the copy also
    // leaves the type without an implicit move.
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

struct Case {
    const char *name;
    const char *property;
    std::vector<std::pair<std::string, std::string>> fields;
    uint32_t command; // 0: no command
};

} // namespace

// A refused record must return 0. The record without a target carries a filler field x, so it
// still has three fields, while the four-field dm_ac record is refused although src, bm and key
// are all there.
TEST(DmKmdRecordToBlock, GivesACommandOnlyForACompleteRecordWithAKey)
{
    const Case cases[] = {
        {"redirect", "dm_rd", {{"src", kSource}, {"tgt", kTarget}, {"key", "1f"}}, DM_IOCMD_REDIRECT_IO},
        {"redirect ignoring size errors",
         "dm_rd",
         {{"src", kSource}, {"tgt", kTarget}, {"key", "1f"}, {"bIgnoreUpdateSizeError", "1"}},
         DM_IOCMD_REDIRECT_IO},
        {"redirect key 0", "dm_rd", {{"src", kSource}, {"tgt", kTarget}, {"key", "0"}}, 0},
        {"redirect without target", "dm_rd", {{"src", kSource}, {"key", "1f"}, {"x", "1"}}, 0},
        {"redirect id of 127 digits",
         "dm_rd",
         {{"src", kSource.substr(1)}, {"tgt", kTarget}, {"key", "1"}},
         0},
        {"redirect id not hexadecimal",
         "dm_rd",
         {{"src", kSource.substr(0, 127) + "g"}, {"tgt", kTarget}, {"key", "1"}},
         0},
        {"access 2", "dm_ac", {{"src", kSource}, {"bm", "2"}, {"key", "7"}}, DM_IOCMD_LIMIT_ACCESS},
        {"access 4", "dm_ac", {{"src", kSource}, {"bm", "4"}, {"key", "7"}}, 0},
        {"access with a fourth field", "dm_ac", {{"src", kSource}, {"bm", "2"}, {"key", "7"}, {"x", "1"}}, 0},
        {"clone",
         "dm_wc",
         {{"src", kSource}, {"tgt", kTarget}, {"key", "9"}, {"firstWriteError", "5"}},
         DM_IOCMD_CLONE_WRITES},
        {"funnel", "dm_funnel_io", {{"tgt", kSource}, {"key", "3"}}, DM_IOCMD_FUNNEL_IO},
        {"funnel without key", "dm_funnel_io", {{"tgt", kSource}}, 0},
        {"unknown property", "dm_xx", {{"src", kSource}, {"key", "3"}}, 0},
    };
    for (const Case &c : cases) {
        Record r(c.fields);
        // One buffer serves whichever command's block the record yields.
        uint8_t block[DM_PENDING_BLOCK_MAX] = {};
        uint32_t command = 0, length = 0;
        int32_t made = DmKmdRecordToBlock(c.property, &r.record, &command, block, &length);
        // The command counts only when the call returns nonzero; after a refusal 0 is compared,
        // whatever was left in command.
        EXPECT_EQ(made ? command : 0u, c.command) << c.name;
    }
}

TEST(DmKmdRecordToBlock, FillsTheBlockAsTheCommandWouldCarryIt)
{
    Record clone(Fields{{"src", kSource},
                        {"tgt", kTarget},
                        {"key", "1aF"},
                        {"bHostManagedCopy", "1"},
                        {"faultDevBehavior", "4"},
                        {"firstWriteError", "7"}});
    DmCloneWritesBlock b = {};
    uint32_t command = 0, length = 0;
    ASSERT_EQ(DmKmdRecordToBlock("dm_wc", &clone.record, &command, &b, &length), 1);
    EXPECT_EQ(length, sizeof b);
    EXPECT_EQ(b.on, 1u);
    // Keys are read as hexadecimal in either case: 1aF is 1*256 + 10*16 + 15 = 431.
    EXPECT_EQ(b.key, 0x1AFu);
    EXPECT_EQ(b.hostManagedCopy, 1u);
    EXPECT_EQ(b.faultDevBehavior, 0u); // only 1 to 3 count
    EXPECT_EQ(b.firstWriteError, 2u);  // capped
    EXPECT_STREQ(b.source.owner, "oxav");
    // Digits 126 and 127 of the text land in the last byte of value.
    EXPECT_EQ(b.source.value[31], 0x11);
    EXPECT_EQ(b.target.value[31], 0x22);
    // The finished block must also pass the check by command and length, where 0 means accepted.
    EXPECT_EQ(DmCheckBlock(DM_IOCMD_CLONE_WRITES, &b, length), 0u);
}

TEST(DmKmdParseControl, TakesOnlyZeroOrOne)
{
    // Starting at 9, which is neither accepted value, shows that a successful parse wrote both
    // outputs.
    uint32_t reads = 9, writes = 9;
    Record good(Fields{{"bEnableReads", "1"}, {"bEnableWrites", "0"}});
    ASSERT_EQ(DmKmdParseControl(&good.record, &reads, &writes), 1);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(writes, 0u);
    // One value out of range refuses the whole record, even though the other is valid; the outputs
    // are not examined after a refusal.
    Record bad(Fields{{"bEnableReads", "2"}, {"bEnableWrites", "0"}});
    EXPECT_EQ(DmKmdParseControl(&bad.record, &reads, &writes), 0);
    // An absent field is refused, not read as 0.
    Record missing(Fields{{"bEnableReads", "1"}});
    EXPECT_EQ(DmKmdParseControl(&missing.record, &reads, &writes), 0);
}

} // namespace dm_kmd_test
