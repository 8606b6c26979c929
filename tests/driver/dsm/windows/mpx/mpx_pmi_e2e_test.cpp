// Performance monitoring on a booted default machine whose MPIO claims the
// arrays' LUNs, as an administrator's program sees it through "\\.\OxavDsm":
// snapshots every second, three kept, each announced by the raw-data event
// that a waiter of packet command 1025 receives; the writes of simctl io
// counted in their size buckets. simsan and simhost go down with the suite.
#include "control_machine.h"

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/mpx_perf_records.h"

#include <memory>

namespace mpx_pmi_e2e_test
{

namespace
{

constexpr const char *kHost = "MPXPMIHOST";
constexpr uint64_t kRawDataEvent = 0x200000000010000ull;

uint64_t Address(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

class PmiMachine : public MpxControlMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }
    void BeforeClose() override
    {
        MpxPerfSvcRecord off{};
        off.operation = MPX_PERF_OP_SNAPSHOTS;
        Cmd(MP_IOCMD_SET_PERF_SVC, &off, sizeof off);
    }
    uint32_t SetPerf(uint32_t enabled, uint32_t interval, uint32_t samples)
    {
        MpxPerfSvcRecord record{};
        record.operation = MPX_PERF_OP_SNAPSHOTS;
        record.enabled = enabled;
        record.interval = interval;
        record.samples = samples;
        return Cmd(MP_IOCMD_SET_PERF_SVC, &record, sizeof record);
    }
    MpxPerfSvcRecord State()
    {
        MpxPerfSvcRecord record{};
        EXPECT_EQ(Cmd(MP_IOCMD_GET_PERF_SVC, &record, sizeof record), 0u);
        return record;
    }
    // Packet command 1025 of module "mpio": the oldest event of that id.
    uint32_t WaitEvent(uint64_t id, EventWaitRequest &request, std::vector<uint8_t> &args)
    {
        request = EventWaitRequest{};
        request.eventId = id;
        request.argumentLength = (int32_t)args.size();
        request.timeout = 20;
        request.mode = OXS_EVENT_WAIT_OLDEST;
        PacketIocmdRequest block{};
        std::strcpy(block.module, "mpio");
        block.command = OXS_PKT_WAIT_FOR_SPECIFIC_EVENT;
        block.status = 0xFFFF;
        block.count = 2;
        block.packets[0] = {IOCMD_PACKET_INOUT, 0, Address(&request), sizeof request, 0};
        block.packets[1] = {IOCMD_PACKET_OUTPUT, 0, Address(args.data()), (uint32_t)args.size(), 0};
        DWORD returned = 0;
        if (!DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                             &returned, nullptr))
            return 0xFFFFFFFFu;
        return block.status;
    }
    // Command 313 for every volume instance until the driver answers 3;
    // `each` sees the answers of open volumes.
    template <typename F> void EachVolume(uint32_t operation, uint32_t sample, F each)
    {
        for (uint32_t instance = 0; instance < 256; instance++) {
            auto raw = std::make_unique<MpxRawPerfData>();
            std::memset(raw.get(), 0, sizeof *raw);
            raw->operation = operation;
            raw->sampleId = sample;
            raw->volInstance = instance;
            uint32_t answer = Cmd(MP_IOCMD_GET_RAW_PERF_DATA, raw.get(), sizeof *raw);
            if (answer == 3)
                return;
            each(answer, *raw);
        }
    }
    // Writes of one block size summed over every volume's size bucket.
    uint64_t Writes(uint32_t bucket)
    {
        uint64_t total = 0;
        EachVolume(MPX_PERF_OP_CURRENT, 0, [&](uint32_t answer, const MpxRawPerfData &raw) {
            if (answer == 0)
                total += raw.volume.count[1][bucket];
        });
        return total;
    }
};

TEST_F(PmiMachine, SnapshotsAreAnnouncedKeptThreeDeepAndWritesCountedBySize)
{
    // The volumes are there before monitoring starts (each snapshot holds them).
    ASSERT_TRUE(machinefix::Eventually([&] {
        uint32_t open = 0;
        EachVolume(MPX_PERF_OP_CURRENT, 0, [&](uint32_t answer, const MpxRawPerfData &raw) {
            open += answer == 0 && raw.pathCount == 4;
        });
        return open >= 6;
    }));
    // The engine's debug lines (level 4, event id 1) are logged.
    ModuleLogSettings log{};
    std::strcpy(log.moduleName, "Mpx");
    ASSERT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_GET_LOG_SETTINGS, &log, sizeof log), 0u);
    log.settings.level = 4;
    log.settings.logMask |= 0x1;
    ASSERT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_SET_LOG_SETTINGS, &log, sizeof log), 0u);

    ASSERT_EQ(SetPerf(1, 1000, 3), 0u);
    EXPECT_EQ(SetPerf(1, 1000, 3), OXS_STATUS_BAD_VALUE);

    EventWaitRequest request{};
    std::vector<uint8_t> args(64);
    ASSERT_EQ(WaitEvent(kRawDataEvent, request, args), 0u);
    ASSERT_EQ(request.argumentLength, 24);
    uint32_t words[3];
    std::memcpy(words, args.data() + 8, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], 1u);
    EXPECT_TRUE(machinefix::Eventually(
        [&] { return debug_log().find("PMI raw data ready, instance 1") != std::string::npos; }));

    // The fourth snapshot drops the first.
    ASSERT_TRUE(machinefix::Eventually([&] { return State().instanceCounter >= 4; }));
    MpxPerfSvcRecord state = State();
    EXPECT_EQ(state.enabled, 1u);
    EXPECT_EQ(state.interval, 1000u);
    EXPECT_EQ(state.samples, 3u);
    EXPECT_LE(state.nextSampleMs, 1000u);
    std::vector<uint32_t> first;
    std::string kept;
    EachVolume(MPX_PERF_OP_SNAPSHOTS, 1,
               [&](uint32_t answer, const MpxRawPerfData &) { first.push_back(answer); });
    EachVolume(MPX_PERF_OP_SNAPSHOTS, 4, [&](uint32_t answer, const MpxRawPerfData &raw) {
        kept += answer == 0 ? std::to_string(raw.version) + "/" + std::to_string(raw.pathCount) + " "
                            : std::to_string(answer) + " ";
    });
    ASSERT_FALSE(first.empty());
    for (uint32_t answer : first)
        EXPECT_EQ(answer, OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kept, "512/4 512/4 512/4 512/4 512/4 512/4 ");

    uint64_t before4k = Writes(3), before512 = Writes(0);
    auto io = [&](const char *block) {
        return run_simctl({"io", machine_, "--disk", "0", "--size", "64K", "--block", block, "--write-only"})
            .exit_code;
    };
    ASSERT_EQ(io("4K"), 0);
    EXPECT_GE(Writes(3) - before4k, 16u);
    ASSERT_EQ(io("512"), 0);
    EXPECT_GE(Writes(0) - before512, 128u);

    ASSERT_EQ(SetPerf(0, 0, 0), 0u);
    EXPECT_EQ(State().enabled, 0u);
}

} // namespace

} // namespace mpx_pmi_e2e_test
