// The base commands under misuse on a booted machine with pseudo disks: three
// control handles send 1,000 random valid commands at once (suspensions of a
// column's device and at top, their status and ends, swaps, disables and
// enables, device-id information, batches) while readers read the pseudo
// disks. Every command returns, every read is answered, and once each
// handle has undone what it left the machine shuts down clean. The seeds are
// printed, so that a failing sequence can be run again (QV_RANDOM_SEED).
#include "machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <random>

namespace iocmd_base_e2e_test
{

namespace
{

constexpr int kCommands = 1000;
constexpr int kHandles = 3;

using machinefix::PseudoDisk;

// One handle's stream of commands.
class Sender
{
public:
    Sender(const std::vector<PseudoDisk> &disks, uint32_t seed, uint64_t key)
        : disks_(disks), random_(seed), key_(key)
    {
        control_ =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Sender()
    {
        if (control_ != INVALID_HANDLE_VALUE)
            CloseHandle(control_);
    }

    // Commands that answered 0, by command.
    std::map<uint32_t, int> succeeded;

    // The commands, then the undoing of what they may have left; the number
    // of commands whose device control itself failed.
    int Run(int count)
    {
        int failed = 0;
        for (int i = 0; i < count; i++) {
            uint32_t answer = One();
            failed += answer == 0xFFFFFFFFu;
            if (answer == 0)
                succeeded[last_]++;
        }
        for (const PseudoDisk &d : disks_) {
            UserDevKeyRecord key{d.userDev, 0, key_};
            failed += Send(OXS_IOCMD_RESUME_AT_TOP, &key, sizeof key) == 0xFFFFFFFFu;
            ExtDeviceRecord op = Ext(d, 0, 0);
            failed += Send(OXS_IOCMD_EXT_OP_STOP, &op, OXS_EXT_OP_STOP_RECORD_SIZE) == 0xFFFFFFFFu;
            DeviceIdFlagRecord flag = Flag(d, 0);
            failed += Send(OXS_IOCMD_SET_DEVICE_FLAG, &flag, sizeof flag) == 0xFFFFFFFFu;
        }
        return failed;
    }

private:
    uint32_t Send(uint32_t command, void *data, int32_t length)
    {
        last_ = command;
        return machinefix::Iocmd(control_, "oxav", command, data, length);
    }
    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    const PseudoDisk &Disk() { return disks_[Pick((uint32_t)disks_.size())]; }
    static ExtDeviceRecord Ext(const PseudoDisk &d, uint32_t a1, uint32_t a2)
    {
        ExtDeviceRecord r{};
        r.identity = d.identity;
        strcpy(r.extension, "oxav");
        r.argument1 = a1;
        r.argument2 = a2;
        return r;
    }
    static DeviceIdFlagRecord Flag(const PseudoDisk &d, uint32_t value)
    {
        DeviceIdFlagRecord r{};
        r.identity = d.identity;
        r.value = value;
        return r;
    }

    uint32_t One()
    {
        const PseudoDisk &d = Disk();
        switch (Pick(10)) {
        case 0: { // a device suspension that ends by itself within 300 ms
            ExtDeviceRecord r = Ext(d, 20 + Pick(280), 0);
            return Send(OXS_IOCMD_EXT_OP_START, &r, sizeof r);
        }
        case 1: {
            ExtDeviceRecord r = Ext(d, Pick(2), 50);
            return Send(OXS_IOCMD_EXT_OP_CONTROL, &r, sizeof r);
        }
        case 2: {
            ExtDeviceRecord r = Ext(d, 0, 0);
            return Send(OXS_IOCMD_EXT_OP_STOP, &r, OXS_EXT_OP_STOP_RECORD_SIZE);
        }
        case 3:
        case 4: {
            UserDevKeyRecord r{d.userDev, 0, key_};
            return Send(Pick(2) ? OXS_IOCMD_SUSPEND_AT_TOP : OXS_IOCMD_RESUME_AT_TOP, &r, sizeof r);
        }
        case 5: {
            OxsSwapTopRecord r{};
            r.first = d.identity;
            r.second = Disk().identity;
            r.mode = Pick(2) ? OXS_SWAP_TOP_WAIT : OXS_SWAP_TOP_NO_WAIT;
            return Send(OXS_IOCMD_SWAP_TOP, &r, sizeof r);
        }
        case 6: {
            DeviceIdFlagRecord r = Flag(d, Pick(2));
            return Send(OXS_IOCMD_SET_DEVICE_FLAG, &r, sizeof r);
        }
        case 7: {
            OxsDeviceIdInfo r{};
            r.index = -1;
            r.deviceId = d.identity;
            r.userDev = 0xFFFFFFFFu;
            return Send(OXS_IOCMD_GET_DEVICE_ID_INFO, &r, sizeof r);
        }
        default: { // a batch (150 or 151) of three flag reads
            const int32_t count = 3;
            bool all = Pick(2) != 0;
            size_t per = sizeof(DeviceIdFlagRecord) + (all ? sizeof(uint32_t) : 0);
            std::vector<uint8_t> block(sizeof(BatchHeader) + count * per);
            BatchHeader header{};
            strcpy(header.module, OXAV_BASE_MODULE);
            header.command = OXS_IOCMD_GET_DEVICE_FLAG;
            header.recordSize = sizeof(DeviceIdFlagRecord);
            header.count = count;
            memcpy(block.data(), &header, sizeof header);
            for (int32_t i = 0; i < count; i++) {
                DeviceIdFlagRecord r = Flag(Disk(), 0);
                memcpy(block.data() + sizeof header + i * sizeof r, &r, sizeof r);
            }
            return Send(all ? OXS_IOCMD_BATCH_ALL : OXS_IOCMD_BATCH, block.data(), (int32_t)block.size());
        }
        }
    }

    std::vector<PseudoDisk> disks_;
    std::mt19937 random_;
    uint64_t key_;
    uint32_t last_ = 0;
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

class MisuseMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        Boot("MISUSEHOST", std::move(options));
    }
};

TEST_F(MisuseMachine, ThousandRandomCommandsFromThreeHandlesWithReadsEndInACleanShutdown)
{
    std::vector<PseudoDisk> disks;
    ASSERT_TRUE(machinefix::Eventually([&] {
        disks = machinefix::PseudoDisks(control_);
        return disks.size() >= 2;
    })) << "fewer than two pseudo disks";

    uint32_t seed = std::random_device{}();
    if (const char *given = getenv("QV_RANDOM_SEED"))
        seed = (uint32_t)strtoul(given, nullptr, 0);
    std::cout << "QV_RANDOM_SEED=" << seed << std::endl;

    // A reader per pseudo disk, each on a handle of its own. The commands
    // start once every reader has had a read answered (or could not open its
    // disk), so that the reads run beside them however slowly the readers
    // start.
    std::atomic<bool> stop{false};
    std::atomic<size_t> reading{0};
    std::vector<std::shared_future<int>> readers;
    for (const PseudoDisk &d : disks) {
        auto done = std::make_shared<std::promise<int>>();
        readers.push_back(done->get_future().share());
        std::thread([done, d, &stop, &reading, seed] {
            std::string name = "\\\\.\\PhysicalDrive" + std::to_string(d.disk);
            HANDLE disk = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            std::mt19937 random(seed ^ (uint32_t)d.disk);
            std::vector<uint8_t> buffer(4096);
            int answered = 0;
            if (disk == INVALID_HANDLE_VALUE)
                reading++;
            while (disk != INVALID_HANDLE_VALUE && !stop.load()) {
                OVERLAPPED at{};
                at.u.s.Offset = (uint32_t)(random() % 1024) * 4096u;
                DWORD moved = 0;
                ReadFile(disk, buffer.data(), (DWORD)buffer.size(), &moved, &at);
                if (answered++ == 0)
                    reading++;
            }
            if (disk != INVALID_HANDLE_VALUE)
                CloseHandle(disk);
            done->set_value(disk == INVALID_HANDLE_VALUE ? -1 : answered);
        }).detach();
    }

    EXPECT_TRUE(machinefix::Eventually([&] { return reading.load() == disks.size(); }))
        << "a reader had no read answered";

    std::vector<std::shared_future<int>> senders;
    std::vector<std::shared_ptr<Sender>> all;
    for (int h = 0; h < kHandles; h++) {
        auto done = std::make_shared<std::promise<int>>();
        senders.push_back(done->get_future().share());
        int share = kCommands / kHandles + (h < kCommands % kHandles);
        auto sender = std::make_shared<Sender>(disks, seed + (uint32_t)h, 0x1000u + (uint64_t)h);
        all.push_back(sender);
        std::thread([done, sender, share] { done->set_value(sender->Run(share)); }).detach();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (auto &sender : senders) {
        ASSERT_EQ(sender.wait_until(deadline), std::future_status::ready) << "a command did not return";
        EXPECT_EQ(sender.get(), 0) << "device controls failed";
    }
    // The mix reached the commands' working paths, not only their refusals.
    std::map<uint32_t, int> succeeded;
    for (auto &sender : all)
        for (auto [command, n] : sender->succeeded)
            succeeded[command] += n;
    for (uint32_t command : {OXS_IOCMD_EXT_OP_START, OXS_IOCMD_EXT_OP_STOP, OXS_IOCMD_SUSPEND_AT_TOP,
                             OXS_IOCMD_RESUME_AT_TOP, OXS_IOCMD_SWAP_TOP, OXS_IOCMD_SET_DEVICE_FLAG,
                             OXS_IOCMD_GET_DEVICE_ID_INFO, OXS_IOCMD_BATCH, OXS_IOCMD_BATCH_ALL})
        EXPECT_GT(succeeded[command], 0) << command;
    stop = true;
    for (auto &reader : readers) {
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "a read was not answered";
        EXPECT_GT(reader.get(), 0);
    }

    CloseHandle(control_);
    control_ = INVALID_HANDLE_VALUE;
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(machinefix::Eventually([] { return !alive(simhost_); }));
}

} // namespace
} // namespace iocmd_base_e2e_test
