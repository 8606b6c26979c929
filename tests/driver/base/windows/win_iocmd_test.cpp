// The Windows layer of the command interface: the control device's handler
// with its Windows-level commands, forwarding to the multipath driver's
// control device, the device-control packet command and the lock commands.
#include "win_fixture.h"

#include <string>

#include "platform_hooks.h"
#include "win_iocmd.h"

namespace win_iocmd_test
{

using namespace winfix;

namespace
{

// This runs as a static initialiser, so the environment is registered before RUN_ALL_TESTS can
// start, which googletest requires. Googletest then owns the object, and deleting it here would
// free it twice.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// What the fake multipath control device saw of its last command block.
struct DsmSeen {
    int calls = 0;
    std::string module;
    uint32_t command = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> data;
    // The default is a value the tests look for: when a call returns 0x1234, the status came back
    // from the fake and was not made up by the handler.
    OxsStatus answer = 0x1234;
};
DsmSeen dsm;

// Installed as lower.onRequest by FakeDsm. It notes what arrived in the global dsm, then answers
// through the status field of the same block, as the request itself carries no command status.
void DsmRequest(IRP *irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    // Other requests that reach the hook leave here uncounted, so dsm.calls is the number of
    // forwarded command blocks, not of requests.
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        location->Parameters.DeviceIoControl.IoControlCode != IOCTL_OXAV_IOCMD)
        return;
    auto *block = static_cast<IocmdRequest *>(irp->AssociatedIrp.SystemBuffer);
    dsm.calls++;
    dsm.module = block->module;
    dsm.command = block->command;
    dsm.flags = block->flags;
    // The block carries the data's address as an integer, read directly since everything runs in
    // one process. assign replaces the bytes of the previous call, and a command without data
    // (length 0) leaves the vector empty.
    auto *bytes = reinterpret_cast<const uint8_t *>((uintptr_t)block->data);
    dsm.data.assign(bytes, bytes + block->length);
    block->status = dsm.answer;
    // For a buffered request this is the number of bytes copied back to the sender. It covers the
    // whole block, so that the status written above gets there.
    lower.information = sizeof(IocmdRequest);
}

class WinIocmdTest : public WinTest
{
protected:
    // Calls the handler directly, without a control device or a request around it. The block is
    // zeroed and the copy stops one byte short, so the module name stays terminated. A fromKernel
    // of 1 plays a driver and 0 a user program; the status comes from the return value, not from
    // the block.
    OxsStatus Handle(const char *module, uint32_t command, void *data, uint32_t length,
                     int32_t fromKernel = 1)
    {
        IocmdRequest block{};
        strncpy(block.module, module, sizeof block.module - 1);
        return ZarvoWinIocmdHandler(&block, command, data, length, fromKernel);
    }

    // "\??\OxavDsm" on a device of the fake driver, for the test's lifetime.
    struct FakeDsm {
        DEVICE_OBJECT *device = nullptr;
        // Points at a string literal, which lives as long as the program, so the destructor can
        // still use it to delete the link.
        UNICODE_STRING link{};
        FakeDsm()
        {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\FakeOxavDsm");
            RtlInitUnicodeString(&link, u"\\??\\OxavDsm");
            EXPECT_EQ(IoCreateDevice(fakeDriver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                      STATUS_SUCCESS);
            // A device created outside DriverEntry keeps this flag until its creator clears it,
            // and the I/O manager refuses to open the device while it is set.
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
            // Each fake starts with no calls and the default answer. A test that wants another
            // answer has to set it after constructing the fake, or this line overwrites it.
            dsm = DsmSeen{};
            lower.onRequest = DsmRequest;
        }
        // Once the link is gone the multipath driver counts as absent again, which the tests that
        // expect OXS_STATUS_UNAVAILABLE depend on. The link goes before the device it names.
        ~FakeDsm()
        {
            lower.onRequest = nullptr;
            IoDeleteSymbolicLink(&link);
            IoDeleteDevice(device);
        }
    };
};

TEST_F(WinIocmdTest, ConfiguringADeviceIdThroughTheControlDeviceIsRefused)
{
    OxsDevIdUnion id = MakeId("oxav", 1, 1);
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &id, sizeof id), OXS_STATUS_NOT_ALLOWED);
    // The refusal must also leave no trace: the identity is still unknown afterwards.
    EXPECT_EQ(OxsDeviceIdFind(&id), nullptr);
}

TEST_F(WinIocmdTest, LogLevelsAreChangedAndReported)
{
    uint32_t savedLevel = *ZarvoWinGetLogLevelWord();
    uint64_t savedMask = ZarvoLogMask;
    LogLevelsRecord record{};
    record.operation = ZARVO_WIN_LOG_LEVELS_SET;
    // Picks a level that differs from the current one, so that there is a change to report: 2
    // becomes 3, anything else becomes 2.
    record.level = savedLevel == 2 ? 3 : 2;
    record.zarvoLogMask = 0x400;
    record.platformLogMask = 0x20000;
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record), 0u);
    EXPECT_TRUE(LogHas("NOTICE - Changing debug output level from " + std::to_string(savedLevel) + " to " +
                       std::to_string(record.level)));
    EXPECT_TRUE(LogHas("NOTICE - Changing zarvoLogMask from 0x"));
    EXPECT_TRUE(LogHas("NOTICE - Changing PlatformLogMask from 0x0 to 0x20000"));

    LogLevelsRecord got;
    // The filler shows that the handler writes every field it reports and clears the reserved
    // bytes. The operation is set after it, because the handler reads that field.
    memset(&got, 0xAB, sizeof got);
    got.operation = ZARVO_WIN_LOG_LEVELS_GET;
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &got, sizeof got), 0u);
    EXPECT_EQ(got.level, record.level);
    EXPECT_EQ(got.zarvoLogMask, 0x400u);
    EXPECT_EQ(got.platformLogMask, 0x20000u);
    for (uint8_t byte : got.reserved)
        EXPECT_EQ(byte, 0);

    // Back to the debug level: with PLATFORM_LOG_IOCMD_INFO set, every call
    // ends with the handler's trace line.
    record.level = savedLevel;
    // The same record is sent again, so both masks keep their new values and just the level
    // returns to the saved one.
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record), 0u);
    got.operation = 2;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &got, sizeof got), OXS_STATUS_INVALID_ARGUMENT);
    // The trace line gives the command in decimal (16641 is 0x4101) and the status of the call
    // just made, the refused operation 2.
    EXPECT_TRUE(LogHas("ZarvoWinIocmdHandler: ExtName-oxav, Iocmd-16641, KernelMode, Status-0x8150"));
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &got, 31), OXS_STATUS_BAD_SIZE);
    // The masks are globals that outlive the test. The level needs no line here, since the second
    // set command has already restored it.
    ZarvoLogMask = savedMask;
    PlatformLogMask = 0;
}

TEST_F(WinIocmdTest, MultipathModulesAreUnavailableWithoutTheMultipathDriver)
{
    for (const char *module : {"Mpx", "mpio", "mpi", "oxavx"})
        EXPECT_EQ(Handle(module, 5, nullptr, 0), OXS_STATUS_UNAVAILABLE) << module;
}

TEST_F(WinIocmdTest, MultipathModulesReachItsControlDevice)
{
    FakeDsm fake;
    uint32_t word = 7;
    EXPECT_EQ(Handle("Mpx", 5, &word, sizeof word), 0x1234u);
    EXPECT_EQ(dsm.module, "Mpx");
    EXPECT_EQ(Handle("mpio", 6, nullptr, 0), 0x1234u);
    EXPECT_EQ(dsm.command, 6u);
    // A name that merely begins like a known module is not forwarded, even with the driver
    // present. It gets the same status as a missing driver, so the call count of 2 is what proves
    // that the fake never saw it.
    EXPECT_EQ(Handle("mpi", 6, nullptr, 0), OXS_STATUS_UNAVAILABLE);
    EXPECT_EQ(dsm.calls, 2);
}

TEST_F(WinIocmdTest, AUserProgramsCommandReachesTheMultipathDriverAsItsOwn)
{
    FakeDsm fake;
    uint8_t record[80] = {};
    // What only drivers may send is refused to a user program, directly or
    // inside a batch, and never reaches the multipath driver.
    for (uint32_t command : {OXS_IOCMD_WIN_DSM_SWAP_TOP, OXS_IOCMD_WIN_DSM_VOLUME_EXISTS})
        EXPECT_EQ(Handle("mpio", command, record, sizeof record, 0), OXS_STATUS_NOT_ALLOWED) << command;
    // A batch is a header with its records right behind it, here one record of 80 bytes. The
    // header is copied in and out with memcpy, so the byte vector is never accessed as a
    // structure.
    std::vector<uint8_t> batch(sizeof(BatchHeader) + sizeof record);
    BatchHeader header{};
    strcpy(header.module, "mpio");
    header.command = OXS_IOCMD_WIN_DSM_SWAP_TOP;
    header.recordSize = sizeof record;
    header.count = 1;
    memcpy(batch.data(), &header, sizeof header);
    // The batch as a whole succeeds. The refusal of its command is found in the header, where
    // count comes back as 0 although one record was sent.
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_BATCH, batch.data(), (uint32_t)batch.size(), 0), 0u);
    memcpy(&header, batch.data(), sizeof header);
    EXPECT_EQ(header.status, OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(header.count, 0);
    EXPECT_EQ(dsm.calls, 0);

    // Anything else goes on marked as the user program's; a driver's own
    // command is not marked.
    EXPECT_EQ(Handle("mpio", 100, record, sizeof record, 0), 0x1234u);
    EXPECT_EQ(dsm.flags, IOCMD_FOR_USER_REQUESTER);
    EXPECT_EQ(Handle("Mpx", 5, nullptr, 0, 1), 0x1234u);
    EXPECT_EQ(dsm.flags, 0u);
    // The command refused above passes when a driver sends it. The count of 3 stands for commands
    // 100, 5 and this one, so neither of the refused attempts got through.
    EXPECT_EQ(Handle("mpio", OXS_IOCMD_WIN_DSM_SWAP_TOP, record, sizeof record, 1), 0x1234u);
    EXPECT_EQ(dsm.calls, 3);
}

TEST_F(WinIocmdTest, DeviceControlPacketPassesOnlyTheProductsOwnCode)
{
    OxsDevIdUnion id = MakeId("oxav", 1, 3);
    uint8_t query[12] = {}, output[64] = {};
    DeviceControlResult result{};
    // Builds the five packets in the order the command expects: identity, control code, input,
    // output, result. They hold bare addresses of the locals and of the caller's code, all of
    // which must outlive the call.
    auto packetsFor = [&](uint32_t *code) {
        std::vector<IocmdPacket> packets = {
            {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)&id, sizeof id, 0},
            {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)code, 4, 0},
            {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)query, sizeof query, 0},
            {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)output, sizeof output, 0},
            {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)&result, sizeof result, 0},
        };
        return packets;
    };
    // The identity belongs to no Windows device, yet the answer is not OXS_STATUS_NOT_FOUND: the
    // code is judged before the device is looked up.
    for (uint32_t refused : {0x4D004u, 0x4D014u, 0x70000u, 0x2D5190u}) {
        std::vector<IocmdPacket> packets = packetsFor(&refused);
        EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets.data()),
                  OXS_STATUS_NOT_ALLOWED)
            << std::hex << refused;
    }
    uint32_t code = ZARVO_WIN_IOCTL_STORAGE_QUERY_PROPERTY;
    std::vector<IocmdPacket> packets = packetsFor(&code);
    // No Windows device of that identity.
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets.data()), OXS_STATUS_NOT_FOUND);
    // With four packets the result packet is missing. The packets are checked before the device
    // lookup too, as the identity is still unknown.
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 4, packets.data()),
              OXS_STATUS_INVALID_ARGUMENT);
    packets[2].length = 0; // an address without a length
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets.data()),
              OXS_STATUS_INVALID_ARGUMENT);
    // Packet 2 is still malformed here, so this answer shows that the command number is examined
    // before the packets.
    EXPECT_EQ(OxsPacketIocmd("oxav", 0x4801, 5, packets.data()), OXS_STATUS_UNKNOWN_COMMAND);
}

// A storage property query answered by the fake disk below a Windows
// record of the identity: eight bytes of 0x42, or the status it is given.
TEST_F(WinIocmdTest, DeviceControlPacketReachesTheTopOfTheDisksStack)
{
    OxsDevIdUnion id = MakeId("oxav", 1, 0x4800);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(77);
    ASSERT_NE(record, nullptr);
    DEVICE_OBJECT *disk = NewDevice(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension));
    // The record is tied to the disk by hand. All three fields change under one hold of the lock,
    // so no other holder sees the identity without its device.
    ZarvoPlatformLock(&record->lock);
    record->identity = id;
    record->idUse |= ZARVO_WIN_ID_AT_TOP;
    record->deviceObject = disk;
    ZarvoPlatformUnlock(&record->lock);

    uint32_t seenCode = 0;
    // The lambda refers to seenCode on this test's stack, so it has to be taken out of lower
    // before the test returns.
    lower.onRequest = [&](IRP *irp) {
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
        if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return;
        seenCode = location->Parameters.DeviceIoControl.IoControlCode;
        // Data is supplied on success alone, and its eight bytes match the lower.information set
        // below.
        if (lower.status == STATUS_SUCCESS)
            memset(irp->AssociatedIrp.SystemBuffer, 0x42, 8);
    };
    uint32_t code = ZARVO_WIN_IOCTL_STORAGE_QUERY_PROPERTY;
    uint8_t query[12] = {}, output[16] = {};
    // Starts with values that a successful query does not produce, so the later checks prove that
    // the result packet was written.
    DeviceControlResult result{-1, 0xFFFF};
    IocmdPacket packets[5] = {
        {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)&id, sizeof id, 0},
        {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)&code, 4, 0},
        {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)query, sizeof query, 0},
        {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)output, sizeof output, 0},
        {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)&result, sizeof result, 0},
    };
    lower.information = 8;
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets), 0u);
    EXPECT_EQ(seenCode, code);
    // The last of the eight bytes reported, so the answer was copied in full.
    EXPECT_EQ(output[7], 0x42);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 8u);

    // The returned status is a coarse translation: a buffer that is too small becomes
    // OXS_STATUS_BAD_SIZE, the device error below OXS_STATUS_FAILED. The result packet is filled
    // in even on failure and keeps the exact Windows status.
    lower.status = STATUS_BUFFER_TOO_SMALL;
    lower.information = 0;
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    lower.status = STATUS_IO_DEVICE_ERROR;
    EXPECT_EQ(OxsPacketIocmd("oxav", OXS_PKT_WIN_DEVICE_CONTROL, 5, packets), OXS_STATUS_FAILED);

    lower.onRequest = nullptr;
    ZarvoPlatformLock(&record->lock);
    // The record lets go of the disk before the disk is deleted, so it never holds a dangling
    // pointer.
    record->deviceObject = nullptr;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoWinZarvoDevClose(record);
    DeleteDevice(disk);
}

TEST_F(WinIocmdTest, DeviceIdIsInUseWhileItsDiskCarriesAPagingFile)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(78);
    ASSERT_NE(record, nullptr);
    DEVICE_OBJECT *disk = NewDevice(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension));
    ZarvoPlatformLock(&record->lock);
    record->deviceObject = disk;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    ASSERT_NE(ds, nullptr);
    OxsDeviceIdState state{};
    EXPECT_EQ(ZxDeviceIdIsInUse(&state), 0); // mapped nowhere
    // The identity's state is a local built by hand; this pointer is what leads from it through
    // the device state and the record to the disk. Being mapped does not count as use by itself,
    // the paging count in the disk's header does.
    state.mappedBottom = ds;
    EXPECT_EQ(ZxDeviceIdIsInUse(&state), 0);
    ZarvoWinHeader(disk)->pagingCount = 1;
    EXPECT_EQ(ZxDeviceIdIsInUse(&state), 1);
    // The test calls the function directly, so this line checks separately that the platform hook
    // leads to it.
    EXPECT_EQ(zarvoPlatformHooks.pathInUse, ZxDeviceIdIsInUse);

    // The teardown follows the references: the device state was opened on the record and the
    // record points to the disk, so the state goes first and the disk last.
    ZarvoWinHeader(disk)->pagingCount = 0;
    ZarvoDevStateClose(ds);
    ZarvoDevStateClose(ds); // the device tree's reference: the state goes
    ZarvoPlatformLock(&record->lock);
    record->deviceObject = nullptr;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoWinZarvoDevClose(record);
    DeleteDevice(disk);
}

TEST_F(WinIocmdTest, LockCommandsCheckTheirRecord)
{
    KuLockName name{};
    strcpy(name.name, "NoSuchLock");
    // The size is checked before the name: a short record is not answered with
    // OXS_STATUS_NO_OBJECT, although the lock does not exist.
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_KULOCK_ACQUIRE, &name, 31), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_KULOCK_ACQUIRE, &name, sizeof name), OXS_STATUS_NO_OBJECT);
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_KULOCK_RELEASE, &name, sizeof name), OXS_STATUS_NO_OBJECT);
    EXPECT_EQ(Handle("oxav", 1026, &name, sizeof name), OXS_STATUS_UNKNOWN_COMMAND);
}

TEST_F(WinIocmdTest, DeviceInfoSelectsARecord)
{
    ZarvoWinDeviceInfo info{};
    // A value of -1 means "not given", and with both selectors at -1 there is nothing to look for.
    // The next call is one byte short and gets OXS_STATUS_BAD_SIZE for the same contents, so the
    // size is checked first.
    info.userDev = -1;
    info.diskNumber = -1;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info - 1), OXS_STATUS_BAD_SIZE);
    info.userDev = 4321;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info), OXS_STATUS_NOT_FOUND);

    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(4321);
    ASSERT_NE(record, nullptr);
    // When both selectors are given, the user device decides: disk 17 does not exist, as the last
    // call shows, and yet the record is found. The field is then overwritten with the answer.
    info.diskNumber = 17;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info), 0u);
    EXPECT_EQ(info.userDev, 4321);
    EXPECT_EQ(info.diskNumber, -1); // no pseudo disk
    info.userDev = -1;
    info.diskNumber = 17;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info), OXS_STATUS_NOT_FOUND);
    ZarvoWinZarvoDevClose(record);
}

TEST_F(WinIocmdTest, AssigningAUserDeviceKeepsNoNumberNobodyHolds)
{
    DeviceIdFlagRecord record{};
    record.identity = MakeId("oxav", 1, 6);
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record), 0u);
    uint32_t first = record.value;
    EXPECT_LT(first, (uint32_t)ZARVO_WIN_USER_DEV_COUNT);
    // Clears the first answer, so that a stale number in the record is not taken for the second
    // one. The same identity must get the same number again.
    record.value = 0;
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record), 0u);
    EXPECT_EQ(record.value, first);
}

TEST_F(WinIocmdTest, SwapOfTopsIsToldToTheMultipathDriver)
{
    // The first identity lies at 0, the second at 64, and the bytes from 128 on stay zero.
    uint8_t swap[136] = {};
    OxsDevIdUnion a = MakeId("oxav", 1, 0x1111), b = MakeId("oxav", 1, 0x2222);
    memcpy(swap, &a, sizeof a);
    memcpy(swap + 64, &b, sizeof b);
    // Identities that are not in use are not swapped, and nobody is told.
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_SWAP_TOP, swap, sizeof swap), OXS_STATUS_NOT_FOUND);
    // In use: each has a state with a column.
    OxsDeviceIdState *states[2] = {OxsDeviceIdOpen(&a), OxsDeviceIdOpen(&b)};
    ZarvoDev *columns[2];
    for (int i = 0; i < 2; i++)
        columns[i] = ZarvoCreateDeviceX(states[i], nullptr, nullptr, 0);
    // Without the multipath driver there is nobody to tell.
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_SWAP_TOP, swap, sizeof swap), 0u);

    FakeDsm fake;
    // Has to follow the construction of the fake, which resets the answer to 0x1234; that value
    // would count as a refused notification.
    dsm.answer = 0;
    ASSERT_EQ(Handle("oxav", OXS_IOCMD_SWAP_TOP, swap, sizeof swap), 0u);
    EXPECT_EQ(dsm.module, "mpio");
    EXPECT_EQ(dsm.command, OXS_IOCMD_WIN_DSM_SWAP_TOP);
    // Two pieces of 40 bytes: bytes 24 to 63 of each identity, without the 24 in front of them.
    // They come from swap offsets 24 and 88 and land at 0 and 40.
    ASSERT_EQ(dsm.data.size(), 80u);
    EXPECT_EQ(memcmp(dsm.data.data(), swap + 24, 40), 0);
    EXPECT_EQ(memcmp(dsm.data.data() + 40, swap + 64 + 24, 40), 0);

    // A refused notification is logged; the swap stands and the command
    // answers 0, so that a caller does not retry it and swap the disks back.
    dsm.answer = 0x81A0;
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_SWAP_TOP, swap, sizeof swap), 0u);
    EXPECT_TRUE(LogHas("ZxWinIocmdSwapTop: Iocmd(22e574) fails with 81a0."));
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_SWAP_TOP, swap, 135), OXS_STATUS_BAD_SIZE);
    // Each column was created on its state, so it is destroyed before that state is closed.
    for (int i = 0; i < 2; i++) {
        ZarvoDestroyDevice(columns[i]);
        OxsDeviceIdClose(states[i]);
    }
}

TEST_F(WinIocmdTest, IdentityRecordsOfTheWindowsCommands)
{
    OxsDevIdUnion id = MakeId("oxav", 1, 5);
    for (uint32_t command :
         {OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID, OXS_IOCMD_WIN_ENABLE_PSEUDO, OXS_IOCMD_WIN_DISABLE_PSEUDO}) {
        // A missing record and a short one are told apart: no data is an invalid argument, 63
        // bytes a bad size.
        EXPECT_EQ(Handle("oxav", command, nullptr, 0), OXS_STATUS_INVALID_ARGUMENT) << command;
        EXPECT_EQ(Handle("oxav", command, &id, 63), OXS_STATUS_BAD_SIZE) << command;
    }
    // An id without a column unconfigures to nothing.
    EXPECT_EQ(Handle("oxav", OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID, &id, sizeof id), 0u);
}

} // namespace
} // namespace win_iocmd_test
