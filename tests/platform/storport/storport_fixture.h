// A kernel with the SCSI port and disk class drivers in this test process,
// on a fabric served by an in-process simsan (its engine and socket), in a
// temporary directory. The default fabric: two HBAs with one port each, a
// Kalderion array (active-active) and a QRT array (active-passive), three
// LUNs each, four paths per LUN: 24 LUN PDOs, 24 disks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/san/admin.h"
#include "qv/san/fabric.h"
#include "qv/storport/install.h"
#include "qv/storport/ioctl.h"
#include "san.h"
#include "server.h"

namespace sptest
{

// Goes into the default topology as well as the machine's ComputerName value, so fabric and
// machine carry the same host name.
inline constexpr const char *kHost = "TESTHOST";
inline const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// Checks the condition before looking at the clock, so it is called at least once and a condition
// that already holds costs no sleep. It is called again about every 2 ms and must allow for that.
// A slow condition is not interrupted, so the wait can run past the deadline.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Widens each byte to one UTF-16 unit, which is right for ASCII names only.
inline std::u16string u16(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// A device opened by name and held until the end of the scope.
struct Device {
    PFILE_OBJECT File = nullptr;
    PDEVICE_OBJECT Top = nullptr;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    explicit Device(const std::string &name)
    {
        // The UNICODE_STRING below only points at this text, so it has to live through the call.
        // Its lengths count bytes: the 26 characters of \DosDevices\PhysicalDrive0 give 52.
        std::u16string text = u16(name);
        UNICODE_STRING u{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                         const_cast<PWSTR>(text.c_str())};
        // The reference handed back is on the file object, not on the device, so Top may be used
        // only as long as File is held.
        Status = IoGetDeviceObjectPointer(&u, FILE_READ_DATA | FILE_WRITE_DATA, &File, &Top);
    }
    ~Device()
    {
        if (File != nullptr)
            ObDereferenceObject(File);
    }
    // A copy would drop the one reference on File twice.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    bool ok() const { return NT_SUCCESS(Status); }
};

// Sends a device control request and waits for its end. If no IRP can be built, it returns with
// information left unset.
inline NTSTATUS ioctl(PDEVICE_OBJECT device, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                      ULONG_PTR *information = nullptr)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, FALSE, &done, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    // The event and the status block are on this stack and are written at completion, so a pending
    // request has to be waited for before returning. The I/O manager frees the IRP at completion,
    // so it is not touched after IoCallDriver; a result other than pending is already the final
    // status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    if (information != nullptr)
        *information = iosb.Information;
    return status;
}

// Works as ioctl() does, for a plain read or write. The offset is in bytes, whereas cdb_rw10()
// counts in blocks.
inline NTSTATUS read_write(PDEVICE_OBJECT device, bool write, void *buffer, ULONG length, LONGLONG offset,
                           ULONG_PTR *information = nullptr)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    PIRP irp = IoBuildSynchronousFsdRequest(write ? IRP_MJ_WRITE : IRP_MJ_READ, device, buffer, length, &at,
                                            &done, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    if (information != nullptr)
        *information = iosb.Information;
    return status;
}

// A buffered pass-through with its data and sense in one block.
struct PassThroughBlock {
    // pass_through() takes the offsets it puts in the header from this layout. The size of Data is
    // the limit for the length given to it.
    SCSI_PASS_THROUGH Header;
    UCHAR Sense[32];
    UCHAR Data[4096];
};

struct PassThroughResult {
    NTSTATUS Status;
    UCHAR ScsiStatus;
    UCHAR SenseLength;
    ULONG Transferred;
    ULONG_PTR Information;
    // Stay zero when fewer than 14 bytes of sense came back.
    UCHAR SenseKey, Asc, Ascq;
};

// The caller provides the block, puts data to be written into Data beforehand and finds data read
// there afterwards. The length may be at most 4096, and the command must fit the header's Cdb
// field.
inline PassThroughResult pass_through(PDEVICE_OBJECT device, std::vector<UCHAR> cdb, UCHAR dataIn,
                                      PassThroughBlock &block, ULONG length, ULONG timeout = 10)
{
    // Clears the header alone, so data the caller has already placed in the block survives.
    block.Header = {};
    block.Header.Length = sizeof(SCSI_PASS_THROUGH);
    block.Header.CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(block.Header.Cdb, cdb.data(), cdb.size());
    block.Header.DataIn = dataIn;
    block.Header.DataTransferLength = length;
    block.Header.TimeOutValue = timeout;
    block.Header.DataBufferOffset = offsetof(PassThroughBlock, Data);
    block.Header.SenseInfoOffset = offsetof(PassThroughBlock, Sense);
    block.Header.SenseInfoLength = sizeof block.Sense;
    PassThroughResult r{};
    // The same block goes in and comes out, so the header fields read below are the ones the
    // driver updated, with the lengths really transferred.
    r.Status =
        ioctl(device, IOCTL_SCSI_PASS_THROUGH, &block, sizeof block, &block, sizeof block, &r.Information);
    r.ScsiStatus = block.Header.ScsiStatus;
    r.SenseLength = block.Header.SenseInfoLength;
    r.Transferred = block.Header.DataTransferLength;
    // Fixed-format sense keeps the key in the low half of byte 2 and the two additional codes in
    // bytes 12 and 13, so 14 bytes are needed. A medium error 3/11/0 gives SenseKey 3, Asc 0x11
    // and Ascq 0.
    if (r.SenseLength >= 14) {
        r.SenseKey = block.Sense[2] & 0x0F;
        r.Asc = block.Sense[12];
        r.Ascq = block.Sense[13];
    }
    return r;
}

// The address and block count go in high byte first. Reading one block at 0x5150 gives 28 00 00 00
// 51 50 00 00 01 00.
inline std::vector<UCHAR> cdb_rw10(bool write, ULONG lba, USHORT blocks)
{
    return {static_cast<UCHAR>(write ? 0x2A : 0x28),
            0,
            static_cast<UCHAR>(lba >> 24),
            static_cast<UCHAR>(lba >> 16),
            static_cast<UCHAR>(lba >> 8),
            static_cast<UCHAR>(lba),
            0,
            static_cast<UCHAR>(blocks >> 8),
            static_cast<UCHAR>(blocks),
            0};
}

inline std::string drive(int n)
{
    return "\\DosDevices\\PhysicalDrive" + std::to_string(n);
}

// What a disk reports about the LUN under it.
struct DiskInfo {
    // Stays -1 when the disk did not open.
    int Number = -1;
    SCSI_ADDRESS Address{};
    std::string Vendor, Product;
    std::string Naa; // hex of the first NAA designator of VPD 0x83
};

class StorportTest : public ::testing::Test
{
protected:
    // Called from SetUp() rather than from a constructor, so an override in a derived fixture
    // takes effect.
    virtual qv::san::Topology topology() { return qv::san::default_topology(kHost); }
    // Registry entries a test wants before the kernel starts.
    virtual void PrepareRegistry(qv::reg::Registry &) {}

    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-storport-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fabric_ = dir_ + "/fabric";
        machine_ = dir_ + "/machine";
        std::string error;
        ASSERT_TRUE(qv::san::create_fabric(fabric_, topology(), error)) << error;
        // The target is serving before boot(), so the port driver can find its LUNs during
        // enumeration.
        start_san();
        std::filesystem::create_directories(machine_ + "/run");
        qv::set_machine_dir(machine_);
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(kSystem + "\\Control\\ComputerName\\ComputerName", "ComputerName", kHost),
                  qv::reg::Status::ok);
        ASSERT_TRUE(qv::storport::install_drivers(*r, fabric_, error)) << error;
        // Comes after the installation, so a test can replace a value it wrote, and before the
        // flush and the boot, so the drivers start with the test's value.
        PrepareRegistry(*r);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        boot();
    }

    void TearDown() override
    {
        // A test may have shut the kernel down itself, in which case there is nothing left to
        // stop.
        if (QvkIoInitialized()) {
            std::string report;
            EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        }
        // Stopped after the kernel, whose drivers can still have requests out to the target while
        // they shut down.
        stop_san();
        std::error_code ec;
        // The error_code form does not throw, so a leftover that cannot be removed does not fail
        // the test.
        std::filesystem::remove_all(dir_, ec);
    }

    // Can be called again after shutdown() to restart the machine within a test: registry and
    // fabric stay in dir_. The boot drivers are loaded before the root is enumerated, and the wait
    // for PnP to go idle, up to 60 seconds, lets the disks appear before it returns.
    void boot()
    {
        QvkDebugLogClear();
        ASSERT_EQ(QvkIoInitialize(STORPORT_DRIVER_DIR), STATUS_SUCCESS);
        QvkLoadDrivers(SERVICE_BOOT_START);
        ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
        ASSERT_EQ(QvkPnpWaitIdle(60000), STATUS_SUCCESS);
    }

    void shutdown()
    {
        std::string report;
        EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
    }

    void start_san()
    {
        std::string error;
        san_ = simsan::San::open(fabric_, error);
        ASSERT_TRUE(san_) << error;
        server_ = std::make_unique<simsan::Server>(*san_, fabric_);
        // Listening begins here, before the thread exists, so clients can connect as soon as
        // start_san() returns.
        ASSERT_TRUE(server_->listen(error)) << error;
        serving_ = std::thread([this] { server_->run(); });
    }

    void stop_san()
    {
        // The thread runs inside the server, so it is joined before the server is destroyed, and
        // the server refers to *san_, so that goes last. With no server this does nothing more, so
        // TearDown() can follow a test that has already stopped the target.
        if (server_) {
            server_->stop();
            serving_.join();
            server_.reset();
        }
        san_.reset();
    }

    void fault(const std::string &json)
    {
        std::string reply, error;
        ASSERT_TRUE(qv::san::set_fault(fabric_, json, &reply, &error)) << error;
    }

    void clear_faults()
    {
        std::string reply, error;
        ASSERT_TRUE(qv::san::clear_fault(fabric_, "{\"all\":true}", &reply, &error)) << error;
    }

    // The disk numbers that open, in order.
    std::vector<int> disks()
    {
        std::vector<int> found;
        // Looks at numbers 0 to 63 and skips those that do not open, so a gap does not hide the
        // disks after it.
        for (int n = 0; n < 64; n++) {
            Device d(drive(n));
            if (d.ok())
                found.push_back(n);
        }
        return found;
    }

    // A failed query leaves its strings empty, so such a disk matches no LUN in disk_of().
    DiskInfo disk_info(int n)
    {
        DiskInfo info;
        Device d(drive(n));
        if (!d.ok())
            return info;
        info.Number = n;
        ioctl(d.Top, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &info.Address, sizeof info.Address);
        STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
        std::vector<UCHAR> out(512);
        if (NT_SUCCESS(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(),
                             static_cast<ULONG>(out.size())))) {
            auto *desc = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(out.data());
            // The descriptor gives offsets from its own start to terminated strings further on in
            // the same buffer.
            info.Vendor = reinterpret_cast<const char *>(out.data() + desc->VendorIdOffset);
            info.Product = reinterpret_cast<const char *>(out.data() + desc->ProductIdOffset);
        }
        query.PropertyId = StorageDeviceIdProperty;
        // Cleared so that nothing of the previous answer can be taken for an identifier.
        std::fill(out.begin(), out.end(), 0);
        if (NT_SUCCESS(ioctl(d.Top, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out.data(),
                             static_cast<ULONG>(out.size())))) {
            auto *desc = reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(out.data());
            ULONG at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
            // Walks the identifiers by NextOffset, counted from the start of the current one,
            // until the first NAA name that belongs to the logical unit. Names with another
            // association, such as one for the target port, are passed over.
            for (ULONG i = 0; i < desc->NumberOfIdentifiers && info.Naa.empty(); i++) {
                auto *id = reinterpret_cast<PSTORAGE_IDENTIFIER>(out.data() + at);
                if (id->Type == StorageIdTypeFCPHName && id->Association == StorageIdAssocDevice) {
                    char hex[3];
                    for (USHORT b = 0; b < id->IdentifierSize; b++) {
                        std::snprintf(hex, sizeof hex, "%02x", id->Identifier[b]);
                        info.Naa += hex;
                    }
                }
                at += id->NextOffset;
            }
        }
        return info;
    }

    // A disk of an array's LUN seen through the adapter `port` (any target).
    int disk_of(const std::string &product, const std::string &naa, int port)
    {
        // Returns the lowest number that matches, or -1. The product is compared as a prefix, so
        // padding after the name does not matter.
        for (int n : disks()) {
            DiskInfo info = disk_info(n);
            if (info.Product.find(product) == 0 && info.Naa == naa && info.Address.PortNumber == port)
                return n;
        }
        return -1;
    }

    // Looks the LUN up by its number, not its position, and formats the name as DiskInfo::Naa
    // does. An unknown array or LUN gives an empty string.
    std::string naa_of(const std::string &array, uint32_t lun)
    {
        qv::san::Topology t;
        std::string error;
        EXPECT_TRUE(qv::san::load_topology(fabric_, t, error)) << error;
        const qv::san::ArrayConfig *a = t.find_array(array);
        if (a == nullptr)
            return {};
        for (const auto &l : a->luns)
            if (l.lun == lun) {
                std::string hex;
                char text[3];
                for (UCHAR b : l.naa) {
                    std::snprintf(text, sizeof text, "%02x", b);
                    hex += text;
                }
                return hex;
            }
        return {};
    }

    std::string dir_, fabric_, machine_;
    // Members are destroyed in reverse order, so the server goes before the San it refers to. A
    // thread still joinable at that point would end the process, so stop_san() must have run by
    // then.
    std::unique_ptr<simsan::San> san_;
    std::unique_ptr<simsan::Server> server_;
    std::thread serving_;
};

} // namespace sptest
