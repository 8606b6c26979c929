// KMD records in memory: records keep their order, the selector matches on
// the first field of its name, and a property goes with its last record.
#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"

#include "extension.h"
#include "kmd_records.h"

namespace kmd_records_test
{

namespace
{

class KmdRecordsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZarvoPrimInit();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        ZxKmdFreeAll();
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    static KmdRecord *Add(const char *property, std::initializer_list<KmdField> fields)
    {
        KmdFieldList list = {(uint32_t)fields.size(), fields.begin()};
        return ZxKmdAddRecord(property, &list);
    }
    ULONGLONG mark = 0;
};

TEST_F(KmdRecordsTest, AddCopiesTheFieldsAndLookupFindsByTheFirstFieldOfThatName)
{
    char name[] = "did";
    char value[] = "X";
    KmdRecord *first = Add("dev_conf", {{name, value}, {"uid", "1"}});
    name[0] = value[0] = '?'; // the record holds copies
    KmdRecord *second = Add("dev_conf", {{"did", "Y"}, {"did", "X"}});
    KmdRecord *third = Add("dev_conf", {{"uid", "3"}});

    EXPECT_STREQ(first->pairs[0].name, "did");
    EXPECT_STREQ(first->pairs[0].value, "X");
    EXPECT_EQ(ZxKmdLookupRecord("dev_conf", nullptr), first);
    KmdField x = {"did", "X"};
    KmdField y = {"did", "Y"};
    KmdField uid = {"uid", "3"};
    EXPECT_EQ(ZxKmdLookupRecord("dev_conf", &x), first);
    ZxKmdDeleteRecord("dev_conf", first);
    // The second record's first "did" is Y: it does not match X.
    EXPECT_EQ(ZxKmdLookupRecord("dev_conf", &x), nullptr);
    EXPECT_EQ(ZxKmdLookupRecord("dev_conf", &y), second);
    EXPECT_EQ(ZxKmdLookupRecord("dev_conf", &uid), third);
    EXPECT_EQ(ZxKmdLookupRecord("Dev_conf", nullptr), nullptr);
}

TEST_F(KmdRecordsTest, DeletingTheLastRecordRemovesTheProperty)
{
    KmdRecord *a = Add("p", {{"k", "1"}});
    KmdRecord *b = Add("p", {{"k", "2"}});
    KmdRecord *other = Add("q", {{"k", "1"}});
    ZxKmdDeleteRecord("q", a); // not a record of q: nothing happens
    EXPECT_EQ(ZxKmdLookupRecord("p", nullptr), a);
    ZxKmdDeleteRecord("p", a);
    EXPECT_EQ(ZxKmdLookupRecord("p", nullptr), b);
    ZxKmdDeleteRecord("p", b);
    EXPECT_EQ(ZxKmdLookupRecord("p", nullptr), nullptr);
    EXPECT_EQ(ZxKmdLookupRecord("q", nullptr), other);
    Add("p", {{"k", "3"}}); // the property comes back
    EXPECT_NE(ZxKmdLookupRecord("p", nullptr), nullptr);
}

} // namespace
} // namespace kmd_records_test
