// What DM costs a request, in process: 64 KiB writes through a cloning
// device (leg after leg, and split into two children sent together) against
// the same writes through a device DM holds with nothing on, and reads of a
// redirected device against reads of its target directly; each with the
// platform completing inline. And the block copy's bytes per second against
// a loop that reads a chunk and writes it with the same services. The ratios
// printed at the end come from rounds that time the forms one after the
// other, so that the load of a shared machine weighs on all alike: the
// median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "nt/iomgr.h"
#include "nt/kernel.h"
#include "nt/qvk_io.h"

#include "devid.h"
#include "dm.h"
#include "gpx_internal.h"
#include "qv/machine.h"
#include "win_driver.h"
#include "zarvo_log.h"

#include "../../bench_column.h"

namespace
{

using namespace benchcolumn;

constexpr uint32_t kWrite = 64 * 1024;

Column *plain, *source, *target, *redirected;
GpxDeviceContext *plainContext, *sourceContext, *targetContext, *redirectedContext;
std::vector<unsigned char> data(kWrite);
LogSettings quiet = {DM_LOG_ERROR, 0, 0, 0, 0, 0};

OxsDevIdUnion sourceId, targetId;

// The bench platform's bottom, which also answers an SRB as done: no data
// moves, so the copy figures are DM's own cost over the same requests.
void ScsiBottom(ZarvoDevState *ds, IRP *request)
{
    if (SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = 0;
    }
    Bottom(ds, request);
}

// A bench column whose device id the device tree knows, so that commands
// find it by identity.
Column *NewIdColumn(uint32_t key, OxsDevIdUnion *identity)
{
    auto *column = new Column;
    column->win = BenchWinDev{key, key};
    memset(identity, 0, sizeof *identity);
    strcpy(identity->owner, "oxav");
    identity->version = 1;
    memcpy(identity->value, &key, sizeof key);
    column->id = OxsDeviceIdOpen(identity);
    column->ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&column->win));
    column->id->mappedTop = column->id->mappedBottom = column->ds;
    column->ds->topIdState = column->ds->bottomIdState = column->id;
    ZarvoExportDevice(ZarvoCreateDeviceX(column->id, nullptr, nullptr, 0));
    return column;
}

GpxDeviceContext *Held(Column *column)
{
    auto *context = static_cast<GpxDeviceContext *>(column->id->top->ownerContext);
    GpxGetManagerSema(&DmManagerNode);
    GpxDeviceOpen(context, &DmManagerNode);
    GpxPutManagerSema(&DmManagerNode);
    return context;
}

void Start()
{
    char tmpl[] = "/tmp/qv-dm-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    qv::set_machine_dir(tmpl);
    QvkIoInitialize("");
    ZarvoWinInitBaseLibrary();
    // The Windows half's request builders stay, so that the core can build
    // the SCSI requests of the block copy; the rest is the bench platform.
    ZarvoPlatformHooks windows = zarvoPlatformHooks;
    zarvoPlatformHooks = ZarvoPlatformHooks{};
    InstallBenchPlatform();
    zarvoPlatformHooks.createRwRequest = windows.createRwRequest;
    zarvoPlatformHooks.createScsiRequest = windows.createScsiRequest;
    zarvoPlatformHooks.destroyRequest = windows.destroyRequest;
    zarvoPlatformHooks.stackSize = windows.stackSize;
    zarvoPlatformHooks.bottomDispatch = ScsiBottom;
    GpxInstall();
    ZarvoInitExtensions();
    ZarvoInitializeLock(&dmDriver.throttleLock, "DmHostThrottleLock", ZARVO_LOCK_CLASS_OBJECT);
    ZxRegisterModuleForLog(
        DM_MODULE_NAME, [](const char *) { return &quiet; }, nullptr);
    GpxAttach(&DmManagerNode, 0);
    plain = NewColumn(0x20);
    source = NewIdColumn(0x21, &sourceId);
    target = NewIdColumn(0x22, &targetId);
    redirected = NewColumn(0x23);
    plainContext = Held(plain);
    sourceContext = Held(source);
    targetContext = Held(target);
    redirectedContext = Held(redirected);
    for (Column *column : {plain, source, target, redirected})
        column->id->blockSize = 512;

    // The features as their commands leave them, set directly: the bench
    // columns have no identities the device tree knows.
    DmDeviceArea *cloning = DmAreaOf(sourceContext);
    cloning->cloneOn = 1;
    cloning->cloneTarget = targetContext;
    dmDriver.writesToClonesEnabled = dmDriver.readsToClonesEnabled = 1;
    dmDriver.disableConcurrentCloneWrites = 0;
    DmDeviceArea *redirect = DmAreaOf(redirectedContext);
    redirect->redirectOn = 1;
    redirect->redirectTarget = targetContext;
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

void StartOnce()
{
    static std::once_flag once;
    std::call_once(once, Start);
}

// A 64 KiB write (or read) with its buffer described, as a disk's request.
struct Request {
    explicit Request(UCHAR major) : irp()
    {
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp.irp);
        location->MajorFunction = major;
        location->Parameters.Write.Length = kWrite;
        location->Parameters.Write.ByteOffset.QuadPart = 0;
        mdl = IoAllocateMdl(data.data(), kWrite, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        irp.irp->MdlAddress = mdl;
    }
    ~Request()
    {
        irp.irp->MdlAddress = nullptr;
        IoFreeMdl(mdl);
    }
    Irp irp;
    PMDL mdl;
};

void SetSplit(uint32_t on)
{
    DmAreaOf(sourceContext)->splitPirpEnable = on;
}

// The column is read once the columns exist (the first run makes them).
void Run(benchmark::State &state, Column *const *column, UCHAR major, int32_t split)
{
    StartOnce();
    SetSplit((uint32_t)split);
    Request request(major);
    for (auto _ : state)
        DispatchOne(*column, request.irp);
    state.counters["ns_per_request"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WritePlain(benchmark::State &state)
{
    Run(state, &plain, IRP_MJ_WRITE, 0);
}
BENCHMARK(BM_WritePlain)->UseRealTime();

void BM_WriteClonedLegAfterLeg(benchmark::State &state)
{
    Run(state, &source, IRP_MJ_WRITE, 0);
}
BENCHMARK(BM_WriteClonedLegAfterLeg)->UseRealTime();

void BM_WriteClonedSplit(benchmark::State &state)
{
    Run(state, &source, IRP_MJ_WRITE, 1);
}
BENCHMARK(BM_WriteClonedSplit)->UseRealTime();

void BM_ReadDirect(benchmark::State &state)
{
    Run(state, &target, IRP_MJ_READ, 0);
}
BENCHMARK(BM_ReadDirect)->UseRealTime();

void BM_ReadRedirected(benchmark::State &state)
{
    Run(state, &redirected, IRP_MJ_READ, 0);
}
BENCHMARK(BM_ReadRedirected)->UseRealTime();

// Nanoseconds per request of `count` requests through the column.
double Time(Column *column, UCHAR major, int32_t split, int count)
{
    SetSplit((uint32_t)split);
    Request request(major);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
        DispatchOne(column, request.irp);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds to copy `bytes` from the source to the target: DM's block-copy
// command, or a loop that reads a chunk and writes it with the same device
// service. 0 when the copy fails.
double CopySeconds(uint64_t bytes, bool dm)
{
    auto start = std::chrono::steady_clock::now();
    if (dm) {
        DmCopyExtentBlock b = {};
        b.source = sourceId;
        b.target = targetId;
        b.key = 1;
        b.length = bytes;
        b.boundary = -1;
        GpxGetManagerSema(&DmManagerNode);
        OxsStatus status = DmIocmd(DM_IOCMD_COPY_EXTENT, &b, sizeof b);
        GpxPutManagerSema(&DmManagerNode);
        if (status != 0 || b.bytesCopied != bytes) {
            printf("block copy: status %x, %llu bytes copied\n", (unsigned)status,
                   (unsigned long long)b.bytesCopied);
            return 0;
        }
    } else {
        std::vector<unsigned char> chunk(DM_MAX_RW_BYTES);
        for (uint64_t at = 0; at < bytes; at += chunk.size()) {
            uint64_t done = 0;
            if (GpxCdbRw(sourceContext, at, chunk.data(), 0, chunk.size(), 1, &done) != 0 ||
                GpxCdbRw(targetContext, at, chunk.data(), 0, chunk.size(), 0, &done) != 0) {
                printf("read-then-write loop failed at %llu\n", (unsigned long long)at);
                return 0;
            }
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void PrintRatios()
{
    StartOnce();
    constexpr int kRounds = 21;
    constexpr int kRequests = 5000;
    std::vector<double> base, sequential, split, direct, redirect;
    Time(plain, IRP_MJ_WRITE, 0, kRequests); // warm-up
    for (int round = 0; round < kRounds; round++) {
        double none = Time(plain, IRP_MJ_WRITE, 0, kRequests);
        base.push_back(none);
        sequential.push_back(Time(source, IRP_MJ_WRITE, 0, kRequests) / none);
        split.push_back(Time(source, IRP_MJ_WRITE, 1, kRequests) / none);
        double straight = Time(target, IRP_MJ_READ, 0, kRequests);
        direct.push_back(straight);
        redirect.push_back(Time(redirected, IRP_MJ_READ, 0, kRequests) / straight);
    }
    printf("64 KiB write through a device DM holds: %.0f ns (median of %d rounds of %d)\n", Median(base),
           kRounds, kRequests);
    printf("ratio cloned write, leg after leg / plain write: %.2f\n", Median(sequential));
    printf("ratio cloned write, split / plain write: %.2f\n", Median(split));
    printf("ratio redirected read / direct read: %.2f (direct %.0f ns)\n", Median(redirect), Median(direct));

    constexpr uint64_t kCopy = 64ull << 20;
    std::vector<double> copy, loop;
    for (int round = 0; round < 5; round++) {
        double byDm = CopySeconds(kCopy, true);
        double byLoop = CopySeconds(kCopy, false);
        if (byDm <= 0 || byLoop <= 0) {
            printf("block copy failed\n");
            return;
        }
        copy.push_back(byDm);
        loop.push_back(byLoop);
    }
    double mbDm = (double)kCopy / (1 << 20) / Median(copy), mbLoop = (double)kCopy / (1 << 20) / Median(loop);
    printf("block copy of 64 MiB: %.0f MB/s, read-then-write loop: %.0f MB/s, ratio %.2f\n", mbDm, mbLoop,
           mbDm / mbLoop);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    // The columns, the core and the in-process kernel are left as they are:
    // the process ends here without running the kernel's static teardown,
    // whose threads still wait.
    fflush(stdout);
    _exit(0);
}
