/*
 * Checks that debug prints go both to debug.log in the machine directory and to a capture in
 * memory, and that clearing the capture leaves the file alone. The fixture points the machine
 * directory at a temporary one for each test and resets it afterwards.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "qv/machine.h"

namespace debuglog_test
{

namespace
{

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DebugLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kex-debuglog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_.string());
        // The capture outlives a single test, so it is emptied here or text printed earlier would
        // turn up in the comparisons.
        QvkDebugLogClear();
    }
    void TearDown() override
    {
        // Reset before the directory is removed, so later prints are not aimed at a deleted path.
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(DebugLog, PrintsGoToTheMachineLogAndTheCapture)
{
    // Lengths in a UNICODE_STRING are in bytes: three UTF-16 units make 6, with no terminator
    // counted.
    UNICODE_STRING name{6, 6, const_cast<PWSTR>(u"abc")};
    EXPECT_EQ(DbgPrint("Zarvo %wZ %d\n", &name, 7), (ULONG)STATUS_SUCCESS);
    EXPECT_EQ(DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "second %I64u\n", (ULONGLONG)9),
              (ULONG)STATUS_SUCCESS);
    EXPECT_EQ(QvkDebugLogText(), "Zarvo abc 7\nsecond 9\n");
    EXPECT_EQ(read_file(dir_ / "debug.log"), "Zarvo abc 7\nsecond 9\n");
}

TEST_F(DebugLog, ClearEmptiesOnlyTheCapture)
{
    DbgPrint("kept on disk\n");
    QvkDebugLogClear();
    EXPECT_EQ(QvkDebugLogText(), "");
    DbgPrint("after\n");
    EXPECT_EQ(QvkDebugLogText(), "after\n");
    EXPECT_EQ(read_file(dir_ / "debug.log"), "kept on disk\nafter\n");
}

TEST_F(DebugLog, LongLinesAreWrittenWhole)
{
    // Long enough to expose a fixed formatting buffer of a smaller size, which would cut the line
    // or lose its newline.
    std::string big(3000, 'z');
    DbgPrint("%s\n", big.c_str());
    EXPECT_EQ(QvkDebugLogText(), big + "\n");
}

} // namespace
} // namespace debuglog_test
