// The log file: entries with their time stamp, CR LF, single-byte text and
// UTF-8 above 255, and silence while no file is open.
#include "migcl_log.h"

#include "qv/machine.h"
#include "qvtest/regex.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>

namespace migcl_log_test
{
namespace
{

// A machine directory of its own, removed afterwards.
struct TempMachine {
    TempMachine()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-migcl-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~TempMachine()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

TEST(MigClLog, EntriesAreStampedAndEndInCrLf)
{
    TempMachine dir;
    std::filesystem::create_directories(dir.path + "/fs/C/Logs");
    qv::set_machine_dir(dir.path);
    MigClLog("before the file is open");
    ASSERT_TRUE(OpenLog(u"C:\\Logs\\zarvomigcl.log"));
    EXPECT_FALSE(OpenLog(u"C:\\Logs\\other.log"));
    MigClLog("Got group names", std::vector<std::u16string>{u"a", u"b"});
    MigClLog(u"caf\u00e9 \u0416", int32_t(-5));
    CloseLog();
    MigClLog("after the file is closed");
    std::ifstream in(dir.path + "/fs/C/Logs/zarvomigcl.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string entries =
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d: Got group names\r\n {26}a\r\n {26}b\r\n"
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d: caf\xE9 \xD0\x96-5\r\n";
    EXPECT_TRUE(qvtest::regex_match(text.str(), entries)) << text.str();
}

TEST(MigClLog, WideAndNarrowGoCharacterByCharacter)
{
    EXPECT_EQ(Widen("ab\xE9"), u"ab\u00e9");
    EXPECT_EQ(Narrow(u"ab\u00e9"), "ab\xE9");
}

} // namespace
} // namespace migcl_log_test
