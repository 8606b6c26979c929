// simctl io [DIR] --disk N [--verify-disk M] [--offset BYTES] [--size BYTES]
//           [--block BYTES] [--seed N] [--write-only | --read-only]
// Writes a seeded pattern through \\.\PhysicalDriveN, then reads it back
// and checks it (through \\.\PhysicalDriveM when given: another path to the
// same LUN). Prints what it moved, the number of errors (failed requests and
// blocks that do not hold the pattern) and the throughput; exits 1 when
// there was any error.
#include "command.h"
#include "simhost_link.h"

#include "qv/machine.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace simctl
{
namespace
{

// Runs one seeded write pass and one read pass over a byte range of a disk and counts what went
// wrong. run_io parses the options, opens a handle for each wanted pass and checks the range
// against every open disk before the first byte is written. Both passes step through the range in
// blocks and derive the expected bytes from seed and disk offset alone, so nothing is carried from
// the write to the read. A --read-only run can therefore check what an earlier --write-only run
// left, given the same seed and range, even with another block size.
constexpr const char *kUsage =
    "[DIR] --disk N [--verify-disk M] [--offset BYTES] [--size BYTES] [--block BYTES] "
    "[--seed N] [--write-only | --read-only]";

// The defaults move 1 MiB in 16 blocks of 64 KiB from the start of the disk. A disk number of -1
// means not given: parse refuses that for disk, while for verifyDisk it makes the read pass use
// disk itself.
struct Options {
    std::string dir;
    long disk = -1;
    long verifyDisk = -1;
    uint64_t offset = 0;
    uint64_t size = 1u << 20;
    uint64_t block = 64u << 10;
    uint64_t seed = 1;
    bool write = true;
    bool read = true;
};

// Takes decimal digits with an optional K, M or G in either case, as powers of 1024: "64k" gives
// digits "64" and unit 1024, so 65536. A sign, a space or a suffix without digits is refused, and
// out is then left as it was.
bool parse_number(const std::string &text, uint64_t &out)
{
    if (text.empty())
        return false;
    uint64_t unit = 1;
    std::string digits = text;
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
    if (last == 'K' || last == 'M' || last == 'G') {
        unit = last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : 1024ull * 1024 * 1024;
        digits.pop_back();
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(digits) * unit;
    return true;
}

bool parse(const std::vector<std::string> &args, Options &o)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Consumes the argument after the option by advancing i. The reference a still names the
        // option itself, so it can be compared again after the value is read.
        auto value = [&](uint64_t &out) { return i + 1 < args.size() && parse_number(args[++i], out); };
        uint64_t n = 0;
        if (a == "--disk" || a == "--verify-disk") {
            if (!value(n) || n > 1023)
                return false;
            (a == "--disk" ? o.disk : o.verifyDisk) = static_cast<long>(n);
        } else if (a == "--offset") {
            if (!value(o.offset))
                return false;
        } else if (a == "--size") {
            if (!value(o.size) || o.size == 0)
                return false;
        } else if (a == "--block") {
            if (!value(o.block) || o.block == 0 || o.block > (8u << 20))
                return false;
        } else if (a == "--seed") {
            if (!value(o.seed))
                return false;
        } else if (a == "--write-only") {
            o.read = false;
        } else if (a == "--read-only") {
            o.write = false;
        } else if (o.dir.empty() && !a.empty() && a[0] != '-') {
            o.dir = a;
        } else {
            return false;
        }
    }
    // --write-only and --read-only each switch off the other pass, so giving both leaves nothing
    // to do and is refused here.
    return o.disk >= 0 && (o.read || o.write);
}

// The pattern: every 8-byte word is a hash of the seed and its byte offset
// on the disk, so any block can be checked on its own.
uint64_t pattern_word(uint64_t seed, uint64_t offset)
{
    // For one seed, two different offsets never give the same word: the addition, the xor-shifts
    // and the multiplications by odd constants can all be undone modulo 2^64. Data that landed at
    // the wrong place on the disk therefore shows up as a mismatch.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + offset;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fill(std::vector<uint8_t> &buffer, uint64_t seed, uint64_t offset)
{
    // Only whole words are filled. run_io accepts only multiples of 512 for offset, size and
    // block, so no tail is left over.
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        uint64_t word = pattern_word(seed, offset + i);
        std::memcpy(buffer.data() + i, &word, 8);
    }
}

std::string drive_name(long disk)
{
    return "\\\\.\\PhysicalDrive" + std::to_string(disk);
}

HANDLE open_drive(long disk, std::string &error)
{
    // Sharing for read and write lets the writer and the reader be open on the same disk at once.
    // Without FILE_FLAG_OVERLAPPED the requests are synchronous, which transfer relies on.
    HANDLE h = CreateFileA(drive_name(disk).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // error is written only on failure; run_io tests it for emptiness to learn whether both opens
    // succeeded.
    if (h == INVALID_HANDLE_VALUE)
        error = "cannot open " + drive_name(disk) + ": error " + std::to_string(GetLastError());
    return h;
}

// Size of the disk in bytes, 0 when it cannot be read.
uint64_t disk_size(HANDLE h)
{
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                         &returned, nullptr))
        return 0;
    return static_cast<uint64_t>(geometry.DiskSize.QuadPart);
}

// Moves the whole buffer at an absolute disk offset and returns false for a short transfer too. In
// that case error is 0, so a message ending in "error 0" means that fewer bytes moved than asked.
bool transfer(HANDLE h, bool write, std::vector<uint8_t> &buffer, uint64_t offset, DWORD &error)
{
    // On a synchronous handle the OVERLAPPED only carries the position, split in two halves: 5 GiB
    // is Offset 0x40000000 and OffsetHigh 1. No file pointer has to be moved between blocks.
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(offset);
    at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    // The cast to DWORD cannot cut the size, because parse limits a block to 8 MiB.
    BOOL ok = write ? WriteFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &at)
                    : ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &at);
    error = ok ? 0 : GetLastError();
    return ok && moved == buffer.size();
}

double mib_per_second(uint64_t bytes, std::chrono::steady_clock::duration elapsed)
{
    double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0;
}

int run_io(const Invocation &invocation)
{
    Options o;
    if (!parse(invocation.args, o)) {
        report_error("io", std::string("usage: simctl io ") + kUsage);
        return kExitUsage;
    }
    std::string dir = machine_dir_for(o.dir);
    if (!is_machine(dir)) {
        report_error("io", dir + " is not a machine (simctl machine create makes one)");
        return kExitFailed;
    }
    qv::set_machine_dir(dir);
    long readDisk = o.verifyDisk >= 0 ? o.verifyDisk : o.disk;
    std::string error;
    // An invalid handle also stands for a pass that was not asked for, so close_all and the range
    // check skip it. The reader is not opened once the writer has failed.
    HANDLE writer = o.write ? open_drive(o.disk, error) : INVALID_HANDLE_VALUE;
    HANDLE reader = error.empty() && o.read ? open_drive(readDisk, error) : INVALID_HANDLE_VALUE;
    auto close_all = [&] {
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
        if (reader != INVALID_HANDLE_VALUE)
            CloseHandle(reader);
    };
    if (!error.empty()) {
        close_all();
        report_error("io", error);
        return kExitFailed;
    }
    // Both handles are checked before writing starts, so a range that does not fit the verify disk
    // leaves the first disk unchanged. A size of 0 from disk_size is refused as well.
    for (HANDLE h : {writer, reader}) {
        if (h == INVALID_HANDLE_VALUE)
            continue;
        uint64_t size = disk_size(h);
        if (size == 0 || o.offset + o.size > size || o.offset % 512 != 0 || o.size % 512 != 0 ||
            o.block % 512 != 0) {
            close_all();
            report_error("io", "the range " + std::to_string(o.offset) + "+" + std::to_string(o.size) +
                                   " does not fit the disk (" + std::to_string(size) +
                                   " bytes) in whole 512-byte sectors");
            return kExitFailed;
        }
    }

    uint64_t errors = 0;
    std::vector<uint8_t> buffer, expected;
    std::chrono::steady_clock::duration writeTime{}, readTime{};
    if (o.write) {
        auto start = std::chrono::steady_clock::now();
        for (uint64_t at = o.offset; at < o.offset + o.size; at += o.block) {
            // The last block shrinks to what remains: 1 MiB in blocks of 384 KiB gives 393216,
            // 393216 and 262144 bytes.
            buffer.resize(std::min(o.block, o.offset + o.size - at));
            fill(buffer, o.seed, at);
            DWORD code = 0;
            if (!transfer(writer, true, buffer, at, code)) {
                // Every failed request is counted but only the first is printed, and the pass goes
                // on with the next block.
                if (errors++ == 0)
                    std::cout << "write at " << at << " failed: error " << code << "\n";
            }
        }
        writeTime = std::chrono::steady_clock::now() - start;
        std::cout << "wrote " << o.size << " bytes to " << drive_name(o.disk) << " at offset " << o.offset
                  << " (seed " << o.seed << ")\n";
    }
    if (o.read) {
        uint64_t bad = 0;
        auto start = std::chrono::steady_clock::now();
        for (uint64_t at = o.offset; at < o.offset + o.size; at += o.block) {
            // Zeroed because after the write pass the buffer still holds the pattern. With a
            // single block, a read that reported success without delivering data would otherwise
            // compare equal.
            buffer.assign(std::min(o.block, o.offset + o.size - at), 0);
            expected.resize(buffer.size());
            fill(expected, o.seed, at);
            DWORD code = 0;
            if (!transfer(reader, false, buffer, at, code)) {
                // errors is shared with the write pass, so a read failure is printed only if
                // nothing failed before it.
                if (errors++ == 0)
                    std::cout << "read at " << at << " failed: error " << code << "\n";
                continue;
            }
            // Compared by sector, so a wholly wrong 64 KiB block adds 128 errors, while a failed
            // read of it adds one.
            for (size_t b = 0; b < buffer.size(); b += 512) {
                size_t n = std::min<size_t>(512, buffer.size() - b);
                if (std::memcmp(buffer.data() + b, expected.data() + b, n) != 0) {
                    if (bad++ == 0)
                        std::cout << "mismatch at byte " << at + b << "\n";
                    errors++;
                }
            }
        }
        // The measured time includes generating the expected pattern and comparing it, as the
        // write time includes filling the buffer.
        readTime = std::chrono::steady_clock::now() - start;
        std::cout << "read " << o.size << " bytes from " << drive_name(readDisk) << " and verified: " << bad
                  << " bad sectors\n";
    }
    close_all();
    char line[160];
    std::snprintf(line, sizeof line, "errors: %llu\nthroughput: write %.1f MiB/s, read %.1f MiB/s\n",
                  static_cast<unsigned long long>(errors), o.write ? mib_per_second(o.size, writeTime) : 0.0,
                  o.read ? mib_per_second(o.size, readTime) : 0.0);
    std::cout << line;
    return errors == 0 ? kExitOk : kExitFailed;
}

} // namespace

extern const Command io_command = {
    "io",   kUsage, "write a seeded pattern through \\\\.\\PhysicalDriveN, read it back and verify it",
    run_io, false,
};

} // namespace simctl
