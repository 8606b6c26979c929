// The processor and the operating system's version and edition, read from
// the machine's registry.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

// Checks the version, edition and processor calls against registry values written into a temporary
// machine directory. The fixture opens a registry there and makes that directory the process's
// machine. Tests that need values write them through the shared registry and flush before they
// call the Windows function, so the order is write, flush, ask. One test leaves the registry empty
// to see the failures, and the native record test uses no fixture at all.
const std::string kVersion = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kOptions = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

class Version : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-version-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be writable and holds the real
        // path only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ASSERT_EQ(qv::reg::Registry::open(dir, reg), qv::reg::Status::ok);
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        // The fixture lets go of the registry before its directory is deleted, and the machine
        // setting, which outlives the test, must not keep naming the removed path.
        reg.reset();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // The build number is stored as text while major and minor are numbers. A failed assertion in
    // here returns from this helper only; the calling test carries on with the failure recorded.
    void windows(uint32_t major, uint32_t minor, const char *build)
    {
        ASSERT_EQ(reg->set_dword(kVersion, "CurrentMajorVersionNumber", major), qv::reg::Status::ok);
        ASSERT_EQ(reg->set_dword(kVersion, "CurrentMinorVersionNumber", minor), qv::reg::Status::ok);
        ASSERT_EQ(reg->set_string(kVersion, "CurrentBuildNumber", build), qv::reg::Status::ok);
        reg->flush();
    }
    std::string dir;
    std::shared_ptr<qv::reg::Registry> reg;
};

TEST_F(Version, TheExtendedRecordCarriesTheMachinesVersionServicePackAndProductType)
{
    windows(10, 0, "17763");
    // No service pack number is written anywhere else, so the expected major number 2 has to come
    // out of this text.
    ASSERT_EQ(reg->set_string(kVersion, "CSDVersion", "Service Pack 2"), qv::reg::Status::ok);
    struct Case {
        const char *productType; // null: no value, the installation type decides
        const char *installation;
        BYTE expected;
    };
    // ProductType outranks the installation type: "WinNT" together with "Server" still expects a
    // workstation. Only the last two rows let the installation type decide.
    const Case cases[] = {
        {"ServerNT", "Server", VER_NT_SERVER},
        {"WinNT", "Server", VER_NT_WORKSTATION},
        {"LanmanNT", "Server", VER_NT_DOMAIN_CONTROLLER},
        {nullptr, "Client", VER_NT_WORKSTATION},
        {nullptr, "Server", VER_NT_SERVER},
    };
    for (const Case &c : cases) {
        // The registry is kept between rows, so the value must be deleted; otherwise "LanmanNT"
        // from the third row would still decide the fourth.
        if (c.productType)
            ASSERT_EQ(reg->set_string(kOptions, "ProductType", c.productType), qv::reg::Status::ok);
        else
            reg->delete_value(kOptions, "ProductType");
        ASSERT_EQ(reg->set_string(kVersion, "InstallationType", c.installation), qv::reg::Status::ok);
        reg->flush();
        OSVERSIONINFOEXA v{};
        // The size field tells the call which record it was given, since the long and the short
        // one arrive through the same pointer type.
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
        EXPECT_EQ(v.dwMajorVersion, 10u);
        EXPECT_EQ(v.dwMinorVersion, 0u);
        EXPECT_EQ(v.dwBuildNumber, 17763u);
        EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
        EXPECT_STREQ(v.szCSDVersion, "Service Pack 2");
        EXPECT_EQ(v.wServicePackMajor, 2);
        EXPECT_EQ(v.wProductType, c.expected) << (c.productType ? c.productType : c.installation);
    }
    OSVERSIONINFOA small{};
    small.dwOSVersionInfoSize = sizeof small;
    EXPECT_TRUE(GetVersionExA(&small));
    // 12 bytes match neither record, so the call refuses the size although the same structure was
    // accepted just before.
    small.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExA(&small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Version, AMachineWithoutVersionKeysHasNoVersion)
{
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof v;
    EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&v)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // 99 is a marker: finding PRODUCT_UNDEFINED afterwards proves that the call writes its output
    // even when it fails.
    DWORD type = 99;
    EXPECT_FALSE(GetProductInfo(10, 0, 0, 0, &type));
    EXPECT_EQ(type, static_cast<DWORD>(PRODUCT_UNDEFINED));
}

TEST_F(Version, TheEditionIsAProductNumber)
{
    // Editions match without regard to case, as "serverstandardcore" shows. An unknown edition
    // still succeeds and gives PRODUCT_UNDEFINED, unlike the empty registry, where the call itself
    // fails.
    const std::pair<const char *, DWORD> cases[] = {
        {"ServerDatacenter", PRODUCT_DATACENTER_SERVER},
        {"ServerStandard", PRODUCT_STANDARD_SERVER},
        {"serverstandardcore", PRODUCT_STANDARD_SERVER_CORE},
        {"Professional", PRODUCT_PROFESSIONAL},
        {"BusinessN", PRODUCT_BUSINESS_N},
        {"SomethingNew", PRODUCT_UNDEFINED},
    };
    for (const auto &[edition, product] : cases) {
        ASSERT_EQ(reg->set_string(kVersion, "EditionID", edition), qv::reg::Status::ok);
        reg->flush();
        DWORD type = 99;
        EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &type)) << edition;
        EXPECT_EQ(type, product) << edition;
    }
    EXPECT_FALSE(GetProductInfo(10, 0, 0, 0, nullptr));
}

TEST(SystemInfo, TheNativeRecordDescribesThisProcessor)
{
    SYSTEM_INFO native{}, plain{};
    GetNativeSystemInfo(&native);
    GetSystemInfo(&plain);
    EXPECT_GE(native.dwNumberOfProcessors, 1u);
    EXPECT_GE(native.dwPageSize, 4096u);
    EXPECT_EQ(native.dwAllocationGranularity, 65536u);
    EXPECT_NE(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_UNKNOWN);
    // Both calls must agree on the architecture and the processor count.
    EXPECT_EQ(native.wProcessorArchitecture, plain.wProcessorArchitecture);
    EXPECT_EQ(native.dwNumberOfProcessors, plain.dwNumberOfProcessors);
}

TEST_F(Version, TheArchitectureIsTheMachinesSettingElseTheBuilds)
{
    const std::string env =
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    // Read before any setting is written, this is the fallback value that the final check compares
    // with after the setting is deleted.
    SYSTEM_INFO builtIn;
    GetSystemInfo(&builtIn);
    // Names match in either case. A name that is not known, such as "MIPS", gives 0xFFFF and does
    // not fall back to the built-in architecture.
    const std::pair<const char *, WORD> cases[] = {
        {"x86", 0}, {"ARM", 5}, {"IA64", 6}, {"AMD64", 9}, {"amd64", 9}, {"ARM64", 12}, {"MIPS", 0xFFFF},
    };
    for (const auto &[name, value] : cases) {
        ASSERT_EQ(reg->set_string(env, "PROCESSOR_ARCHITECTURE", name), qv::reg::Status::ok);
        reg->flush();
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, value) << name;
    }
    ASSERT_EQ(reg->delete_value(env, "PROCESSOR_ARCHITECTURE"), qv::reg::Status::ok);
    reg->flush();
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, builtIn.wProcessorArchitecture);
}

} // namespace
