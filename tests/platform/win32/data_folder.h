// A machine directory of its own with the folder C:\Data, bound for one
// test, and the texts of its files.
#pragma once

#include "qv/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

class DataFolder : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-fileops-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Data");
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    void put(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/fs/C/Data/" + name) << text;
    }
    std::string get(const std::string &name)
    {
        std::ifstream in(dir + "/fs/C/Data/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};
