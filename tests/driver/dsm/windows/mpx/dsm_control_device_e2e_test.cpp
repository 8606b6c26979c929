// The multipath driver's control device on a booted default machine whose
// MPIO claims the arrays' LUNs: an administrator's program opens
// "\\.\OxavDsm" (and reaches it through "\\.\Zarvo2"), nobody else does; it
// reads every volume and path, reads and writes settings, sets a policy and
// a path's standby, sends SCSI commands to a volume and down one path. simsan
// runs as a child that dies with the suite; simhost goes down with it too.
#include "../../../base/windows/machine_fixture.h"
#include "../../../../platform/unprivileged.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpx_directed_io.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/scsi_cdb.h"

#include <memory>

namespace dsm_control_device_e2e_test
{

namespace
{

constexpr const char *kHost = "MPXCTLHOST";

// One machine serves the whole suite, while each test opens its own handle. Driver settings
// therefore outlive a test: a policy set by one is still there for the next.
class MpxControlMachine : public e2e::SuiteMachine
{
protected:
    // The engine's volume-setting messages (event 18, a multi-bit id) are
    // logged.
    static void SetUpTestSuite()
    {
        // The callback edits the machine's registry and returns whether both writes worked. The
        // mask is 1 << 18 = 0x40000; the policy test waits for a message that this bit lets
        // through.
        Start({.host = kHost, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                   const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavMpx\\Parameters";
                   return r.create_key_path(key) == qv::reg::Status::ok &&
                          r.set_dword(key, "MbLogMaskIndex0Low", 1u << 18) == qv::reg::Status::ok;
               }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        control = Open("\\\\.\\OxavDsm");
        ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        // The handle is still invalid when the test was skipped or the open failed.
        if (control != INVALID_HANDLE_VALUE)
            CloseHandle(control);
    }
    // Static, so that the unprivileged lambda can call it without the fixture.
    static HANDLE Open(const char *name)
    {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Sends one command on the test's handle. The module name selects who handles it, and the
    // driver's own status comes back.
    uint32_t Cmd(const char *module, uint32_t command, void *data, uint32_t length)
    {
        return machinefix::Iocmd(control, module, command, data, (int32_t)length);
    }
    // Every open volume by instance, until the driver answers 3.
    std::vector<std::unique_ptr<MpxVolInfoByInstance>> Volumes()
    {
        // A missing volume is a gap and not the end, so the loop goes on past it. Instances
        // answering 0, no such volume, 0 and then path not joined yield two records. Any other
        // answer is a test failure, and 256 bounds the loop if the end never comes.
        std::vector<std::unique_ptr<MpxVolInfoByInstance>> out;
        for (uint64_t n = 0; n < 256; n++) {
            auto request = std::make_unique<MpxVolInfoByInstance>();
            // The driver refuses a record whose reserved word is not zero, so each request starts
            // cleared.
            std::memset(request.get(), 0, sizeof *request);
            request->instance = n;
            request->extensionClass = MPX_EXT_CLASS_ANY;
            uint32_t answer =
                Cmd("Mpx", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, request.get(), sizeof *request);
            if (answer == MP_STATUS_PATH_NOT_JOINED)
                break;
            if (answer == 0)
                out.push_back(std::move(request));
            else
                EXPECT_EQ(answer, OXS_STATUS_NO_SUCH_VOLUME) << n;
        }
        return out;
    }
    // The volumes once MPIO has offered every path: each volume with four.
    std::vector<std::unique_ptr<MpxVolInfoByInstance>> SettledVolumes()
    {
        // Reads the whole set again on each attempt, since paths arrive while it waits. On a
        // timeout the last reading is still returned, so callers check for an empty list before
        // they use the first volume.
        std::vector<std::unique_ptr<MpxVolInfoByInstance>> volumes;
        EXPECT_TRUE(machinefix::Eventually([&] {
            volumes = Volumes();
            // An empty list would pass the loop below without a single check, so it counts as not
            // settled.
            if (volumes.empty())
                return false;
            for (auto &v : volumes)
                if (v->info.pathCount != 4)
                    return false;
            return true;
        }));
        return volumes;
    }
    HANDLE control = INVALID_HANDLE_VALUE;
};

TEST_F(MpxControlMachine, AnAdministratorOpensTheDeviceAndNobodyElse)
{
    HANDLE base = Open("\\\\.\\Zarvo2");
    ASSERT_NE(base, INVALID_HANDLE_VALUE);
    // The base driver forwards the multipath modules to this device.
    MpxExtModeInfo mode{};
    EXPECT_EQ(machinefix::Iocmd(base, "Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), 0u);
    // The record was sent zeroed, so the 1 comes from the driver's answer.
    EXPECT_EQ(mode.periodicInterval, 1u);
    CloseHandle(base);

    // The lambda reports by its code: 0 for access denied, 1 if the device opened, 2 for another
    // error. The handle it tries is its own, because the fixture's was opened with administrator
    // rights.
    int code = unprivileged::run([] {
        HANDLE h = Open("\\\\.\\OxavDsm");
        if (h != INVALID_HANDLE_VALUE)
            return 1;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
    });
    EXPECT_EQ(code, 0);

    // A control code of the base's device only.
    uint8_t identity[64] = {};
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(control, IOCTL_OXAV_VETO_REMOVE_DEVICE, identity, sizeof identity, nullptr,
                                 0, &returned, nullptr));
    // This is the Win32 form of an invalid device request, which is how the driver turns down a
    // code it does not handle.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
}

TEST_F(MpxControlMachine, ModulesAreRoutedByNameAndTheFirstCommandStartsThePeriodicUpdate)
{
    // The buffer has exactly the size the command expects. Obsolete or not, the command checks its
    // size first: 4119 bytes bring a size error instead of the obsolete status.
    std::vector<uint8_t> data(MP_IOCMD_OBSOLETE_17_BYTES, 0);
    for (const char *module : {"Mpc", "Mpaa", "Mpx"})
        EXPECT_EQ(Cmd(module, MP_IOCMD_OBSOLETE_17, data.data(), data.size()), OXS_STATUS_OBSOLETE) << module;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_OBSOLETE_17, data.data(), 4119), OXS_STATUS_BAD_SIZE);
    // Names are compared exactly, so a trailing space or capitals miss the "mpio" module that
    // other tests reach.
    for (const char *module : {"mpio ", "MPIO"})
        EXPECT_EQ(Cmd(module, MP_IOCMD_OBSOLETE_17, data.data(), data.size()), OXS_STATUS_INVALID_ARGUMENT)
            << module;
    EXPECT_EQ(Cmd("Mpx", 999, data.data(), 8), OXS_STATUS_UNKNOWN_COMMAND);
    std::string log;
    // The message can reach the log after the command has returned, hence the polling.
    EXPECT_TRUE(machinefix::Eventually([&] {
        log = debug_log();
        return log.find("MpxIocmd cmd 999 is Unrecognized.") != std::string::npos;
    }));
    const std::string once = "MpxPeriodicCallout: Enable Periodic StSys update";
    size_t first = log.find(once);
    EXPECT_NE(first, std::string::npos);
    // The search resumes one character past the first match. Several commands have been sent by
    // now, yet the update may be enabled only once per boot.
    EXPECT_EQ(log.find(once, first + 1), std::string::npos);
}

TEST_F(MpxControlMachine, EveryVolumeWithItsFourPathsAndTheMpioIdentities)
{
    auto volumes = SettledVolumes();
    ASSERT_FALSE(volumes.empty());
    for (auto &v : volumes) {
        ASSERT_EQ(v->info.pathCount, 4);
        // Bytes 8 to 15 of INQUIRY data hold the vendor; three characters are enough to tell the
        // arrays apart.
        std::string vendor(reinterpret_cast<const char *>(v->info.paths[0].inquiry + 8), 3);
        EXPECT_TRUE(vendor == "OXA" || vendor == "QRT") << vendor;
        // Command 100 of "mpio" turns each path's number back into its identity.
        for (int i = 0; i < v->info.pathCount; i++) {
            const MpxPathInfo &path = v->info.paths[i];
            // The number goes in and the identity comes back in the same record, so each path
            // starts with a fresh one.
            OxsDeviceIdInfo info{};
            info.userDev = (uint32_t)path.userDevice;
            ASSERT_EQ(Cmd("mpio", OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info), 0u);
            EXPECT_EQ(std::memcmp(&info.deviceId, &path.devId, sizeof path.devId), 0);
            EXPECT_EQ(Cmd("mpio", OXS_IOCMD_GET_DEVICE_ID, &info, 119), OXS_STATUS_BAD_SIZE);
        }
    }
    OxsDeviceIdInfo none{};
    none.userDev = 0xFFFFFFFFu;
    EXPECT_EQ(Cmd("mpio", OXS_IOCMD_GET_DEVICE_ID, &none, sizeof none), OXS_STATUS_INVALID_ARGUMENT);
    uint8_t swap[80] = {};
    // The command is known but refused, which is a different answer from that for an unknown
    // command.
    EXPECT_EQ(Cmd("mpio", OXS_IOCMD_WIN_DSM_SWAP_TOP, swap, sizeof swap), OXS_STATUS_NOT_ALLOWED);

    // A non-zero reserved word fails and leaves the record as sent.
    auto request = std::make_unique<MpxVolInfoByInstance>();
    std::memset(request.get(), 0, sizeof *request);
    request->reserved = 1;
    // A count no volume here has, so a record the driver had filled in would show.
    request->info.pathCount = 77;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, request.get(), sizeof *request),
              OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(request->info.pathCount, 77);
}

TEST_F(MpxControlMachine, SettingsAreValidatedAndAPolicyIsSet)
{
    MpxExtModeInfo mode{};
    // A name that belongs to no module does not make the read fail.
    std::strcpy(mode.moduleName, "no such module");
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), 0u);
    EXPECT_EQ(mode.lamSetting420, 1u);
    EXPECT_EQ(mode.pathTestInterval, 120u);
    EXPECT_EQ(mode.defaultPolicy, 0u);
    // Each bad record is a copy of valid settings with one field out of range, so the refusal can
    // only be due to that field: an interval of 2001 here, a policy of 10 below.
    MpxExtModeInfo bad = mode;
    bad.periodicInterval = 2001;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_SET_EXT_MODE, &bad, sizeof bad), OXS_STATUS_INVALID_ARGUMENT);
    bad = mode;
    bad.defaultPolicy = 10;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_SET_EXT_MODE, &bad, sizeof bad), OXS_STATUS_INVALID_ARGUMENT);
    // Reads the settings back to show that a refused record left the interval alone.
    MpxExtModeInfo again{};
    std::strcpy(again.moduleName, "no such module");
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_GET_EXT_MODE, &again, sizeof again), 0u);
    EXPECT_EQ(again.periodicInterval, mode.periodicInterval);

    auto volumes = SettledVolumes();
    ASSERT_FALSE(volumes.empty());
    MpxVolMode set{};
    // Identity and mode are taken from the volume as read. Only the fields changed below differ
    // from what the driver already holds, so the rest of the mode is written back unchanged.
    set.identity = volumes[0]->info.identity;
    set.mode = volumes[0]->info.mode;
    set.mode.policy = 3;
    set.mode.priority = 0;
    // The record sent always has a threshold of at least 1.
    if (set.mode.streamThreshold == 0)
        set.mode.streamThreshold = 1;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_SET_VOL_MODE, &set, sizeof set), 0u);
    const std::string line = "set to Policy RoundRobin";
    EXPECT_TRUE(machinefix::Eventually([&] { return debug_log().find(line) != std::string::npos; }));
    // The same mode again changes nothing and says nothing.
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_SET_VOL_MODE, &set, sizeof set), 0u);
    ASSERT_EQ(Cmd("Mpx", 999, &set, 8), OXS_STATUS_UNKNOWN_COMMAND); // a marker after it
    std::string log;
    EXPECT_TRUE(machinefix::Eventually([&] {
        log = debug_log();
        return log.rfind("MpxIocmd cmd 999 is Unrecognized.") > log.find(line);
    }));
    // A second copy of the line would mean that the repeated mode was treated as a change.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
    // Reads the volume by its identity this time, so the stored policy is confirmed by another
    // lookup than the one by instance.
    auto byId = std::make_unique<MpxVolInfoById>();
    std::memset(byId.get(), 0, sizeof *byId);
    byId->identity = set.identity;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get(), sizeof *byId), 0u);
    EXPECT_EQ(byId->info.mode.policy, 3u);
}

TEST_F(MpxControlMachine, APathGoesToStandbyForTheUserAndBack)
{
    auto volumes = SettledVolumes();
    ASSERT_FALSE(volumes.empty());
    // A copy, of which only the path's number is used; the standby state is always read afresh
    // from the driver.
    MpxPathInfo path = volumes[0]->info.paths[0];
    MpxPathMode mode{};
    mode.userDevice = (uint32_t)path.userDevice;
    // 1 puts the path on standby and 0 takes it back.
    mode.mode = 1;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode), 0u);
    auto read = std::make_unique<MpxPathInfo>();
    std::memset(read.get(), 0, sizeof *read);
    read->userDevice = path.userDevice;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_GET_PATH_INFO, read.get(), sizeof *read), 0u);
    EXPECT_EQ(read->standby, 1u);
    EXPECT_EQ(read->standbyReason, 0u);
    // Undoes the standby, since the machine is shared with the other tests.
    mode.mode = 0;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_SET_PATH_MODE, &mode, sizeof mode), 0u);
    // The record goes out again as the first answer left it, so this relies on its userDevice
    // still naming the path.
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_GET_PATH_INFO, read.get(), sizeof *read), 0u);
    EXPECT_EQ(read->standby, 0u);
}

TEST_F(MpxControlMachine, ScsiCommandsToAVolumeAndDownOnePath)
{
    auto volumes = SettledVolumes();
    ASSERT_FALSE(volumes.empty());
    // Refers into the first record, so the list of volumes must stay alive to the end of the test.
    const MpxVolInfo &volume = volumes[0]->info;

    // Packet 200 of "mpio" with the volume's identity: an INQUIRY through
    // the volume's path selection.
    OxsDevIdUnion identity = volume.identity;
    ZarvoSCSICdb_t cdb = machinefix::Inquiry(96);
    ZarvoSCSIStatus_t status;
    // Filled with 0xEE so that the zero statuses checked below must have been written by the
    // driver.
    std::memset(&status, 0xEE, sizeof status);
    uint8_t data[96] = {};
    PacketIocmdRequest block{};
    std::strcpy(block.module, "mpio");
    block.command = OXS_PKT_SCSI_CMD;
    // The command expects its packets in this order: identity and CDB as input, then status and
    // data as output.
    block.count = 4;
    auto packet = [&](int i, uint32_t type, void *buffer, uint32_t length) {
        machinefix::SetPacket(block.packets[i], type, buffer, length);
    };
    packet(0, IOCMD_PACKET_INPUT, &identity, sizeof identity);
    packet(1, IOCMD_PACKET_INPUT, &cdb, sizeof cdb);
    packet(2, IOCMD_PACKET_OUTPUT, &status, sizeof status);
    packet(3, IOCMD_PACKET_OUTPUT, data, sizeof data);
    DWORD returned = 0;
    // The call itself succeeds whenever the block is processed, and the command's result is in
    // block.status. The malformed block below also returns TRUE, so both have to be checked.
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                                &returned, nullptr));
    EXPECT_EQ(block.status, 0u);
    EXPECT_EQ(status.cmdStatus, 0u);
    EXPECT_EQ(status.scsiStatus, 0u);
    // Compares the vendor field with the one recorded for the first path. The driver chooses the
    // path, but each path of the volume leads to the same array vendor.
    EXPECT_EQ(std::memcmp(data + 8, volume.paths[0].inquiry + 8, 8), 0);

    // Three descriptors of the wrong kinds.
    block.count = 3;
    // Each direction is the reverse of the valid request above.
    packet(0, IOCMD_PACKET_OUTPUT, &identity, sizeof identity);
    packet(1, IOCMD_PACKET_OUTPUT, &cdb, sizeof cdb);
    packet(2, IOCMD_PACKET_INPUT, &status, sizeof status);
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                                &returned, nullptr));
    EXPECT_EQ(block.status, OXS_STATUS_INVALID_ARGUMENT);

    // Command 15: INQUIRY down the volume's second path into this process's
    // buffer.
    DirectedIoRequest directed{};
    // Names the path itself, so the driver's path selection is not involved.
    directed.pathId = (uint32_t)volume.paths[1].userDevice;
    directed.cdbLength = 6;
    directed.cdb[0] = 0x12;
    // Byte 4 of a six-byte INQUIRY is the allocation length. It is set to the same 96 bytes as
    // dataLength, so device and driver agree on the transfer.
    directed.cdb[4] = sizeof data;
    directed.dataLength = sizeof data;
    // The buffer still holds the first INQUIRY's answer; without clearing it the comparison could
    // pass on old bytes.
    std::memset(data, 0, sizeof data);
    // The address travels as a 64-bit number and the driver writes straight to it, so the buffer
    // must remain valid until the command returns.
    directed.data = (uint64_t)(uintptr_t)data;
    directed.direction = MPX_DIRECTED_IO_FROM_DEVICE;
    ASSERT_EQ(Cmd("Mpx", MP_IOCMD_DIRECTED_IO, &directed, sizeof directed), 0u);
    EXPECT_EQ(directed.resultFlags, 14u);
    EXPECT_EQ(directed.commandStatus, 0u);
    EXPECT_EQ(directed.scsiStatus, 0u);
    EXPECT_EQ(std::memcmp(data + 8, volume.paths[1].inquiry + 8, 8), 0);
    // A buffer address the process has not mapped.
    directed.data = 8;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_DIRECTED_IO, &directed, sizeof directed), OXS_STATUS_COPY_OUT_FAILED);
    // The bad address is still in place, yet the answer is now an invalid argument: the CDB length
    // is checked before any data is copied out.
    directed.cdbLength = 17;
    EXPECT_EQ(Cmd("Mpx", MP_IOCMD_DIRECTED_IO, &directed, sizeof directed), OXS_STATUS_INVALID_ARGUMENT);
}

} // namespace

} // namespace dsm_control_device_e2e_test
