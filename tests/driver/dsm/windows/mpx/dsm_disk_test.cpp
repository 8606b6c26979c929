// MPIO disks by interface: the arrival work gives the disk's volume record
// its number and name, the removals take them back; and process names.
#include "mpx_fixture.h"

#include "dsm_disk.h"
#include "mpx_helpers.h"
#include "mpx_hooks.h"

// Hands made-up interface notifications to ZxDsmDiskInterfaceNotify and watches the device
// records. An arrival is finished by later work, so the test polls for the number, the name and
// the dropped reference; a removal has taken the record away by the time the call returns. The
// process name look-up is tested separately, through its result and its log messages.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_disk_test
{
namespace
{

using namespace mpxfix;

// The notification keeps the pointer to the name, so the caller's string must outlive it.
DEVICE_INTERFACE_CHANGE_NOTIFICATION Change(const GUID &event, UNICODE_STRING *name)
{
    DEVICE_INTERFACE_CHANGE_NOTIFICATION n{};
    n.Version = 1;
    n.Size = sizeof n;
    n.Event = event;
    n.InterfaceClassGuid = GUID_DEVINTERFACE_DISK;
    n.SymbolicLinkName = name;
    return n;
}

// Has to equal, byte for byte, the identity the arrival work builds for the fake disk, since the
// test compares the whole structure.
OxsDevIdUnion FakeDiskIdentity()
{
    OxsDiskIdUnion volId{};
    volId.di_typeTag = 5;
    std::memcpy(volId.di_value, "VOLUME-ID-FAKE01", 16);
    OxsDevIdUnion identity;
    MpxMakeVolDeviceId(&volId, &identity);
    return identity;
}

TEST_F(MpxTest, VolumeIdentityIsMpxWithTheVolumeIdFromByte24)
{
    OxsDevIdUnion identity = FakeDiskIdentity();
    auto *bytes = reinterpret_cast<const uint8_t *>(&identity);
    EXPECT_EQ(std::memcmp(bytes + 4, "Mpx", 3), 0);
    EXPECT_EQ(identity.version, 1u);
    // The volume id starts here with its type tag. Its value lies 8 bytes further in, hence byte
    // 32 below.
    EXPECT_EQ(bytes[24], 5);
    EXPECT_EQ(std::memcmp(bytes + 32, "VOLUME-ID-FAKE01", 16), 0);
}

TEST_F(MpxTest, ArrivedDiskRecordKeepsItsNameUntilTheInterfaceGoes)
{
    // Set before the notifications, or the messages looked for below would not be logged.
    dsmMpioLogSettings.logMask = PLATFORM_LOG_PNP_EVENTS;
    DEVICE_OBJECT *disk = NewPathDevice(u"\\Device\\MpxFakeDisk0");
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\Device\\MpxFakeDisk0");
    uint32_t before = DsmZarvoDevCount();
    DEVICE_INTERFACE_CHANGE_NOTIFICATION arrival = Change(GUID_DEVICE_INTERFACE_ARRIVAL, &link);
    EXPECT_EQ(ZxDsmDiskInterfaceNotify(&arrival, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(LogHas("DiskInterface \\Device\\MpxFakeDisk0 arrives"));
    OxsDevIdUnion identity = FakeDiskIdentity();
    ASSERT_TRUE(Eventually([&] { return DsmZarvoDevFindByNumber(3) != nullptr; }));
    DsmZarvoDev *record = DsmZarvoDevFindByNumber(3);
    EXPECT_EQ(std::memcmp(&record->identity, &identity, sizeof identity), 0);
    // The number can be seen before the work is done. Waiting for the name and for a count of 1
    // means the work has dropped its own reference, so the later counts are steady.
    ASSERT_TRUE(Eventually([&] { return record->interfaceName.Buffer != nullptr && record->refCount == 1; }));
    EXPECT_EQ(DsmZarvoDevCount(), before + 1);

    // A remove-complete for a number no record has changes nothing.
    TARGET_DEVICE_REMOVAL_NOTIFICATION removal{};
    removal.Event = GUID_TARGET_DEVICE_REMOVE_COMPLETE;
    // The context carries the disk number, here 9, while the record has 3.
    EXPECT_EQ(ZxDsmDiskInterfaceNotify(&removal, (PVOID)(uintptr_t)9), STATUS_SUCCESS);
    EXPECT_EQ(record->refCount, 1);

    DEVICE_INTERFACE_CHANGE_NOTIFICATION gone = Change(GUID_DEVICE_INTERFACE_REMOVAL, &link);
    // This drops the last reference, so record must not be used from here on; only the count is
    // read.
    EXPECT_EQ(ZxDsmDiskInterfaceNotify(&gone, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(LogHas("DiskInterface \\Device\\MpxFakeDisk0 is removed"));
    EXPECT_EQ(DsmZarvoDevCount(), before);
    IoDeleteDevice(disk);
}

TEST_F(MpxTest, ProcessNameFailsForAMissingProcessAndTheSystemProcess)
{
    ZxRegisterModuleForLog(MPX_LOG_MODULE, MpxLogMask, nullptr);
    mpxLogSettings.level = ZX_LOG_DEBUG;
    // The debug level and bit 29 together let the look-up's messages through to the log.
    mpxLogSettings.multiBitLogMask = 1ull << 29;
    char name[16];
    EXPECT_FALSE(ZxDsmGetProcessName(999999, name, sizeof name));
    EXPECT_TRUE(LogHas("GetProcessName:  Process open.  status"));
    EXPECT_TRUE(LogHas("procID 999999"));
    // Process 4 is there but has no image name, so this fails for another reason than the missing
    // process. The name is left as an empty string that can still be printed.
    EXPECT_FALSE(ZxDsmGetProcessName(4, name, sizeof name)); // no image name
    EXPECT_EQ(name[0], 0);
    ZxUnregisterModuleForLog(MPX_LOG_MODULE);
    mpxLogSettings.multiBitLogMask = 0;
}

} // namespace
} // namespace dsm_disk_test
