/*
 * Writes stamped blocks to a raw disk, reads each one back and counts requests, errors, bad blocks
 * and latencies. The content of a sector follows from tag, offset and sequence alone, so the check
 * rebuilds it instead of keeping what was written. The thread begun by start() cycles through a
 * region at the beginning of the disk, overwriting what is there, until stop() joins it. Each
 * request is recorded under the mutex, which stats() also takes to copy the counts.
 */
#include "qvflap/verifier.h"

#include "qvwin/windows.h"

#include <algorithm>
#include <cstring>

namespace qvflap
{
namespace
{

constexpr uint64_t kMagic = 0x5350414c46565121ull; // "!QVFLAPS"
constexpr size_t kHeaderWords = 4;                 // magic, tag, offset, sequence

// The final step of SplitMix64. Each operation can be undone, so different inputs always give
// different results.
uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The sector's expected content: its stamp, then words derived from it, so
// that a sector of another write, another place or another volume differs
// in every word.
void fill_sector(uint8_t *sector, uint64_t tag, uint64_t offset, uint64_t sequence)
{
    uint64_t words[kSectorBytes / 8];
    words[0] = kMagic;
    words[1] = tag;
    words[2] = offset;
    words[3] = sequence;
    // Offset and sequence are mixed separately, the sequence with a constant added, so that equal
    // values of the two do not cancel out in the XOR.
    uint64_t seed = mix(tag * 0x9E3779B97F4A7C15ull ^ mix(offset) ^ mix(sequence + 0x632BE59BD9B4E019ull));
    for (size_t i = kHeaderWords; i < kSectorBytes / 8; i++)
        words[i] = mix(seed + i);
    std::memcpy(sector, words, kSectorBytes);
}

} // namespace

// Each sector is stamped with its own disk offset, not the block's: the second one gets offset +
// kSectorBytes. A tail shorter than a sector is left as it was.
void fill_block(std::span<uint8_t> block, uint64_t tag, uint64_t offset, uint64_t sequence)
{
    for (size_t at = 0; at + kSectorBytes <= block.size(); at += kSectorBytes)
        fill_sector(block.data() + at, tag, offset + at, sequence);
}

// Takes the same arguments as the fill_block call that wrote the block. Counts sectors, so one
// with many wrong bytes adds one.
size_t bad_sectors(std::span<const uint8_t> block, uint64_t tag, uint64_t offset, uint64_t sequence)
{
    uint8_t expected[kSectorBytes];
    size_t bad = 0;
    for (size_t at = 0; at + kSectorBytes <= block.size(); at += kSectorBytes) {
        fill_sector(expected, tag, offset + at, sequence);
        bad += std::memcmp(block.data() + at, expected, kSectorBytes) != 0;
    }
    return bad;
}

// errors counts every failure, while the details stop at kKeptFailures. All latencies are kept,
// since percentiles cannot be merged from summaries.
void IoStats::add(const IoStats &other)
{
    ios += other.ios;
    errors += other.errors;
    badBlocks += other.badBlocks;
    latencyUs.insert(latencyUs.end(), other.latencyUs.begin(), other.latencyUs.end());
    for (const IoFailure &f : other.failures)
        if (failures.size() < kKeptFailures)
            failures.push_back(f);
}

double IoStats::percentile_ms(double fraction) const
{
    if (latencyUs.empty())
        return 0;
    std::vector<uint32_t> sorted = latencyUs;
    // With 100 samples a fraction of 0.5 gives index 50, the 51st smallest. The minimum keeps a
    // fraction of 1 within the vector.
    size_t at =
        std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
    return sorted[at] / 1000.0;
}

double IoStats::worst_ms() const
{
    return latencyUs.empty() ? 0 : *std::max_element(latencyUs.begin(), latencyUs.end()) / 1000.0;
}

VolumeVerifier::VolumeVerifier(int drive, uint64_t tag, VerifierOptions options)
    : drive_(drive), tag_(tag), options_(options)
{
}

// The thread uses handle_, so it must be joined before the handle is closed.
VolumeVerifier::~VolumeVerifier()
{
    stop();
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

bool VolumeVerifier::start()
{
    if (thread_.joinable())
        return true;
    // These checks also ensure that loop() has at least one block and never divides by zero.
    if (options_.blockBytes == 0 || options_.blockBytes % kSectorBytes != 0 ||
        options_.regionBytes < options_.blockBytes) {
        error_ = "the block must be whole sectors and fit the region";
        return false;
    }
    // Unescaped, drive 3 gives \\.\PhysicalDrive3.
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(drive_);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = "cannot open " + name + ": error " + std::to_string(GetLastError());
        return false;
    }
    handle_ = h;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void VolumeVerifier::stop()
{
    // The flag is looked at between rounds, so the join waits for a write and read-back already
    // under way.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

IoStats VolumeVerifier::stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

bool VolumeVerifier::transfer(bool write, uint64_t offset, std::vector<uint8_t> &buffer)
{
    // The handle was opened without FILE_FLAG_OVERLAPPED, so the structure only carries the 64-bit
    // offset in two halves and the call returns when the request has ended.
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(offset);
    at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    auto started = std::chrono::steady_clock::now();
    BOOL ok = write ? WriteFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &at)
                    : ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &at);
    auto ended = std::chrono::steady_clock::now();
    // A short transfer is a failure too, recorded with code 0 because the call itself succeeded.
    bool done = ok && moved == buffer.size();
    uint32_t code = ok ? 0 : GetLastError();
    std::lock_guard lock(mutex_);
    stats_.ios++;
    stats_.latencyUs.push_back(static_cast<uint32_t>(std::min<int64_t>(
        UINT32_MAX, std::chrono::duration_cast<std::chrono::microseconds>(ended - started).count())));
    if (!done) {
        stats_.errors++;
        if (stats_.failures.size() < IoStats::kKeptFailures)
            stats_.failures.push_back({ended, write, offset, code});
    }
    return done;
}

void VolumeVerifier::loop()
{
    std::vector<uint8_t> buffer(options_.blockBytes);
    const uint64_t blocks = options_.regionBytes / options_.blockBytes;
    // The sequence grows after failures as well, so no two writes of a run share a stamp. With
    // four blocks in the region, sequence 5 gives (5 - 1) % 4 = 0 and returns to offset 0.
    for (uint64_t sequence = 1; !stop_; sequence++) {
        uint64_t offset = ((sequence - 1) % blocks) * options_.blockBytes;
        fill_block(buffer, tag_, offset, sequence);
        // A block whose write failed holds the old data or the new: only
        // one that was written is read back.
        if (!transfer(true, offset, buffer))
            continue;
        // Cleared so that a read which reports success without filling the buffer cannot pass on
        // the data just written.
        std::fill(buffer.begin(), buffer.end(), 0);
        if (!transfer(false, offset, buffer))
            continue;
        if (bad_sectors(buffer, tag_, offset, sequence) != 0) {
            std::lock_guard lock(mutex_);
            stats_.badBlocks++;
        }
    }
}

} // namespace qvflap
