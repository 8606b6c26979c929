// The machine's basic disks and mounted volumes (see qvwin/qvvolumes.h).
#include "qvwin/qvvolumes.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/winerror.h"
#include "qvwin/winioctl.h"
#include "qvwin/winreg.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace qvwin
{
namespace
{

// Reads the partition tables of the physical disks and pairs the registry's volume names with
// drive letters. read_disk_layout takes one disk's first sector apart, and disk_layouts runs it
// over the disk numbers below kMaxDisks. mounted_volumes works from the registry alone and gives a
// disk signature and byte offset for each volume; a layout holds the same two kinds of value, so
// one can be matched to the other. find_mounted_volume searches a freshly read list on each call,
// as nothing is cached here.
constexpr DWORD kGetDriveGeometry = CTL_CODE(FILE_DEVICE_DISK, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr const char *kMountedDevices = "SYSTEM\\MountedDevices";
// 4 bytes of signature and 8 of offset; values of another size are passed over.
constexpr size_t kBasicDiskForm = 12; // signature, offset

// What the disk's geometry answers; only the sector size is used.
struct DriveGeometry {
    LARGE_INTEGER cylinders;
    uint32_t mediaType;
    DWORD tracksPerCylinder;
    DWORD sectorsPerTrack;
    DWORD bytesPerSector;
};
// 8 bytes of cylinders and four 4-byte fields make 24. The device fills this memory directly, so
// padding would shift the fields.
static_assert(sizeof(DriveGeometry) == 24, "drive geometry");

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened first, since 0x80 or more shifted left by 24 would not fit in an
    // int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t *p)
{
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// Goes by the type byte alone. Extended containers (0x05, 0x0F) fall to the default and give
// false.
bool is_file_system_partition(uint8_t type)
{
    switch (type) {
    case 0x01: // FAT12
    case 0x04: // FAT16 below 32 MiB
    case 0x06: // FAT16
    case 0x07: // NTFS
    case 0x0B: // FAT32
    case 0x0C: // FAT32, LBA
    case 0x0E: // FAT16, LBA
        return true;
    default:
        return false;
    }
}

bool read_disk_layout(uint32_t disk, DiskLayout &layout, uint32_t &error)
{
    // Clears what an earlier call left; the default sector size stands if the geometry request
    // fails or answers outside 512 to 65536.
    layout = DiskLayout{};
    layout.disk = disk;
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    DriveGeometry geometry{};
    DWORD got = 0;
    if (DeviceIoControl(h, kGetDriveGeometry, nullptr, 0, &geometry, sizeof geometry, &got, nullptr) &&
        got >= sizeof geometry && geometry.bytesPerSector >= 512 && geometry.bytesPerSector <= 65536)
        layout.bytesPerSector = geometry.bytesPerSector;
    // One whole sector, since a raw disk is read in multiples of its sector size.
    std::vector<uint8_t> sector(layout.bytesPerSector);
    bool read = ReadFile(h, sector.data(), static_cast<DWORD>(sector.size()), &got, nullptr) != FALSE;
    // Fetched before CloseHandle, which may change the last error.
    error = read ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!read)
        return false;
    // The mark ends the first 512 bytes whatever the sector size. A shorter read is refused before
    // its bytes are looked at.
    if (got < 512 || sector[510] != 0x55 || sector[511] != 0xAA) {
        error = ERROR_NOT_FOUND;
        return false;
    }
    layout.signature = le32(&sector[440]);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        // Four 16-byte entries from 446 end at 510, just before the mark. Byte 4 is the type, byte
        // 8 starts the first sector number and byte 12 the sector count.
        const uint8_t *entry = &sector[446 + 16 * slot];
        uint32_t first = le32(entry + 8), count = le32(entry + 12);
        if (entry[4] == 0 || count == 0)
            continue;
        // Widened before multiplying, as 32 bits would overflow at 4 GiB. First sector 2048 with
        // 512-byte sectors gives offset 1048576. The slot is stored because empty entries are
        // skipped, so list position may differ from it.
        layout.partitions.push_back({slot, entry[4], uint64_t(first) * layout.bytesPerSector,
                                     uint64_t(count) * layout.bytesPerSector});
    }
    return true;
}

std::vector<DiskLayout> disk_layouts(bool *denied)
{
    std::vector<DiskLayout> disks;
    if (denied)
        *denied = false;
    for (uint32_t disk = 0; disk < kMaxDisks; ++disk) {
        DiskLayout layout;
        uint32_t error = 0;
        // A disk that fails is left out and the scan goes on, so the list may have gaps; the
        // layout's disk field tells the number.
        if (read_disk_layout(disk, layout, error))
            disks.push_back(std::move(layout));
        else if (error == ERROR_ACCESS_DENIED && denied)
            *denied = true;
    }
    return disks;
}

std::vector<MountedVolume> mounted_volumes()
{
    struct Named {
        std::string name;
        std::vector<uint8_t> data;
    };
    // Collected in full first, since a volume's drive letter may be enumerated before or after the
    // volume.
    std::vector<Named> values;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMountedDevices, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    for (DWORD i = 0;; ++i) {
        char name[256];
        uint8_t data[256];
        // Set anew on each round, because the call overwrites both sizes with the lengths it
        // found.
        DWORD nameLength = sizeof name, type = 0, size = sizeof data;
        LSTATUS s = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &size);
        if (s == ERROR_MORE_DATA)
            continue; // no basic disk's form is that long
        if (s != ERROR_SUCCESS)
            break;
        if (type == REG_BINARY && size == kBasicDiskForm)
            values.push_back({std::string(name, nameLength), std::vector<uint8_t>(data, data + size)});
    }
    RegCloseKey(key);
    const std::string_view volumePrefix = "\\??\\Volume{", letterPrefix = "\\DosDevices\\";
    std::vector<MountedVolume> volumes;
    for (const Named &v : values) {
        if (v.name.size() <= volumePrefix.size() ||
            !same_text(v.name.substr(0, volumePrefix.size()), volumePrefix) || v.name.back() != '}')
            continue;
        MountedVolume volume;
        volume.volumeName = "\\\\?\\" + v.name.substr(4) + "\\";
        volume.signature = le32(v.data.data());
        volume.offset = le64(v.data.data() + 4);
        // Equal data means the same signature and offset. \DosDevices\C: is 12 + 2 characters, so
        // longer names do not match. The first letter found wins; without one, driveLetter stays
        // as constructed.
        for (const Named &letter : values)
            if (letter.data == v.data && letter.name.size() == letterPrefix.size() + 2 &&
                same_text(letter.name.substr(0, letterPrefix.size()), letterPrefix) &&
                std::isalpha(static_cast<unsigned char>(letter.name[letterPrefix.size()])) &&
                letter.name.back() == ':') {
                volume.driveLetter = letter.name.substr(letterPrefix.size());
                volume.driveLetter[0] =
                    static_cast<char>(std::toupper(static_cast<unsigned char>(volume.driveLetter[0])));
                break;
            }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

// Matches volume names, not drive letters, and leaves volume untouched when it returns false.
bool find_mounted_volume(std::string_view name, MountedVolume &volume)
{
    if (!name.empty() && name.back() == '\\')
        name.remove_suffix(1);
    // Each volumeName ends in a backslash, cut here as it was from name, so \\?\Volume{x} is found
    // with or without it.
    for (MountedVolume &v : mounted_volumes())
        if (same_text(std::string_view(v.volumeName).substr(0, v.volumeName.size() - 1), name)) {
            volume = std::move(v);
            return true;
        }
    return false;
}

} // namespace qvwin
