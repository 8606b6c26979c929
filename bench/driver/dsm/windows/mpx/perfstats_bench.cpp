// How long a performance report of 1,000 in-use volumes holds the
// configuration lock ("pMpxRWSema", exclusive): the report routine's hold
// (gathering the 1,000 records and sending them in three LOG SELECTs of at
// most 400 records to a device that completes at once), beside the same
// gathering without the lock and without a path to send on. After the runs
// the hold per report and per volume and its ratio to the bare gathering,
// measured in this run, are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/qvk_io.h"
#include "nt/srb.h"
#include "qv/machine.h"

#include "mpx_perfstats.h"
#include "platform_services.h"

#include "bench_module.h"
#include "bench_reporter.h"

namespace
{

using namespace bench;

constexpr uint32_t kVolumes = 1000;

std::once_flag once;
bool started = false;
std::vector<MpxDevice *> paths;
MpxStsys *stsys = nullptr;

// Every command completes at once with good status.
NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = 0;
        irp->IoStatus.Information = srb->DataTransferLength;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT driver;

NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING)
{
    driver = d;
    d->MajorFunction[IRP_MJ_SCSI] = Dispatch;
    return STATUS_SUCCESS;
}

void HostRegInfo(char *identity, char *name)
{
    std::memcpy(name, "benchhost.example.com", 21);
    std::memset(identity, 'u', 36);
}

void DeviceKey(const uint8_t *, uint8_t *record, uint32_t size)
{
    std::memset(record, 0xD0, size);
}

void Setup()
{
    std::call_once(once, [] {
        static char tmpl[] = "/tmp/qv-perfstats-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            std::abort();
        qv::set_machine_dir(tmpl);
        QvkIoInitialize("");
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\PerfStatsBench");
        IoCreateDriver(&name, Entry);
        StartBenchEngine();
        LamDescriptor *lam = MpxLamDescriptorFind("benchlam");
        lam->perfRptSupported = lam->perfRptEnabled = 1;
        lam->getArrayRecord = DeviceKey;
        mpxPerfStats.hostRegInfo = HostRegInfo;
        std::strcpy(mpxDriverSwitches.hostName, "benchhost");
        std::vector<uint8_t> inquiry(256, ' ');
        inquiry[57] = 1;
        // In use for the whole run: the last use lies ahead of the clock.
        uint64_t ahead = OxsPlatformGetTime() + 3600ull * 1000000000ull;
        for (uint32_t i = 0; i < kVolumes; i++) {
            OxsDiskIdUnion volId{};
            volId.di_typeTag = 5;
            std::memcpy(volId.di_value, &i, sizeof i);
            MpxDevice *path = AddBenchPath(&volId, i + 1, 0, i, inquiry.data());
            MpxVol *volume = path->vol;
            volume->arrayPerf[0] = static_cast<MpxVolArrayPerf *>(
                ZarvoPlatformMalloc(sizeof(MpxVolArrayPerf), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, 0));
            volume->arrayPerf[0]->completed[0] = i;
            volume->arrayLastIo[0] = ahead;
            paths.push_back(path);
        }
        DEVICE_OBJECT *device = nullptr;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        DsmZarvoDev *record = DsmZarvoDevOpen(&paths[0]->devId);
        DsmZarvoDevSetTargets(record, device, nullptr);
        paths[0]->lower = record;
        for (size_t i = 1; i < paths.size(); i++)
            paths[i]->dead = 1; // the report goes down the first path
        stsys = paths[0]->stsys;
        started = true;
    });
}

// The report routine's hold: gather and send under the lock held exclusive.
void BM_ReportUnderTheLock(benchmark::State &state)
{
    Setup();
    paths[0]->dead = 0;
    for (auto _ : state) {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        MpxGatherVolPerfStats(stsys);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    state.counters["volumes"] = kVolumes;
}
BENCHMARK(BM_ReportUnderTheLock)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same gathering with no lock taken and no path to send on.
void BM_GatherAlone(benchmark::State &state)
{
    Setup();
    paths[0]->dead = 1;
    for (auto _ : state)
        MpxGatherVolPerfStats(stsys);
    paths[0]->dead = 0;
    state.counters["volumes"] = kVolumes;
}
BENCHMARK(BM_GatherAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string held = "BM_ReportUnderTheLock/real_time", bare = "BM_GatherAlone/real_time";
    if (reporter.times.count(held) && reporter.times.count(bare)) {
        double us = reporter.times[held], alone = reporter.times[bare];
        std::printf(
            "a report of %u in-use volumes holds the configuration lock %.1f us (%.0f ns per volume); "
            "ratio to gathering alone (%.1f us, no lock, no LOG SELECT) %.2f\n",
            kVolumes, us, us * 1000.0 / kVolumes, alone, alone > 0 ? us / alone : 0.0);
    }
    std::fflush(stdout);
    // The kernel's threads end with it.
    if (started) {
        std::string report;
        QvkIoShutdown(&report);
    }
    benchmark::Shutdown();
    return 0;
}
