// The volumes and partitions of "ROOT\CIMV2", read from the machine's disks
// and the registry's MountedDevices when a query runs.
#include "wbem_object.h"

#include "qvwin/qvvolumes.h"

#include <cstdio>

namespace qvwmi
{
namespace
{

// The partition type as Win32_DiskPartition names it.
const char *type_text(uint8_t type)
{
    if (qvwin::is_file_system_partition(type))
        return "Installable File System";
    switch (type) {
    case 0x05:
    case 0x0F:
        return "Extended Partition";
    case 0x42:
        return "Logical Disk Manager";
    case 0xEE:
        return "GPT: System";
    default:
        return "Unknown";
    }
}

} // namespace

// Name is the drive's root ("E:\") when the volume has a letter, else its
// GUID name, as for a volume mounted nowhere.
std::vector<ObjectPtr> win32_volumes()
{
    std::vector<ObjectPtr> out;
    for (const qvwin::MountedVolume &v : qvwin::mounted_volumes()) {
        auto o = std::make_shared<QvWbemObject>();
        std::string name = v.driveLetter.empty() ? v.volumeName : v.driveLetter + "\\";
        o->properties["deviceid"] = v.volumeName;
        o->properties["name"] = name;
        o->properties["caption"] = name;
        if (!v.driveLetter.empty())
            o->properties["driveletter"] = v.driveLetter;
        out.push_back(o);
    }
    return out;
}

// One instance per used entry of each disk's partition table, numbered on
// its disk in table order.
std::vector<ObjectPtr> win32_disk_partitions()
{
    std::vector<ObjectPtr> out;
    for (const qvwin::DiskLayout &disk : qvwin::disk_layouts()) {
        uint64_t index = 0;
        for (const qvwin::MbrPartition &p : disk.partitions) {
            auto o = std::make_shared<QvWbemObject>();
            char name[64];
            std::snprintf(name, sizeof name, "Disk #%u, Partition #%llu", disk.disk,
                          static_cast<unsigned long long>(index));
            o->properties["name"] = std::string(name);
            o->properties["deviceid"] = std::string(name);
            o->properties["diskindex"] = uint64_t(disk.disk);
            o->properties["index"] = index++;
            o->properties["type"] = std::string(type_text(p.type));
            o->properties["startingoffset"] = p.offset;
            o->properties["size"] = p.length;
            o->properties["blocksize"] = uint64_t(disk.bytesPerSector);
            o->properties["primarypartition"] = uint64_t(p.type != 0x05 && p.type != 0x0F);
            out.push_back(o);
        }
    }
    return out;
}

} // namespace qvwmi
