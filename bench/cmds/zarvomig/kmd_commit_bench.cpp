// The cost of one KMD change and flush as the store grows: with 10, 100 and
// 1,000 records stored in one property, the milliseconds of one record set
// and flushed (the whole set rewritten beside the current one, then the
// number and the selector moved), on a booted default machine under the base
// driver's kernel/user lock; the ratios to 10 records in the same run.
#include "booted_machine.h"

#include "kmd.h"
#include "qv/machine.h"
#include "qv/san/fabric.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char *kHost = "KMDBENCH";
constexpr int kCommits = 20;

bool set_and_flush(const std::string &name, const std::string &value)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return false;
    KmdPair key = {const_cast<char *>("n"), const_cast<char *>(name.c_str())};
    KmdPair field = {const_cast<char *>("v"), const_cast<char *>(value.c_str())};
    bool ok = Kmd_SetRecord(kmd, "qv_bench", &key, 0, &field, 1, &error) == 0 && Kmd_Flush(kmd, &error) == 0;
    Kmd_Close(kmd, &error);
    return ok;
}

// Stores `records` records in one commit.
bool fill(int records)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return false;
    bool ok = true;
    for (int i = 0; ok && i < records; ++i) {
        std::string name = std::to_string(i);
        KmdPair key = {const_cast<char *>("n"), name.data()};
        KmdPair field = {const_cast<char *>("v"), const_cast<char *>("filler")};
        ok = Kmd_SetRecord(kmd, "qv_bench", &key, 0, &field, 1, &error) == 0;
    }
    ok = ok && Kmd_Flush(kmd, &error) == 0;
    Kmd_Close(kmd, &error);
    return ok;
}

double ms_per_commit(int records)
{
    if (!fill(records))
        return -1;
    auto start = Clock::now();
    for (int i = 0; i < kCommits; ++i)
        if (!set_and_flush("0", std::to_string(i)))
            return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCommits;
}

} // namespace

int main()
{
    return zarvomig_bench::with_booted_machine(kHost, [](const std::string &) {
        int status = 1;
        double ten = ms_per_commit(10), hundred = ms_per_commit(100), thousand = ms_per_commit(1000);
        if (ten > 0 && hundred > 0 && thousand > 0) {
            std::printf(
                "one KMD change and flush: %.2f ms with 10 records, %.2f ms with 100, %.2f ms with 1000\n",
                ten, hundred, thousand);
            std::printf("ratio to 10 records: 100 %.2f, 1000 %.2f\n", hundred / ten, thousand / ten);
            status = 0;
        }
        return status;
    });
}
