// Packages made by msibuild, read through the database, view, record and
// summary information calls.
#include "package_fixture.h"

#include "qvwin/msi.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace
{

namespace fs = std::filesystem;

// Builds packages from tab-separated tables with msibuild and reads them back through the Msi
// calls. SetUp writes the table sources for each test, and the test that wants the package runs
// msibuild on them first. That test goes from database to view to record, with a parameter record
// picking the row, and then to the summary information. The other checks that bad rows give no
// package and that a missing file or a plain text file does not open.
class Package : public msitest::PackageTest
{
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        std::string t = dir_ + "/tables";
        msitest::write_table(t, "Property", "Property\tValue", "s72\tl0", "Property\tProperty",
                             {"ProductName\tQV test", "Level\t3"});
        // Row b leaves the nullable columns empty and row c has a note but no data, so nulls are
        // read as well as values.
        msitest::write_table(t, "Item", "Item\tCount\tNote\tData", "s72\tI4\tS255\tV0", "Item\tItem",
                             {"a\t1\tfirst\tblob.bin", "b\t\t\t", "c\t3\tthird\t"});
        msitest::write_table(
            t, "_SummaryInformation", "PropertyId\tValue", "i2\tl255", "_SummaryInformation\tPropertyId",
            {"2\tInstallation Database", "9\t{11111111-2222-3333-4444-555555555555}", "14\t200"});
        // A V0 field holds a file name; its bytes come from that file in the folder named after
        // the table.
        fs::create_directories(t + "/Item");
        std::ofstream(t + "/Item/blob.bin", std::ios::binary) << "bytes";
    }
};

TEST_F(Package, ViewsTakeParametersAndGiveTypedFields)
{
    ASSERT_EQ(msitest::msibuild({dir_ + "/p.msi", dir_ + "/tables"}), 0);
    MSIHANDLE db = 0, view = 0, rec = 0, params = MsiCreateRecord(1);
    ASSERT_EQ(MsiOpenDatabaseA((dir_ + "/p.msi").c_str(), MSIDBOPEN_READONLY, &db), 0u);
    EXPECT_EQ(MsiDatabaseIsTablePersistentA(db, "Item"), MSICONDITION_TRUE);
    EXPECT_EQ(MsiDatabaseIsTablePersistentA(db, "Nothing"), MSICONDITION_NONE);
    ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Count`, `Note`, `Data` FROM `Item` WHERE `Item`=?", &view),
              0u);
    const struct {
        const char *key;
        int count;
        const char *note;
        const char *data;
    } cases[] = {
        {"a", 1, "first", "bytes"}, {"b", static_cast<int>(MSI_NULL_INTEGER), "", ""}, {"c", 3, "third", ""}};
    for (const auto &c : cases) {
        // Field 1 fills the ? of the query, so one open view is executed again for each key.
        MsiRecordSetStringA(params, 1, c.key);
        ASSERT_EQ(MsiViewExecute(view, params), 0u);
        ASSERT_EQ(MsiViewFetch(view, &rec), 0u) << c.key;
        EXPECT_EQ(MsiRecordGetInteger(rec, 1), c.count) << c.key;
        char text[64];
        DWORD n = sizeof text;
        ASSERT_EQ(MsiRecordGetStringA(rec, 2, text, &n), 0u);
        EXPECT_STREQ(text, c.note);
        char bytes[64] = {};
        // The call before left the text's length in n, so the buffer size has to be set again.
        n = sizeof bytes;
        EXPECT_EQ(MsiRecordReadStream(rec, 3, bytes, &n), 0u);
        // A stream has a length and no terminator, so n bounds the string; an empty field must
        // give 0.
        EXPECT_EQ(std::string(bytes, n), c.data);
        MsiCloseHandle(rec);
        // Item is the key, so one row matches and the second fetch finds the end.
        EXPECT_EQ(MsiViewFetch(view, &rec), static_cast<UINT>(ERROR_NO_MORE_ITEMS));
        // Ends this execution; the handle stays good for the next key.
        MsiViewClose(view);
    }
    // A buffer too small says how much is needed.
    MsiRecordSetStringA(params, 1, "a");
    MsiViewExecute(view, params);
    MsiViewFetch(view, &rec);
    char small[3];
    DWORD n = sizeof small;
    EXPECT_EQ(MsiRecordGetStringA(rec, 2, small, &n), static_cast<UINT>(ERROR_MORE_DATA));
    // The length leaves out the terminator: 5 for "first", while the buffer holds two characters
    // and a terminator.
    EXPECT_EQ(n, 5u);
    MsiCloseHandle(rec);
    EXPECT_EQ(MsiDatabaseOpenViewA(db, "SELECT `Count` FROM `Missing`", &view),
              static_cast<UINT>(ERROR_BAD_QUERY_SYNTAX));

    MSIHANDLE si = 0;
    ASSERT_EQ(MsiGetSummaryInformationA(db, nullptr, 0, &si), 0u);
    UINT type = 0;
    INT number = 0;
    char text[64];
    n = sizeof text;
    ASSERT_EQ(MsiSummaryInfoGetPropertyA(si, PID_REVNUMBER, &type, &number, nullptr, text, &n), 0u);
    EXPECT_EQ(type, static_cast<UINT>(VT_LPSTR));
    EXPECT_STREQ(text, "{11111111-2222-3333-4444-555555555555}");
    ASSERT_EQ(MsiSummaryInfoGetPropertyA(si, PID_PAGECOUNT, &type, &number, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(type, static_cast<UINT>(VT_I4));
    EXPECT_EQ(number, 200);
    MsiCloseHandle(si);
    MsiCloseHandle(params);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    EXPECT_EQ(MsiCloseHandle(db), static_cast<UINT>(ERROR_INVALID_HANDLE));
}

TEST_F(Package, BadTablesAndFilesAreRefused)
{
    // A missing value in a column that needs one, and a text in an integer
    // column: no package is made.
    const std::pair<const char *, const char *> bad[] = {{"\t1\tx\t", "empty key"},
                                                         {"d\tmany\tx\t", "not a number"}};
    for (const auto &[row, why] : bad) {
        msitest::write_table(dir_ + "/bad", "Item", "Item\tCount\tNote\tData", "s72\tI4\tS255\tV0",
                             "Item\tItem", {row});
        // s72 allows no null and I4 takes integers, so each row breaks one column rule. The exit
        // code and the absent file are checked separately, since a failed build could still leave
        // a file behind.
        EXPECT_NE(msitest::msibuild({dir_ + "/bad.msi", dir_ + "/bad"}), 0) << why;
        EXPECT_FALSE(fs::exists(dir_ + "/bad.msi")) << why;
    }
    MSIHANDLE db = 0;
    EXPECT_EQ(MsiOpenDatabaseA((dir_ + "/none.msi").c_str(), MSIDBOPEN_READONLY, &db),
              static_cast<UINT>(ERROR_INSTALL_PACKAGE_OPEN_FAILED));
    std::ofstream(dir_ + "/text.msi") << "not a database";
    EXPECT_NE(MsiOpenDatabaseA((dir_ + "/text.msi").c_str(), MSIDBOPEN_READONLY, &db), 0u);
}

} // namespace
