// The machine's basic disks and mounted volumes as the mount manager sees
// them: each disk's master boot record (sector 0 of \\.\PhysicalDriveN) and
// the registry's SYSTEM\MountedDevices, whose values name a volume
// ("\??\Volume{GUID}") or a drive letter ("\DosDevices\E:") by the 12 bytes
// of its partition: the disk's MBR signature and the partition's starting
// byte offset. A volume is on the disk whose signature it names, in the
// partition that starts at its offset. Nothing is cached: every call reads
// the disks and the registry as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvwin
{

// Partition types of file systems the machine mounts (FAT12, FAT16, FAT32,
// NTFS and their LBA forms).
bool is_file_system_partition(uint8_t type);

struct MbrPartition {
    uint32_t slot;   // 0 to 3: the entry of the partition table
    uint8_t type;    // not 0
    uint64_t offset; // bytes from the start of the disk
    uint64_t length; // bytes
};

struct DiskLayout {
    uint32_t disk = 0;
    uint32_t bytesPerSector = 512;
    uint32_t signature = 0;
    std::vector<MbrPartition> partitions; // the used entries of the table
};

// Disks looked for: \\.\PhysicalDrive0 to \\.\PhysicalDrive63.
constexpr uint32_t kMaxDisks = 64;

// Disk `disk`'s boot record: false with the Win32 error when the disk cannot
// be opened or read, ERROR_NOT_FOUND when sector 0 holds no boot record.
bool read_disk_layout(uint32_t disk, DiskLayout &layout, uint32_t &error);
// Every disk with a boot record. `denied` is set when a disk refused this
// caller (only administrators open disks).
std::vector<DiskLayout> disk_layouts(bool *denied = nullptr);

struct MountedVolume {
    std::string volumeName;  // "\\?\Volume{GUID}\"
    std::string driveLetter; // "E:", empty for a volume without one
    uint32_t signature = 0;
    uint64_t offset = 0;
};

// The volumes of SYSTEM\MountedDevices with a basic disk's 12-byte form, in
// the order of their values.
std::vector<MountedVolume> mounted_volumes();
// The volume "\\?\Volume{GUID}" names (a final backslash is allowed); false
// when the registry has none.
bool find_mounted_volume(std::string_view name, MountedVolume &volume);

} // namespace qvwin
