// The base driver's machines: a default machine of its own default fabric,
// booted with simctl for one suite, and the control device "\\.\Zarvo2"
// opened for each test; and the registry changes such machines are made
// with. simsan and simhost go down with the suite (and with the test program).
#pragma once

#include "../../../platform/sim/machine_harness.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/scsi_cdb.h"
#include "qvwin/qvsim.h"
#include "qvwin/windows.h"
#include "qvtest/require.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <string_view>
#include <vector>

namespace machinefix
{

inline const std::string kCurrentControlSet = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

inline bool Alive(pid_t pid)
{
    return alive(pid);
}

// Polls `done` until it holds or 30 s pass.
inline bool Eventually(const std::function<bool()> &done)
{
    return eventually(done);
}

// Makes the entries of the product's supported-device list that begin with
// `prefix` (all of them for "") disk level (flags 1: the disk class with the
// native-disk filter under it) where they are LUN level (flags 5).
inline bool DiskLevel(qv::reg::Registry &r, std::string_view prefix)
{
    const std::string control = kCurrentControlSet + "\\Control\\OxaQuorvanel";
    std::vector<std::string> list;
    if (r.get_multi_string(control, "SupportedDeviceList", list) != qv::reg::Status::ok)
        return false;
    for (std::string &entry : list)
        if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0 &&
            entry.back() == '5')
            entry.back() = '1';
    return r.set_multi_string(control, "SupportedDeviceList", list) == qv::reg::Status::ok;
}

// Sets a DWORD of the base driver's Parameters key (MaximumLogLevel,
// PlatformLogMask).
inline bool SetParameter(qv::reg::Registry &r, const std::string &name, uint32_t value)
{
    return r.set_dword(kCurrentControlSet + "\\Services\\OxavBase\\Parameters", name, value) ==
           qv::reg::Status::ok;
}

// One named-module command through the control device: the block's status
// word, or 0xFFFFFFFF when the device control itself failed.
inline uint32_t Iocmd(HANDLE control, const char *module, uint32_t command, void *data, int32_t length)
{
    IocmdRequest block{};
    strncpy(block.module, module, sizeof block.module - 1);
    block.command = command;
    block.status = 0xFFFF;
    block.data = (uint64_t)(uintptr_t)data;
    block.length = length;
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block, &returned,
                         nullptr))
        return 0xFFFFFFFFu;
    return block.status;
}

// One packet of a packet command.
inline IocmdPacket Packet(uint32_t type, void *buffer, uint32_t length)
{
    return IocmdPacket{type, 0, (uint64_t)(uintptr_t)buffer, length, 0};
}

// One packet command through the control device: the block's status word,
// or 0xFFFFFFFF when the device control itself failed.
inline uint32_t PacketIocmd(HANDLE control, const char *module, uint32_t command,
                            const std::vector<IocmdPacket> &packets)
{
    PacketIocmdRequest block{};
    strncpy(block.module, module, sizeof block.module - 1);
    block.command = command;
    block.count = (uint32_t)packets.size();
    std::copy(packets.begin(), packets.end(), block.packets);
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                         &returned, nullptr))
        return 0xFFFFFFFFu;
    return block.status;
}

// An identity of the base's own owner that no disk has: owner "oxav",
// version 1, kind 2, the tag in the first four bytes of its value.
inline OxsDevIdUnion OwnIdentity(uint32_t tag)
{
    OxsDevIdUnion id{};
    strcpy(id.owner, "oxav");
    id.version = 1;
    id.kind = 2;
    memcpy(id.value, &tag, sizeof tag);
    return id;
}

// One pseudo disk as the device information (command 16385) reports it.
struct PseudoDisk {
    OxsDevIdUnion identity = {};
    uint32_t userDev = 0;
    int32_t disk = -1;
};

// The pseudo disks among the first 64 user devices, by user device number.
inline std::vector<PseudoDisk> PseudoDisks(HANDLE control)
{
    std::vector<PseudoDisk> out;
    for (int32_t number = 0; number < 64; number++) {
        ZarvoWinDeviceInfo info{};
        info.userDev = number;
        info.diskNumber = -1;
        if (Iocmd(control, "oxav", OXS_IOCMD_WIN_GET_DEVICE_INFO, &info, sizeof info) != 0 ||
            info.diskNumber == -1)
            continue;
        out.push_back({info.identity, (uint32_t)info.userDev, info.diskNumber});
    }
    return out;
}

// Times `what` is in `text` (a machine's debug log).
inline size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A machine whose base driver writes its debug messages (level 4) and the
// platform messages of `platformLogMask` to the debug log.
inline e2e::MachineOptions VerboseOptions(uint32_t platformLogMask = 0)
{
    e2e::MachineOptions options;
    options.registry = [platformLogMask](qv::reg::Registry &r) {
        return SetParameter(r, "MaximumLogLevel", 4) &&
               (platformLogMask == 0 || SetParameter(r, "PlatformLogMask", platformLogMask));
    };
    return options;
}

// Reads 4 KiB at the start of a disk: true when the read is answered,
// successfully, within 30 s.
inline bool ReadsBack(int32_t disk)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
    if (h == INVALID_HANDLE_VALUE)
        return false;
    struct Read {
        std::vector<uint8_t> data = std::vector<uint8_t>(4096);
        OVERLAPPED at{};
    };
    auto read = std::make_unique<Read>();
    read->at.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    bool started = ReadFile(h, read->data.data(), (DWORD)read->data.size(), &done, &read->at) ||
                   GetLastError() == ERROR_IO_PENDING;
    bool answered = started && WaitForSingleObject(read->at.hEvent, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(started) << GetLastError();
    EXPECT_TRUE(answered) << name << ": the read was not answered";
    if (started && !answered) {
        // Its answer may still come: the handle, the event, the buffer and
        // the OVERLAPPED it is written to stay.
        (void)read.release();
        return false;
    }
    bool whole = answered && GetOverlappedResult(h, &read->at, &done, FALSE) && done == read->data.size();
    CloseHandle(read->at.hEvent);
    CloseHandle(h);
    return whole;
}

// Sets a packet of a packet command block.
inline void SetPacket(IocmdPacket &packet, uint32_t type, void *buffer, uint32_t length)
{
    packet.packetType = type;
    packet.length = length;
    packet.address = (uint64_t)(uintptr_t)buffer;
}

// Packet command 200 of "oxav" through a control handle: the SCSI command
// `cdb` (its bytes, length, flags and time-out) to the identity's top
// device, reading nExtendedDataBytes into `data` for a data-in command (or
// sending them from it for a data-out one). The
// block's status word with the outcome in *outcome, or 0xFFFFFFFF when the
// device control failed (GetLastError says why).
inline uint32_t ScsiCommand(HANDLE control, OxsDevIdUnion identity, ZarvoSCSICdb_t cdb, void *data,
                            ZarvoSCSIStatus_t *outcome)
{
    PacketIocmdRequest block{};
    strcpy(block.module, "oxav");
    block.command = OXS_PKT_SCSI_CMD;
    block.status = 0xFFFF;
    block.count = cdb.nExtendedDataBytes > 0 ? 4 : 3;
    SetPacket(block.packets[0], IOCMD_PACKET_INPUT, &identity, sizeof identity);
    SetPacket(block.packets[1], IOCMD_PACKET_INPUT, &cdb, sizeof cdb);
    SetPacket(block.packets[2], IOCMD_PACKET_OUTPUT, outcome, sizeof *outcome);
    if (cdb.nExtendedDataBytes > 0)
        SetPacket(block.packets[3], cdb.flags & ZARVO_CDB_DATA_OUT ? IOCMD_PACKET_INPUT : IOCMD_PACKET_OUTPUT,
                  data, (uint32_t)cdb.nExtendedDataBytes);
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                         &returned, nullptr))
        return 0xFFFFFFFFu;
    return block.status;
}

// A TEST UNIT READY record, with the time-out the caller asks for.
inline ZarvoSCSICdb_t TestUnitReady(uint32_t seconds = 0)
{
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    if (seconds != 0) {
        cdb.flags = ZARVO_CDB_USE_TIMEOUT;
        cdb.timeout = seconds;
    }
    return cdb;
}

// A standard INQUIRY record of `length` bytes (data in).
inline ZarvoSCSICdb_t Inquiry(uint8_t length)
{
    ZarvoSCSICdb_t cdb{};
    cdb.arCommandBytes[0] = 0x12;
    cdb.arCommandBytes[4] = length;
    cdb.nCommandBytes = 6;
    cdb.nExtendedDataBytes = length;
    cdb.flags = ZARVO_CDB_DATA_IN;
    return cdb;
}

// The pseudo disks whose volume is on an array of `vendor` (the first bytes
// of the vendor field of its standard INQUIRY data, asked by command 200).
inline std::vector<PseudoDisk> PseudoDisksOf(HANDLE control, std::string_view vendor)
{
    std::vector<PseudoDisk> out;
    for (const PseudoDisk &disk : PseudoDisks(control)) {
        uint8_t data[96] = {};
        ZarvoSCSIStatus_t outcome{};
        if (ScsiCommand(control, disk.identity, Inquiry(sizeof data), data, &outcome) == 0 &&
            std::string_view(reinterpret_cast<const char *>(data + 8), vendor.size()) == vendor)
            out.push_back(disk);
    }
    return out;
}

// A child process that opens "\\.\Zarvo2" and runs its steps with that
// handle one after another, writing each step's u32 answer to its pipe
// (0xFFFFFFFE for every step when the device cannot be opened); with `hold`
// it then waits to be killed, else it exits. It is killed when this object
// goes.
class CommandChild
{
public:
    using Step = std::function<uint32_t(HANDLE control)>;

    CommandChild(std::vector<Step> steps, bool hold)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            HANDLE control = CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            for (const Step &step : steps) {
                uint32_t status = control == INVALID_HANDLE_VALUE ? 0xFFFFFFFEu : step(control);
                if (write(fds[1], &status, sizeof status) != sizeof status)
                    _exit(2);
            }
            if (hold)
                for (;;)
                    pause();
            _exit(0);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    CommandChild(const CommandChild &) = delete;
    CommandChild &operator=(const CommandChild &) = delete;
    ~CommandChild()
    {
        Kill();
        if (fd_ >= 0)
            close(fd_);
    }

    // The next step's answer, or false when none comes within the time.
    bool Answer(uint32_t *status, int milliseconds)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, milliseconds) == 1 && read(fd_, status, sizeof *status) == sizeof *status;
    }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

class BootedMachine : public e2e::SuiteMachine
{
protected:
    // Creates the fabric and the machine of `host`, lets `prepare` (when
    // given) change the machine directory before it boots, and boots it;
    // failures are reported and leave simhost_ at 0.
    static void Boot(const char *host, bool (*prepare)(const std::string &machine) = nullptr)
    {
        e2e::MachineOptions options;
        if (prepare)
            options.prepare = prepare;
        Boot(host, std::move(options));
    }
    static void Boot(const char *host, e2e::MachineOptions options)
    {
        options.host = host;
        StartAsAdministrator(std::move(options));
    }
    static void Halt() { Stop(); }

    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        if (HasFatalFailure())
            return;
        QvSetWow64Process(FALSE);
        control_ =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        if (control_ != INVALID_HANDLE_VALUE)
            CloseHandle(control_);
        QvSetWow64Process(FALSE);
    }

    static std::string DebugLog() { return debug_log(); }

    // Closes the test's control handle and shuts the machine down with
    // simctl, which must report a clean shutdown with no pool left; waits
    // for simhost to end. For the last test of a suite.
    void ShutDownClean()
    {
        CloseHandle(control_);
        control_ = INVALID_HANDLE_VALUE;
        SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
        EXPECT_TRUE(Eventually([] { return !Alive(simhost_); }));
    }

    HANDLE control_ = INVALID_HANDLE_VALUE;
};

// A booted machine whose tests hang an array: the faults are cleared after
// each test.
class HungArrayMachine : public BootedMachine
{
protected:
    void TearDown() override
    {
        if (alive(simhost_))
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        BootedMachine::TearDown();
    }
    // The first pseudo disk of a QRT volume, once one shows, with both
    // storage processors of its array hung; false, with the failure
    // recorded, when there is none or a fault cannot be set.
    bool HungQrtDisk(PseudoDisk &out)
    {
        std::vector<PseudoDisk> qrt;
        if (!Eventually([&] {
                qrt = PseudoDisksOf(control_, "QRT");
                return !qrt.empty();
            })) {
            ADD_FAILURE() << "no pseudo disk of a QRT volume";
            return false;
        }
        out = qrt[0];
        for (const char *processor : {"SPA", "SPB"}) {
            SimctlRun fault =
                run_simctl({"fault", "set", "--fabric", fabric_, "controller", "qrt1", processor, "hung"});
            if (fault.exit_code != 0) {
                ADD_FAILURE() << fault.out << fault.err;
                return false;
            }
        }
        return true;
    }
};

} // namespace machinefix
