// Table files for msibuild, written by the tests that make packages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace msitest
{

// TABLEDIR/NAME.idt: the column names, their types, the table and its keys,
// then the rows (fields joined by tabs).
inline void write_table(const std::string &dir, const std::string &name, const std::string &columns,
                        const std::string &types, const std::string &keys,
                        const std::vector<std::string> &rows)
{
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/" + name + ".idt", std::ios::binary);
    out << columns << "\r\n" << types << "\r\n" << keys << "\r\n";
    for (const std::string &r : rows)
        out << r << "\r\n";
}

// A folder of its own for a test's tables and packages, removed with it.
class PackageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv-msi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

// msibuild's exit status.
inline int msibuild(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(MSIBUILD_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execv(MSIBUILD_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace msitest
