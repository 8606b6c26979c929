// The product version from a machine's registry, and the two exports that
// only keep their places. (The volume listing runs on a booted machine:
// pn_volumes_e2e_test.)
#include "pn/oxazarpn.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pn_volumes_test
{

namespace
{

// Gives each test its own temporary machine directory, so a FullVersion value written by one test
// cannot be found by the next, and the first check of a missing version starts from a registry
// without one.
class ProductVersion : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-pnversion-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string
        // and names the real directory only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    static void SetFullVersion(const std::string &value)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        ASSERT_EQ(RegSetValueExA(key, "FullVersion", 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  0);
        RegCloseKey(key);
    }
    std::string dir_;
};

TEST_F(ProductVersion, TheFullVersionIsRead)
{
    SetFullVersion("6.4.0.220");
    char version[OXAV_PN_VERSION_BYTES] = {};
    EXPECT_EQ(qvGetVersion(version), 0);
    EXPECT_STREQ(version, "6.4.0.220");
}

TEST_F(ProductVersion, WithoutAValueOrWithOneTooLongTheVersionIsUnknown)
{
    char version[OXAV_PN_VERSION_BYTES] = {};
    EXPECT_EQ(qvGetVersion(version), 211) << "no product key";
    EXPECT_STREQ(version, "Unknown Version.");

    SetFullVersion(std::string(64, '9'));
    EXPECT_EQ(qvGetVersion(version), 0) << "64 characters and the terminator fit";
    EXPECT_EQ(std::string(version), std::string(64, '9'));

    // The buffer still holds the 64 digits of the call before, so the text check below shows that
    // a failed read overwrites the old version.
    SetFullVersion(std::string(65, '9'));
    EXPECT_EQ(qvGetVersion(version), 211) << "65 characters do not";
    EXPECT_STREQ(version, "Unknown Version.");
}

// A plain TEST without the fixture, as no registry value is set up for these two answers.
TEST(PnPlaceHolders, AnswerTheirFixedResults)
{
    EXPECT_EQ(oxavPnListStorageDevices(), 7);
    EXPECT_EQ(oxavCreateDiskPseudoDevice(), 1);
}

} // namespace

} // namespace pn_volumes_test
