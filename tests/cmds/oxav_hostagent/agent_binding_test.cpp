// The agent's library binding over a temporary machine's registry: a
// library is loaded only by the absolute path its product-key value names
// (a bare name is refused, as the loader's search path would let a planted
// file run as the service), and the common directory is read as stored.
#include "agent_binding.h"

#include "oxav_mpapi/mpapi_status.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/libloaderapi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <link.h>

namespace agent_binding_test
{

namespace
{

// Each test gets a machine of its own in a temporary directory: SetUp opens a registry there,
// creates the product key and points the process at the directory, where the binding then looks
// for its values. The tests change values through the fixture's registry handle, call the binding
// and compare its return value, status and out pointer. The machine directory is process-wide
// state, so TearDown clears it again before the tree is removed.
constexpr const char *kProduct = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";

class Binding : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentbind-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the string's own buffer, so dir_ can be
        // taken only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/fs/C/Lib");
        // Any shared object serves as the library: the C library's math part.
        void *h = dlopen("libm.so.6", RTLD_NOW);
        link_map *map = nullptr;
        ASSERT_TRUE(h && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map);
        // The link has the lower-case name with .so, while the value says C:\Lib\MathLib.dll: the
        // loading case passes only if the drive path is mapped to fs/C/Lib with the case folded
        // and the extension replaced.
        std::filesystem::create_symlink(map->l_name, dir_ + "/fs/C/Lib/mathlib.so");
        ASSERT_EQ(qv::reg::Registry::open(dir_, registry_), qv::reg::Status::ok);
        ASSERT_EQ(registry_->create_key_path(kProduct), qv::reg::Status::ok);
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        registry_.reset();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    void set(const char *name, const char *text)
    {
        ASSERT_EQ(registry_->set_string(kProduct, name, text), qv::reg::Status::ok);
        ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    }
    std::string dir_;
    std::shared_ptr<qv::reg::Registry> registry_;
};

TEST_F(Binding, LoadsALibraryByTheAbsolutePathItsValueNamesOnly)
{
    struct Case {
        const char *value; // null: no value
        bool fails;
        uint32_t status;
    } cases[] = {
        {"C:\\Lib\\MathLib.dll", false, 0},
        {"MathLib.dll", true, MPAPI_ERR_FILE_OPEN},
        {"Lib\\MathLib.dll", true, MPAPI_ERR_FILE_OPEN},
        {"C:\\Lib\\Missing.dll", true, MPAPI_ERR_FILE_OPEN},
        {nullptr, true, MPAPI_ERR_FILE_OPEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "no value");
        (void)registry_->delete_value(kProduct, "mathlib.dll");
        if (c.value)
            set("mathlib.dll", c.value);
        HMODULE module = nullptr;
        // No case expects 7, so a call that leaves the status unwritten fails the check, also on
        // success, where 0 is expected.
        uint32_t status = 7;
        // The function returns true on failure, so its result is compared with `fails` directly.
        EXPECT_EQ(LoadProductLibrary("mathlib.dll", &module, &status), c.fails);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(module != nullptr, !c.fails);
        if (module)
            FreeLibrary(module);
    }
    uint32_t status = 0;
    EXPECT_TRUE(LoadProductLibrary(nullptr, nullptr, &status));
    EXPECT_EQ(status, MPAPI_ERR_INVALID_ARG);
}

TEST_F(Binding, ThePathIsNoneWithoutTheKeyAndTheValueWhenAbsolute)
{
    char *path = nullptr;
    set("lib.dll", "C:\\Lib\\lib.dll");
    ASSERT_TRUE(ProductLibraryPath("lib.dll", &path));
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "C:\\Lib\\lib.dll");
    // The caller owns the returned path and releases it with free.
    free(path);
    // A missing value under an existing key is still a success, with a null path. `path` holds the
    // freed address on entry, so the check shows that the call itself stores null.
    ASSERT_TRUE(ProductLibraryPath("other.dll", &path));
    EXPECT_EQ(path, nullptr);
    qv::reg::Key key;
    ASSERT_EQ(registry_->open_key(kProduct, key), qv::reg::Status::ok);
    ASSERT_EQ(registry_->delete_key(key), qv::reg::Status::ok);
    ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    // Without the key the call fails, which is how a caller tells this from a missing value.
    EXPECT_FALSE(ProductLibraryPath("lib.dll", &path));
    EXPECT_EQ(path, nullptr);
}

TEST_F(Binding, TheCommonDirectoryIsReadAsStoredAndKeptWhenMissing)
{
    AgentCommonDir[0] = '\0';
    set("ZarvoCommonDir", "%ProgramFiles%\\Common\\");
    ReadZarvoCommonDir();
    EXPECT_STREQ(AgentCommonDir, "%ProgramFiles%\\Common\\") << "not expanded";
    (void)registry_->delete_value(kProduct, "ZarvoCommonDir");
    ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    // This read finds no value and must leave the buffer as the first read filled it.
    ReadZarvoCommonDir();
    EXPECT_STREQ(AgentCommonDir, "%ProgramFiles%\\Common\\");
    AgentCommonDir[0] = '\0';
}

} // namespace

} // namespace agent_binding_test
