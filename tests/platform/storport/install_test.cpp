// The registry entries of the two drivers.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "qv/storport/install.h"

namespace
{

// Runs install_drivers twice on a registry opened in a new temporary directory, then reads back
// the strings and numbers it should have left under this control set key.
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

TEST(InstallDrivers, WritesServicesDiskMatchAndClassesAndCanRunAgain)
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-storport-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(tmpl, r), qv::reg::Status::ok);
    std::string error;
    // The second round meets the entries of the first and must succeed too. Values are read only
    // afterwards, so they are what a repeated installation leaves.
    for (int round = 0; round < 2; round++)
        ASSERT_TRUE(qv::storport::install_drivers(*r, "/fabrics/one", error)) << error;
    struct Expect {
        std::string key, name, value;
    } strings[] = {
        {"Services\\QvStorPort", "ImagePath", "System32\\drivers\\qvstorport.sys"},
        {"Services\\QvStorPort\\Parameters", "FabricDirectory", "/fabrics/one"},
        {"Services\\Disk", "ImagePath", "System32\\drivers\\disk.sys"},
        {"Control\\CriticalDeviceDatabase\\GenDisk", "Service", "Disk"},
        {"Control\\CriticalDeviceDatabase\\GenDisk", "ClassGUID", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
        {"Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}", "Class", "SCSIAdapter"},
        {"Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}", "Class", "DiskDrive"},
    };
    for (const auto &e : strings) {
        std::string value;
        EXPECT_EQ(r->get_string(kSystem + "\\" + e.key, e.name, value), qv::reg::Status::ok) << e.key;
        EXPECT_EQ(value, e.value) << e.key << " " << e.name;
    }
    for (const char *service : {"QvStorPort", "Disk"}) {
        // 9 is neither of the expected numbers, so a read that leaves the variables alone cannot
        // pass for a 0 or a 1.
        uint32_t start = 9, type = 9;
        EXPECT_EQ(r->get_dword(kSystem + "\\Services\\" + service, "Start", start), qv::reg::Status::ok);
        EXPECT_EQ(r->get_dword(kSystem + "\\Services\\" + service, "Type", type), qv::reg::Status::ok);
        // Start 0 is a boot-start driver and Type 1 a kernel driver.
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(type, 1u);
    }
    // The test gives up its registry reference before the directory beneath it is deleted.
    r.reset();
    std::filesystem::remove_all(tmpl);
}

} // namespace
