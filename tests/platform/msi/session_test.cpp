// A session's formatting of texts and records and its conditions, over a
// small package's properties, folders and files.
#include "package_fixture.h"
#include "session.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

class SessionText : public msitest::PackageTest
{
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        const std::string t = dir_ + "/tables";
        using msitest::write_table;
        write_table(t, "Property", "Property\tValue", "s72\tl0", "Property\tProperty",
                    {"Name\tTarget", "Target\tfound", "ProductName\tQV"});
        write_table(t, "Directory", "Directory\tDirectory_Parent\tDefaultDir", "s72\tS72\tl255",
                    "Directory\tDirectory",
                    {"TARGETDIR\t\tSourceDir", "ProgramFiles64Folder\tTARGETDIR\t.",
                     "INSTALLDIR\tProgramFiles64Folder\tQVDIR~1|Qv Dir"});
        write_table(t, "Component", "Component\tComponentId\tDirectory_\tAttributes\tCondition\tKeyPath",
                    "s72\tS38\ts72\ti2\tS255\tS72", "Component\tComponent", {"Main\t\tINSTALLDIR\t0\t\tf"});
        write_table(t, "File", "File\tComponent_\tFileName\tSequence", "s72\ts72\tl255\ti2", "File\tFile",
                    {"f\tMain\tQVF~1.EXE|qv file.exe\t1"});
        ASSERT_EQ(msitest::msibuild({dir_ + "/p.msi", t}), 0);
        ASSERT_EQ(qvmsi::open_database(dir_ + "/p.msi", false, false, db_), 0u);
        session_ = std::make_unique<qvmsi::Session>(db_, dir_ + "/p.msi");
        session_->resolve_states();
        ASSERT_EQ(session_->resolve_folders(), 0u);
    }
    void TearDown() override
    {
        session_.reset();
        PackageTest::TearDown();
    }
    std::shared_ptr<qvmsi::Database> db_;
    std::unique_ptr<qvmsi::Session> session_;
};

TEST_F(SessionText, FormatsPropertiesFoldersFilesAndEscapes)
{
    const std::pair<const char *, std::string> cases[] = {
        {"[ProductName] setup", "QV setup"},
        {"[Name]", "Target"},
        {"[[Name]]", "found"},
        {"a[Missing]b", "ab"},
        {"[\\[]x[\\]]", "[x]"},
        {"[~]", std::string(1, '\0')},
        {"[INSTALLDIR]", "C:\\Program Files\\Qv Dir\\"},
        {"[#f]", "C:\\Program Files\\Qv Dir\\qv file.exe"},
        {"[$Main]", "C:\\Program Files\\Qv Dir\\"},
        {"no brackets", "no brackets"},
        {"[unclosed", "[unclosed"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(session_->format(text), expected) << text;
}

TEST_F(SessionText, RecordsTakeTheirFieldsAsTheyAre)
{
    qvmsi::Record r(2);
    r.set_text(0, "[1] of [ProductName]: [2]");
    r.set_text(1, "[ProductName]");
    r.fields[2].kind = qvmsi::Field::Kind::integer;
    r.fields[2].integer = 7;
    EXPECT_EQ(qvmsi::Session::format_record(r, session_.get()), "[ProductName] of QV: 7");
    EXPECT_EQ(qvmsi::Session::format_record(r, nullptr), "[ProductName] of [ProductName]: 7");
    qvmsi::Record bare(2);
    bare.set_text(1, "a");
    bare.set_text(2, "b");
    EXPECT_EQ(qvmsi::Session::format_record(bare, nullptr), "1: a 2: b");
}

TEST_F(SessionText, ConditionsReadTheSessionsPropertiesAndStates)
{
    EXPECT_EQ(session_->evaluate("Target = \"found\" AND NOT Installed"), MSICONDITION_TRUE);
    EXPECT_EQ(session_->evaluate("?Main = 2"), MSICONDITION_TRUE); // not installed
    EXPECT_EQ(session_->evaluate("Target = "), MSICONDITION_ERROR);
    session_->set_property("Installed", "1");
    EXPECT_EQ(session_->evaluate("Installed"), MSICONDITION_TRUE);
    // A folder's property moves the folder.
    session_->set_property("INSTALLDIR", "D:\\Elsewhere");
    EXPECT_EQ(session_->format("[#f]"), "D:\\Elsewhere\\qv file.exe");
}

} // namespace
