/*
 * Times four primitive operations and reduces each to one figure in nanoseconds. EchoSocket and
 * CachedFile acquire their descriptors in their constructors, so MeasureFloor asks ok() before it
 * hands their operation to MedianNs. An operation that fails, or a resource that was not made,
 * leaves its figure at zero, and MeasureFloor turns any zero into false. Median serves callers
 * that bring their own samples and takes no part in the measurement here.
 */
#include "floor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qv/ksock.h"

namespace qvbench
{
namespace
{

// Odd, so that index kBatches / 2 = 2 of the sorted batches is a true middle, with two on either
// side.
constexpr int kBatches = 5;
constexpr size_t kBlock = 4096;
constexpr size_t kFileBlocks = 256;

// Median over kBatches of the time per call of `iterations` calls of op.
template <typename Op> double MedianNs(int iterations, Op op)
{
    double batches[kBatches];
    for (double &batch : batches) {
        auto start = std::chrono::steady_clock::now();
        // One failed call gives up the whole measurement with 0, which no successful timing is
        // expected to yield and which MeasureFloor reads as failure.
        for (int i = 0; i < iterations; i++)
            if (!op())
                return 0;
        batch = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                iterations;
    }
    std::sort(batches, batches + kBatches);
    return batches[kBatches / 2];
}

} // namespace

EchoSocket::EchoSocket(size_t size) : size_(size), out_(size, 'q'), in_(size)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) {
        std::fprintf(stderr, "floor: socketpair: %s\n", std::strerror(errno));
        fd_[0] = fd_[1] = -1;
        return;
    }
    // The thread gets copies of the descriptor and the size and has a buffer of its own, so it
    // touches no member of the object.
    echo_ = std::thread([fd = fd_[1], size] {
        std::vector<char> buf(size);
        while (qv::ksock::recv_all(fd, buf.data(), size) && qv::ksock::send_all(fd, buf.data(), size)) {
        }
    });
}

EchoSocket::~EchoSocket()
{
    if (fd_[0] < 0)
        return;
    // The echo thread's read sees the end of the stream and returns.
    ::shutdown(fd_[0], SHUT_RDWR);
    // Joining before the closes keeps the descriptors valid for as long as the echo thread may use
    // them.
    echo_.join();
    ::close(fd_[0]);
    ::close(fd_[1]);
}

bool EchoSocket::RoundTrip()
{
    return qv::ksock::send_all(fd_[0], out_.data(), size_) && qv::ksock::recv_all(fd_[0], in_.data(), size_);
}

CachedFile::CachedFile() : block_(kBlock, 'f')
{
    char path[] = "/tmp/qv-floor-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ < 0) {
        std::fprintf(stderr, "floor: mkstemp: %s\n", std::strerror(errno));
        return;
    }
    ::unlink(path);
    for (size_t i = 0; i < kFileBlocks; i++)
        if (::write(fd_, block_.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
            std::fprintf(stderr, "floor: cannot write the temporary file\n");
            ::close(fd_);
            // Makes ok() false and keeps the destructor from closing the descriptor a second time.
            fd_ = -1;
            return;
        }
}

CachedFile::~CachedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool CachedFile::Pread4k()
{
    // The offset walks the file block by block: calls 0 to 255 read offsets 0 to 1044480, and call
    // 256 starts again at 0.
    off_t at = static_cast<off_t>((next_++ % kFileBlocks) * kBlock);
    return ::pread(fd_, block_.data(), kBlock, at) == static_cast<ssize_t>(kBlock);
}

void Memcpy4kTimes64(char *to, const char *from)
{
    for (int i = 0; i < 64; i++) {
        std::memcpy(to, from, kBlock);
        // Emits no instruction, but tells the compiler that the memory may be read here, so it
        // cannot drop or merge the repeated copies.
        asm volatile("" : : "r"(to) : "memory");
    }
}

bool MeasureFloor(Floor *floor, int iterations)
{
    *floor = Floor{};
    {
        // The scope ends the echo thread and closes its sockets before the next figure is timed.
        EchoSocket small(64);
        if (small.ok())
            floor->roundTrip64Ns = MedianNs(iterations, [&] { return small.RoundTrip(); });
    }
    {
        EchoSocket block(kBlock);
        if (block.ok())
            floor->roundTrip4kNs = MedianNs(iterations, [&] { return block.RoundTrip(); });
    }
    {
        CachedFile file;
        if (file.ok())
            floor->pread4kNs = MedianNs(iterations, [&] { return file.Pread4k(); });
    }
    std::vector<char> from(kBlock, 'm'), to(kBlock);
    // Each operation is 64 copies, so the median is divided by 64: 6400 ns for an operation gives
    // 100 ns per copy.
    floor->memcpy4kNs = MedianNs(iterations,
                                 [&] {
                                     Memcpy4kTimes64(to.data(), from.data());
                                     return true;
                                 }) /
                        64;
    return floor->roundTrip64Ns > 0 && floor->roundTrip4kNs > 0 && floor->pread4kNs > 0 &&
           floor->memcpy4kNs > 0;
}

double Median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    // Only the middle element has to be in place, so no full sort is needed. An even count takes
    // the upper middle: 1, 2, 3, 4 gives 3.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void PrintFloor(const Floor &floor)
{
    std::printf("floor: socket round trip 64 B %.0f ns\n", floor.roundTrip64Ns);
    std::printf("floor: socket round trip 4 KiB %.0f ns\n", floor.roundTrip4kNs);
    std::printf("floor: pread 4 KiB %.0f ns\n", floor.pread4kNs);
    std::printf("floor: memcpy 4 KiB %.1f ns\n", floor.memcpy4kNs);
    std::printf("floor: 4 KiB read (two 4 KiB round trips and a pread) %.0f ns\n", floor.read4kNs());
    std::fflush(stdout);
}

} // namespace qvbench
