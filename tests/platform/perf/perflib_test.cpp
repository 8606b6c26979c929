// Counter providers: the set and counter records they take, instances and
// their values as the counter file holds them, a name and id in use, the
// file of a process that ended, and `simctl perf`.
#include "qvwin/perflib.h"

#include "../sim/run_simctl.h"
#include "qv/machine.h"
#include "qv/perf_file.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace perflib_test
{

namespace
{

const GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kSet = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

class Perf : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-perf-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        GUID provider = kProvider;
        ASSERT_EQ(PerfStartProviderEx(&provider, nullptr, &provider_), 0u);
    }
    void TearDown() override
    {
        if (provider_)
            PerfStopProvider(provider_);
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    // A set record with counters 1 (64-bit) and 2 (32-bit).
    static std::vector<uint8_t> SetRecord(uint32_t counters)
    {
        std::vector<uint8_t> bytes(sizeof(PERF_COUNTERSET_INFO) + counters * sizeof(PERF_COUNTER_INFO));
        auto *info = reinterpret_cast<PERF_COUNTERSET_INFO *>(bytes.data());
        info->CounterSetGuid = kSet;
        info->ProviderGuid = kProvider;
        info->NumCounters = counters;
        info->InstanceType = PERF_COUNTERSET_MULTI_INSTANCES;
        auto *c = reinterpret_cast<PERF_COUNTER_INFO *>(info + 1);
        for (uint32_t i = 0; i < counters; i++) {
            c[i].CounterId = i + 1;
            c[i].Size = i == 0 ? 8 : 4;
            c[i].Type = i == 0 ? PERF_COUNTER_LARGE_RAWCOUNT : PERF_COUNTER_RAWCOUNT;
        }
        return bytes;
    }
    std::string dir_;
    HANDLE provider_ = nullptr;
};

TEST_F(Perf, ASetTakesFortyBytesAndThirtyTwoPerCounter)
{
    for (uint32_t counters : {36u, 14u}) {
        std::vector<uint8_t> record = SetRecord(counters);
        EXPECT_EQ(record.size(), counters == 36 ? 1192u : 488u);
        auto *info = reinterpret_cast<PERF_COUNTERSET_INFO *>(record.data());
        info->CounterSetGuid.Data1 = counters;
        EXPECT_EQ(PerfSetCounterSetInfo(provider_, info, static_cast<ULONG>(record.size()) - 1),
                  static_cast<ULONG>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(PerfSetCounterSetInfo(provider_, info, static_cast<ULONG>(record.size()) + 32),
                  static_cast<ULONG>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(PerfSetCounterSetInfo(provider_, info, static_cast<ULONG>(record.size())), 0u);
        EXPECT_EQ(PerfSetCounterSetInfo(provider_, info, static_cast<ULONG>(record.size())),
                  static_cast<ULONG>(ERROR_ALREADY_EXISTS));
    }
}

TEST_F(Perf, InstancesAndValuesAreInTheCounterFile)
{
    std::vector<uint8_t> record = SetRecord(2);
    ASSERT_EQ(PerfSetCounterSetInfo(provider_, reinterpret_cast<PERF_COUNTERSET_INFO *>(record.data()),
                                    static_cast<ULONG>(record.size())),
              0u);
    PPERF_COUNTERSET_INSTANCE a = PerfCreateInstance(provider_, &kSet, u"harddisk0", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PerfCreateInstance(provider_, &kSet, u"harddisk0", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    PPERF_COUNTERSET_INSTANCE b = PerfCreateInstance(provider_, &kSet, u"harddisk0", 1);
    ASSERT_NE(b, nullptr) << "the same name with another id";
    GUID other = kSet;
    other.Data1 = 7;
    EXPECT_EQ(PerfCreateInstance(provider_, &other, u"x", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    EXPECT_EQ(PerfSetULongLongCounterValue(provider_, a, 1, 0x123456789ull), 0u);
    EXPECT_EQ(PerfSetULongCounterValue(provider_, a, 2, 77), 0u);
    EXPECT_EQ(PerfSetULongCounterValue(provider_, a, 1, 5), static_cast<ULONG>(ERROR_INVALID_PARAMETER))
        << "a 64-bit counter set as 32-bit";
    EXPECT_EQ(PerfSetULongCounterValue(provider_, a, 9, 5), static_cast<ULONG>(ERROR_NOT_FOUND));
    EXPECT_EQ(PerfDeleteInstance(provider_, b), 0u);
    EXPECT_EQ(PerfSetULongCounterValue(provider_, b, 2, 5), static_cast<ULONG>(ERROR_INVALID_PARAMETER));

    std::vector<qv::perf::ProcessView> processes = qv::perf::read_all();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].pid, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(processes[0].sets.size(), 1u);
    const qv::perf::SetView &set = processes[0].sets[0];
    EXPECT_EQ(set.guid, "{AAAAAAAA-BBBB-CCCC-0807-060504030201}");
    ASSERT_EQ(set.instances.size(), 1u);
    EXPECT_EQ(set.instances[0].name, "harddisk0");
    EXPECT_EQ(set.instances[0].values,
              (std::vector<std::pair<uint32_t, uint64_t>>{{1, 0x123456789ull}, {2, 77}}));

    SimctlRun run = run_simctl({"perf", dir_});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("  set {AAAAAAAA-BBBB-CCCC-0807-060504030201} provider "
                           "{11111111-2222-3333-0102-030405060708} counters 2 instances 1\n"
                           "    instance 0 \"harddisk0\"\n      1 = 4886718345\n      2 = 77\n"),
              std::string::npos)
        << run.out;

    EXPECT_EQ(PerfStopProvider(provider_), 0u);
    provider_ = nullptr;
    EXPECT_TRUE(qv::perf::read_all().empty()) << "the file goes with the last provider";
}

TEST_F(Perf, TheFileOfAProcessThatEndedIsRemoved)
{
    pid_t child = fork();
    if (child == 0) {
        GUID provider = kProvider;
        HANDLE handle = nullptr;
        _exit(PerfStartProviderEx(&provider, nullptr, &handle) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string left = qv::perf::counter_dir() + "/" + std::to_string(child) + ".perf";
    ASSERT_TRUE(std::filesystem::exists(left)) << "the ended process left its file";
    std::vector<qv::perf::ProcessView> processes = qv::perf::read_all();
    EXPECT_FALSE(std::filesystem::exists(left));
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].pid, static_cast<uint32_t>(getpid()));
}

} // namespace

} // namespace perflib_test
