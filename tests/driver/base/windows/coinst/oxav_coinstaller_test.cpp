// The base driver's co-installer against a machine's class keys: where
// OxavBase lands in the filter lists on installation, what removal leaves,
// and what a failure leaves alone.
#include "oxav_coinstaller.h"

#include "qvwin/heapapi.h"
#include "qvwin/setupapi_devices.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include "../../../../platform/registry/temp_machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Calls the co-installer's entry point with hand-built contexts and checks what it leaves in two
// device classes, disk drives and SCSI adapters. The fixture creates both class keys, writes and
// reads filter lists as REG_MULTI_SZ values, and plays the installer's part by choosing the pass
// and the result of the operation. The lists under test are LowerFilters of the disk class and
// UpperFilters of the adapter class. Where the return value does not tell enough, the tests look
// for lines in the machine's debug log.
const char kDisk[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";
const char kScsi[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}";
using List = std::vector<std::string>;
// Stands for a value that is not there. It differs from an empty List, which get returns for a
// value that exists without entries.
const List kNone = {"<none>"};

class CoInstaller : public testing::Test
{
protected:
    void SetUp() override
    {
        // RegCreateKeyExA opens a key that already exists, so SetUp can be called again in the
        // middle of a test.
        for (const char *k : {kDisk, kScsi}) {
            HKEY key = nullptr;
            ASSERT_EQ(
                RegCreateKeyExA(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
            RegCloseKey(key);
        }
    }
    static void set(const char *key, const char *value, const List &entries)
    {
        std::string data;
        // Each entry ends with a NUL and one more ends the list: {"a", "bc"} becomes a, NUL, b, c,
        // NUL, NUL.
        for (const std::string &e : entries)
            data += e + '\0';
        data += '\0';
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    static List get(const char *key, const char *value)
    {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
            return kNone;
        char data[512] = {};
        // The last two bytes of the zeroed buffer are held back, so the walk below finds an end
        // even if the stored data lacks its terminators. A value over 510 bytes fails the query
        // and reads as kNone.
        DWORD size = sizeof data - 2, type = 0;
        LONG status = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(data), &size);
        RegCloseKey(k);
        if (status != ERROR_SUCCESS)
            return kNone;
        List out;
        // Steps over an entry and its NUL; the empty string after the last entry ends the loop.
        for (const char *e = data; *e; e += out.back().size() + 1)
            out.emplace_back(e);
        return out;
    }
    static DWORD call(DI_FUNCTION function, bool post, DWORD result)
    {
        // The fields are the pass (true after the operation), the result of the operation so far,
        // and private data, which stays null here.
        COINSTALLER_CONTEXT_DATA context{post ? TRUE : FALSE, result, nullptr};
        return OxavCoInstaller(function, nullptr, nullptr, &context);
    }
    std::string debug_lines()
    {
        std::ifstream in(machine.dir() + "/debug.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A member of the fixture, so it is constructed before SetUp makes its registry calls, and
    // each test gets a new one.
    TempMachine machine;
};

TEST_F(CoInstaller, InstallationPutsOxavBaseFirstOnceInBothLists)
{
    // The second case holds entries in other letter case. They must be dropped and a single
    // "OxavBase" put first, with the remaining filters in their old order.
    struct Case {
        List disk, scsi; // before (kNone: no value)
        List diskAfter, scsiAfter;
    } cases[] = {
        {kNone, kNone, {"OxavBase"}, {"OxavBase"}},
        {{"PartMgr", "oxavbase", "EhStorClass"},
         {"OXAVBASE"},
         {"OxavBase", "PartMgr", "EhStorClass"},
         {"OxavBase"}},
    };
    for (const Case &c : cases) {
        // This reopens the keys but clears no values. A case that expects no value beforehand must
        // therefore come first, while a later case has to overwrite both lists.
        SetUp();
        for (auto [key, list] : {std::pair{kDisk, c.disk}, std::pair{kScsi, c.scsi}})
            if (list != kNone)
                set(key, key == kDisk ? "LowerFilters" : "UpperFilters", list);
        EXPECT_EQ(call(DIF_INSTALLDEVICE, true, NO_ERROR), static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(get(kDisk, "LowerFilters"), c.diskAfter);
        EXPECT_EQ(get(kScsi, "UpperFilters"), c.scsiAfter);
        // The driver belongs below the disk class, so the upper list of that class must not
        // appear.
        EXPECT_EQ(get(kDisk, "UpperFilters"), kNone);
    }
}

TEST_F(CoInstaller, AFailedInstallationOrRemovalChangesNoFilters)
{
    set(kDisk, "LowerFilters", {"PartMgr"});
    // The operation's failure comes in through the context. The co-installer itself still returns
    // NO_ERROR and leaves both lists as they were.
    EXPECT_EQ(call(DIF_INSTALLDEVICE, true, ERROR_ACCESS_DENIED), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(get(kDisk, "LowerFilters"), (List{"PartMgr"}));
    EXPECT_EQ(get(kScsi, "UpperFilters"), kNone);
    set(kDisk, "LowerFilters", {"OxavBase", "PartMgr"});
    EXPECT_EQ(call(DIF_REMOVE, true, ERROR_ACCESS_DENIED), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(get(kDisk, "LowerFilters"), (List{"OxavBase", "PartMgr"}));
    // In the pass before a removal the co-installer asks to be called again afterwards; the lists
    // are edited in that later pass.
    EXPECT_EQ(call(DIF_REMOVE, false, 0), static_cast<DWORD>(ERROR_DI_POSTPROCESSING_REQUIRED));
    EXPECT_EQ(call(DIF_SELECTDEVICE, false, 0), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(call(0x77, false, 0), static_cast<DWORD>(NO_ERROR));
}

TEST_F(CoInstaller, RemovalTakesTheFiltersOutAndThenDisablesTheService)
{
    // ERROR_NOT_DISABLEABLE is handled like success here: the filters still come out.
    struct Case {
        DWORD result;
    } cases[] = {{NO_ERROR}, {static_cast<DWORD>(ERROR_NOT_DISABLEABLE)}};
    for (const Case &c : cases) {
        set(kDisk, "LowerFilters", {"PartMgr", "OxavBase"});
        set(kScsi, "UpperFilters", {"OxavBase"});
        EXPECT_EQ(call(DIF_REMOVE, true, c.result), static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(get(kDisk, "LowerFilters"), (List{"PartMgr"}));
        EXPECT_EQ(get(kScsi, "UpperFilters"), kNone); // the sole entry: the value goes
        // No machine runs here: the service manager cannot be reached, so
        // the attempt to disable shows as its failure line.
        EXPECT_NE(debug_lines().find("OxavCoInstaller: in DisableService (): Open ScmDb failed\n"),
                  std::string::npos);
    }
}

TEST_F(CoInstaller, AClassThatCannotBeWrittenStopsTheOtherAndIsReported)
{
    HKEY k = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class", 0, KEY_ALL_ACCESS, &k),
        ERROR_SUCCESS);
    // Without the disk class key, the first of the two list edits cannot open its class.
    ASSERT_EQ(RegDeleteKeyA(k, "{4D36E967-E325-11CE-BFC1-08002BE10318}"), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(call(DIF_INSTALLDEVICE, true, NO_ERROR), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(get(kScsi, "UpperFilters"), kNone); // not touched
    std::string lines = debug_lines();
    EXPECT_NE(lines.find("OxavCoInstaller: in AddFilterDriver(): couldn't open class value!\n"),
              std::string::npos);
    EXPECT_NE(lines.find("OxavCoInstaller: AddClassFilterDriver - disk lower filter failed\n"),
              std::string::npos);
    set(kScsi, "UpperFilters", {"OxavBase"});
    // Unlike installation, removal returns an error when one list fails, and it goes on to the
    // other list.
    EXPECT_EQ(call(DIF_REMOVE, true, NO_ERROR), static_cast<DWORD>(ERROR_INVALID_FILTER_DRIVER));
    EXPECT_EQ(get(kScsi, "UpperFilters"), kNone); // the other list is still cleaned
    lines = debug_lines();
    EXPECT_NE(lines.find("OxavCoInstaller: RemoveClassFilterDriver - disk lower filter failed\n"),
              std::string::npos);
    EXPECT_EQ(lines.find("DisableService"), std::string::npos); // a filter may remain: the service stays
}

TEST(PrependSzToMultiSz, PutsTheTextFirstAndRefusesMissingParts)
{
    char *list = static_cast<char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8));
    // Copies five written characters and the literal's own NUL, which serves as the second
    // terminator of the list.
    memcpy(list, "a\0bc\0", 6);
    ASSERT_TRUE(PrependSzToMultiSz("xyz", &list));
    EXPECT_EQ(std::string(list, 11), std::string("xyz\0a\0bc\0\0", 11));
    EXPECT_FALSE(PrependSzToMultiSz(nullptr, &list));
    char *none = nullptr;
    EXPECT_FALSE(PrependSzToMultiSz("x", &none));
    // The prepend took the pointer by address and may have changed it, so this frees the block it
    // left there.
    HeapFree(GetProcessHeap(), 0, list);
}

} // namespace
