// Cost of recognising a path: the claim walk over the fourteen array
// modules (newest first, "generic" last) for a path of each family, with
// the path device answering INQUIRY, its VPD pages and REPORT TARGET PORT
// GROUPS from memory (the answers simsan gave once at start, for the
// families fabric's LUN 0 of each array). Prints microseconds per path and
// the ratio to one standard INQUIRY on the same device, measured in this
// run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/srb.h"
#include "qv/machine.h"
#include "qv/san/fabric.h"

#include "dsm_platform.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "lam_ops.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "san.h"

namespace
{

namespace san = qv::san;

// The answers of one path: by INQUIRY page (-1 standard) and 0x100 for
// REPORT TARGET PORT GROUPS.
struct Answers {
    // A page the array never granted has no entry here, and Dispatch turns that gap into a check
    // condition, so a module probing for it sees a refusal.
    std::map<int, std::vector<uint8_t>> pages;
};

std::once_flag once;
// The three vectors run in parallel: index i is the same array in names, answers and records, and
// also the benchmark's argument. Setup fills them before the first walk, and Dispatch then reads
// answers without a lock.
std::vector<std::string> names;
std::vector<Answers> answers;
std::vector<DsmZarvoDev *> records;

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    auto *srb = location->MajorFunction == IRP_MJ_SCSI
                    ? static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb)
                    : nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        // The device extension holds the index that Setup stored there, which is how one dispatch
        // routine serves all the arrays.
        const Answers &a = answers[*static_cast<size_t *>(device->DeviceExtension)];
        // The key comes from the CDB: 12 01 83 gives 0x83, 12 00 gives -1 and opcode A3 gives
        // 0x100 whatever its service action. Other opcodes give -2, which Capture never stores.
        int key = srb->Cdb[0] == 0x12   ? ((srb->Cdb[1] & 1) ? srb->Cdb[2] : -1)
                  : srb->Cdb[0] == 0xA3 ? 0x100
                                        : -2;
        auto it = a.pages.find(key);
        srb->ScsiStatus = 0;
        if (it != a.pages.end()) {
            // Copies no more than the caller's buffer holds. With 96 bytes stored and 255 asked
            // for, n is 96 and the request ends as DATA_OVERRUN with STATUS_BUFFER_OVERFLOW, the
            // transfer length telling how much is valid; an answer that fills the buffer ends as
            // plain success.
            uint32_t n = (uint32_t)std::min<size_t>(it->second.size(), srb->DataTransferLength);
            std::memcpy(srb->DataBuffer, it->second.data(), n);
            srb->SrbStatus = n < srb->DataTransferLength ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
            status = n < srb->DataTransferLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
            srb->DataTransferLength = n;
            irp->IoStatus.Information = n;
        } else if (key == -2) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->DataTransferLength = 0;
        } else {
            // ILLEGAL REQUEST, invalid field in CDB.
            srb->ScsiStatus = 2;
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->DataTransferLength = 0;
            // The fixed-format sense data needs 14 bytes: 8 of header plus the additional length
            // of 6, which reaches the sense code at offset 12. A smaller buffer is left untouched
            // and the valid flag stays clear.
            if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength >= 14) {
                auto *sense = static_cast<uint8_t *>(srb->SenseInfoBuffer);
                std::memset(sense, 0, 14);
                sense[0] = 0x70;
                sense[2] = 5;
                sense[7] = 6;
                sense[12] = 0x24;
                srb->SenseInfoBufferLength = 14;
                srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
            }
            status = STATUS_IO_DEVICE_ERROR;
        }
    } else if (srb != nullptr) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    // The status goes into the IRP before completion, since the IRP may be gone afterwards; the
    // return value therefore comes from the local variable.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OpenClose(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT driver;

NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING)
{
    driver = d;
    d->MajorFunction[IRP_MJ_CREATE] = OpenClose;
    d->MajorFunction[IRP_MJ_CLOSE] = OpenClose;
    d->MajorFunction[IRP_MJ_SCSI] = Dispatch;
    return STATUS_SUCCESS;
}

// The claim walk's inquiry hook ends in the same OxsInquiry that CalibrateInquiry times, so the
// ratio compares like with like.
int32_t Inquiry(DsmZarvoDev *device, uint8_t *inquiry, ZarvoSCSIStatus_t *status)
{
    return OxsInquiry(device, inquiry, status);
}

// Reads what each family's array answers on its second HBA's last port.
void Capture(const std::string &dir)
{
    san::Topology t = san::families_topology("H1");
    std::string error;
    if (!san::create_fabric(dir + "/fabric", t, error))
        std::abort();
    auto fabric = simsan::San::open(dir + "/fabric", error, 2);
    if (!fabric)
        std::abort();
    for (const san::ArrayConfig &a : t.arrays) {
        Answers got;
        // Stores an answer only on status 0, trying up to three times; after that the page stays
        // absent.
        auto ask = [&](std::vector<uint8_t> cdb, int key) {
            for (int attempt = 0; attempt < 3; attempt++) {
                simsan::CommandRequest r;
                r.host = "H1";
                r.initiator = 0x21000051ab000001ull;
                r.target = a.controllers[1].ports.back().wwpn;
                r.lun = 0;
                r.cdb = cdb;
                r.direction = san::DataDirection::In;
                r.dataInLength = 4096;
                simsan::CommandResult result = fabric->execute(std::move(r));
                if (result.status == 0) {
                    got.pages[key] = result.data;
                    return;
                }
            }
        };
        // Allocation lengths: 0xFF is 255 bytes for the standard INQUIRY, 0x0200 is 512 for each
        // VPD page, and 0x00001000 is 4096 for the port groups, which equals dataInLength.
        ask({0x12, 0, 0, 0, 0xFF, 0}, -1);
        for (int page : {0x00, 0x80, 0x82, 0x83, 0x8B, 0xC0})
            ask({0x12, 1, (uint8_t)page, 0x02, 0x00, 0}, page);
        ask({0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 0x100);
        names.push_back(a.name);
        answers.push_back(got);
    }
}

void Setup()
{
    std::call_once(once, [] {
        static char tmpl[] = "/tmp/qv-lam-bench-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        Capture(dir);
        qv::set_machine_dir(dir);
        QvkIoInitialize("");
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\LamClaimBench");
        // Runs Entry, which sets the driver object that IoCreateDevice needs below.
        IoCreateDriver(&name, Entry);
        DsmWinInitPlatform();
        // Clears all hooks first, so that inquiry is the only one set.
        mpxPlatformHooks = {};
        mpxPlatformHooks.inquiry = Inquiry;
        mpxLamRegistrations = mpxLamRegistrationTable;
        MpxObjectsInit();
        MpxInitLams();
        mpxLogSettings.level = 0;
        for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
            d->lamState = MPX_LAM_STATE_ENABLED;
        for (size_t i = 0; i < answers.size(); i++) {
            DEVICE_OBJECT *device = nullptr;
            IoCreateDevice(driver, sizeof(size_t), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
            // The I/O manager clears this flag only for devices created inside the driver's entry
            // routine; this one is created later.
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            *static_cast<size_t *>(device->DeviceExtension) = i;
            OxsDevIdUnion id;
            DsmMakePathIdentity("mpio", (uint32_t)i, i, 0, &id, 0);
            DsmZarvoDev *record = DsmZarvoDevOpen(&id);
            DsmZarvoDevSetTargets(record, device, nullptr);
            records.push_back(record);
        }
        // The answers are in memory by now, so the fabric's files can go. The error code overload
        // keeps a failed removal from throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir + "/fabric", ec);
    });
}

// Nanoseconds of one standard INQUIRY on the first array's device.
double CalibrateInquiry()
{
    // Needs Setup to have run, as it uses records[0]. The mean over 2000 calls evens out single
    // slow ones: 4 ms in total would give 2000 ns.
    uint8_t inquiry[256];
    const int calls = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++)
        benchmark::DoNotOptimize(OxsInquiry(records[0], inquiry, nullptr));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_ClaimWalk(benchmark::State &state)
{
    Setup();
    size_t family = (size_t)state.range(0);
    // Calibrated anew for each family, just before its walk.
    double inquiryNs = CalibrateInquiry();
    uint8_t inquiry[256];
    LamDescriptor *lam = nullptr;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each walk starts from a zeroed buffer, not the previous walk's inquiry data; the
        // clearing is part of the measured time.
        std::memset(inquiry, 0, sizeof inquiry);
        benchmark::DoNotOptimize(MpxLamClaim(records[family], inquiry, &lam, nullptr));
    }
    // The iteration count is final only after the loop. As an example, 12000 ns per path against a
    // 3000 ns INQUIRY reports 12 us and a ratio of 4.
    double perPath =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        (double)state.iterations();
    state.SetLabel(names[family] + " -> " + (lam != nullptr ? lam->lamName : "none"));
    state.counters["us_per_path"] = perPath / 1000.0;
    state.counters["ratio_to_inquiry"] = perPath / inquiryNs;
}
// The range is inclusive, so it covers 17 families; the topology must supply at least that many
// arrays, because the index is not checked.
BENCHMARK(BM_ClaimWalk)->DenseRange(0, 16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
