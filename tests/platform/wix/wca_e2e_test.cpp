// The kit on a machine: the package the build made from kit_package/, whose
// custom actions (written with the kit) read the package's table, schedule
// a deferred action with CustomActionData and a cost; the deferred one reads
// its fields back and runs a program quietly, whose output lines and exit
// code reach the installer's log.
#include "../sim/run_simctl.h"

#include "qvtest/require.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

TEST(Kit, CustomActionsReadTablesScheduleDataAndRunProgramsQuietly)
{
    QV_REQUIRE_ROOT("packages are installed by the machine's administrator");
    TempDir tmp;
    const std::string machine = tmp.path + "/m";
    SimctlRun created = run_simctl({"machine", "create", machine, "--no-fabric", "--no-product"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    fs::create_directories(machine + "/fs/C/pkg");
    fs::copy_file(QVPRINTLINES_PATH, machine + "/fs/C/pkg/qvprint.exe");
    fs::copy_file(QVKIT_PACKAGE, machine + "/fs/C/pkg/kit.msi");
    SimctlRun run = run_simctl(
        {"run", machine, "--", "msiexec.exe", "/i", "C:\\pkg\\kit.msi", "/qn", "/l*v", "C:\\pkg\\kit.log"});
    EXPECT_NE(run.err.find("exit code 0"), std::string::npos) << run.err;
    std::vector<std::string> lines;
    for (const std::string &l : lines_of(read_file(machine + "/fs/C/pkg/kit.log")))
        if ((l.rfind("KitImmediate:  ", 0) == 0 || l.rfind("KitDeferred:  ", 0) == 0) &&
            l.find(":  Entering ") == std::string::npos && l.find(":  Leaving ") == std::string::npos)
            lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "KitImmediate:  tables 0 1",
                         "KitImmediate:  row alpha 1.0.0 1",
                         "KitImmediate:  row beta 2",
                         "KitDeferred:  field alpha 1.0.0 1",
                         "KitDeferred:  field beta 2",
                         "KitDeferred:  QuietExec: C:\\pkg\\qvprint.exe one two 9",
                         "KitDeferred:  one",
                         "KitDeferred:  two",
                         "KitDeferred:  QuietExec: C:\\pkg\\qvprint.exe one two 9 exited with 9",
                         "KitDeferred:  result 0x80070009",
                     }))
        << read_file(machine + "/fs/C/pkg/kit.log");
}

} // namespace
