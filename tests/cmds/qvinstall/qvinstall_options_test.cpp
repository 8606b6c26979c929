// Option values into queries: the hardware-id forms (list, registry, the
// converted registry form, "$sdl"), device flags, state and class, and the
// package query's folder, pattern and recursion.
#include "qvinstall_fixture.h"

#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Parses command lines into the option table and checks the queries built from them: hardware-id
// lists, device queries and package queries, with the result code of each bad value. The fixture
// first writes registry lists that the hardware-id forms read back. Each case parses anew before
// it builds, because the builders take their input from the shared option table. The last test
// needs no machine and checks the lookup tables for device flags and problems.
std::vector<std::string> list_entries(const char *list)
{
    std::vector<std::string> out;
    // A null list counts as empty, and an empty string ends the walk. "OXA\0Acme\0\0" gives two
    // entries: the step is the entry's length plus one for its null.
    for (const char *e = list; e && *e; e += out.back().size() + 1)
        out.emplace_back(e);
    return out;
}

class Options : public QvInstallRun
{
protected:
    void SetUp() override
    {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\services\\OxavBase\\Parameters", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The written \0 ends the last entry and the literal's own null ends the list, so sizeof
        // covers both terminators that a REG_MULTI_SZ needs.
        const char ids[] = "QRT\\RAID 5\\LUNZ\\5\0HP\\HSV210\\\\5\0";
        ASSERT_EQ(RegSetValueExA(k, "Sdl", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(ids), sizeof ids),
                  ERROR_SUCCESS);
        // The vendor has nine characters and does not fit the eight columns of the converted form,
        // so reading this value with ## must fail.
        const char bad[] = "ABCDEFGHI\\P\\\\5\0";
        ASSERT_EQ(RegSetValueExA(k, "Bad", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(bad), sizeof bad),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
};

TEST_F(Options, HardwareIdFormsGiveTheirListsWithUnderscoresForBlanks)
{
    // One # takes registry entries as they are, with blanks turned into underscores. Two # also
    // convert them: "QRT\RAID 5\LUNZ\5" becomes QRT padded to 8 and RAID_5 padded to 16, and the
    // last two fields are dropped. Result 3 is a malformed reference or unknown root, 2 a key,
    // value or entry that cannot be used.
    struct Case {
        const char *value;
        int result;
        std::vector<std::string> ids;
    } cases[] = {
        {"PCI\\VEN_1,Root\\Quorvanel", 0, {"PCI\\VEN_1", "Root\\Quorvanel"}},
        {"#HKLM,SYSTEM\\CurrentControlSet\\services\\OxavBase\\Parameters,Sdl",
         0,
         {"QRT\\RAID_5\\LUNZ\\5", "HP\\HSV210\\\\5"}},
        {"##HKR,Parameters,Sdl", 0, {"QRT_____RAID_5__________", "HP______HSV210__________"}},
        {"##HKLM,SYSTEM\\CurrentControlSet\\services\\OxavBase\\Parameters,Bad", 2, {}},
        {"#HKXX,A,B", 3, {}},
        {"#,A,B", 3, {}},
        {"#HKLM,,B", 3, {}},
        {"#HKLM,SYSTEM", 3, {}},
        {"#HKLM,SYSTEM\\Nowhere,B", 2, {}},
        {"#HKLM,SYSTEM\\CurrentControlSet\\services\\OxavBase\\Parameters,None", 2, {}},
    };
    for (const Case &c : cases) {
        // The service is passed in each case, but it matters for HKR, whose path Parameters is
        // found below that service's key.
        ASSERT_EQ(parse({"deviceinfo", "-hwid", c.value, "-service", "OxavBase"}), 0) << c.value;
        char buffer[8192] = {};
        int result = -1;
        captured([&] { return QvInstallGetHardwareIdList(0, 1, buffer, sizeof buffer); }, &result);
        EXPECT_EQ(result, c.result) << c.value;
        // The buffer is compared only after success; its content after a failure is not part of
        // what is tested.
        if (c.result == 0) {
            EXPECT_EQ(list_entries(buffer), c.ids) << c.value;
        }
    }
    ASSERT_EQ(parse({"deviceinfo", "-hwid", "$SDL"}), 0);
    char buffer[8192] = {};
    ASSERT_EQ(QvInstallGetHardwareIdList(0, 1, buffer, sizeof buffer), 0);
    std::vector<std::string> sdl = list_entries(buffer);
    // The same count as the built-in MPDEV list, whose padding blanks come out as underscores.
    ASSERT_EQ(sdl.size(), 34u);
    EXPECT_EQ(sdl[0], "OXA_____KALDERION_______");
    ASSERT_EQ(parse({"deviceinfo"}), 0);
    // Without -hwid there is nothing to build a list from, and that is told apart from a bad
    // value.
    EXPECT_EQ(QvInstallGetHardwareIdList(0, 1, buffer, sizeof buffer), QVI_MISSING_OPTION);
}

TEST_F(Options, TheDeviceQueryTakesFlagsStateAndClass)
{
    // Flags add up: DN_STARTED is 0x8 and DN_HAS_PROBLEM 0x400, together 0x408. Flag names need
    // their exact case, while the state is taken as PHANTOM or as present. In `present`, 0 means
    // no state was asked for, 1 present and 2 phantom. A class that is no GUID gives 2, where the
    // other bad words give 3.
    struct Case {
        std::vector<std::string> words;
        int result;
        uint32_t flags, excluded;
        int present;
    } cases[] = {
        {{"remove", "-devflag", "DN_STARTED,DN_HAS_PROBLEM"}, 0, 0x408, 0, 0},
        {{"remove", "-nodevflag", "DN_NEED_RESTART"}, 0, 0, 0x100, 0},
        {{"remove", "-devflag", "dn_started"}, 3, 0, 0, 0},
        {{"remove", "-devstate", "PHANTOM"}, 0, 0, 0, 2},
        {{"remove", "-devstate", "present"}, 0, 0, 0, 1},
        {{"remove", "-devstate", "gone"}, 3, 0, 0, 0},
        {{"remove", "-classguid", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"}, 0, 0, 0, 0},
        {{"remove", "-classguid", "NULL"}, 0, 0, 0, 0},
        {{"remove", "-classguid", "nonsense"}, 2, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse(c.words), 0);
        DeviceQuery q;
        // Being static, the buffers keep the previous case's content, so each build has to set
        // what it uses.
        static QvInstallDeviceQueryBuffers b;
        int result = -1;
        captured([&] { return QvInstallBuildDeviceQuery(&q, &b); }, &result);
        EXPECT_EQ(result, c.result) << c.words[1] << " " << c.words[2];
        if (result != 0)
            continue;
        EXPECT_EQ(q.deviceFlags, c.flags);
        EXPECT_EQ(q.excludedDeviceFlags, c.excluded);
        EXPECT_EQ(q.present, c.present);
    }
    ASSERT_EQ(parse({"remove", "-classguid", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"}), 0);
    DeviceQuery q;
    static QvInstallDeviceQueryBuffers b;
    ASSERT_EQ(QvInstallBuildDeviceQuery(&q, &b), 0);
    // Data1 holds the first eight hex digits and Data4[7] the last two, so both ends of the text
    // are checked.
    EXPECT_EQ(q.classGuid.Data1, 0x4D36E97Bu);
    EXPECT_EQ(q.classGuid.Data4[7], 0x18);
}

TEST_F(Options, TheInfValueGivesFolderPatternAndRecursion)
{
    std::filesystem::create_directories(machine.dir() + "/fs/C/pkg");
    std::ofstream(machine.dir() + "/fs/C/pkg/x.inf") << "x";
    // A doubled backslash before the pattern asks for recursion and is not kept in the folder:
    // C:\pkg\\Oxav*.inf gives C:\pkg, Oxav*.inf and 1. A bare file name has no folder, so the
    // directory stays null.
    struct Case {
        const char *inf;
        const char *directory, *pattern;
        int recursive;
    } cases[] = {
        {"C:\\pkg\\*.inf", "C:\\pkg", "*.inf", 0},
        {"C:\\pkg\\\\Oxav*.inf", "C:\\pkg", "Oxav*.inf", 1},
        {"OxavBase.inf", nullptr, "OxavBase.inf", 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse({"driverinfo", "-inf", c.inf, "-provider", "OXA,Acme"}), 0);
        DriverPackageQuery q;
        static QvInstallPackageQueryBuffers b;
        ASSERT_EQ(QvInstallBuildPackageQuery(&q, &b), 0) << c.inf;
        EXPECT_EQ(q.directory ? std::string(q.directory) : "<none>", c.directory ? c.directory : "<none>");
        EXPECT_STREQ(q.namePattern, c.pattern);
        EXPECT_EQ(q.recursive, c.recursive);
        EXPECT_EQ(list_entries(q.providers), (std::vector<std::string>{"OXA", "Acme"}));
        EXPECT_EQ(q.hardwareIds, nullptr); // a package query does not fall back on the INF
    }
    ASSERT_EQ(parse({"driverinfo", "-noinf", "C:\\pkg"}), 0);
    DriverPackageQuery q;
    static QvInstallPackageQueryBuffers b;
    int result = -1;
    std::string out = captured([&] { return QvInstallBuildPackageQuery(&q, &b); }, &result);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(out, "Failed to stat INF file.\n");
}

TEST(DeviceTables, FlagsAndProblemsHaveTheirNames)
{
    const char *name = nullptr, *description = nullptr;
    ASSERT_EQ(QvInstallLookupDeviceFlag(0x80000, &name, &description), 0);
    EXPECT_STREQ(name, "DN_NOT_FIRST_TIMEE");
    ASSERT_EQ(QvInstallLookupDeviceProblem(0x16, &name, &description), 0);
    EXPECT_STREQ(description, "Devinst is disabled");
    // Known without a description: the lookup succeeds and gives an empty text, unlike the unknown
    // values below, which give -1.
    ASSERT_EQ(QvInstallLookupDeviceProblem(0x04, &name, &description), 0);
    EXPECT_STREQ(description, "");
    EXPECT_EQ(QvInstallLookupDeviceProblem(0x14, &name, &description), -1);
    EXPECT_EQ(QvInstallLookupDeviceProblem(0x33, &name, &description), -1);
    int problems = 0;
    // Counts over all 64 values from 0 to 0x3f, so an entry added to or lost from the table in
    // that range changes the total of 49.
    for (uint32_t v = 0; v < 0x40; ++v)
        problems += QvInstallLookupDeviceProblem(v, &name, &description) == 0;
    EXPECT_EQ(problems, 49);
}

} // namespace
