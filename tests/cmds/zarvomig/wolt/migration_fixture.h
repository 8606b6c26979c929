// The machine of the engine's e2e suites: a booted default machine with the
// array modules' list seeded and two pseudo disks given an MBR each, the
// source on the Kalderion array and the target on the QRT array, and what the tests read of the drivers, the
// KMD store, the logs and the database.
#pragma once

#include "wolt_api.h"
#include "wolt_db.h"
#include "wolt_platform.h"

#include "../core/kmd_fields.h"
#include "machine_fixture.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/lam.h"
#include "oxav_removal.h"
#include "wolt_qv.h"

#include <csignal>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace woltfix
{

class Migration : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot("WOLTENGINE"); }
    static void TearDownTestSuite() { Halt(); }
    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        if (HasFatalFailure())
            return;
        unsetenv("WOLT_SHIM_PCT_INSYNC");
        // The pair is chosen once: a commit exchanges the disks' numbers,
        // and each test finds its devices' disks by identity.
        static machinefix::PseudoDisk source, target;
        if (source.disk < 0) {
            std::vector<machinefix::PseudoDisk> kald = machinefix::PseudoDisksOf(control_, "OXA");
            std::vector<machinefix::PseudoDisk> qrt = machinefix::PseudoDisksOf(control_, "QRT");
            std::vector<machinefix::PseudoDisk> all = machinefix::PseudoDisks(control_);
            ASSERT_GE(all.size(), 2u);
            source = kald.empty() ? all[0] : kald[0];
            target = qrt.empty() || memcmp(&qrt[0].identity, &source.identity, 64) == 0 ? all[1] : qrt[0];
        }
        // The array identification modules the setup describes devices by.
        const char *modules[] = {"managed:kald", "managed:vortagen", nullptr};
        ASSERT_EQ(LamWriteLamsFile(modules), 0u);
        source_ = Current(source);
        target_ = Current(target);
        logs_ = machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/logs";
        std::filesystem::create_directories(logs_);
        WriteMbr(source_.disk, 0x07);
        WriteMbr(target_.disk, 0x07);
        // The handles the MBRs were written through are closed once the
        // devices no longer count as in use.
        for (const machinefix::PseudoDisk *disk : {&source_, &target_})
            EXPECT_TRUE(machinefix::Eventually([&] {
                int32_t inUse = 1;
                uint32_t error = 0;
                return platf_OxavCoreDeviceInUse(&disk->identity, &inUse, &error) == 0 && inUse == 0;
            }));
    }
    void TearDown() override
    {
        uint32_t count = 0;
        WoltSessionInfo *sessions = nullptr;
        uint32_t detail = 0;
        if (Wolt_GetSessions(&count, &sessions, 0, &detail) == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t handle = sessions[i].handle, code = 0;
                WoltApi_Abort(&handle, &code);
                WoltApi_Cleanup(&handle, 0, 1, &code);
            }
            free(sessions);
        }
        machinefix::BootedMachine::TearDown();
    }
    // The disk that shows the identity now.
    machinefix::PseudoDisk Current(const machinefix::PseudoDisk &disk)
    {
        for (const machinefix::PseudoDisk &now : machinefix::PseudoDisks(control_))
            if (memcmp(&now.identity, &disk.identity, sizeof disk.identity) == 0)
                return now;
        return disk;
    }
    static std::string Name(const machinefix::PseudoDisk &disk)
    {
        return "harddisk" + std::to_string(disk.disk);
    }
    // An MBR with a signature, one partition of `type` and the boot mark.
    void WriteMbr(int32_t disk, uint8_t type, bool signature = true)
    {
        std::vector<uint8_t> sector(512, 0);
        if (signature)
            sector[440] = 0x44, sector[441] = 0x33, sector[442] = 0x22, sector[443] = 0x11;
        sector[450] = type;
        sector[510] = 0x55, sector[511] = 0xAA;
        HANDLE h =
            CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(h, sector.data(), 512, &done, nullptr)) << GetLastError();
        CloseHandle(h);
    }
    std::vector<uint8_t> Sector0(int32_t disk)
    {
        std::vector<uint8_t> sector(512, 0);
        HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(disk)).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(h, sector.data(), 512, &done, nullptr));
        CloseHandle(h);
        return sector;
    }
    std::string Log(const char *module)
    {
        std::ifstream in(logs_ + "/" + module + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The state of the migration as the status report gives it.
    int32_t State(uint32_t handle)
    {
        uint32_t count = 1, detail = 0;
        WoltSessionInfo info = {};
        info.handle = handle;
        WoltSessionInfo *sessions = &info;
        uint32_t rc = Wolt_GetSessions(&count, &sessions, 1, &detail);
        return rc == 0 ? info.state : -static_cast<int32_t>(detail);
    }
    uint32_t AccessMask(const OxsDevIdUnion &identity)
    {
        uint32_t status = 0;
        if (WoltQV_OxavInit(&status) != 0)
            return 99;
        DmLimitAccessBlock shown = {identity, 0, 0, 0};
        platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_LIMIT_ACCESS_STATUS, &shown, sizeof shown,
                              &status);
        WoltQV_OxavFini(&status);
        return shown.mask;
    }
    uint32_t Setup(const std::string &source, const std::string &target, uint32_t *code)
    {
        MigCliSetupParams params = {};
        uint32_t handle = 0;
        uint32_t rc = WoltApi_Setup(WOLT_TECH_TEST, source.c_str(), target.c_str(), &params, &handle, code);
        return rc == 0 ? handle : 0x80000000u | rc;
    }
    // What a program run on this machine printed and its exit status.
    struct Ran {
        int code = -1;
        std::string out;
    };
    // Runs `program` on the machine with its standard output and error on
    // one pipe and `input` as its standard input; `user` other than 0 runs
    // it as that user.
    Ran RunProgram(const char *program, std::vector<std::string> args, const std::string &input = "",
                   uid_t user = 0)
    {
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return {};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            dup2(in[0], 0);
            close(out[0]);
            close(in[1]);
            setenv("QV_MACHINE", machine_.c_str(), 1);
            if (user != 0 && setuid(user) != 0)
                _exit(126);
            std::vector<char *> argv{const_cast<char *>(program)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
            ADD_FAILURE() << "input";
        close(in[1]);
        Ran ran;
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            ran.out.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ran;
    }
    // Starts `program` with `args` on this machine; its standard output
    // comes through *out.
    pid_t Client(const char *program, std::vector<std::string> args, int *out)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            setenv("QV_MACHINE", machine_.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(program)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(fds[1]);
        *out = fds[0];
        return pid;
    }
    static void KillClient(pid_t pid, int out)
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    // The bytes at `offset` of a device, read through the migration driver
    // (beneath its access limits).
    std::vector<uint8_t> Bytes(const OxsDevIdUnion &identity, uint64_t offset, uint32_t length)
    {
        std::vector<uint8_t> data(length, 0);
        uint32_t status = 0;
        if (WoltQV_OxavInit(&status) == 0) {
            EXPECT_EQ(WoltQV_DeviceRw(&identity, offset, length, data.data(), &status), 0)
                << std::hex << status;
            WoltQV_OxavFini(&status);
        }
        return data;
    }
    // The migration driver's status block of a device for `command`.
    template <typename Block> Block Status(uint32_t command, Block block)
    {
        uint32_t status = 0;
        if (WoltQV_OxavInit(&status) == 0) {
            EXPECT_EQ(platf_OxavCoreDmIocmd(&g_woltDevDb->connection, command, &block, sizeof block, &status),
                      0)
                << std::hex << status;
            WoltQV_OxavFini(&status);
        }
        return block;
    }
    // The fields of the record of `property` keyed by name = value, as
    // name=value lines; empty without a record.
    static std::string Fields(const char *property, const char *name, const char *value)
    {
        return kmdfix::Fields(property, name, value);
    }
    static std::string Hex(const OxsDevIdUnion &identity)
    {
        char text[OXS_DEVICE_ID_HEX_CHARS];
        OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&identity), text);
        return text;
    }
    // The number of the migration driver's records that name the device.
    static int DmRecords(const OxsDevIdUnion &identity)
    {
        int found = 0;
        for (const char *property : {WOLT_KMD_REDIRECT, WOLT_KMD_ACCESS, WOLT_KMD_CLONING, WOLT_KMD_FUNNEL})
            for (const char *name : {"src", "tgt"})
                found += !Fields(property, name, Hex(identity).c_str()).empty();
        return found;
    }
    // "uid_attop" of the device's "dev_conf" record; -1 without one.
    static long TopOf(const OxsDevIdUnion &identity)
    {
        std::string fields = Fields("dev_conf", "did", Hex(identity).substr(48).c_str());
        size_t at = fields.find("uid_attop=");
        return at == std::string::npos ? -1 : strtol(fields.c_str() + at + 10, nullptr, 16);
    }
    // The text db5.3_dump prints of the migration table.
    std::string DumpTable()
    {
        std::string table = machine_ + "/fs/C/Program Files/OXA/Quorvanel/davo/db/umdDB";
        std::string out;
        if (FILE *dump = popen(("db5.3_dump " + std::string("'") + table + "' 2>&1").c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, dump))
                out += line;
            pclose(dump);
        }
        return out;
    }
    // True when the source is held by the migration driver's suspension.
    bool SourceSuspended()
    {
        uint32_t status = 0;
        if (WoltQV_OxavInit(&status) != 0)
            return false;
        DmSuspendIoBlock shown = {};
        shown.device = source_.identity;
        bool held = platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_SUSPEND_IO_STATUS, &shown,
                                          sizeof shown, &status) == 0 &&
                    shown.suspend == 1;
        WoltQV_OxavFini(&status);
        return held;
    }
    machinefix::PseudoDisk source_, target_;
    std::string logs_;
};

} // namespace woltfix
