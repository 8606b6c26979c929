// The machine's floor for the benchmarks that cross the kernel socket,
// measured in the same process and run as the figure it is compared with: an
// echo thread on a Unix socketpair answering 64-byte messages with 64 bytes
// (one bare round trip) or with 4 KiB (a read's answer), and a 4 KiB pread of
// a sparse file. A 4 KiB read through a booted machine crosses two sockets
// (program to simhost, simhost to simsan) and reads the backing file once, so
// its floor is two 4 KiB round trips and one pread.
#pragma once

#include "qv/socket_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace socket_floor
{

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

using qv::read_all;
using qv::write_all;

// The echo peer and the file; every figure is a median in microseconds of
// single operations timed one by one.
class Floor
{
public:
    Floor()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            return;
        echo_ = std::thread([fd = fds_[1]] {
            // The first byte of a request says how long the answer is.
            char request[64];
            std::vector<char> answer(4096);
            while (read_all(fd, request, sizeof request))
                if (!write_all(fd, answer.data(), request[0] ? answer.size() : sizeof request))
                    break;
        });
        char name[] = "/tmp/qv-floor-XXXXXX";
        file_ = ::mkstemp(name);
        if (file_ >= 0) {
            ::unlink(name);
            if (::ftruncate(file_, kFileBytes) != 0) {
                ::close(file_);
                file_ = -1;
            }
        }
    }
    ~Floor()
    {
        if (fds_[0] >= 0)
            ::shutdown(fds_[0], SHUT_RDWR);
        if (echo_.joinable())
            echo_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
        if (file_ >= 0)
            ::close(file_);
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    bool ok() const { return fds_[0] >= 0 && file_ >= 0; }

    // One 64-byte request answered with 64 bytes.
    double round_trip_us(int count = 2000)
    {
        return timed(count, [&] { return exchange(false); });
    }

    // Two 64-byte requests answered with 4 KiB each, and a 4 KiB pread.
    double read_us(int count = 2000)
    {
        std::mt19937_64 rng(1);
        std::vector<char> block(4096);
        return timed(count, [&] {
            off_t at = static_cast<off_t>((rng() % (kFileBytes / 4096)) * 4096);
            return exchange(true) && ::pread(file_, block.data(), block.size(), at) == 4096 && exchange(true);
        });
    }

private:
    static constexpr off_t kFileBytes = 64 << 20;

    bool exchange(bool page)
    {
        char request[64] = {page ? char(1) : char(0)};
        char answer[4096];
        return write_all(fds_[0], request, sizeof request) &&
               read_all(fds_[0], answer, page ? sizeof answer : sizeof request);
    }

    template <typename F> double timed(int count, F op)
    {
        std::vector<double> samples;
        samples.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            if (!op())
                return 0;
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return median(samples);
    }

    int fds_[2] = {-1, -1};
    int file_ = -1;
    std::thread echo_;
};

} // namespace socket_floor
