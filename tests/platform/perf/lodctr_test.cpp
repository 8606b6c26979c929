// The machine's lodctr.exe: "/m:" with a manifest that can be read exits 0;
// a missing manifest or no "/m:" exits 2.
#include "../../cmds/zarvomt/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lodctr_test
{

namespace
{

TEST(Lodctr, TakesAReadableManifestOnly)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-lodctr-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::filesystem::create_directories(pattern + "/fs/C/Program Files/OXA");
    std::ofstream(pattern + "/fs/C/Program Files/OXA/quorvanel.man") << "<instrumentationManifest/>\n";
    std::ofstream(pattern + "/fs/C/Program Files/OXA/empty.man");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"/m:C:\\Program Files\\OXA\\quorvanel.man"}, 0},
        {{"/M:c:\\program files\\oxa\\QUORVANEL.MAN"}, 0},
        {{"/m:C:\\Program Files\\OXA\\missing.man"}, 2},
        {{"/m:C:\\Program Files\\OXA\\empty.man"}, 2},
        {{}, 2},
    };
    for (const Case &c : cases) {
        zarvomttest::Run r = zarvomttest::run_program(LODCTR_PATH, c.args, {{"QV_MACHINE", pattern}});
        EXPECT_EQ(r.exitCode, c.exitCode) << (c.args.empty() ? "" : c.args[0]) << r.err;
    }
    std::filesystem::remove_all(pattern);
}

} // namespace

} // namespace lodctr_test
