// The Windows layer of the base driver in the in-process kernel: a temporary
// machine with the I/O manager up, the platform library initialised as the
// driver's entry does it, and a fake lower driver whose devices carry this
// driver's extensions and answer requests as a test asks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"

#include "device_kinds.h"
#include "devid.h"
#include "pirp.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_zarvodev.h"
#include "zarvo_log.h"

namespace winfix
{

// How the fake driver answers: complete at once with `status`, or keep the
// request pending until Finish().
struct Lower {
    Lower() = default;
    Lower &operator=(const Lower &other)
    {
        pend = other.pend;
        status = other.status;
        information = other.information;
        majors = other.majors;
        pended = other.pended;
        onRequest = other.onRequest;
        return *this;
    }
    std::mutex lock; // guards majors and pended: requests arrive on any thread
    bool pend = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::vector<UCHAR> majors;
    std::vector<IRP *> pended;
    std::function<void(IRP *)> onRequest;
};
inline Lower lower;
inline DRIVER_OBJECT *fakeDriver;

inline NTSTATUS FakeDispatch(DEVICE_OBJECT *, IRP *irp)
{
    {
        std::lock_guard<std::mutex> guard(lower.lock);
        lower.majors.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    }
    if (lower.onRequest)
        lower.onRequest(irp);
    if (lower.pend) {
        IoMarkIrpPending(irp);
        std::lock_guard<std::mutex> guard(lower.lock);
        lower.pended.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = lower.status;
    irp->IoStatus.Information = lower.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return lower.status;
}

inline void FakeUnload(DRIVER_OBJECT *driver)
{
    while (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
}

inline NTSTATUS FakeEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    for (auto &f : driver->MajorFunction)
        f = FakeDispatch;
    driver->DriverUnload = FakeUnload;
    fakeDriver = driver;
    return STATUS_SUCCESS;
}

// Completes the pended requests in arrival order.
inline void FinishPended()
{
    std::vector<IRP *> work;
    {
        std::lock_guard<std::mutex> guard(lower.lock);
        work.swap(lower.pended);
    }
    for (IRP *irp : work) {
        irp->IoStatus.Status = lower.status;
        irp->IoStatus.Information = lower.information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Waits until the fake driver holds n pended requests (five seconds at most).
inline bool WaitPended(size_t n)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lower.lock);
            if (lower.pended.size() >= n)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

// A device of the fake driver with an extension of `size` bytes whose header
// is filled for `kind`, passing to `target` (itself when null).
inline DEVICE_OBJECT *NewDevice(int32_t kind, ULONG size, DEVICE_OBJECT *target = nullptr)
{
    DEVICE_OBJECT *device = nullptr;
    EXPECT_EQ(IoCreateDevice(fakeDriver, size, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
    ZarvoWinInitDeviceHeader(ZarvoWinHeader(device), kind, (int32_t)size, device, device,
                             target ? target : device);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

inline void DeleteDevice(DEVICE_OBJECT *device)
{
    IoDeleteDevice(device);
}

// The temporary machine and the platform library, once per test program.
class WinEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-winbase-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        ASSERT_EQ(QvkIoInitialize(""), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\WinFixLower");
        ASSERT_EQ(IoCreateDriver(&name, FakeEntry), STATUS_SUCCESS);
        ZarvoWinInitBaseLibrary();
        zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
    }
    void TearDown() override
    {
        ZarvoWinFiniBaseLibrary();
        std::string report;
        EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

// Per test: the fake driver answers at once, the logs are cleared, and the
// test must give back every pool block it took.
class WinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lower = Lower{};
        PlatformLogMask = 0;
        QvkDebugLogClear();
        mark = QvkPoolMark();
    }
    void TearDown() override { EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark); }
    ULONGLONG mark = 0;
};

inline bool LogHas(const std::string &text)
{
    return QvkDebugLogText().find(text) != std::string::npos;
}

// A multi-string from strings.
inline std::u16string Multi(const std::vector<std::string> &strings)
{
    std::u16string out;
    for (auto &s : strings) {
        out.append(s.begin(), s.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

inline OxsDevIdUnion MakeId(const char *owner, uint32_t kind, uint64_t value)
{
    OxsDevIdUnion id{};
    strncpy(id.owner, owner, sizeof id.owner - 1);
    id.version = 1;
    id.kind = kind;
    memcpy(id.value, &value, sizeof value);
    return id;
}

} // namespace winfix
