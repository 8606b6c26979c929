// Win32_Volume over a machine's registry: one instance per basic volume of
// MountedDevices, named by its drive's root or by its GUID name, selected by
// name as the product's WQL asks.
#include "../win32/volume_fixture.h"

#include "qv/machine.h"
#include "qvwmi/wbemcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

// DeviceID and Name of each object of the query.
std::vector<std::pair<std::string, std::string>> volumes(const char *query)
{
    std::vector<std::pair<std::string, std::string>> out;
    QvWbemServices *services = nullptr;
    if (QvWbemConnectServer("ROOT\\CIMV2", &services) != WBEM_S_NO_ERROR)
        return out;
    QvWbemEnum *result = nullptr;
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", query, &result), WBEM_S_NO_ERROR) << query;
    QvWbemObject *object = nullptr;
    while (result && QvWbemNext(result, &object) == WBEM_S_NO_ERROR) {
        char id[128] = {}, name[128] = {};
        EXPECT_EQ(QvWbemGetString(object, "DeviceID", id, sizeof id), WBEM_S_NO_ERROR);
        EXPECT_EQ(QvWbemGetString(object, "Name", name, sizeof name), WBEM_S_NO_ERROR);
        out.emplace_back(id, name);
        QvWbemReleaseObject(object);
    }
    QvWbemReleaseEnum(result);
    QvWbemReleaseServices(services);
    return out;
}

TEST(Win32Volume, TheBasicVolumesOfMountedDevicesByName)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-wmivol-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        ASSERT_TRUE(volumefix::mount(*r, "0A0B-E", "E:", volumefix::basic_form(0x1234, 1048576)));
        ASSERT_TRUE(volumefix::mount(*r, "0A0B-N", "", volumefix::basic_form(0x1234, 2097152)));
    }
    qv::set_machine_dir(dir);
    using Objects = std::vector<std::pair<std::string, std::string>>;
    const Objects both = {{"\\\\?\\Volume{0A0B-E}\\", "E:\\"},
                          {"\\\\?\\Volume{0A0B-N}\\", "\\\\?\\Volume{0A0B-N}\\"}};
    EXPECT_EQ(volumes("SELECT * FROM Win32_Volume"), both);
    // The service's query of a normalised mount point: e:\\ is E:\.
    EXPECT_EQ(volumes("SELECT * FROM Win32_Volume where name='e:\\\\'"), Objects{both[0]});
    EXPECT_EQ(volumes("SELECT * FROM Win32_Volume where name='e:\\\\sql\\\\data\\\\'"), Objects{});
    EXPECT_EQ(volumes("SELECT DeviceID FROM Win32_Volume WHERE DeviceID='\\\\\\\\?\\\\Volume{0a0b-n}\\\\'"),
              Objects{both[1]});
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

} // namespace
