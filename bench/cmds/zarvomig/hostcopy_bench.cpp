// The host-copy service's speed on a booted default machine: kald-vol0
// copied to qrt-vol0 by a HostCopy migration (from its sync to the state
// sourceSelected, throttle 0), against a plain copy of the same LUN by this
// program, 256 KiB reads of \\.\PhysicalDriveN each written to the target's
// drive; then the HostCopy migration again while `simctl io` writes to the
// source. Prints MB/s of each and the ratios to the plain copy, one run.
#include "booted_machine.h"

#include "qv/machine.h"
#include "qv/san/fabric.h"
#include "qv/storport/ioctl.h"
#include "oxav_mpapi/lam.h"
#include "wolt_qv.h"

#include <qvwin/windows.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char *kHost = "HOSTCOPYBENCH";
constexpr uint64_t kLun = 256ull << 20;
constexpr DWORD kBlock = 256u << 10;

HANDLE open_disk(int disk, DWORD access)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

uint64_t disk_size(int disk)
{
    HANDLE h = open_disk(disk, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DISK_GEOMETRY_EX geometry{};
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                              &got, nullptr);
    CloseHandle(h);
    return ok ? static_cast<uint64_t>(geometry.DiskSize.QuadPart) : 0;
}

// The first 256 MiB disk of a Kalderion volume (kald-vol0) and of another
// array's (qrt-vol0).
bool find_disks(int &source, int &target)
{
    source = target = -1;
    for (int disk = 0; disk < 16; ++disk) {
        if (disk_size(disk) != kLun)
            continue;
        WoltArrayDeviceInfo info{};
        uint32_t status = 0;
        std::string name = "harddisk" + std::to_string(disk);
        if (WoltQV_GetArrayDeviceInfo(name.c_str(), &info, &status) != 0)
            continue;
        int &slot = info.kalderion ? source : target;
        if (slot < 0)
            slot = disk;
    }
    return source >= 0 && target >= 0;
}

// An MBR with one partition, as a disk that setup takes holds.
bool write_mbr(int disk)
{
    std::vector<uint8_t> sector(512, 0);
    sector[440] = 0x44, sector[441] = 0x33, sector[442] = 0x22, sector[443] = 0x11;
    sector[450] = 0x07;
    sector[510] = 0x55, sector[511] = 0xAA;
    HANDLE h = open_disk(disk, GENERIC_READ | GENERIC_WRITE);
    DWORD done = 0;
    bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, sector.data(), 512, &done, nullptr) && done == 512;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return ok;
}

// MB/s of a plain copy of the source's drive onto the target's; 0 on failure.
double plain_copy(int source, int target)
{
    HANDLE in = open_disk(source, GENERIC_READ), out = open_disk(target, GENERIC_READ | GENERIC_WRITE);
    std::vector<uint8_t> buffer(kBlock);
    bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
    auto start = Clock::now();
    for (uint64_t at = 0; ok && at < kLun; at += kBlock) {
        DWORD got = 0, put = 0;
        ok = ReadFile(in, buffer.data(), kBlock, &got, nullptr) && got == kBlock &&
             WriteFile(out, buffer.data(), kBlock, &put, nullptr) && put == kBlock;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (HANDLE h : {in, out})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    return ok ? kLun / 1048576.0 / seconds : 0;
}

// The text zarvomig prints, its exit status through `code`.
std::string zarvomig(const std::string &machine, const std::string &args, int &code)
{
    std::string command = "QV_MACHINE='" + machine + "' '" + ZARVOMIG_PATH + "' " + args + " </dev/null 2>&1";
    std::string out;
    code = -1;
    if (FILE *p = popen(command.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, p))
            out += line;
        int status = pclose(p);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

// MB/s of a HostCopy migration from its sync to sourceSelected; 0 on
// failure. The migration is aborted and cleaned up afterwards.
double host_copy(const std::string &machine, int source, int target, bool written)
{
    int code = 0;
    std::string setup;
    // The plain copy's handles count as uses of the target for a moment
    // after they are closed.
    for (auto until = Clock::now() + std::chrono::seconds(30);;) {
        setup = zarvomig(machine,
                         "setup -tt HOSTCOPY -src harddisk" + std::to_string(source) + " -tgt harddisk" +
                             std::to_string(target) + " -tv 0 -no",
                         code);
        if (setup.find("DAVO error(63)") == std::string::npos || Clock::now() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    size_t at = setup.find("Migration Handle = ");
    if (code != 0 || at == std::string::npos) {
        std::fprintf(stderr, "setup: %s\n", setup.c_str());
        return 0;
    }
    std::string handle = setup.substr(at + 19, setup.find_first_of("\r\n", at + 19) - at - 19);
    pid_t writer = -1;
    auto start = Clock::now();
    zarvomig(machine, "sync -handle " + handle + " -no", code);
    bool ok = code == 0;
    if (ok && written) {
        // Writes to the source all along the copy.
        writer = fork();
        if (writer == 0) {
            int none = open("/dev/null", O_WRONLY);
            dup2(none, 1);
            for (int round = 0; round < 1000; ++round)
                machine_reads::run({SIMCTL_PATH, "io", machine, "--disk", std::to_string(source), "--offset",
                                    std::to_string((round % 24 + 1) << 23), "--size", "4M", "--seed",
                                    std::to_string(round + 2), "--write-only"});
            _exit(0);
        }
    }
    while (ok) {
        std::string query = zarvomig(machine, "query -hd " + handle, code);
        if (query.find("sourceSelected") != std::string::npos)
            break;
        ok = query.find("Percent InSync") != std::string::npos &&
             Clock::now() - start < std::chrono::minutes(10);
        if (!ok)
            std::fprintf(stderr, "query: %s\n", query.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (writer > 0) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    zarvomig(machine, "abort -hd " + handle + " -no", code);
    zarvomig(machine, "cleanup -hd " + handle + " -no", code);
    return ok ? kLun / 1048576.0 / seconds : 0;
}

} // namespace

int main()
{
    return zarvomig_bench::with_booted_machine(kHost, [](const std::string &machine) {
        int status = 1;
        setenv("QV_MACHINE", machine.c_str(), 1);
        const char *modules[] = {"managed:kald", "managed:vortagen", nullptr};
        int source = -1, target = -1;
        // The volumes' disks appear a moment after the boot.
        bool found = LamWriteLamsFile(modules) == 0;
        for (auto until = Clock::now() + std::chrono::seconds(60); found && !find_disks(source, target);) {
            found = Clock::now() < until;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (found && write_mbr(source) && write_mbr(target)) {
            double plain = plain_copy(source, target);
            write_mbr(target);
            double quiet = host_copy(machine, source, target, false);
            double written = host_copy(machine, source, target, true);
            if (plain > 0 && quiet > 0 && written > 0) {
                std::printf("plain copy of kald-vol0 (256 KiB reads and writes): %.1f MB/s\n", plain);
                std::printf("HostCopy, source idle:    %.1f MB/s, ratio to the plain copy %.2f\n", quiet,
                            quiet / plain);
                std::printf("HostCopy, source written: %.1f MB/s, ratio to the plain copy %.2f\n", written,
                            written / plain);
                status = 0;
            } else {
                std::fprintf(stderr, "a copy failed: plain %.1f, HostCopy %.1f and %.1f MB/s\n", plain, quiet,
                             written);
            }
        } else {
            std::fprintf(stderr, "no kald-vol0 and qrt-vol0 disks\n");
        }
        return status;
    });
}
