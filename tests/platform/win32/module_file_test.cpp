// The running program's drive path: this test program started again through
// a link on a machine's drive C: names that link; started from outside the
// machine's drives it has none.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace module_file_test
{
namespace
{

// Run in the started copy only: prints what the call answers.
TEST(GetModuleFileNameAChild, Prints)
{
    // In an ordinary run the variable is not set and the test passes without calling anything;
    // run_child sets it.
    if (!std::getenv("QV_MODULE_FILE_CHILD"))
        GTEST_SUCCEED() << "run by the parent test only";
    else {
        char path[260];
        DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        // Too short for the path, to show what a cut-off answer looks like.
        char small[6];
        DWORD cut = GetModuleFileNameA(nullptr, small, sizeof small);
        std::printf("module file: [%lu %s %lu %s]\n", static_cast<unsigned long>(n), n ? path : "",
                    static_cast<unsigned long>(cut), cut ? small : "");
        // _exit does not flush stdio, so the line would be lost in the pipe without this.
        std::fflush(stdout);
        _exit(0);
    }
}

// Starts the program through the shell with only the printing test selected and returns the
// bracketed part of its line. The single quotes keep a path with spaces, such as "Program Files",
// in one piece.
std::string run_child(const std::string &program, const std::string &machine)
{
    std::string command = "QV_MODULE_FILE_CHILD=1 QV_MACHINE='" + machine + "' '" + program +
                          "' --gtest_filter=GetModuleFileNameAChild.Prints 2>/dev/null";
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p))
        out += buffer;
    pclose(p);
    const std::string marker = "module file: ";
    size_t at = out.find(marker);
    // The test framework prints lines of its own, so only the text from the marker to the line's
    // end is cut out. Without a marker the whole output is returned and shows up in the failed
    // comparison.
    return at == std::string::npos ? out
                                   : out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

TEST(GetModuleFileNameA, NamesTheDrivePathTheProgramWasStartedBy)
{
    std::filesystem::path machine =
        std::filesystem::temp_directory_path() / ("qv_modfile_" + std::to_string(getpid()));
    std::filesystem::create_directories(machine / "fs/C/Program Files/Tool");
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::create_symlink(self, machine / "fs/C/Program Files/Tool/t.exe");
    // The full path has 27 characters. The 6-byte buffer gets 5 of them and a zero, and the call
    // then returns the buffer's size.
    EXPECT_EQ(run_child((machine / "fs/C/Program Files/Tool/t.exe").string(), machine.string()),
              "[27 C:\\Program Files\\Tool\\t.exe 6 C:\\Pr]");
    // The same program started by its host path has no drive path: both calls return 0 and the
    // texts are printed empty.
    EXPECT_EQ(run_child(self.string(), machine.string()), "[0  0 ]");
    std::filesystem::remove_all(machine);
}

TEST(GetModuleFileNameA, RefusesAnotherModule)
{
    char path[16];
    // The address of a local array is no module handle.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&path), path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
} // namespace module_file_test
