// The time of one update of the performance counter provider once its
// instances exist, at 128, 512 and 2,048 volumes of 8 paths, and the ratio
// of the times per doubling of the volumes (2.0: linear; the key lookup of a
// walk of the instance list alone would make it 4.0).
#include "pmi_sample.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{

// Microseconds of one update, the best of `rounds`.
double update_micros(uint32_t volumes, int rounds)
{
    pmisample::Sample sample(volumes, 8);
    UpdateWindowsPerfCounters(sample.get()); // creates the instances
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        auto start = std::chrono::steady_clock::now();
        UpdateWindowsPerfCounters(sample.get());
        double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        best = us < best ? us : best;
    }
    CleanupWindowsPerfCounters();
    return best;
}

} // namespace

int main()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-pmi-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    qv::set_machine_dir(pattern);
    const uint32_t counts[] = {128, 512, 2048};
    double micros[3];
    for (int i = 0; i < 3; i++) {
        micros[i] = update_micros(counts[i], 5);
        printf("%5u volumes x 8 paths: %10.1f us per update\n", counts[i], micros[i]);
    }
    for (int i = 1; i < 3; i++)
        printf("ratio per doubling %u -> %u volumes: %.2f\n", counts[i - 1], counts[i],
               std::pow(micros[i] / micros[i - 1], 1.0 / std::log2(double(counts[i]) / counts[i - 1])));
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
    return 0;
}
