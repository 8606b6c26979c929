// Device information sets over a machine's recorded device tree: the
// instances of one class, their compatible drivers from the packages listed
// for their ids, and the calls that refuse.
#include "qvwin/setupapi.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace setupapi_test
{

namespace
{

// The binary form of the class GUID that SetUp writes as text for the two SCSIADAPTER instances.
const GUID kAdapters = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Builds a small device tree in a fresh machine directory for each test, written through the
// registry calls: two instances of one class, one of another, and a driver package for just one
// hardware id.
class DeviceSets : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-setupapi-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // This must come before the first Instance or Set call, since those write to
        // HKEY_LOCAL_MACHINE and the machine directory decides which registry that is.
        qv::set_machine_dir(dir_);
        // The two adapters spell the same class GUID in upper and lower case, so the class filter
        // has to ignore case to find both. The disk's GUID differs in its first group, 4D36E967
        // against 4D36E97B, and must be left out.
        Instance("Root\\SCSIADAPTER\\0000", "{4D36E97B-E325-11CE-BFC1-08002BE10318}", "QVSAN\\HBA");
        Instance("Root\\SCSIADAPTER\\0001", "{4d36e97b-e325-11ce-bfc1-08002be10318}", "QVSAN\\OTHER");
        Instance("QVSAN\\Disk\\0000", "{4D36E967-E325-11CE-BFC1-08002BE10318}", "GenDisk");
        // The hardware id QVSAN\HBA appears here as QVSAN#HBA, because a backslash would split it
        // into two key levels. QVSAN\OTHER gets no package, so its device has no compatible
        // driver.
        Set("SYSTEM\\CurrentControlSet\\Control\\DriverPackages\\QVSAN#HBA\\0000", "DriverDesc",
            "Microsoft Multi-Path Bus Driver", REG_SZ);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    static void Set(const std::string &key, const char *name, const std::string &value, DWORD type)
    {
        HKEY h;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  nullptr),
                  0);
        // The stored size includes the terminators. A REG_SZ value gets one NUL; a REG_MULTI_SZ
        // value gets two, one for its single string and one for the list, so GenDisk takes 9
        // bytes.
        std::string data = type == REG_MULTI_SZ ? value + std::string(2, '\0') : value + '\0';
        ASSERT_EQ(RegSetValueExA(h, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  0);
        RegCloseKey(h);
    }
    static void Instance(const std::string &id, const std::string &classGuid, const std::string &hardwareId)
    {
        // The id's own backslashes become key levels below Enum, so Root\SCSIADAPTER\0000 ends up
        // three keys deep.
        const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + id;
        Set(key, "ClassGUID", classGuid, REG_SZ);
        Set(key, "HardwareID", hardwareId, REG_MULTI_SZ);
    }
    std::string dir_;
};

TEST_F(DeviceSets, TheInstancesOfAClassWithTheirCompatibleDrivers)
{
    HDEVINFO set = SetupDiGetClassDevsA(&kAdapters, nullptr, nullptr, 0);
    ASSERT_NE(set, INVALID_DEVINFO_HANDLE_VALUE);
    std::vector<std::vector<std::string>> drivers;
    SP_DEVINFO_DATA device{};
    // The caller states the structure size before the first call; RefusedCalls shows that a wrong
    // size is rejected.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
        EXPECT_EQ(memcmp(&device.ClassGuid, &kAdapters, sizeof kAdapters), 0);
        // The driver list belongs to one device of the set and has to be built before it can be
        // enumerated.
        ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
        std::vector<std::string> names;
        SP_DRVINFO_DATA_A driver{};
        driver.cbSize = sizeof driver;
        for (DWORD k = 0; SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, k, &driver); k++)
            names.push_back(driver.Description);
        // Checked straight after the loop, while the last error is still that of the enumeration
        // that ended it. This tells a normal end from a failure.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        drivers.push_back(names);
        EXPECT_TRUE(SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Instance 0000 comes first with its one driver, then 0001 with an empty list. The disk adds
    // no entry.
    EXPECT_EQ(drivers, (std::vector<std::vector<std::string>>{{"Microsoft Multi-Path Bus Driver"}, {}}));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceSets, RefusedCalls)
{
    // Without a class GUID the call needs DIGCF_ALLCLASSES, as the next call passes.
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0), INVALID_DEVINFO_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_DEVINFO_HANDLE_VALUE);
    SP_DEVINFO_DATA device{};
    // Three bytes is smaller than the structure, so the size check must refuse the call although
    // index 0 exists.
    device.cbSize = 3;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    device.cbSize = sizeof device;
    // Index 2 is the last of the three instances. The call also fills device, which the driver
    // enumeration below needs.
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 2, &device)) << "three instances of every class";
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 3, &device));
    SP_DRVINFO_DATA_A driver{};
    driver.cbSize = sizeof driver;
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 0, &driver)) << "no list built";
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_DEVINFO_HANDLE_VALUE));
}

} // namespace

} // namespace setupapi_test
