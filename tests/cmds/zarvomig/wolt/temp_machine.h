// A temporary machine directory with the product key's InstallDir and the
// migration database's directory, for the engine's tests that need the
// database but no drivers.
#pragma once

#include "wolt_db.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace woltfix
{

class TempMachine : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-wolt-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        std::filesystem::create_directories(dir_ + "/fs/C/Q/davo/db");
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char value[] = "C:\\Q\\";
        ASSERT_EQ(
            RegSetValueExA(key, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE *>(value), sizeof value),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override
    {
        uint32_t err = 0;
        while (g_umdOpenCount > 0)
            Wolt_DbClose(&err);
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

} // namespace woltfix
