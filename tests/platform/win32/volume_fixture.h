// Basic disks and volumes as an administrator makes them on a running
// machine: a master boot record written to sector 0 of a disk, and the
// MountedDevices values the mount manager keeps for a volume of it; and a
// machine of a test's own with just a registry.
#pragma once

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace volumefix
{

// A machine directory of the test's own, with its registry, that this
// process's calls go to.
class RegistryMachine : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-volumes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(qv::reg::Registry::open(dir_, registry_), qv::reg::Status::ok);
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        registry_.reset();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;
    std::shared_ptr<qv::reg::Registry> registry_;
};

constexpr const char *kMountedDevices = "\\REGISTRY\\MACHINE\\SYSTEM\\MountedDevices";

struct Partition {
    uint8_t type;   // 0x07 NTFS, 0x0C FAT32, 0x42 dynamic, ...
    uint32_t first; // sector
    uint32_t count; // sectors
};

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes a boot record with `signature` and up to four partitions to sector
// 0 (512 bytes) of \\.\PhysicalDrive<disk>; an empty list and signature 0
// with `valid` false clears the sector.
inline bool write_mbr(uint32_t disk, uint32_t signature, const std::vector<Partition> &partitions,
                      bool valid = true)
{
    std::vector<uint8_t> sector(512, 0);
    if (valid) {
        put32(&sector[440], signature);
        for (size_t i = 0; i < partitions.size() && i < 4; ++i) {
            uint8_t *e = &sector[446 + 16 * i];
            e[4] = partitions[i].type;
            put32(e + 8, partitions[i].first);
            put32(e + 12, partitions[i].count);
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
    }
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    bool ok = WriteFile(h, sector.data(), 512, &done, nullptr) && done == 512;
    CloseHandle(h);
    return ok;
}

// The 12 bytes of a basic disk's volume: the signature and the partition's
// starting byte offset.
inline std::vector<uint8_t> basic_form(uint32_t signature, uint64_t offset)
{
    std::vector<uint8_t> data(12);
    put32(&data[0], signature);
    put32(&data[4], static_cast<uint32_t>(offset));
    put32(&data[8], static_cast<uint32_t>(offset >> 32));
    return data;
}

// "\??\Volume{<guid>}" and, when `letter` is given ("E:"), "\DosDevices\E:".
inline bool mount(qv::reg::Registry &r, const std::string &guid, const std::string &letter,
                  const std::vector<uint8_t> &data)
{
    if (r.create_key_path(kMountedDevices) != qv::reg::Status::ok ||
        r.set_binary(kMountedDevices, "\\??\\Volume{" + guid + "}", data) != qv::reg::Status::ok)
        return false;
    if (!letter.empty() &&
        r.set_binary(kMountedDevices, "\\DosDevices\\" + letter, data) != qv::reg::Status::ok)
        return false;
    return r.flush() == qv::reg::Status::ok;
}

} // namespace volumefix
