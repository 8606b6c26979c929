// The start of the disk filters on the default machine of the default fabric,
// once with both arrays' entries made disk level (native-disk filters under
// the disk class) and once as installed (LUN filters, each volume shown as a
// pseudo disk): every volume is configured through one of its paths and its
// disk answers the identity request with the identity its array gives it
// (Kalderion volume ids, QRT NAA names). simsan and simhost go down with each
// suite (simhost also with this process, QV_SIMHOST_EXIT_WITH).
#include "machine_fixture.h"

#include "kalderion.h"
#include "qv/registry.h"
#include "qv/san/fabric.h"

#include <cstring>
#include <map>

namespace win_start_e2e_test
{

namespace
{

constexpr const char *kHost = "STARTHOST";
constexpr DWORD kIdentityRequest = 0x2DE680;
constexpr uint32_t kPlatformLogConfigDev = 0x1000;

// The 40 identity bytes (kind, reserved word, value) of a disk.
struct Answer {
    uint32_t kind;
    uint32_t reserved;
    uint8_t value[32];
};

// The answers of every disk that answers the identity request.
std::vector<Answer> disk_identities()
{
    std::vector<Answer> out;
    for (int n = 0; n < 64; n++) {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        Answer a{};
        DWORD got = 0;
        if (DeviceIoControl(h, kIdentityRequest, nullptr, 0, &a, sizeof a, &got, nullptr) && got == sizeof a)
            out.push_back(a);
        CloseHandle(h);
    }
    return out;
}

// One machine per suite: disk level (every entry's flags 1) or as installed
// (LUN level; LUNs without a disk class are started raw, as the pseudo disks
// need their paths started).
template <bool DiskLevel> class StartMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        Start({.host = kHost, .registry = [](qv::reg::Registry &r) {
                   return (!DiskLevel || machinefix::DiskLevel(r, "")) &&
                          machinefix::SetParameter(r, "MaximumLogLevel", 4) &&
                          machinefix::SetParameter(r, "PlatformLogMask", kPlatformLogConfigDev);
               }});
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    // Kalderion volumes by volume id (kind 2), QRT volumes by the NAA name of
    // their first designator (kind 5); each volume on exactly one disk.
    static void ExpectEveryVolumeWithItsIdentity()
    {
        std::map<std::vector<uint8_t>, uint32_t> expected;
        for (const qv::san::ArrayConfig &array : harness_->topology.arrays) {
            for (const qv::san::LunConfig &lun : array.luns) {
                std::vector<uint8_t> value(32, 0);
                if (array.family == "kalderion") {
                    uint64_t id = simsan::kald_volume_id(array, lun.devnum);
                    std::memcpy(value.data(), &id, sizeof id);
                    expected[value] = 2;
                } else {
                    std::memcpy(value.data(), lun.naa.data(), 16);
                    expected[value] = 5;
                }
            }
        }
        std::vector<Answer> answers;
        EXPECT_TRUE(eventually([&] {
            answers = disk_identities();
            return answers.size() >= expected.size();
        })) << answers.size()
            << " disks answer\n"
            << run_simctl({"status", machine_}).out;
        std::map<std::vector<uint8_t>, uint32_t> seen;
        for (const Answer &a : answers) {
            std::vector<uint8_t> value(a.value, a.value + 32);
            EXPECT_EQ(seen.count(value), 0u) << "a volume answers on two disks";
            seen[value] = a.kind;
        }
        EXPECT_EQ(seen, expected);
    }

    // The start's trace once per volume: one path of each configures it.
    static void ExpectOneConfigurationPerVolume(const std::string &line)
    {
        std::string log;
        EXPECT_TRUE(eventually([&] {
            log = read_file(machine_ + "/debug.log");
            return count(log, line) >= 6;
        }));
        EXPECT_EQ(count(log, line), 6u) << log;
        EXPECT_EQ(count(log, "GetScsiAddress fails"), 0u);
    }

    // Last of a suite: the managed disks go with the shutdown and leave
    // nothing of the driver behind.
    static void ExpectCleanShutdown()
    {
        SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
        EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
        std::string log = read_file(machine_ + "/debug.log");
        EXPECT_EQ(log.find("pool still allocated since OxavBase"), std::string::npos) << log;
        EXPECT_NE(log.find("loader: unloaded OxavBase"), std::string::npos) << log;
    }
};

// Tests run in the order written: the shutdown comes last.
using DiskStartMachine = StartMachine<true>;

TEST_F(DiskStartMachine, EveryVolumeAnswersWithTheIdentityItsArrayGivesIt)
{
    QV_REQUIRE_ROOT("the disks admit administrators only");
    ExpectEveryVolumeWithItsIdentity();
}

TEST_F(DiskStartMachine, EachVolumeIsConfiguredThroughOnePath)
{
    ExpectOneConfigurationPerVolume("ZarvoWinStartNDFiDO: configure the native device -0x");
}

TEST_F(DiskStartMachine, ShutdownLeavesNoPoolBehind)
{
    ExpectCleanShutdown();
}

// As installed, the identity is answered by each volume's pseudo disk.
using LunStartMachine = StartMachine<false>;

TEST_F(LunStartMachine, EveryVolumeAnswersThroughItsPseudoDiskWithTheIdentityItsArrayGivesIt)
{
    QV_REQUIRE_ROOT("the pseudo disks admit administrators only");
    ExpectEveryVolumeWithItsIdentity();
}

TEST_F(LunStartMachine, EachVolumeIsConfiguredThroughOnePath)
{
    ExpectOneConfigurationPerVolume("ZarvoWinStartScsiLunFiDO: configure the native device -0x");
}

TEST_F(LunStartMachine, ShutdownLeavesNoPoolBehind)
{
    ExpectCleanShutdown();
}

} // namespace
} // namespace win_start_e2e_test
