// The pseudo devices and paths of a booted default machine through the
// query library: every device once with its four paths and the end of the
// list, a path array too short for a device, one instance of one module, and
// a path's information.
#include "mp_machine.h"

#include <set>

namespace oxavmp_devices_e2e_test
{

namespace
{

// Runs the query library against a booted machine and checks its answers against each other and
// against the base driver's own list of disks. The machine is booted once and shared by the tests,
// while the library is shut down after each of them. Tests that need devices first wait for the
// list to settle, then use its first entry as the reference for narrower calls. The last test
// needs no devices and only looks at the installed library and its exported names.
class DeviceQueries : public mpmachine::MpMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("MPRTLDEVHOST"); }
};

TEST_F(DeviceQueries, EveryPseudoDeviceOnceWithItsFourPathsThenTheEnd)
{
    std::vector<mpmachine::Device> devices = Settled();
    // Settled hands back whatever its last attempt listed, so the count is checked here before
    // anything is built on it.
    ASSERT_GE(devices.size(), 3u);
    std::set<int> numbers;
    // One set for all devices, so a path listed under two of them fails as well as one repeated
    // within a device.
    std::set<uint32_t> paths;
    for (const mpmachine::Device &d : devices) {
        EXPECT_TRUE(numbers.insert(d.number).second) << d.name;
        EXPECT_EQ(d.name, "harddisk" + std::to_string(d.number));
        EXPECT_EQ(d.paths.size(), 4u) << d.name;
        for (uint32_t path : d.paths)
            EXPECT_TRUE(paths.insert(path).second) << d.name << " path " << path;
    }
    // The pseudo disks of the base driver are the same devices.
    std::set<int> disks;
    for (const machinefix::PseudoDisk &disk : machinefix::PseudoDisks(control_))
        disks.insert(disk.disk);
    // Comparing whole sets catches a difference in both directions: a device without a disk and a
    // disk without a device.
    EXPECT_EQ(numbers, disks);

    oxavmp_LogicalDevIter_t iter;
    int end = 0;
    EXPECT_EQ(Enumerate(&iter, &end).size(), devices.size());
    // Enumerate also stops after 1000 devices or on another error; this status shows that the walk
    // really reached the end.
    EXPECT_EQ(static_cast<uint32_t>(end), OXAVMP_ERR_END_OF_LIST);
    EXPECT_STREQ(iter.module, "Mpap");
    EXPECT_EQ(iter.instance, 0u);
}

TEST_F(DeviceQueries, AShortPathArrayGetsTheCountAndTheSameDeviceNext)
{
    std::vector<mpmachine::Device> devices = Settled();
    ASSERT_FALSE(devices.empty());
    oxavmp_LogicalDevIter_t iter;
    int status = 0;
    ASSERT_EQ(oxavmp_InitLogicalDevIter(&iter, &status), 0);
    int number = -1;
    char name[OXAVMP_PSEUDO_NAME_BYTES] = {};
    uint32_t paths[4] = {};
    // The count goes in as the room in the array and comes back as the number of paths, so 2
    // becomes 4 here.
    uint64_t count = 2;
    EXPECT_EQ(oxavmp_GetNextLogicalDev(&iter, &number, name, paths, &count, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD003u);
    EXPECT_EQ(count, 4u);
    count = 4;
    // The failed call must not have moved the iterator, otherwise this would give the second
    // device.
    ASSERT_EQ(oxavmp_GetNextLogicalDev(&iter, &number, name, paths, &count, &status), 0);
    EXPECT_EQ(number, devices[0].number);
    EXPECT_EQ(std::vector<uint32_t>(paths, paths + 4), devices[0].paths);

    // The same device by its instance, and a module outside the four.
    count = 4;
    uint32_t again[4] = {};
    // Instance 0 of the module the iterator stands in has to be the device the walk gave first.
    EXPECT_EQ(oxavmp_GetLogicalDevByDevInstance(0, iter.module, &number, name, again, &count, &status), 0);
    EXPECT_EQ(number, devices[0].number);
    EXPECT_EQ(oxavmp_GetLogicalDevByDevInstance(0, "Mpx", &number, name, again, &count, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD000u);
    // Without a status to write to, the return value is the only sign of failure.
    EXPECT_EQ(oxavmp_GetLogicalDevByDevInstance(0, "Mp", &number, name, again, &count, nullptr), 1);
}

TEST_F(DeviceQueries, APathGivesItsNameInquiryDataAndIdentification)
{
    std::vector<mpmachine::Device> devices = Settled();
    ASSERT_FALSE(devices.empty());
    oxavmp_PathInfo_t info{};
    int status = 0;
    // The structure is initialised before its first use and released at the end, which also clears
    // its inquiry pointer.
    ASSERT_EQ(oxavmp_PathInfoInitialize(&info, &status), 0);
    const uint32_t path = devices[0].paths[0];
    ASSERT_EQ(oxavmp_GetPathInfo(static_cast<int>(path), "Mp", &info, &status), 0) << std::hex << status;
    // Path device numbers are controller/target/disk numbers.
    char expected[32];
    // The top bit marks the controller form and is masked out of the controller number: 0x80010203
    // gives c1t2d3, while a plain 5 gives harddisk5.
    if (static_cast<int32_t>(path) < 0)
        snprintf(expected, sizeof expected, "c%ut%ud%u", (path >> 16) & 0x7FFF, (path >> 8) & 0xFF,
                 path & 0xFF);
    else
        snprintf(expected, sizeof expected, "harddisk%u", path);
    EXPECT_STREQ(info.nativeDeviceName, expected);
    EXPECT_EQ(info.inquiry.length, 255u);
    EXPECT_NE(info.inquiry.data[8], 0) << "the vendor of the path's inquiry data";
    // The same structure is passed again, so the release below also has to work after a failed
    // query.
    EXPECT_EQ(oxavmp_GetPathInfo(9999, "Mp", &info, &status), 1) << "no such path";
    EXPECT_NE(status, 0);
    EXPECT_EQ(oxavmp_PathInfoRelease(&info, &status), 0);
    EXPECT_EQ(info.inquiry.data, nullptr);
}

TEST_F(DeviceQueries, AnOutsideClientLoadsTheLibraryFromTheInstallDirectory)
{
    // The full path makes Windows load the installed copy instead of searching for a library of
    // that name.
    HMODULE library = LoadLibraryA("C:\\Program Files\\OXA\\Quorvanel\\OxavMpRtl.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    // GetProcAddress matches names exactly, including case, so an export under a decorated name
    // counts as absent. EXPECT lets the loop go on and name every absent one.
    for (const char *name : {"oxavmp_Init",
                             "oxavmp_Fini",
                             "oxavmp_GetVersion",
                             "oxavmp_Free",
                             "oxavmp_InitLogicalDevIter",
                             "oxavmp_GetNextLogicalDev",
                             "oxavmp_GetLogicalDevByDevInstance",
                             "oxavmp_PathInfoInitialize",
                             "oxavmp_PathInfoRelease",
                             "oxavmp_GetPathInfo",
                             "oxavmp_ScsiInquiryDataInitialize",
                             "oxavmp_ScsiInquiryDataRelease",
                             "oxavmp_ZarvoDeviceIdInfoInitialize",
                             "oxavmp_ZarvoDeviceIdInfoRelease",
                             "oxavmp_SendDirectedScsiIo",
                             "oxavmp_ScsiGetInquiryData",
                             "oxavmp_ScsiGetDeviceIdInfo",
                             "oxavmp_GetStorSysSerialNum",
                             "oxavmp_GetLogicalDeviceId",
                             "oxavmp_GetStorSysInterface",
                             "oxavmp_GetLogicalDeviceHandle",
                             "oxavmp_DecodeStatus"})
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    FreeLibrary(library);
}

} // namespace

} // namespace oxavmp_devices_e2e_test
