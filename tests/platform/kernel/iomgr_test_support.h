// Fixtures of the I/O-manager tests: a temporary machine, the registry entries
// of the test drivers, the trace lines the test drivers write, and a fake user
// process whose memory the kernel reaches through the user-memory callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "drivers/qvtest.h"
#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/qvk_user.h"
#include "qv/machine.h"
#include "qv/registry.h"

namespace iotest
{

inline std::string exe_dir()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return std::filesystem::path(path).parent_path().string();
}

inline std::string driver_dir()
{
    return exe_dir() + "/drivers";
}

inline std::string ccs(const std::string &rest)
{
    return "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\" + rest;
}

inline std::shared_ptr<qv::reg::Registry> registry()
{
    std::shared_ptr<qv::reg::Registry> reg;
    EXPECT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
    return reg;
}

inline void set_dword(const std::string &key, const std::string &name, uint32_t value)
{
    auto reg = registry();
    ASSERT_EQ(reg->create_key_path(key), qv::reg::Status::ok);
    ASSERT_EQ(reg->set_dword(key, name, value), qv::reg::Status::ok);
}

inline void set_string(const std::string &key, const std::string &name, const std::string &value)
{
    auto reg = registry();
    ASSERT_EQ(reg->create_key_path(key), qv::reg::Status::ok);
    ASSERT_EQ(reg->set_string(key, name, value), qv::reg::Status::ok);
}

inline void set_multi(const std::string &key, const std::string &name, const std::vector<std::string> &value)
{
    auto reg = registry();
    ASSERT_EQ(reg->create_key_path(key), qv::reg::Status::ok);
    ASSERT_EQ(reg->set_multi_string(key, name, value), qv::reg::Status::ok);
}

// A kernel-driver service whose image is "<name>.sys".
inline void install_service(const std::string &name, uint32_t start, const std::string &group = "")
{
    std::string key = ccs("Services\\" + name);
    set_dword(key, "Type", SERVICE_KERNEL_DRIVER);
    set_dword(key, "Start", start);
    set_dword(key, "ErrorControl", 1);
    set_string(key, "ImagePath", "System32\\drivers\\" + name + ".sys");
    if (!group.empty())
        set_string(key, "Group", group);
}

inline std::string class_key()
{
    return ccs("Control\\Class\\{6F1C2A43-5D3E-4B8A-9E21-33107AC45B03}");
}

// The test bus as a root device, its children's function driver, and the
// class filters of the children's class (upper qvtestupper, lower qvtestlower).
inline void install_test_bus()
{
    install_service("qvtestbus", SERVICE_DEMAND_START);
    install_service("qvtestdrv", SERVICE_DEMAND_START);
    install_service("qvtestupper", SERVICE_DEMAND_START);
    install_service("qvtestlower", SERVICE_DEMAND_START);
    std::string root = ccs("Enum\\Root\\QVTESTBUS\\0000");
    set_multi(root, "HardwareID", {"Root\\QVTESTBUS"});
    set_string(root, "Service", "qvtestbus");
    set_string(root, "ClassGUID", "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
    set_string(root, "DeviceDesc", "Test bus");
    std::string cdd = ccs("Control\\CriticalDeviceDatabase\\QVTEST#Child");
    set_string(cdd, "Service", "qvtestdrv");
    set_string(cdd, "ClassGUID", "{6F1C2A43-5D3E-4B8A-9E21-33107AC45B03}");
    set_string(class_key(), "Class", "QvTest");
    set_multi(class_key(), "UpperFilters", {"qvtestupper"});
    set_multi(class_key(), "LowerFilters", {"qvtestlower"});
}

// The test drivers' trace lines ("qvtest: " stripped) since the last clear.
inline std::vector<std::string> trace(const std::string &containing = "")
{
    std::vector<std::string> lines;
    std::istringstream text(QvkDebugLogText());
    std::string line;
    while (std::getline(text, line)) {
        size_t at = line.find("qvtest: ");
        if (at == std::string::npos)
            continue;
        std::string rest = line.substr(at + 8);
        if (containing.empty() || rest.find(containing) != std::string::npos)
            lines.push_back(rest);
    }
    return lines;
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

// ASCII text of a UTF-16 string (the ids the tests use are ASCII).
inline std::string utf8(std::u16string_view s)
{
    return std::string(s.begin(), s.end());
}

inline UNICODE_STRING ustr(const char16_t *s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s);
    u.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// A temporary machine directory with the I/O side of the kernel up; the
// kernel is shut down (and must be clean) at the end unless a test did it.
class IoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qv-iomgr-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        QvkDebugLogClear();
        PrepareRegistry();
        ASSERT_EQ(QvkIoInitialize(driver_dir().c_str()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (QvkIoInitialized()) {
            std::string report;
            EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Registry entries a test needs before the kernel starts.
    virtual void PrepareRegistry() {}
    std::string dir_;
};

// A user process of the tests: its "memory" is an arena at a fake address;
// reading or writing outside the arena, or inside a hole, faults, and so does
// writing inside a read-only range.
class FakeProcess
{
public:
    static constexpr ULONG_PTR kBase = 0x7f0000100000;

    // eventDirectory: offset of the process's event directory in its
    // memory, 0 for none.
    explicit FakeProcess(ULONG pid, ULONG uid = 0, bool is32 = false, size_t size = 1 << 16,
                         size_t eventDirectory = 0)
        : memory_(size, 0)
    {
        QVK_USER_PROCESS_INFO info{};
        info.ProcessId = pid;
        info.ParentProcessId = 1;
        info.UserId = uid;
        info.Is32Bit = is32;
        info.ImageFileName = u"\\Device\\HarddiskVolume1\\bin\\qvtestapp.exe";
        info.Memory.Read = read;
        info.Memory.Write = write;
        info.Memory.Context = this;
        info.EventDirectory = eventDirectory != 0 ? address(eventDirectory) : 0;
        attach = QvkUserProcessAttach(&info, &process);
    }
    ~FakeProcess()
    {
        if (process != nullptr)
            QvkUserProcessExit(process);
    }
    void exit()
    {
        QvkUserProcessExit(process);
        process = nullptr;
    }
    ULONG_PTR address(size_t offset) const { return kBase + offset; }
    UCHAR *at(size_t offset) { return memory_.data() + offset; }
    // Makes [offset, offset + length) unreadable and unwritable.
    void unmap(size_t offset, size_t length) { holes_.push_back({offset, offset + length}); }
    // Makes [offset, offset + length) readable only.
    void protect(size_t offset, size_t length) { readOnly_.push_back({offset, offset + length}); }

    PEPROCESS process = nullptr;
    NTSTATUS attach;
    // How many times the kernel crossed into this process's memory.
    int reads = 0, writes = 0;

private:
    bool mapped(ULONG_PTR address, SIZE_T length, bool forWrite = false) const
    {
        if (address < kBase || address + length > kBase + memory_.size() || address + length < address)
            return false;
        size_t begin = address - kBase, end = begin + length;
        for (auto &h : holes_)
            if (begin < h.second && end > h.first)
                return false;
        for (auto &r : readOnly_)
            if (forWrite && begin < r.second && end > r.first)
                return false;
        return true;
    }
    static NTSTATUS read(PVOID context, ULONG_PTR address, PVOID buffer, SIZE_T length)
    {
        auto *self = static_cast<FakeProcess *>(context);
        self->reads++;
        if (!self->mapped(address, length))
            return STATUS_ACCESS_VIOLATION;
        std::memcpy(buffer, self->memory_.data() + (address - kBase), length);
        return STATUS_SUCCESS;
    }
    static NTSTATUS write(PVOID context, ULONG_PTR address, const VOID *buffer, SIZE_T length)
    {
        auto *self = static_cast<FakeProcess *>(context);
        self->writes++;
        if (!self->mapped(address, length, true))
            return STATUS_ACCESS_VIOLATION;
        std::memcpy(self->memory_.data() + (address - kBase), buffer, length);
        return STATUS_SUCCESS;
    }
    std::vector<UCHAR> memory_;
    std::vector<std::pair<size_t, size_t>> holes_;
    std::vector<std::pair<size_t, size_t>> readOnly_;
};

} // namespace iotest
