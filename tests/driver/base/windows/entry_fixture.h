// The base driver image loaded into the in-process kernel of a temporary
// machine, with the registry entries an installation writes and, when a test
// asks for them, a fake storage stack (an adapter with LUNs whose hardware ids
// the test chooses) and the pseudo bus root device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/qvk_user.h"
#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"
#include "qv/machine.h"
#include "qv/registry.h"

#include "device_kinds.h"

namespace entryfix
{

inline std::string ccs(const std::string &rest)
{
    return "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\" + rest;
}

inline const std::string kScsiAdapterClass = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
inline const std::string kDiskDriveClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
inline const std::string kSystemClass = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

// Registry writes of the tests; a failure fails the test.
class Reg
{
public:
    void dword(const std::string &key, const std::string &name, uint32_t value)
    {
        ASSERT_EQ(reg_->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(reg_->set_dword(key, name, value), qv::reg::Status::ok);
    }
    void string(const std::string &key, const std::string &name, const std::string &value)
    {
        ASSERT_EQ(reg_->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(reg_->set_string(key, name, value), qv::reg::Status::ok);
    }
    void multi(const std::string &key, const std::string &name, const std::vector<std::string> &value)
    {
        ASSERT_EQ(reg_->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(reg_->set_multi_string(key, name, value), qv::reg::Status::ok);
    }
    std::string read_string(const std::string &key, const std::string &name)
    {
        std::string value;
        reg_->get_string(key, name, value);
        return value;
    }

private:
    // Opened at first use: the test's machine is chosen in SetUp.
    struct Handle {
        std::shared_ptr<qv::reg::Registry> registry;
        qv::reg::Registry *operator->()
        {
            if (!registry) {
                EXPECT_EQ(qv::reg::Registry::local(registry), qv::reg::Status::ok);
            }
            return registry.get();
        }
    } reg_;
};

inline void service(Reg &r, const std::string &name, const std::string &image, uint32_t start)
{
    std::string key = ccs("Services\\" + name);
    r.dword(key, "Type", SERVICE_KERNEL_DRIVER);
    r.dword(key, "Start", start);
    r.dword(key, "ErrorControl", 1);
    r.string(key, "ImagePath", image);
}

// The fake storage stack: a root bus with one adapter, LUNs with these
// hardware ids, and its own function driver as disk class ("GenDisk").
inline void fake_storage(Reg &r, const std::vector<std::vector<std::string>> &luns)
{
    service(r, "qvfakestor", QVFAKESTOR_PATH, SERVICE_DEMAND_START);
    std::vector<std::string> strings;
    for (auto &ids : luns) {
        std::string joined;
        for (auto &id : ids)
            joined += (joined.empty() ? "" : "|") + id;
        strings.push_back(joined);
    }
    r.multi(ccs("Services\\qvfakestor\\Parameters"), "Luns", strings);
    std::string root = ccs("Enum\\Root\\QVFAKESTOR\\0000");
    r.multi(root, "HardwareID", {"Root\\QVFAKESTOR"});
    r.string(root, "Service", "qvfakestor");
    r.string(root, "ClassGUID", kSystemClass);
    r.string(ccs("Control\\CriticalDeviceDatabase\\QVFAKE#Adapter"), "Service", "qvfakestor");
    r.string(ccs("Control\\CriticalDeviceDatabase\\QVFAKE#Adapter"), "ClassGUID", kScsiAdapterClass);
    r.string(ccs("Control\\CriticalDeviceDatabase\\GenDisk"), "Service", "qvfakestor");
    r.string(ccs("Control\\CriticalDeviceDatabase\\GenDisk"), "ClassGUID", kDiskDriveClass);
    r.string(ccs("Control\\Class\\" + kScsiAdapterClass), "Class", "SCSIAdapter");
    r.string(ccs("Control\\Class\\" + kDiskDriveClass), "Class", "DiskDrive");
}

// The base driver as the installation leaves it: boot start, upper filter of
// the SCSI adapter class, lower filter of the disk class, and (unless
// withoutBus) the root device of the pseudo bus.
inline void base_driver(Reg &r, bool withBus = true)
{
    service(r, "OxavBase", OXAVBASE_PATH, SERVICE_BOOT_START);
    r.multi(ccs("Control\\Class\\" + kScsiAdapterClass), "UpperFilters", {"OxavBase"});
    r.multi(ccs("Control\\Class\\" + kDiskDriveClass), "LowerFilters", {"OxavBase"});
    if (withBus) {
        std::string root = ccs("Enum\\Root\\QUORVANEL\\0000");
        r.multi(root, "HardwareID", {"Root\\Quorvanel"});
        r.string(root, "Service", "OxavBase");
        r.string(root, "ClassGUID", kSystemClass);
    }
}

inline std::string parameters_key()
{
    return ccs("Services\\OxavBase\\Parameters");
}

inline void supported_list(Reg &r, const std::vector<std::string> &entries)
{
    r.multi(ccs("Control\\OxaQuorvanel"), "SupportedDeviceList", entries);
}

// Polls until cond() holds; false after the deadline.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline UNICODE_STRING ustr(const char16_t *s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s);
    u.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

inline std::u16string u16(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

inline std::string utf8(std::u16string_view s)
{
    return std::string(s.begin(), s.end());
}

// The event-log records of a source, oldest first.
inline std::vector<qv::eventlog::Record> events(const std::string &source)
{
    std::unique_ptr<qv::eventlog::EventLog> log;
    std::vector<qv::eventlog::Record> records;
    if (!qv::eventlog::EventLog::open(qv::machine_dir(), log).ok())
        return records;
    qv::eventlog::ReadOptions options;
    options.source = source;
    EXPECT_TRUE(log->read(options, records).ok());
    return records;
}

inline bool DebugLogHas(const std::string &text)
{
    return QvkDebugLogText().find(text) != std::string::npos;
}

inline size_t DebugLogCount(const std::string &text)
{
    std::string log = QvkDebugLogText();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        count++;
    return count;
}

// Which devices sit on a stack, bottom up: the driver name of each device.
inline std::vector<std::string> stack_drivers(DEVICE_OBJECT *pdo)
{
    std::vector<std::string> out;
    for (DEVICE_OBJECT *d = pdo; d; d = d->AttachedDevice) {
        UNICODE_STRING &name = d->DriverObject->DriverName;
        out.push_back(utf8(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR))));
    }
    return out;
}

// The base driver's devices on a stack, bottom up, by kind.
inline std::vector<int32_t> base_kinds(DEVICE_OBJECT *pdo)
{
    std::vector<int32_t> out;
    for (DEVICE_OBJECT *d = pdo; d; d = d->AttachedDevice) {
        UNICODE_STRING &name = d->DriverObject->DriverName;
        std::string driver = utf8(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR)));
        if (driver == "\\Driver\\OxavBase")
            out.push_back(ZarvoWinHeader(d)->kind);
    }
    return out;
}

// A multi-string property of a device as strings.
inline std::vector<std::string> property_list(DEVICE_OBJECT *pdo, DEVICE_REGISTRY_PROPERTY property)
{
    std::vector<WCHAR> buffer(1024);
    ULONG length = 0;
    std::vector<std::string> out;
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, property, (ULONG)(buffer.size() * sizeof(WCHAR)), buffer.data(),
                                        &length)))
        return out;
    for (size_t at = 0; at < length / sizeof(WCHAR) && buffer[at] != 0;) {
        std::u16string s(buffer.data() + at);
        out.push_back(utf8(s));
        at += s.size() + 1;
    }
    return out;
}

// The instance id of the tree node whose stack shows a device of this name.
inline std::string node_of_device(const std::string &deviceName)
{
    std::istringstream text(QvkPnpDeviceTreeText());
    std::string line, node;
    while (std::getline(text, line)) {
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        // Stack lines end with the device's flags; the others are nodes.
        std::string body = line.substr(first);
        if (body.find(" flags=0x") == std::string::npos)
            node = body.substr(0, body.find("  ["));
        else if (body.find(" " + deviceName + " ") != std::string::npos)
            return node;
    }
    return "";
}

// The instance id of the first tree node whose id begins with prefix.
inline std::string node_with_prefix(const std::string &prefix)
{
    std::istringstream text(QvkPnpDeviceTreeText());
    std::string line;
    while (std::getline(text, line)) {
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, prefix.size(), prefix) == 0 &&
            line.find("  [", first) != std::string::npos)
            return line.substr(first, line.find("  [", first) - first);
    }
    return "";
}

// A temporary machine with the I/O side of the kernel up; each test writes
// its registry, then boots. The kernel must shut down clean: no pool, no
// device and no driver left behind.
class EntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-oxavbase-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        reg = Reg{};
        QvkDebugLogClear();
    }
    void TearDown() override
    {
        if (QvkIoInitialized()) {
            std::string report;
            EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
            EXPECT_EQ(report, "");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Boot drivers, root enumeration, system drivers, and PnP quiet.
    void Boot()
    {
        std::string drivers = std::filesystem::path(OXAVBASE_PATH).parent_path().string();
        ASSERT_EQ(QvkIoInitialize(drivers.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(QvkLoadDrivers(SERVICE_BOOT_START), STATUS_SUCCESS);
        ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
        ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
        ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    }
    // The PDO of the LUN the fake adapter reports at index n, referenced.
    DEVICE_OBJECT *Lun(int n)
    {
        std::string node = node_of_device("\\Device\\QvFakeLun" + std::to_string(n));
        if (node.empty())
            return nullptr;
        return QvkPnpFindDevice(u16(node).c_str());
    }
    // The fake adapter's PDO, referenced.
    DEVICE_OBJECT *Adapter()
    {
        std::string node = node_with_prefix("QVFAKE\\Adapter");
        return node.empty() ? nullptr : QvkPnpFindDevice(u16(node).c_str());
    }
    Reg reg;
    std::string dir_;
};

} // namespace entryfix
