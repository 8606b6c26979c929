// Throughput in windows of a fixed length, for benchmarks that hold one case
// against another on a shared machine. The same threads serve every window
// (threads started anew for each would begin without what their earlier
// steps left behind: connections, caches), a window opens once all of its
// threads run and closes after its length, and it counts only the steps
// finished inside it: a thread that starts late or is preempted costs the
// window its own steps, not the others' processors. Rounds that take the
// cases in turns then give a median and a spread that hold from run to run.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qvbench
{

// The median of samples with their middle half (first and third quartile)
// and their range; zeros for none.
struct Spread {
    double median = 0, lowQuarter = 0, highQuarter = 0, min = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
    };
    return {at(0.5), at(0.25), at(0.75), samples.front(), samples.back()};
}

class TimedWindows
{
public:
    // One step of thread `thread` (0 .. threads - 1) in a window of case
    // `mode`; false stops the window and fails it.
    using Step = std::function<bool(unsigned thread, int mode)>;
    // Called on thread `thread` as it begins its steps of a window and as it
    // ends them (`ending`), outside the window's count of running threads.
    using Edge = std::function<void(unsigned thread, bool ending)>;

    TimedWindows(unsigned threads, Step step, Edge edge = nullptr)
        : counts_(threads), step_(std::move(step)), edge_(std::move(edge))
    {
        for (unsigned t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] { serve(t); });
    }
    ~TimedWindows()
    {
        quit_.store(true);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    TimedWindows(const TimedWindows &) = delete;
    TimedWindows &operator=(const TimedWindows &) = delete;

    struct Result {
        uint64_t steps = 0; // finished inside the window, by all its threads
        double wallNs = 0;
        double measured = 0; // the rise of `measure` over the window
    };
    // Threads 0 .. active - 1 step in case `mode` for `length`; `measure`
    // (processor time, say) is read as the window opens and as it closes.
    // False when a step failed or none finished.
    bool window(
        unsigned active, int mode, std::chrono::nanoseconds length, Result &result,
        const std::function<double()> &measure = [] { return 0.0; })
    {
        active_ = active;
        mode_ = mode;
        stop_.store(false);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        while (running_.load(std::memory_order_acquire) < active && !failed_.load())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const uint64_t before = steps(active);
        const double measuredBefore = measure();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(length);
        const uint64_t after = steps(active);
        result.measured = measure() - measuredBefore;
        result.wallNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        stop_.store(true);
        while (running_.load(std::memory_order_acquire) > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        result.steps = after - before;
        return !failed_.load() && result.steps > 0;
    }

private:
    // A thread's count of its steps, on lines of its own.
    struct alignas(128) Count {
        std::atomic<uint64_t> steps{0};
    };

    uint64_t steps(unsigned active) const
    {
        uint64_t sum = 0;
        for (unsigned t = 0; t < active; ++t)
            sum += counts_[t].steps.load(std::memory_order_relaxed);
        return sum;
    }

    void serve(unsigned t)
    {
        std::atomic<uint64_t> &count = counts_[t].steps;
        uint32_t seen = 0;
        for (;;) {
            generation_.wait(seen, std::memory_order_acquire);
            seen = generation_.load(std::memory_order_acquire);
            if (quit_.load())
                return;
            if (t >= active_)
                continue;
            const int mode = mode_;
            if (edge_)
                edge_(t, false);
            running_.fetch_add(1, std::memory_order_release);
            while (!stop_.load(std::memory_order_relaxed)) {
                if (!step_(t, mode)) {
                    failed_.store(true);
                    break;
                }
                count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
            if (edge_)
                edge_(t, true);
            running_.fetch_sub(1, std::memory_order_release);
        }
    }

    std::vector<Count> counts_;
    Step step_;
    Edge edge_;
    std::vector<std::thread> threads_;
    // Written by the window's caller before it raises the generation.
    unsigned active_ = 0;
    int mode_ = 0;
    alignas(128) std::atomic<uint32_t> generation_{0};
    std::atomic<bool> quit_{false};
    std::atomic<bool> failed_{false};
    alignas(128) std::atomic<bool> stop_{false};
    alignas(128) std::atomic<unsigned> running_{0};
};

} // namespace qvbench
