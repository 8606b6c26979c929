// GetVersionExW: the machine's version with its service-pack text in UTF-16.
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace system_version_wide_test
{
namespace
{

// Writes version 6.1, build 7601 and a service pack into a temporary registry, points the
// process's machine at it and reads everything back through GetVersionExW. The machine setting is
// put back before the directory is removed.
TEST(VersionWide, SixPointOneWithItsServicePack)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-verw-XXXXXX").string();
    std::string dir = mkdtemp(pattern.data());
    {
        // The inner block releases this registry object, already flushed, before the directory
        // becomes the machine's.
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        const char *key = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        r->create_key_path(key);
        r->set_dword(key, "CurrentMajorVersionNumber", 6);
        r->set_dword(key, "CurrentMinorVersionNumber", 1);
        r->set_string(key, "CurrentBuildNumber", "7601");
        r->set_string(key, "CSDVersion", "Service Pack 1");
        r->flush();
    }
    qv::set_machine_dir(dir);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_EQ(std::u16string(v.szCSDVersion), u"Service Pack 1");
    // The ANSI record is shorter because its 128 text units take one byte each, not two: 148 bytes
    // against 276. The wide call must refuse that size.
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    EXPECT_FALSE(GetVersionExW(&v));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace system_version_wide_test
