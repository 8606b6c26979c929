// The platform core on a booted default machine: names, user devices and
// identities through the base driver, a migration-driver command through the
// generic extension, and the swap of two pseudo disks' mappings.
#include "oxav_core.h"

#include "machine_fixture.h"
#include "migcore_machine.h"
#include "kmd.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qv/ksock.h"
#include "qvwin/ntddvol.h"
#include "qv/storport/ioctl.h"
#include "qv/san/fabric.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace oxav_core_e2e_test
{

namespace
{

// Runs the platform core's calls against the drivers of a booted machine, taking disks from the
// list the base fixture reads again before each test. A swap has two results that must agree, the
// kernel's mapping and the dev_conf record, so the swap tests check them apart through Maps and
// TopOf, and each ends with the two disks mapped as it found them. The calls to swap run with
// g_oxavEngineDevDb open, and each test closes it and sets it back to null. The restart test comes
// last because it shuts down the machine the suite shares.
class Core : public migcore_test::DisksMachine
{
protected:
    static void SetUpTestSuite() { Boot("COREHOST"); }
    static void TearDownTestSuite() { Halt(); }
    // True when the kernel maps `userDev` to `identity`.
    bool Maps(uint32_t userDev, const OxsDevIdUnion &identity)
    {
        OxsDeviceIdInfo info = {};
        info.userDev = userDev;
        // userDev goes in and deviceId comes back in the same block. The check is an EXPECT
        // because a fatal assertion cannot be used in a function that returns a value.
        EXPECT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info), 0u);
        return memcmp(&info.deviceId, &identity, sizeof identity) == 0;
    }
    // Shuts the machine down and boots it again.
    void Restart() { migcore_test::RestartMachine(machine_, simhost_, control_); }
};

TEST_F(Core, DiskNamesUserDevicesAndIdentitiesConvertThroughTheBase)
{
    const machinefix::PseudoDisk &disk = disks_[0];
    std::string name = "harddisk" + std::to_string(disk.disk);
    int32_t userDev = -1;
    uint32_t error = 0xFFFF;
    ASSERT_EQ(Oxav_NameToUserDev(name.c_str(), &userDev, &error), 0) << std::hex << error;
    EXPECT_EQ(static_cast<uint32_t>(userDev), disk.userDev);
    char back[32];
    ASSERT_EQ(Oxav_UserDevToName(userDev, back, &error), 0) << std::hex << error;
    EXPECT_EQ(back, name);
    OxsDevIdUnion id = {};
    ASSERT_EQ(Oxav_NameToDeviceId(name.c_str(), &id, &error), 0) << std::hex << error;
    EXPECT_EQ(memcmp(&id, &disk.identity, sizeof id), 0);
    // An unknown user device still fills the name, with a placeholder, so the result has to be
    // checked and not the text.
    EXPECT_EQ(Oxav_UserDevToName(4000, back, &error), -2);
    EXPECT_STREQ(back, "harddisk??");
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_NO_SUCH_DEVICE));
}

TEST_F(Core, AMigrationDriverCommandReachesItThroughTheGenericExtension)
{
    DsmHandle connection;
    uint32_t error = 0;
    ASSERT_EQ(DsmOpen(&connection, &error), 0);
    EXPECT_STREQ(connection.devicePath, "\\\\.\\Zarvo2");
    // Only the identity is input; the command fills in the capacity.
    DmDiskSizeBlock size = {disks_[0].identity, 0, 0};
    ASSERT_EQ(platf_OxavCoreDmIocmd(&connection, DM_IOCMD_WIN_GET_DISK_SIZE, &size, sizeof size, &error), 0)
        << std::hex << error;
    qv::san::Topology topology;
    std::string problem;
    ASSERT_TRUE(qv::san::load_topology(fabric_, topology, problem)) << problem;
    bool listed = false;
    // The size is not fixed in the test: it must equal that of some LUN in the topology the
    // machine was built on.
    for (const auto &array : topology.arrays)
        for (const auto &lun : array.luns)
            listed = listed || static_cast<int64_t>(lun.sizeBytes) == size.capacity;
    EXPECT_TRUE(listed) << size.capacity;
    // No disk has this identity, so the driver refuses it: the call gives -3 and the driver's own
    // status comes through in error.
    DmDiskSizeBlock absent = {machinefix::OwnIdentity(0x5A5A5A5A), 0, 0};
    EXPECT_EQ(platf_OxavCoreDmIocmd(&connection, DM_IOCMD_WIN_GET_DISK_SIZE, &absent, sizeof absent, &error),
              -3);
    EXPECT_EQ(error, OXS_STATUS_NOT_FOUND);
    DsmClose(&connection, nullptr, nullptr);
}

TEST_F(Core, AScsiCommandReachesTheDeviceOfItsIdentity)
{
    uint8_t data[36] = {};
    ZarvoSCSICdb_t inquiry = machinefix::Inquiry(sizeof data);
    // The field takes the buffer's address as an integer, so data must stay alive until the
    // command is done.
    inquiry.pExtendedData = reinterpret_cast<uintptr_t>(data);
    ZarvoSCSIStatus_t result = {};
    uint32_t error = 0;
    ASSERT_EQ(platf_OxavCoreScsiCmd(nullptr, &disks_[0].identity, &inquiry, &result, &error), 0)
        << std::hex << error;
    EXPECT_EQ(result.cmdStatus, ZARVO_SCSI_CMD_DONE);
    EXPECT_EQ(result.scsiStatus, 0u);
    // The low five bits of the first INQUIRY byte are the device type, 0 for a disk; the mask
    // drops the three qualifier bits above them. The vendor text starts at byte 8.
    EXPECT_EQ(data[0] & 0x1F, 0); // a disk
    EXPECT_NE(data[8], 0);        // with a vendor
}

// The "uid_attop" of the identity's "dev_conf" record, or -1.
long TopOf(const OxsDevIdUnion &identity)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return -1;
    char full[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&identity), full);
    // The record is keyed by part of the identity's hex text: 80 characters from position 48,
    // which leaves out the first 24 bytes.
    std::string did(full + 48, 80);
    KmdPair key = {const_cast<char *>("did"), did.data()};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    long top = -1;
    if (Kmd_GetRecord(kmd, "dev_conf", &key, &pairs, &count, &error) == 0)
        for (uint32_t i = 0; i < count; ++i)
            if (strcmp(pairs[i].name, "uid_attop") == 0)
                top = strtol(pairs[i].value, nullptr, 16);
    Kmd_FreePairs(pairs, count);
    Kmd_Close(kmd, &error);
    return top;
}

TEST_F(Core, TheAdapterDescriptorOfADiskComesThroughTheBase)
{
    STORAGE_ADAPTER_DESCRIPTOR *descriptor = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(platf_OxavCoreGetAdapterDescriptor(&disks_[0].identity, &descriptor, &error), 0)
        << std::hex << error;
    ASSERT_NE(descriptor, nullptr);
    EXPECT_GE(descriptor->Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
    EXPECT_NE(descriptor->MaximumTransferLength, 0u);
    // On success the descriptor belongs to the caller, who releases it with free.
    free(descriptor);
    // Cleared so that the last check shows the failed call stored no pointer.
    descriptor = nullptr;
    OxsDevIdUnion absent = machinefix::OwnIdentity(0x5A5A5A5A);
    EXPECT_EQ(platf_OxavCoreGetAdapterDescriptor(&absent, &descriptor, &error), -3);
    EXPECT_EQ(error, OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(descriptor, nullptr);
}

TEST_F(Core, AnOverlappedRequestThatPendsIsLeftToTheCaller)
{
    DsmHandle connection;
    uint32_t error = 0;
    ASSERT_EQ(DsmOpen(&connection, &error), 0);
    OVERLAPPED overlapped = {};
    // An auto-reset event that starts unsignalled, to be set when the request completes.
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OxsDevIdUnion identity = disks_[0].identity;
    // The base driver keeps a veto request pending until it is cancelled.
    ASSERT_EQ(DsmDeviceIoControlOverlapped(&connection, IOCTL_OXAV_VETO_REMOVE_DEVICE, &identity,
                                           sizeof identity, nullptr, 0, &overlapped, &error),
              -1);
    // Here -1 with ERROR_IO_PENDING means the request is under way, so overlapped and identity
    // must outlive it.
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_IO_PENDING));
    // Sent without an OVERLAPPED, so the cancel itself is finished when the call returns.
    ASSERT_EQ(DsmDeviceIoControlOverlapped(&connection, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &identity,
                                           sizeof identity, nullptr, 0, nullptr, &error),
              0)
        << error;
    DWORD returned = 0;
    // Waits for the cancelled request to end. Its OVERLAPPED is on this stack and its event is
    // closed next, so neither may go while the driver can still complete it.
    GetOverlappedResult(connection.fileHandle, &overlapped, &returned, TRUE);
    CloseHandle(overlapped.hEvent);
    DsmClose(&connection, nullptr, nullptr);
}

TEST_F(Core, NativeCommandsReachTheDiskAndAnswerItsRefusals)
{
    std::string name = "harddisk" + std::to_string(disks_[0].disk);
    // No array of the machine takes vendor command 0xEE with sub-command 9:
    // both tries end in a check condition.
    EXPECT_EQ(OxavNtScsiVendorCmdEE(name.c_str(), 0x12345678), static_cast<uint32_t>(ERROR_IO_DEVICE));
    EXPECT_NE(OxavNtScsiVendorCmdEE("harddisk99", 1), 0u);
    // A raw disk is no volume.
    VOLUME_DISK_EXTENTS *extents = nullptr;
    // The name is valid but the request is refused, and extents must stay null; the second name
    // matches no disk at all.
    EXPECT_NE(OxavGetVolumeDiskExtents(name.c_str(), &extents), 0u);
    EXPECT_EQ(extents, nullptr);
    EXPECT_NE(OxavGetVolumeDiskExtents("harddisk99", &extents), 0u);
}

TEST_F(Core, SwapExchangesTwoMappingsAndTheirRecordsOnceAndRefusesAStrangeOne)
{
    // The installer makes the log folder; the log writer does not.
    const std::string logs = machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/logs";
    std::filesystem::create_directories(logs);
    ASSERT_STREQ(Oxav_LogDir(), "C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon\\logs\\");
    uint32_t error = 0;
    ASSERT_EQ(OxavDevDb_Open(&g_oxavEngineDevDb, &error), 0) << std::hex << error;
    const machinefix::PseudoDisk a = disks_[0], b = disks_[1];
    const int32_t ua = static_cast<int32_t>(a.userDev), ub = static_cast<int32_t>(b.userDev);
    // The starting point for what follows: each identity's record names the user device the disk
    // was listed with.
    ASSERT_EQ(TopOf(a.identity), ua);
    ASSERT_EQ(TopOf(b.identity), ub);

    // The arguments state the pairs as they are now, ua with a and ub with b; afterwards ua leads
    // to b and ub to a.
    ASSERT_EQ(Oxav_SwapDeviceMappings(ua, &a.identity, ub, &b.identity, 0, &error), 0) << std::hex << error;
    EXPECT_TRUE(Maps(a.userDev, b.identity));
    EXPECT_TRUE(Maps(b.userDev, a.identity));
    EXPECT_EQ(TopOf(a.identity), ub);
    EXPECT_EQ(TopOf(b.identity), ua);
    // Found crossed in the kernel and in the records: nothing changes.
    ASSERT_EQ(Oxav_SwapDeviceMappings(ua, &a.identity, ub, &b.identity, 0, &error), 0);
    // The repeated call returns 0 as well, so only the error value tells an exchange already in
    // place from one just made.
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_LAMS_LOADED));
    EXPECT_TRUE(Maps(a.userDev, b.identity));
    EXPECT_EQ(TopOf(a.identity), ub);

    // The kernel swapped back behind the records' back: a swap finds the
    // kernel as wanted, sends nothing and only exchanges the records.
    OxsSwapTopRecord back = {b.identity, a.identity, OXS_SWAP_TOP_NO_WAIT, 0};
    // Exchanges the kernel's mappings alone. It now has ua with a again, while the records still
    // have ua with b.
    ASSERT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_SWAP_TOP, &back, sizeof back), 0u);
    // The pairs given match the records, not the kernel, so the exchange brings the records back
    // in line with it.
    ASSERT_EQ(Oxav_SwapDeviceMappings(ua, &b.identity, ub, &a.identity, 0, &error), 0) << std::hex << error;
    EXPECT_TRUE(Maps(a.userDev, a.identity));
    EXPECT_EQ(TopOf(a.identity), ua);
    EXPECT_EQ(TopOf(b.identity), ub);

    OxsDevIdUnion stranger = machinefix::OwnIdentity(0x5A5A5A5A);
    // The kernel maps ua to a, not to the stranger, so the swap is refused with -2 and the
    // mismatch is written to the log read below.
    EXPECT_EQ(Oxav_SwapDeviceMappings(ua, &stranger, ub, &b.identity, 0, &error), -2);
    EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG));
    std::ifstream log(logs + "/oxavSwap.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("API: Error: Unexpected userDev/devId mapping in kernel"), std::string::npos);
    OxavDevDb_Close(g_oxavEngineDevDb);
    // The next test opens the database into this same global.
    g_oxavEngineDevDb = nullptr;
}

// The last test of the suite: it restarts the machine.
TEST_F(Core, AfterABootTheBasePutsEachDevConfUserDeviceOnTop)
{
    uint32_t error = 0;
    ASSERT_EQ(OxavDevDb_Open(&g_oxavEngineDevDb, &error), 0) << std::hex << error;
    const machinefix::PseudoDisk a = disks_[0], b = disks_[1];
    const int32_t ua = static_cast<int32_t>(a.userDev), ub = static_cast<int32_t>(b.userDev);
    ASSERT_EQ(Oxav_SwapDeviceMappings(ua, &a.identity, ub, &b.identity, 0, &error), 0) << std::hex << error;
    // Closed before the restart, since the machine it was opened on is about to shut down.
    OxavDevDb_Close(g_oxavEngineDevDb);
    g_oxavEngineDevDb = nullptr;
    Restart();
    // The restart helper's assertions return only from the helper, so a failed boot has to be
    // caught here.
    if (HasFatalFailure())
        return;
    // The swap was made before the shutdown, so a crossed mapping now must have been set up again
    // at boot from the dev_conf records.
    EXPECT_TRUE(Maps(a.userDev, b.identity));
    EXPECT_TRUE(Maps(b.userDev, a.identity));
    EXPECT_EQ(TopOf(a.identity), ub);
    ASSERT_EQ(OxavDevDb_Open(&g_oxavEngineDevDb, &error), 0) << std::hex << error;
    // After the boot ua leads to b, so the pairs are given the other way round from the first
    // swap, and this one undoes it.
    EXPECT_EQ(Oxav_SwapDeviceMappings(ua, &b.identity, ub, &a.identity, 0, &error), 0) << std::hex << error;
    EXPECT_TRUE(Maps(a.userDev, a.identity));
    OxavDevDb_Close(g_oxavEngineDevDb);
    g_oxavEngineDevDb = nullptr;
}

} // namespace

} // namespace oxav_core_e2e_test
