// The machine's floor for one request crossing processes: Unix-socket round
// trips to an echo thread (64-byte and 4 KiB messages), a 4 KiB pread of a
// cached file and a 4 KiB memcpy. A benchmark measures the floor in its own
// run and prints its figures as ratios to it, so that load from other work on
// the machine moves both sides alike.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace qvbench
{

// A stream socketpair whose far end an echo thread serves: every message of
// `size` bytes written comes back whole.
class EchoSocket
{
public:
    explicit EchoSocket(size_t size);
    ~EchoSocket();
    EchoSocket(const EchoSocket &) = delete;
    EchoSocket &operator=(const EchoSocket &) = delete;
    bool ok() const { return fd_[0] >= 0; }
    // One message there and back.
    bool RoundTrip();

private:
    size_t size_;
    int fd_[2] = {-1, -1};
    std::vector<char> out_, in_;
    std::thread echo_;
};

// An unlinked temporary file of 256 blocks of 4 KiB, in the page cache.
class CachedFile
{
public:
    CachedFile();
    ~CachedFile();
    CachedFile(const CachedFile &) = delete;
    CachedFile &operator=(const CachedFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Reads the next block (wrapping at the end).
    bool Pread4k();

private:
    int fd_ = -1;
    size_t next_ = 0;
    std::vector<char> block_;
};

// 64 copies of 4 KiB between two buffers, the copies not optimised away.
void Memcpy4kTimes64(char *to, const char *from);

struct Floor {
    double roundTrip64Ns = 0; // write 64 bytes, the echo thread sends them back
    double roundTrip4kNs = 0; // the same with 4 KiB
    double pread4kNs = 0;     // 4 KiB pread of a file in the page cache
    double memcpy4kNs = 0;    // 4 KiB memcpy between two buffers
    // A 4 KiB read's floor: two 4 KiB round trips (client to host, host to
    // the storage process) and the pread that fetches the block.
    double read4kNs() const { return 2 * roundTrip4kNs + pread4kNs; }
};

// Each figure is the median of several batches of `iterations` operations.
// Returns false (with a message on stderr) when a socket or file cannot be
// made; the figures are then zero.
bool MeasureFloor(Floor *floor, int iterations = 5000);

// One line per figure, beginning "floor:", on stdout.
void PrintFloor(const Floor &floor);

// The median of samples (0 for none), for benchmarks that time rounds.
double Median(std::vector<double> samples);

} // namespace qvbench
