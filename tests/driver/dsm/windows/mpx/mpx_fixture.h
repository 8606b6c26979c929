// In-process fixture of the multipath driver's tests: a kernel on a
// temporary machine, the driver's platform layer over its own build of the
// core, and a fake path driver whose devices answer SRB requests from a
// settable INQUIRY image, can freeze their queue and count what they saw.
// Each source that includes it registers the fixture's environment:
//   QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvtest/environment.h"

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/srb.h"
#include "qv/machine.h"

#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "zarvo_log.h"

namespace mpxfix
{

// What the fake path devices do with the next requests.
struct FakePath {
    std::vector<uint8_t> inquiry = std::vector<uint8_t>(255, 0);
    int32_t transferOverride = -1; // bytes reported moved, -1: the data's length
    std::atomic<int> freezeNext{0};
    std::atomic<int> busyNext{0}; // answer BUSY SCSI status this many times
    std::atomic<int> requests{0};
    std::atomic<int> releases{0};
    std::atomic<int> controls{0};
    std::atomic<ULONG> lastControl{0};
    std::atomic<ULONG> lastTimeout{0}; // of the last SCSI command, seconds
    // The next SCSI command is held until an abort names its SRB; the
    // aborts seen.
    std::atomic<int> holdNext{0};
    std::atomic<PIRP> held{nullptr};
    std::atomic<int> aborts{0};
    uint32_t diskNumber = 3;
};
inline FakePath fakePath;
inline PDRIVER_OBJECT fakeDriver = nullptr;

inline NTSTATUS FakeDispatch(PDEVICE_OBJECT, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (location->MajorFunction == IRP_MJ_SCSI) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        if (srb->Function == SRB_FUNCTION_RELEASE_QUEUE) {
            fakePath.releases++;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else if (srb->Function == SRB_FUNCTION_ABORT_COMMAND) {
            fakePath.aborts++;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            PIRP victim = fakePath.held;
            if (victim != nullptr &&
                IoGetCurrentIrpStackLocation(victim)->Parameters.Scsi.Srb == srb->NextSrb &&
                fakePath.held.compare_exchange_strong(victim, nullptr)) {
                srb->NextSrb->SrbStatus = SRB_STATUS_ABORTED;
                victim->IoStatus.Status = STATUS_CANCELLED;
                victim->IoStatus.Information = 0;
                IoCompleteRequest(victim, IO_NO_INCREMENT);
            }
        } else if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && fakePath.holdNext.exchange(0)) {
            fakePath.requests++;
            IoMarkIrpPending(irp);
            fakePath.held = irp;
            return STATUS_PENDING;
        } else {
            fakePath.requests++;
            fakePath.lastTimeout = srb->TimeOutValue;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = 0;
            if (fakePath.busyNext > 0) {
                fakePath.busyNext--;
                srb->SrbStatus = SRB_STATUS_ERROR;
                srb->ScsiStatus = 0x08;
                srb->DataTransferLength = 0;
                status = STATUS_IO_DEVICE_ERROR;
            } else if (srb->Cdb[0] == 0x12 && srb->DataBuffer != nullptr) {
                ULONG n = srb->DataTransferLength < 255 ? srb->DataTransferLength : 255;
                std::memcpy(srb->DataBuffer, fakePath.inquiry.data(), n);
                srb->DataTransferLength =
                    fakePath.transferOverride >= 0 ? (ULONG)fakePath.transferOverride : n;
            }
            if (fakePath.freezeNext.exchange(0))
                srb->SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
            if (status == STATUS_SUCCESS)
                irp->IoStatus.Information = srb->DataTransferLength;
        }
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        fakePath.controls++;
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
        auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        fakePath.lastControl = code;
        // A disk answers its volume id and its disk number.
        if (code == 0x2DE680 && out >= 40 && buffer != nullptr) {
            std::memset(buffer, 0, 40);
            buffer[0] = 5;
            std::memcpy(buffer + 8, "VOLUME-ID-FAKE01", 16);
            irp->IoStatus.Information = 40;
        } else if (code == 0x2D1080 && out >= 12 && buffer != nullptr) {
            const uint32_t number[3] = {7, fakePath.diskNumber, 0};
            std::memcpy(buffer, number, sizeof number);
            irp->IoStatus.Information = 12;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline VOID FakeUnload(PDRIVER_OBJECT) {}

inline NTSTATUS FakeOpenClose(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

inline NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    fakeDriver = driver;
    driver->DriverUnload = FakeUnload;
    driver->MajorFunction[IRP_MJ_CREATE] = FakeOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FakeOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = FakeOpenClose;
    driver->MajorFunction[IRP_MJ_SCSI] = FakeDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FakeDispatch;
    return STATUS_SUCCESS;
}

inline DEVICE_OBJECT *NewPathDevice(const char16_t *name = nullptr)
{
    DEVICE_OBJECT *device = nullptr;
    UNICODE_STRING u;
    if (name != nullptr)
        RtlInitUnicodeString(&u, name);
    EXPECT_EQ(
        IoCreateDevice(fakeDriver, 0, name != nullptr ? &u : nullptr, FILE_DEVICE_DISK, 0, FALSE, &device),
        STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// Standard INQUIRY data of a disk whose additional length says 255 bytes.
inline std::vector<uint8_t> DiskInquiry(const char *vendor, const char *product)
{
    std::vector<uint8_t> data(255, ' ');
    data[0] = 0;
    data[1] = 0;
    data[2] = 5;
    data[3] = 2;
    data[4] = 250;
    std::memcpy(data.data() + 8, vendor, std::strlen(vendor));
    std::memcpy(data.data() + 16, product, std::strlen(product));
    return data;
}

// Polls a condition until it holds or two seconds passed.
template <typename F> bool Eventually(F f)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The temporary machine, the kernel and the platform layer, once per program.
class MpxEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-mpx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        ASSERT_EQ(QvkIoInitialize(""), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\MpxFakePath");
        ASSERT_EQ(IoCreateDriver(&name, FakeEntry), STATUS_SUCCESS);
        ASSERT_EQ(DsmWinInitPlatform(), 0);
    }
    void TearDown() override
    {
        DsmWinFiniPlatform();
        std::string report;
        EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

// Per test: fresh fake behaviour and logs, every pool block given back.
class MpxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakePath.inquiry = std::vector<uint8_t>(255, 0);
        fakePath.transferOverride = -1;
        fakePath.freezeNext = 0;
        fakePath.busyNext = 0;
        fakePath.requests = 0;
        fakePath.releases = 0;
        fakePath.controls = 0;
        fakePath.holdNext = 0;
        fakePath.held = nullptr;
        fakePath.aborts = 0;
        dsmMpioLogSettings.level = ZX_LOG_DEBUG;
        dsmMpioLogSettings.logMask = 0;
        QvkDebugLogClear();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        // Pirps cached by the lookaside list are pool blocks too: let them go.
        DsmPirpFini();
        DsmPirpInit();
        // A work item the test queued may still be freeing its block on a
        // kernel worker; a leaked block stays.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (QvkPoolLiveBlocks(mark) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Creates a registry key with every missing parent.
inline void CreateKeyPath(const std::u16string &path)
{
    for (size_t at = path.find(u'\\', 10);; at = path.find(u'\\', at + 1)) {
        std::u16string prefix = at == std::u16string::npos ? path : path.substr(0, at);
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(prefix.c_str()));
        if (at == std::u16string::npos)
            return;
    }
}

inline bool LogHas(const std::string &text)
{
    return QvkDebugLogText().find(text) != std::string::npos;
}

inline size_t LogCount(const std::string &text)
{
    std::string log = QvkDebugLogText();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        count++;
    return count;
}

} // namespace mpxfix
