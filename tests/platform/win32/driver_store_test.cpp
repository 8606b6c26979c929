// The driver store: packages published as oemN.inf with their files in the
// repository, the number a known package keeps, and the refusals that change
// nothing.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace
{

namespace fs = std::filesystem;

// The description is the only thing that varies, and it is what makes two packages with the same
// file names different to the store. co.dll is listed as lying in the source's bin folder.
std::string package_inf(const std::string &desc)
{
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=System\r\n"
           "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\r\nProvider=QV\r\n"
           "[SourceDisksNames]\r\n1=disk\r\n[SourceDisksFiles]\r\nqvtest.sys=1\r\nco.dll=1,bin\r\n"
           "[Strings]\r\nDesc=\"" +
           desc + "\"\r\n";
}

// Each test gets a fresh machine directory with an empty INF folder, an opened registry and one
// package, "pkg". The functions under test run in this process and reach the directory through
// set_machine_dir, which TearDown resets.
class DriverStore : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("only administrators change the driver store");
        std::string pattern = (fs::temp_directory_path() / "qv-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir + "/fs/C/Windows/INF");
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        qv::set_machine_dir(dir);
        make_package("pkg", "one");
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        // dir is still empty if SetUp stopped before the directory was made, and TearDown runs
        // even then.
        if (!dir.empty())
            fs::remove_all(dir);
    }
    // Writing over an existing folder puts back what was deleted from it, which
    // RefusalsChangeNothing uses to repair "pkg".
    void make_package(const std::string &folder, const std::string &desc)
    {
        fs::create_directories(dir + "/fs/C/" + folder + "/bin");
        std::ofstream(dir + "/fs/C/" + folder + "/qvtest.inf", std::ios::binary) << package_inf(desc);
        std::ofstream(dir + "/fs/C/" + folder + "/qvtest.sys") << "image";
        std::ofstream(dir + "/fs/C/" + folder + "/bin/co.dll") << "co-installer";
    }
    // The OEM name SetupCopyOEMInf gives, or "error N".
    std::string copy(const std::string &inf, DWORD style = 0)
    {
        char path[260] = {};
        PSTR component = nullptr;
        if (!SetupCopyOEMInfA(inf.c_str(), nullptr, SPOST_PATH, style, path, sizeof path, nullptr,
                              &component))
            return "error " + std::to_string(GetLastError());
        // component points at the file name inside path, so the full name must end in it.
        // Returning a std::string copies it before path goes out of scope.
        EXPECT_EQ(std::string(path), "C:\\Windows\\INF\\" + std::string(component));
        return component;
    }
    std::vector<std::string> inf_folder() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir + "/fs/C/Windows/INF"))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

TEST_F(DriverStore, PublishesAPackageOnceUnderTheLowestFreeNumber)
{
    EXPECT_EQ(copy("C:\\pkg\\qvtest.inf"), "oem0.inf");
    // The same package again, found in another case, keeps its number instead of taking oem1.inf.
    EXPECT_EQ(copy("C:\\pkg\\QVTEST.INF"), "oem0.inf");
    // With this style a package that is already published is an error, not a success with the
    // known name.
    EXPECT_EQ(copy("C:\\pkg\\qvtest.inf", SP_COPY_NOOVERWRITE), "error " + std::to_string(ERROR_FILE_EXISTS));
    EXPECT_EQ(inf_folder(), (std::vector<std::string>{"oem0.inf", "oem0.pnf"}));
    // The store folder holds the INF and every file it brings.
    std::vector<fs::path> folders;
    for (const auto &e : fs::directory_iterator(dir + "/fs/C/Windows/System32/DriverStore/FileRepository"))
        folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    // rfind from position 0 tests only the start of the name; the rest of it is left open.
    EXPECT_EQ(folders[0].filename().string().rfind("qvtest.inf_amd64_", 0), 0u) << folders[0];
    // co.dll came from the source's bin folder but is expected beside the INF in the store.
    for (const char *file : {"qvtest.inf", "qvtest.sys", "co.dll"})
        EXPECT_TRUE(fs::exists(folders[0] / file)) << file;

    make_package("two", "two");
    EXPECT_EQ(copy("C:\\two\\qvtest.inf"), "oem1.inf");
    // Numbers 0 and 1 are taken; freeing 0 leaves a gap below 1. The third package has to fill it
    // and become oem0.inf, not oem2.inf.
    ASSERT_TRUE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr)) << GetLastError();
    make_package("three", "three");
    EXPECT_EQ(copy("C:\\three\\qvtest.inf"), "oem0.inf");
    EXPECT_EQ(inf_folder(), (std::vector<std::string>{"oem0.inf", "oem0.pnf", "oem1.inf", "oem1.pnf"}));
}

TEST_F(DriverStore, APackageInUseStaysUnlessForced)
{
    ASSERT_EQ(copy("C:\\pkg\\qvtest.inf"), "oem0.inf");
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        // A driver key whose InfPath names the INF is enough for the package to count as in use,
        // so no device has to be created. The value is flushed and the handle dropped before the
        // uninstall reads the registry.
        const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                "{4D36E97D-E325-11CE-BFC1-08002BE10318}\\0000";
        ASSERT_EQ(r->set_string(key, "InfPath", "oem0.inf"), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INF_IN_USE_BY_DEVICES));
    EXPECT_TRUE(fs::exists(dir + "/fs/C/Windows/INF/oem0.inf"));
    // Forcing removes the INF, its .pnf and the folder in the repository, although the driver key
    // still names the package.
    EXPECT_TRUE(SetupUninstallOEMInfA("oem0.inf", SUOI_FORCEDELETE, nullptr)) << GetLastError();
    EXPECT_TRUE(inf_folder().empty());
    EXPECT_TRUE(fs::is_empty(dir + "/fs/C/Windows/System32/DriverStore/FileRepository"));
    // The name is no longer published, which is a different error from being in use.
    EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_AN_INSTALLED_OEM_INF));
}

TEST_F(DriverStore, RefusalsChangeNothing)
{
    // The INF itself is intact, but a file it lists is missing, so the whole package is refused.
    fs::remove(dir + "/fs/C/pkg/bin/co.dll");
    EXPECT_EQ(copy("C:\\pkg\\qvtest.inf"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
    std::ofstream(dir + "/fs/C/pkg/bad.inf") << "Signature=x\r\n[Version]\r\n";
    EXPECT_EQ(copy("C:\\pkg\\bad.inf"), "error " + std::to_string(ERROR_EXPECTED_SECTION_NAME));
    // Puts co.dll back, so that lack of rights is the only reason left for the refusal in the
    // child.
    make_package("pkg", "one");
    // A child gives up root for good while this process keeps it for the checks and the clean-up.
    // It leaves by _exit, so the test framework's exit handlers do not run twice.
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        bool refused =
            !SetupCopyOEMInfA("C:\\pkg\\qvtest.inf", nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr) &&
            GetLastError() == ERROR_ACCESS_DENIED;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(inf_folder().empty());
    // SetUp makes only the INF folder, so a store directory here would mean that one of the three
    // refused calls had begun to write before it checked.
    EXPECT_FALSE(fs::exists(dir + "/fs/C/Windows/System32/DriverStore"));
}

} // namespace
