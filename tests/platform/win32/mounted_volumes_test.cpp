// The mounted volumes of a machine's registry: the basic disks' values of
// MountedDevices, their drive letters, and a volume found by its GUID name.
#include "volume_fixture.h"

#include "qvwin/qvvolumes.h"

#include <gtest/gtest.h>

namespace
{

// The fixture supplies registry_ and the machine it belongs to; the tests write entries there and
// then ask qvwin, which is handed no registry.
class MountedVolumes : public volumefix::RegistryMachine
{
};

TEST_F(MountedVolumes, BasicVolumesWithTheirLettersAndNothingElse)
{
    EXPECT_TRUE(qvwin::mounted_volumes().empty()); // no MountedDevices key
    using volumefix::basic_form;
    // This volume has a drive letter and starts 1 MiB into its disk. Both good volumes carry the
    // same disk signature, so only the offset tells them apart.
    ASSERT_TRUE(volumefix::mount(*registry_, "1111-A", "E:", basic_form(0xA1B2C3D4, 1048576)));
    // The offset is 4 GiB, one more than 32 bits can hold. Cut to 32 bits it would read back as 0
    // and fail the last offset check.
    ASSERT_TRUE(volumefix::mount(*registry_, "2222-B", "", basic_form(0xA1B2C3D4, 0x100000000ull)));
    // A dynamic or GPT volume's longer form, a letter of no volume, a text.
    std::vector<uint8_t> longForm(24, 7);
    ASSERT_TRUE(volumefix::mount(*registry_, "3333-C", "G:", longForm));
    // Signature 5 at offset 512 belongs to no volume entry, so this letter must not yield a volume
    // of its own.
    ASSERT_EQ(registry_->set_binary(volumefix::kMountedDevices, "\\DosDevices\\F:", basic_form(5, 512)),
              qv::reg::Status::ok);
    // The name has a volume's form but the value is a string, so the entry has to be skipped for
    // its type.
    ASSERT_EQ(registry_->set_string(volumefix::kMountedDevices, "\\??\\Volume{4444-D}", "x"),
              qv::reg::Status::ok);
    ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);

    std::vector<qvwin::MountedVolume> volumes = qvwin::mounted_volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].volumeName, "\\\\?\\Volume{1111-A}\\");
    EXPECT_EQ(volumes[0].driveLetter, "E:");
    EXPECT_EQ(volumes[0].signature, 0xA1B2C3D4u);
    EXPECT_EQ(volumes[0].offset, 1048576u);
    EXPECT_EQ(volumes[1].volumeName, "\\\\?\\Volume{2222-B}\\");
    EXPECT_EQ(volumes[1].driveLetter, "");
    EXPECT_EQ(volumes[1].offset, 0x100000000ull);

    // Names match in either case and with or without the closing backslash, but not by a mere
    // beginning. 3333-C is in the registry, yet its value is not a basic volume's, so it is not
    // found.
    struct Case {
        const char *name;
        bool found;
    } cases[] = {
        {"\\\\?\\Volume{1111-A}", true}, {"\\\\?\\volume{1111-a}\\", true}, {"\\\\?\\Volume{3333-C}", false},
        {"\\\\?\\Volume{1111-", false},  {"\\\\?\\Volume{2222-B}\\", true},
    };
    for (const Case &c : cases) {
        qvwin::MountedVolume v;
        EXPECT_EQ(qvwin::find_mounted_volume(c.name, v), c.found) << c.name;
    }
}

TEST(FileSystemPartition, FatAndNtfsTypesOnly)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int type = 0; type < 256; ++type) {
        bool expected = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x07 || type == 0x0B ||
                        type == 0x0C || type == 0x0E;
        EXPECT_EQ(qvwin::is_file_system_partition(static_cast<uint8_t>(type)), expected) << type;
    }
}

} // namespace
