// Reading INF files: sections, keys, fields, strings, continuation and
// comments; the syntax errors with their lines; models sections and classes.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <vector>

#include <filesystem>
#include <fstream>

namespace
{

// The tests count on the exact lines of this text: [Install] comes twice, [Plain] is empty, one
// line is continued with a backslash, and [Strings] stands last although its names are used
// earlier. A changed line or section can alter the counts, sizes and section order expected below.
const char *const kInf = "; a test package\r\n"
                         "[Version]\r\n"
                         "Signature=\"$WINDOWS NT$\"\r\n"
                         "Class=System\r\n"
                         "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\r\n"
                         "Provider=%Prov%\r\n"
                         "DriverVer=01/02/2026,1.2.3.4\r\n"
                         "\r\n"
                         "[Manufacturer]\r\n"
                         "%Prov%=Models,NTamd64,NTx86\r\n"
                         "Other=Plain\r\n"
                         "[Models.NTamd64]\r\n"
                         "%Desc%=Install, Root\\QVTEST, \\\r\n"
                         "   QVTEST_COMPAT ; continued\r\n"
                         "[Models]\r\n"
                         "Old=Install,Root\\OLD\r\n"
                         "[Plain]\r\n"
                         "[Install]\r\n"
                         "CopyFiles=Files\r\n"
                         "AddReg = \"a, b\" , \"say \"\"hi\"\"\", 100%%\r\n"
                         "[Files]\r\n"
                         "qvtest.sys\r\n"
                         "[Install]\r\n"
                         "Flags=0x10\r\n"
                         "[Strings]\r\n"
                         "Prov=\"QV Test Maker\"\r\n"
                         "Desc = \"QV test device\"\r\n";

// Gives each test a fresh machine folder with kInf stored as qvtest.inf in C:\Windows\INF.
class InfFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-inf-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Windows/INF");
        qv::set_machine_dir(dir);
        write("C:\\Windows\\INF\\qvtest.inf", kInf);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    void write(const std::string &drivePath, const std::string &text)
    {
        // Cuts off the two characters of the drive and puts the rest below fs/C, so
        // "C:\Windows\INF\bad.inf" becomes dir/fs/C/Windows/INF/bad.inf. Whatever the drive
        // letter, the file lands on C:.
        std::string host = dir + "/fs/C" + drivePath.substr(2);
        for (char &c : host)
            if (c == '\\')
                c = '/';
        // The temporary stream closes at the end of this statement, so the text is complete on
        // disk before a test opens it.
        std::ofstream(host, std::ios::binary) << text;
    }
    static std::string field(INFCONTEXT &c, DWORD i)
    {
        char buf[256];
        DWORD need = 0;
        if (!SetupGetStringFieldA(&c, i, buf, sizeof buf, &need))
            return "<none>";
        return buf;
    }
    std::string dir;
};

TEST_F(InfFiles, ReadsSectionsKeysAndFields)
{
    // Starts at 99 so that the 0 expected after a good open proves the call wrote it.
    UINT errorLine = 99;
    // A bare name is found in the machine's C:\Windows\INF.
    HINF inf = SetupOpenInfFileA("qvtest.inf", nullptr, INF_STYLE_WIN4, &errorLine);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << std::hex << GetLastError();
    EXPECT_EQ(errorLine, 0u);
    INFCONTEXT c;
    // Section and key are found whatever their case, and the value %Prov% comes back replaced from
    // [Strings].
    ASSERT_TRUE(SetupFindFirstLineA(inf, "version", "PROVIDER", &c));
    EXPECT_EQ(field(c, 1), "QV Test Maker");
    // Without a key the first line of the section is taken.
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Models.NTamd64", nullptr, &c));
    // Field 0 is the key, with its string name replaced as well.
    EXPECT_EQ(field(c, 0), "QV test device");
    // The key is not counted: the three fields are Install, Root\QVTEST and QVTEST_COMPAT, the
    // last one from the continued line without its comment.
    EXPECT_EQ(SetupGetFieldCount(&c), 3u);
    EXPECT_EQ(field(c, 2), "Root\\QVTEST");
    EXPECT_EQ(field(c, 3), "QVTEST_COMPAT");
    // The second [Install] goes on the first; quoted commas and quotes stay.
    EXPECT_EQ(SetupGetLineCountA(inf, "Install"), 3);
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Install", "AddReg", &c));
    EXPECT_EQ(field(c, 1), "a, b");
    // Inside quotes a doubled quote stands for one, just as %% below stands for one percent sign.
    EXPECT_EQ(field(c, 2), "say \"hi\"");
    EXPECT_EQ(field(c, 3), "100%");
    // One context serves as start and result; the step from AddReg to Flags crosses from the first
    // [Install] block into the second.
    ASSERT_TRUE(SetupFindNextLine(&c, &c));
    INT flags = 0;
    EXPECT_TRUE(SetupGetIntField(&c, 1, &flags));
    EXPECT_EQ(flags, 0x10);
    // Field 0 is the key "Flags", which is not a number.
    EXPECT_FALSE(SetupGetIntField(&c, 0, &flags));
    EXPECT_FALSE(SetupFindNextLine(&c, &c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LINE_NOT_FOUND));
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Files", nullptr, &c));
    // A line without "=" has its text as field 1 and no field 0.
    EXPECT_EQ(field(c, 1), "qvtest.sys");
    EXPECT_EQ(field(c, 0), "<none>");
    // An empty section exists and has 0 lines, unlike the unknown section below, which is an
    // error.
    EXPECT_EQ(SetupGetLineCountA(inf, "Plain"), 0);
    EXPECT_FALSE(SetupFindFirstLineA(inf, "Nowhere", nullptr, &c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SECTION_NOT_FOUND));
    char small[4];
    DWORD need = 0;
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Version", "DriverVer", &c));
    EXPECT_FALSE(SetupGetStringFieldA(&c, 2, small, sizeof small, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(need, 8u);
    char text[64];
    // The line's text is what follows the "=", with its fields joined by commas again.
    EXPECT_TRUE(SetupGetLineTextA(nullptr, inf, "Version", "DriverVer", text, sizeof text, nullptr));
    EXPECT_STREQ(text, "01/02/2026,1.2.3.4");
    SetupCloseInfFile(inf);
}

TEST_F(InfFiles, ASyntaxErrorNamesItsLine)
{
    // Kept in a named string because the table below holds only a pointer to its characters.
    const std::string longName = "[Version]\n[" + std::string(300, 'S') + "]\n";
    struct Case {
        const char *text;
        DWORD error;
        UINT line;
    } cases[] = {
        {"Signature=\"$Windows NT$\"\n[Version]\n", ERROR_EXPECTED_SECTION_NAME, 1},
        {"[Version]\nSignature=\"$Windows NT$\"\n[Broken\n", ERROR_BAD_SECTION_NAME_LINE, 3},
        {"[Version]\n\n[Ok] trailing\n", ERROR_BAD_SECTION_NAME_LINE, 3},
        {"[Version]\nSignature=\"$Windows NT$\"\nx=\"open\n", ERROR_GENERAL_SYNTAX, 3},
        {longName.c_str(), ERROR_SECTION_NAME_TOO_LONG, 2},
        {"[Version]\nSignature=\"$Unknown$\"\n", ERROR_WRONG_INF_STYLE, 0},
    };
    for (const Case &c : cases) {
        // The same file is written anew for each case, so an open has to read its present text.
        write("C:\\Windows\\INF\\bad.inf", c.text);
        UINT line = 0;
        EXPECT_EQ(SetupOpenInfFileA("C:\\Windows\\INF\\bad.inf", nullptr, INF_STYLE_WIN4, &line),
                  INVALID_HANDLE_VALUE)
            << c.text;
        EXPECT_EQ(GetLastError(), c.error) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
    }
    EXPECT_EQ(SetupOpenInfFileA("nosuch.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The file is of the newer style, so asking for the old one alone is refused.
    EXPECT_EQ(SetupOpenInfFileA("qvtest.inf", nullptr, INF_STYLE_OLDNT, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRONG_INF_STYLE));
    // The class asked for must match the Class=System line of the file.
    EXPECT_EQ(SetupOpenInfFileA("qvtest.inf", "Net", INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_MISMATCH));
}

TEST_F(InfFiles, TheModelsSectionOfThisPlatformAndTheClass)
{
    HINF inf = SetupOpenInfFileA("qvtest.inf", "System", INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    struct Case {
        UINT line;
        const char *section;
    } cases[] = {{0, "Models.NTamd64"}, {1, "Plain"}};
    for (const Case &c : cases) {
        INFCONTEXT ctx;
        ASSERT_TRUE(SetupGetLineByIndexA(inf, "Manufacturer", c.line, &ctx));
        char name[64];
        EXPECT_TRUE(SetupDiGetActualModelsSectionA(&ctx, nullptr, name, sizeof name, nullptr, nullptr));
        EXPECT_STREQ(name, c.section);
    }
    SetupCloseInfFile(inf);
    GUID g{};
    char cls[32];
    DWORD need = 0;
    ASSERT_TRUE(SetupDiGetINFClassA("C:\\Windows\\INF\\qvtest.inf", &g, cls, sizeof cls, &need));
    EXPECT_STREQ(cls, "System");
    // "System" and its terminating zero make 7.
    EXPECT_EQ(need, 7u);
    EXPECT_EQ(g.Data1, 0x4D36E97Du);
    // The last byte of Data4 is the last pair of digits of the ClassGuid, so the whole text was
    // read through to its end.
    EXPECT_EQ(g.Data4[7], 0x18);
}

} // namespace

namespace
{

TEST_F(InfFiles, SectionsAreListedInTheFilesOrderEachOnce)
{
    HINF inf = SetupOpenInfFileA("qvtest.inf", nullptr, INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    char name[64];
    UINT need = 0;
    // The loop ends on the first failure of whatever kind, so the error checked after it has to
    // show that the list ran out.
    for (UINT i = 0; SetupEnumInfSectionsA(inf, i, name, sizeof name, &need); ++i)
        names.push_back(name);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // [Install] occurs twice in the file but is listed once, at its first place.
    EXPECT_EQ(names, (std::vector<std::string>{"Version", "Manufacturer", "Models.NTamd64", "Models", "Plain",
                                               "Install", "Files", "Strings"}));
    char small[3];
    EXPECT_FALSE(SetupEnumInfSectionsA(inf, 2, small, sizeof small, &need));
    // Index 2 is "Models.NTamd64": 14 characters and the terminating zero.
    EXPECT_EQ(need, 15u);
    SetupCloseInfFile(inf);
    EXPECT_FALSE(SetupEnumInfSectionsA(nullptr, 0, name, sizeof name, &need));
}

} // namespace
