// 4 KiB reads through an MPIO disk of four paths against the same reads sent
// straight to one path's device: the ratio is the framework's cost per request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

// One volume behind four fake LUNs, each a path of its own, and the disk that MPIO builds over
// them. The constructor goes from machine directory and registry through the drivers to the
// devices, and the destructor takes these down again.
struct Machine {
    std::string dir;
    FakeVolume volume{"VOL-BENCH"};
    std::vector<std::unique_ptr<FakeLun>> luns;
    PDEVICE_OBJECT disk = nullptr;

    Machine()
    {
        char tmpl[] = "/tmp/qv-mpio-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        qv::set_machine_dir(dir);
        auto reg = registry();
        std::string key = ccs("Control\\MPDEV");
        reg->create_key_path(key);
        // The entry is the vendor, padded to eight characters, followed by the product, and must
        // agree with the strings given to each LUN below.
        reg->set_multi_string(key, "MPIOSupportedDeviceList", {"OXA     KALDERION"});
        volume.data.resize(kBlock * 1024);
        QvkIoInitialize(driver_dir().c_str());
        UNICODE_STRING port = ustr(u"\\Driver\\FakePort"), mpio = ustr(u"\\Driver\\mpio");
        IoCreateDriver(&port, PortEntry);
        IoCreateDriver(&mpio, MpioEntry);
        ULONGLONG context = 0;
        RrDsmRegister(mpioDriverObject, sizeof(DSM_INIT_DATA), &context);
        for (UCHAR p = 0; p < 4; p++) {
            auto lun = std::make_unique<FakeLun>();
            lun->volume = &volume;
            lun->vendor = "OXA     ";
            lun->product = "KALDERION";
            lun->port = static_cast<UCHAR>(p + 2);
            IoCreateDevice(portDriver, sizeof(FakeLunExt), nullptr, FILE_DEVICE_DISK, 0, FALSE, &lun->device);
            // The extension holds a plain pointer to the FakeLun. Moving the unique_ptr into luns
            // later does not move the object, so the pointer stays valid.
            static_cast<FakeLunExt *>(lun->device->DeviceExtension)->lun = lun.get();
            lun->device->Flags &= ~DO_DEVICE_INITIALIZING;
            MpioClaimPath(lun->device, nullptr);
            luns.push_back(std::move(lun));
        }
        disk = MpioReferenceDisk(0);
    }
    ~Machine()
    {
        // The disk's reference goes first, then MPIO, then the path devices. The FakeLun objects
        // their extensions point to are members, so they outlive this whole body.
        if (disk != nullptr)
            ObDereferenceObject(disk);
        MpioShutdown();
        for (auto &l : luns)
            IoDeleteDevice(l->device);
        std::string report;
        QvkIoShutdown(&report);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Global because the registered benchmark functions receive only their state; main sets it before
// any of them runs.
Machine *machine;

// Nanoseconds per read of `count` 4 KiB reads through device.
double TimeReads(PDEVICE_OBJECT device, int count)
{
    static UCHAR buf[4096];
    auto start = std::chrono::steady_clock::now();
    // Addresses advance by 8 blocks and wrap at 1000, so read 124 is at 992 and read 125 at 0
    // again. A batch of 500 makes four passes over the same 125 addresses.
    for (int i = 0; i < count; i++)
        Scsi(device, 0x28, (i * 8) % 1000, buf, sizeof buf);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

void Read4K(benchmark::State &state, PDEVICE_OBJECT device)
{
    static UCHAR buf[4096];
    ULONG lba = 0;
    for (auto _ : state) {
        if (Scsi(device, 0x28, lba, buf, sizeof buf) != STATUS_SUCCESS) {
            state.SkipWithError("read failed");
            break;
        }
        // The same address sequence as in TimeReads, so both ways of measuring cover the same
        // blocks.
        lba = (lba + 8) % 1000;
    }
}

void BM_ReadThroughMpioDisk(benchmark::State &state)
{
    Read4K(state, machine->disk);
}
void BM_ReadThroughOnePath(benchmark::State &state)
{
    Read4K(state, machine->luns[0]->device);
}
BENCHMARK(BM_ReadThroughOnePath);
BENCHMARK(BM_ReadThroughMpioDisk);

// The ratio: rounds that each time a batch through one path and then a batch
// through the MPIO disk, so that both sides of a round see the same load; the
// medians of the rounds.
void PrintRatio()
{
    // An odd number of rounds, so index 15 is the exact middle of the 31 sorted values.
    constexpr int kRounds = 31, kBatch = 500;
    std::vector<double> disk, path, ratio;
    for (int r = 0; r < kRounds; r++) {
        path.push_back(TimeReads(machine->luns[0]->device, kBatch));
        disk.push_back(TimeReads(machine->disk, kBatch));
        // Taken while both values still belong to the same round; the sorts below break that
        // pairing.
        ratio.push_back(disk.back() / path.back());
    }
    // Each list is sorted on its own, so the printed ratio need not equal the quotient of the two
    // printed times. Path times 100, 200, 300 with disk times 150, 220, 600 give a median ratio of
    // 1.50, while the medians 220 and 200 would give 1.10.
    for (auto *v : {&disk, &path, &ratio})
        std::sort(v->begin(), v->end());
    std::printf("4 KiB read: MPIO disk %.0f ns, one path %.0f ns, ratio %.2f (medians of %d rounds)\n",
                disk[kRounds / 2], path[kRounds / 2], ratio[kRounds / 2], kRounds);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    machine = new Machine;
    if (machine->disk == nullptr) {
        std::fprintf(stderr, "no MPIO disk\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    PrintRatio();
    // Must follow PrintRatio, which still reads through the machine's devices. The explicit delete
    // is what runs the teardown, since a plain global pointer destroys nothing at exit.
    delete machine;
    benchmark::Shutdown();
    return 0;
}
