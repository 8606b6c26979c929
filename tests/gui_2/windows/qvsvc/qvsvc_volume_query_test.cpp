// What fingerprinting asks of WMI and of a volume, over a machine's registry
// without disks: a mount point's volume, the refused forms, a disk number
// out of range, a volume that does not open, and the disk of a set of
// extents.
#include "../../../platform/win32/volume_fixture.h"
#include "service_log.h"
#include "qvsvc_fingerprint.h"
#include "qvsvc_volume_query.h"

#include "qvcom/objbase.h"

#include <gtest/gtest.h>

namespace
{

class VolumeQuery : public servicelog::LoggedMachine
{
protected:
    void SetUp() override
    {
        // The base class comes first because the mount below writes through registry_.
        LoggedMachine::SetUp();
        ASSERT_TRUE(volumefix::mount(*registry_, "77-E", "E:", volumefix::basic_form(0x77, 1048576)));
    }
};

// Puts both outcomes into one string so that they compare alike; the "returned " prefix tells a
// result from a thrown text. Only a std::string is caught, so another kind of exception fails the
// test.
std::string raised(const char *mountPoint)
{
    try {
        return "returned " + QvsvcQueryVolumeDeviceId(mountPoint);
    } catch (const std::string &text) {
        return text;
    }
}

TEST_F(VolumeQuery, AMountPointsVolumeOrWhyThereIsNone)
{
    EXPECT_EQ(raised("E:"), "returned \\\\?\\Volume{77-E}\\");
    // Case and a closing backslash make no difference to the lookup, but a folder with no volume
    // mounted on it does not fall back to the drive's volume.
    EXPECT_EQ(raised("e:\\"), "returned \\\\?\\Volume{77-E}\\");
    EXPECT_EQ(raised("E:\\Sql"), "Mount point: \"E:\\Sql\"  Volume not found for mount point.");
    EXPECT_EQ(raised(nullptr), "Mount point: \"\"  Mount point name pointer is invalid.");
    // Each session uninitialises COM again.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // This thread has made one successful and several failing queries by now, so a COM session
    // left open on either way out would show here.
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
}

TEST_F(VolumeQuery, ADiskNumberOutOfRangeIsNotCounted)
{
    // Starts at 7 so that the final 0 must have been written. Number 9999 is the highest accepted,
    // and a disk that does not exist counts as having no partitions, not as a failure.
    uint32_t count = 7;
    EXPECT_FALSE(QvsvcCountDiskPartitions(10000, &count));
    EXPECT_FALSE(QvsvcCountDiskPartitions(-1, &count));
    EXPECT_TRUE(QvsvcCountDiskPartitions(9999, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(VolumeQuery, AVolumeThatDoesNotOpenIsLogged)
{
    // Both outputs start with values the failure must overwrite, so a caller never sees an old
    // disk number.
    bool several = true;
    int32_t disk = 5;
    // The name has no closing backslash, because with one it would mean the volume's root
    // directory and not the volume itself.
    EXPECT_FALSE(QvsvcGetVolumeDisk("\\\\?\\Volume{77-Z}", &several, &disk));
    EXPECT_FALSE(several);
    EXPECT_EQ(disk, -1);
    EXPECT_EQ(logged(),
              std::vector<std::string>{"Could not get access to volume \\\\?\\Volume{77-Z} Error 2"});
}

TEST(QvsvcDiskOfExtents, OneDiskItsNumberSeveralTheFlag)
{
    // Two extents on disk 4 are still one disk. With 4 and 5 the flag is set and the first number
    // is kept, and no extents give -1.
    struct Case {
        std::vector<DWORD> disks;
        bool several;
        int32_t disk;
    } cases[] = {{{}, false, -1}, {{4}, false, 4}, {{4, 4}, false, 4}, {{4, 5}, true, 4}};
    for (const Case &c : cases) {
        // The structure already holds one extent, so four more make room for five.
        std::vector<uint8_t> buffer(sizeof(VOLUME_DISK_EXTENTS) + 4 * sizeof(DISK_EXTENT));
        auto *extents = reinterpret_cast<VOLUME_DISK_EXTENTS *>(buffer.data());
        extents->NumberOfDiskExtents = static_cast<DWORD>(c.disks.size());
        for (size_t i = 0; i < c.disks.size(); ++i)
            extents->Extents[i].DiskNumber = c.disks[i];
        // Starts opposite to the expected flag, so the function has to write it in every case.
        bool several = !c.several;
        int32_t disk = 99;
        QvsvcDiskOfExtents(extents, &several, &disk);
        EXPECT_EQ(several, c.several) << c.disks.size();
        EXPECT_EQ(disk, c.disk) << c.disks.size();
    }
}

} // namespace
