// A writer and verifier of one volume, as an application would be: through
// the volume's pseudo disk (\\.\PhysicalDriveN) with the platform's Win32
// calls, one request at a time, it writes a block whose every sector carries
// a stamp (the volume's tag, the block's offset and the write's sequence
// number) over a pattern derived from it, reads the block back and checks
// every sector. It counts the requests, the failed ones, the blocks read
// back that do not hold what was written (stale or corrupted data) and the
// latency of each request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qvflap
{

inline constexpr size_t kSectorBytes = 512;

// What a sector of a written block holds.
struct Stamp {
    uint64_t tag = 0;      // the volume's (a writer's own number)
    uint64_t offset = 0;   // the sector's byte offset on the disk
    uint64_t sequence = 0; // of the write, counting from 1
};

// Fills `block` (whole sectors) written at `offset` with stamps of `tag` and
// `sequence` and their pattern.
void fill_block(std::span<uint8_t> block, uint64_t tag, uint64_t offset, uint64_t sequence);
// The number of sectors of `block`, read at `offset`, that do not hold what
// fill_block wrote there with `tag` and `sequence`.
size_t bad_sectors(std::span<const uint8_t> block, uint64_t tag, uint64_t offset, uint64_t sequence);

// One failed request, as it was seen.
struct IoFailure {
    std::chrono::steady_clock::time_point at;
    bool write = false;
    uint64_t offset = 0;
    uint32_t error = 0; // GetLastError(); 0 for a short transfer
};

struct IoStats {
    uint64_t ios = 0;                // requests completed, failed ones included
    uint64_t errors = 0;             // requests that failed
    uint64_t badBlocks = 0;          // blocks read back that were not what was written
    std::vector<uint32_t> latencyUs; // of every request, in the order they completed
    std::vector<IoFailure> failures; // the first kKeptFailures
    static constexpr size_t kKeptFailures = 32;

    void add(const IoStats &other);
    // The latency below which `fraction` of the requests completed (0..1), in
    // milliseconds; 0 without requests.
    double percentile_ms(double fraction) const;
    double worst_ms() const;
};

struct VerifierOptions {
    uint64_t regionBytes = 16u << 20; // from the start of the disk, written block by block round and round
    uint32_t blockBytes = 64u << 10;
};

class VolumeVerifier
{
public:
    // Writes and verifies \\.\PhysicalDrive<drive> with stamps of `tag` once
    // started, on a thread of its own, until stopped.
    VolumeVerifier(int drive, uint64_t tag, VerifierOptions options = {});
    ~VolumeVerifier();
    VolumeVerifier(const VolumeVerifier &) = delete;
    VolumeVerifier &operator=(const VolumeVerifier &) = delete;

    // False, with the reason in error(), when the disk cannot be opened.
    bool start();
    // Ends the loop after its current request and waits for it.
    void stop();

    // A copy of the counts so far.
    IoStats stats() const;
    int drive() const { return drive_; }
    const std::string &error() const { return error_; }

private:
    void loop();
    // One request; false when it failed.
    bool transfer(bool write, uint64_t offset, std::vector<uint8_t> &buffer);

    int drive_;
    uint64_t tag_;
    VerifierOptions options_;
    void *handle_ = nullptr;
    std::string error_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_; // guards stats_
    IoStats stats_;
    std::thread thread_;
};

} // namespace qvflap
