// The platform core without a machine's drivers: name conversions that need
// no driver, argument checks, and the registry and directory lookups.
#include "oxav_core.h"

#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace oxav_core_test
{

namespace
{

// Checks the core's conversions and refusals by return value and error code together, since the
// functions differ in what they return on failure. The name, transport and wide-text tests need no
// setup. The registry test runs on a fixture that points the machine directory at a fresh
// temporary one, then adds values step by step, so each lookup depends on the values written
// before it.
TEST(CoreNames, ControllerTargetDiskNamesConvertBothWays)
{
    // The device number has its top bit set, the controller in the 15 bits below, then one byte
    // each for target and disk: c1t2d3 gives 0x80000000 + 0x010000 + 0x0200 + 0x03 = 0x80010203.
    // Controller 32767 fills its 15 bits, so 32768 is refused.
    struct Case {
        const char *name;
        int result;
        int32_t userDev;
        uint32_t error;
    } cases[] = {
        {"c1t2d3", 0, static_cast<int32_t>(0x80010203u), 0},
        {"c32767t255d255", 0, static_cast<int32_t>(0xFFFFFFFFu), 0},
        {"c32768t0d0", 1, 0, MPAPI_ERR_NO_SUCH_DEVICE},
        {"c1t2d3x", 1, 0, MPAPI_ERR_NO_SUCH_DEVICE},
        {"bogus", 1, 0, MPAPI_ERR_NO_SUCH_DEVICE},
        {"", 1, 0, MPAPI_ERR_NO_SUCH_DEVICE},
    };
    for (const Case &c : cases) {
        int32_t userDev = 0;
        // A value no row expects, so success has to write 0 and not merely leave the variable
        // alone.
        uint32_t error = 0xFFFF;
        EXPECT_EQ(Oxav_NameToUserDev(c.name, &userDev, &error), c.result) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(userDev, c.userDev) << c.name;
        }
    }
    char name[32];
    uint32_t error = 0xFFFF;
    EXPECT_EQ(Oxav_UserDevToName(static_cast<int32_t>(0x80010203u), name, &error), 0);
    EXPECT_STREQ(name, "c1t2d3");
    // -1 is 0xFFFFFFFF, the number c32767t255d255 converts to, but the way back refuses it and
    // leaves a placeholder name.
    EXPECT_EQ(Oxav_UserDevToName(-1, name, &error), -2);
    EXPECT_STREQ(name, "harddisk??");
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_NO_SUCH_DEVICE));
}

TEST(CoreTransport, MissingOrClosedConnectionsAndMismatchedDataAreRefused)
{
    uint32_t error = 0;
    DmDiskSizeBlock size = {};
    EXPECT_EQ(platf_OxavCoreDmIocmd(nullptr, DM_IOCMD_WIN_GET_DISK_SIZE, &size, sizeof size, &error), -2);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    // A zeroed handle stands for a closed connection and gets its own error code, unlike the null
    // pointer above.
    DsmHandle closed = {};
    EXPECT_EQ(platf_OxavCoreDmIocmd(&closed, DM_IOCMD_WIN_GET_DISK_SIZE, &size, sizeof size, &error), -2);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_NOT_INITIALIZED));
    // This call reports refusal as 1, where the one above returns -2.
    EXPECT_EQ(platf_OxavCoreIocmd(nullptr, "oxav", 100, nullptr, 0, &error), 1);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));

    OxsDevIdUnion id = {};
    ZarvoSCSIStatus_t sense = {};
    uint8_t data[16];
    // Address, length and direction flag have to agree. The rows give a length without an address,
    // an address without a length, a buffer without a direction, and a direction without a buffer.
    struct Case {
        uint64_t address;
        int32_t length;
        uint32_t flags;
    } mismatched[] = {{0, 16, ZARVO_CDB_DATA_IN},
                      {(uint64_t)(uintptr_t)data, 0, ZARVO_CDB_DATA_IN},
                      {(uint64_t)(uintptr_t)data, 16, 0},
                      {0, 0, ZARVO_CDB_DATA_OUT}};
    for (const Case &c : mismatched) {
        ZarvoSCSICdb_t request = {};
        request.pExtendedData = c.address;
        request.nExtendedDataBytes = c.length;
        request.flags = c.flags;
        error = 0;
        EXPECT_EQ(platf_OxavCoreScsiCmd(nullptr, &id, &request, &sense, &error), -2);
        EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    }
    EXPECT_EQ(Oxav_SwapDeviceMappings(0, &id, 1, &id, 0, &error), -2); // no engine connection
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
}

// Gives each test an empty registry of its own, which the first lookups rely on when they expect
// nothing to be found.
class CoreRegistry : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-migcore-reg-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // Creates the key if needed and stores one string value. A failed ASSERT leaves only this
    // helper, so the calling test carries on.
    void set(const char *path, const char *name, const char *value)
    {
        HKEY key;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        // The length includes the terminator, as REG_SZ data should.
        ASSERT_EQ(
            RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value), strlen(value) + 1),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::string dir;
};

TEST_F(CoreRegistry, TheCommonDirectoryFallsBackToTheInstallDirectory)
{
    char buffer[260];
    EXPECT_FALSE(Oxav_GetZarvoCommonDir(buffer, sizeof buffer));
    EXPECT_FALSE(OxavGetInstallDir(buffer, sizeof buffer));
    // Without a stored value the state reads as 0.
    EXPECT_EQ(OxavGetMigServiceState(), 0u);
    set("SOFTWARE\\OXA\\Quorvanel", "InstallDir", "C:\\Q\\");
    ASSERT_TRUE(Oxav_GetZarvoCommonDir(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "C:\\Q\\ZarvoCommon\\");
    // The path has 17 characters and needs 18 bytes with its terminator, so 12 bytes must fail and
    // not give a shortened path.
    EXPECT_FALSE(Oxav_GetZarvoCommonDir(buffer, 12));
    set("SOFTWARE\\OXA\\Quorvanel", "ZarvoCommonDir", "D:\\Common\\");
    // InstallDir is still set; the directory's own value takes precedence.
    ASSERT_TRUE(Oxav_GetZarvoCommonDir(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "D:\\Common\\");
    set("SYSTEM\\CurrentControlSet\\Services\\OxaZarMig", "ServiceState", "4");
    // Stored as the text "4" and returned as a number.
    EXPECT_EQ(OxavGetMigServiceState(), 4u);
}

TEST(CoreWide, ConvertsTheCharactersWithoutATerminator)
{
    WCHAR wide[8];
    // Fills the buffer with a marker so that an element the conversion didn't write can be
    // recognised. Element 3 must keep it, which means a caller has to add the terminator itself.
    for (WCHAR &w : wide)
        w = 0x7777;
    EXPECT_EQ(OxavToWide("abc", wide, sizeof wide), 0u);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[2], u'c');
    EXPECT_EQ(wide[3], 0x7777);
    EXPECT_EQ(OxavToWide("abc", nullptr, 8), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

} // namespace

} // namespace oxav_core_test
