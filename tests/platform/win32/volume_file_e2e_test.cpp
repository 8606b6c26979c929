// Volume handles on a booted machine: a basic volume of a disk's boot
// record, mounted in the registry, opens by its GUID name and answers the
// one extent it has on its disk.
#include "../sim/machine_harness.h"
#include "volume_fixture.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/ntddvol.h"
#include "qvwin/qvvolumes.h"

namespace volume_file_e2e_test
{

namespace
{

// Writes a boot record with one partition to disk 0 of a booted machine, mounts volume names in
// its registry and opens them with CreateFileA. A mounted name stands for a pair of disk signature
// and byte offset, and it opens only if a disk with that signature has a partition starting there.
// 5EC7-E meets both conditions, while 5EC7-X and 5EC7-Y each break one, so the refusals show that
// both halves count.
constexpr uint32_t kSignature = 0x5EC70A11;
// Sector 2048 in bytes, 1048576; it has to agree with the start sector that SetUp writes to the
// boot record.
constexpr uint64_t kOffset = 2048ull * 512;

// The machine is started once for the suite, but SetUp runs before each test and writes the same
// disk record and mounts again.
class VolumeMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = "VOLHOST", .create = {"--mpio"}}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("disks are an administrator's");
        e2e::SuiteMachine::SetUp();
        // Disk 0 holds one NTFS partition, mounted as E:.
        ASSERT_TRUE(eventually(
            [] {
                // Type 0x07, starting at sector 2048 and 4096 sectors long, which is 2097152
                // bytes.
                return volumefix::write_mbr(0, kSignature, {{0x07, 2048, 4096}});
            },
            std::chrono::seconds(60)));
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_TRUE(volumefix::mount(*r, "5EC7-E", "E:", volumefix::basic_form(kSignature, kOffset)));
        // Byte 2097152 lies inside the partition, which runs from 1048576 to 3145728, but is not
        // its start.
        ASSERT_TRUE(volumefix::mount(*r, "5EC7-X", "", volumefix::basic_form(kSignature, 4096 * 512)));
        // Here the offset is right, but no disk carries the signature.
        ASSERT_TRUE(volumefix::mount(*r, "5EC7-Y", "", volumefix::basic_form(0x0BADD15C, kOffset)));
    }
};

TEST_F(VolumeMachine, ABasicVolumeAnswersItsOneExtent)
{
    // Reads the record back first, so that a wrong disk is not mistaken for a wrong volume answer.
    qvwin::DiskLayout layout;
    uint32_t error = 0;
    ASSERT_TRUE(qvwin::read_disk_layout(0, layout, error)) << error;
    EXPECT_EQ(layout.signature, kSignature);
    ASSERT_EQ(layout.partitions.size(), 1u);
    EXPECT_EQ(layout.partitions[0].offset, kOffset);

    // Two spellings of one volume: neither the case nor a closing backslash matters.
    for (const char *name : {"\\\\?\\Volume{5EC7-E}", "\\\\?\\volume{5ec7-e}\\"}) {
        HANDLE volume = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(volume, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        // One extent needs 32 bytes: 8 for the count with its padding and 24 for the extent. With
        // 8 bytes the count still fits, so the caller learns how many extents to make room for;
        // with 4 not even that does, and nothing is returned.
        struct Case {
            DWORD code, size;
            BOOL ok;
            DWORD error, returned, count;
        } cases[] = {
            {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 32, TRUE, ERROR_SUCCESS, 32, 1},
            {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 8, FALSE, ERROR_MORE_DATA, 8, 1},
            {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 4, FALSE, ERROR_INSUFFICIENT_BUFFER, 0, 0},
            {0x00070000, 32, FALSE, ERROR_INVALID_FUNCTION, 0, 0},
        };
        for (const Case &c : cases) {
            VOLUME_DISK_EXTENTS extents{};
            // Starts at 99, so a failing call that leaves the length unset is noticed.
            DWORD returned = 99;
            EXPECT_EQ(DeviceIoControl(volume, c.code, nullptr, 0, &extents, c.size, &returned, nullptr), c.ok)
                << c.size;
            // The last error has a meaning only after a failure.
            if (!c.ok) {
                EXPECT_EQ(GetLastError(), c.error) << c.size;
            }
            EXPECT_EQ(returned, c.returned) << c.size;
            EXPECT_EQ(extents.NumberOfDiskExtents, c.count) << c.size;
            if (c.ok) {
                EXPECT_EQ(extents.Extents[0].DiskNumber, 0u);
                EXPECT_EQ(extents.Extents[0].StartingOffset.QuadPart, static_cast<int64_t>(kOffset));
                EXPECT_EQ(extents.Extents[0].ExtentLength.QuadPart, 4096 * 512);
            }
        }
        EXPECT_TRUE(CloseHandle(volume));
    }
}

// A name no volume has, a volume at no partition's start, one of a disk the
// machine does not have, and a disposition that would create.
TEST_F(VolumeMachine, WhatIsNoMountedPartitionDoesNotOpen)
{
    // The last row names the volume that does open, so its error can only come from the
    // disposition.
    struct Case {
        const char *name;
        DWORD disposition, error;
    } cases[] = {
        {"\\\\?\\Volume{5EC7-Z}", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Volume{5EC7-X}", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Volume{5EC7-Y}", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\Volume{5EC7-E}", OPEN_ALWAYS, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        HANDLE h = CreateFileA(c.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               c.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

} // namespace

} // namespace volume_file_e2e_test
