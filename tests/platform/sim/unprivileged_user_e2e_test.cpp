// A local user who is not an administrator, on a booted machine of the
// default fabric with the product: what each layer of README.md refuses them
// (the machine's files, the devices' access rules, the port driver's
// pass-through rule, the event log), and that the administrator's machine and
// event log go on unharmed. The test runs as root; every check of the other
// user runs in a forked child that becomes uid 65534 and fails when it cannot.
#include "machine_harness.h"

#include "../unprivileged.h"

#include "qv/eventlog/eventlog.h"
#include "qv/ksock.h"
#include "qvwin/qvsim.h"
#include "qvwin/windows.h"
// After the Win32 types it is written against.
#include "qv/storport/ioctl.h"

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>

namespace unprivileged_user_e2e_test
{

namespace
{

constexpr const char *kHost = "USERHOST";
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022);
const std::string kControl = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

// The product's supported-device entries made disk level (flags 1), so that
// its LUNs get disks (\\.\PhysicalDriveN) beside the pseudo bus.
bool disk_level(qv::reg::Registry &r)
{
    std::vector<std::string> list;
    if (r.get_multi_string(kControl, "SupportedDeviceList", list) != qv::reg::Status::ok)
        return false;
    for (std::string &entry : list)
        if (!entry.empty() && entry.back() == '5')
            entry.back() = '1';
    return r.set_multi_string(kControl, "SupportedDeviceList", list) == qv::reg::Status::ok;
}

HANDLE open_name(const char *name, DWORD access = GENERIC_READ | GENERIC_WRITE)
{
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens a device by its kernel name (Win32 names only the \\.\ links) over a
// connection of its own: the process's main one for a process that has none
// yet, else a call connection. The open's status.
int32_t raw_open(const std::string &dir, const std::string &name, bool mainConnection)
{
    int fd = qv::ksock::connect_unix(dir + "/" + qv::ksock::kSocketPath);
    if (fd < 0)
        return 1;
    qv::ksock::HelloRequest hello{qv::ksock::kVersion, mainConnection ? uint32_t(qv::ksock::kHelloMain) : 0u};
    qv::ksock::FrameHeader h;
    std::string payload;
    int32_t status = 1;
    // A hello without a readable answer is reported as 1 too.
    qv::ksock::HelloReply helloReply{};
    helloReply.status = 1;
    if (qv::ksock::send_frame(fd, qv::ksock::kHello, 1, &hello, sizeof hello) &&
        qv::ksock::recv_frame(fd, h, payload)) {
        std::string_view p = payload;
        if (qv::ksock::take(p, helloReply) && helloReply.status == 0) {
            qv::ksock::OpenRequest open{};
            open.desiredAccess = GENERIC_READ | GENERIC_WRITE;
            open.disposition = 1; // FILE_OPEN
            open.nameLength = static_cast<uint32_t>(name.size());
            std::string frame(reinterpret_cast<const char *>(&open), sizeof open);
            frame += name;
            qv::ksock::OpenReply reply;
            if (qv::ksock::send_frame(fd, qv::ksock::kOpen, 2, frame.data(), frame.size()) &&
                qv::ksock::recv_frame(fd, h, payload)) {
                std::string_view q = payload;
                if (qv::ksock::take(q, reply))
                    status = reply.status;
                // An administrator's open is closed again at once.
                qv::ksock::CloseRequest close{reply.handle};
                if (status == 0 && qv::ksock::send_frame(fd, qv::ksock::kClose, 3, &close, sizeof close))
                    qv::ksock::recv_frame(fd, h, payload);
            }
        } else {
            status = helloReply.status;
        }
    }
    ::close(fd);
    return status;
}

// A pass-through header of any layout asking LUN (0, 0, 0) for `length`
// bytes of INQUIRY data.
template <typename Header> void inquiry(Header &h, ULONG length)
{
    h.Length = sizeof h;
    h.CdbLength = 6;
    h.Cdb[0] = 0x12;
    h.Cdb[4] = static_cast<UCHAR>(length);
    h.DataIn = SCSI_IOCTL_DATA_IN;
    h.DataTransferLength = length;
    h.TimeOutValue = 10;
}

template <typename Layout> struct Buffered {
    Layout Header;
    uint8_t Data[96];
};

// An INQUIRY of LUN (0, 0, 0) of the adapter through pass-through in each of
// its forms: buffered and direct, 64-bit and 32-bit headers. True when every
// form succeeded; false with `error` the last error of the first that failed.
bool inquire_every_way(HANDLE adapter, DWORD &error)
{
    Buffered<SCSI_PASS_THROUGH> buffered{};
    inquiry(buffered.Header, sizeof buffered.Data);
    buffered.Header.DataBufferOffset = offsetof(decltype(buffered), Data);
    uint8_t data[96] = {};
    SCSI_PASS_THROUGH_DIRECT direct{};
    inquiry(direct, sizeof data);
    direct.DataBuffer = data;
    Buffered<SCSI_PASS_THROUGH32> narrow{};
    inquiry(narrow.Header, sizeof narrow.Data);
    narrow.Header.DataBufferOffset = offsetof(decltype(narrow), Data);
    DWORD got = 0;
    if (!DeviceIoControl(adapter, IOCTL_SCSI_PASS_THROUGH, &buffered, sizeof buffered, &buffered,
                         sizeof buffered, &got, nullptr) ||
        !DeviceIoControl(adapter, IOCTL_SCSI_PASS_THROUGH_DIRECT, &direct, sizeof direct, &direct,
                         sizeof direct, &got, nullptr)) {
        error = GetLastError();
        return false;
    }
    QvSetWow64Process(TRUE);
    BOOL ok = DeviceIoControl(adapter, IOCTL_SCSI_PASS_THROUGH, &narrow, sizeof narrow, &narrow,
                              sizeof narrow, &got, nullptr);
    error = ok ? 0 : GetLastError();
    QvSetWow64Process(FALSE);
    return ok;
}

// The event log's entries as root reads them.
std::vector<qv::eventlog::Record> entries(const std::string &dir)
{
    std::unique_ptr<qv::eventlog::EventLog> log;
    std::vector<qv::eventlog::Record> records;
    if (!qv::eventlog::EventLog::open(dir, log).ok() || !log->read({}, records).ok())
        ADD_FAILURE() << "root cannot read the event log";
    return records;
}

// Entries of one event id written by one source.
size_t count_of(const std::vector<qv::eventlog::Record> &records, uint32_t id, const std::string &source)
{
    size_t n = 0;
    for (const auto &r : records)
        n += r.event_id == id && r.source == source;
    return n;
}

constexpr uint32_t kDriverLoaded = 0x40080002u;

class UnprivilegedUser : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .registry = disk_level}); }
    void SetUp() override
    {
        QV_REQUIRE_OTHER_USER();
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(UnprivilegedUser, ReachesTheSocketButNoFileOfTheMachine)
{
    std::string dir = machine_;
    int result = unprivileged::run([dir] {
        // The socket admits every local user: the refusals come later.
        if (raw_open(dir, "\\??\\NoSuchDevice", true) != static_cast<int32_t>(0xC0000034)) // not found
            return 1;
        if (::unlink((dir + "/" + qv::ksock::kSocketPath).c_str()) == 0 || errno != EACCES)
            return 2;
        for (std::string file : {std::string(qv::ksock::kPidPath), std::string("registry.db"),
                                 std::string("debug.log"), std::string("machine.json")}) {
            int fd = ::open((dir + "/" + file).c_str(), O_WRONLY);
            if (fd >= 0 || errno != EACCES)
                return 3;
        }
        int fd = ::open((dir + "/run/forged").c_str(), O_WRONLY | O_CREAT, 0644);
        return fd < 0 && errno == EACCES ? 0 : 4;
    });
    EXPECT_EQ(result, 0) << "100: cannot become another user; 1: socket refused; 2: socket removed; "
                            "3: a file opened for writing; 4: a file made in run/";
}

TEST_F(UnprivilegedUser, IsRefusedPassThroughBusResetsAndTheWholeDisks)
{
    HANDLE adapter = open_name("\\\\.\\Scsi0:");
    ASSERT_NE(adapter, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD error = 0;
    EXPECT_TRUE(inquire_every_way(adapter, error)) << error;
    CloseHandle(adapter);
    HANDLE disk = open_name("\\\\.\\PhysicalDrive0");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(disk);

    int result = unprivileged::run([] {
        // The adapter opens and answers what is not pass-through.
        HANDLE a = open_name("\\\\.\\Scsi0:");
        if (a == INVALID_HANDLE_VALUE)
            return 1;
        IO_SCSI_CAPABILITIES caps{};
        DWORD got = 0;
        if (!DeviceIoControl(a, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &got, nullptr))
            return 2;
        DWORD refused = 0;
        if (inquire_every_way(a, refused) || refused != ERROR_ACCESS_DENIED)
            return 3;
        STORAGE_BUS_RESET_REQUEST reset{};
        if (DeviceIoControl(a, IOCTL_STORAGE_RESET_BUS, &reset, sizeof reset, nullptr, 0, &got, nullptr) ||
            GetLastError() != ERROR_ACCESS_DENIED)
            return 5;
        CloseHandle(a);
        for (DWORD access : {DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(GENERIC_READ), DWORD(0)}) {
            HANDLE d = open_name("\\\\.\\PhysicalDrive0", access);
            if (d != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
                return 4;
        }
        return 0;
    });
    EXPECT_EQ(result, 0)
        << "100: cannot become another user; 1: adapter not opened; 2: capabilities "
           "refused; 3: pass-through not refused; 4: a whole disk opened; 5: bus reset not refused";
}

TEST_F(UnprivilegedUser, IsRefusedTheFrameworkControlAndThePseudoBus)
{
    HANDLE control = open_name("\\\\.\\MPIOControl");
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(control);
    EXPECT_NE(raw_open(machine_, "\\Device\\OxaZarvo\\ZarvoBus", false), kStatusAccessDenied);

    std::string dir = machine_;
    int result = unprivileged::run([dir] {
        if (raw_open(dir, "\\Device\\OxaZarvo\\ZarvoBus", true) != kStatusAccessDenied)
            return 2;
        return 0;
    });
    if (result == 0)
        result = unprivileged::run([] {
            HANDLE c = open_name("\\\\.\\MPIOControl");
            return c == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
        });
    EXPECT_EQ(result, 0)
        << "100: cannot become another user; 1: MPIOControl opened; 2: the pseudo bus opened";
}

TEST_F(UnprivilegedUser, ReadsTheEventLogButCannotWriteEditOrClearIt)
{
    size_t before = entries(machine_).size();
    ASSERT_GT(before, 0u);
    std::string dir = machine_;
    int result = unprivileged::run([dir] {
        HANDLE source = RegisterEventSourceA(nullptr, "Intruder");
        if (source == nullptr)
            return 1;
        LPCSTR strings[] = {"forged"};
        if (ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000001u, nullptr, 1, 0, strings, nullptr) ||
            GetLastError() != ERROR_ACCESS_DENIED)
            return 2;
        DeregisterEventSource(source);
        HANDLE reader = OpenEventLogA(nullptr, "System");
        std::vector<uint8_t> buffer(1 << 16);
        DWORD got = 0, needed = 0;
        if (reader == nullptr ||
            !ReadEventLogA(reader, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &got, &needed) ||
            got == 0)
            return 3;
        CloseEventLog(reader);
        // Around the platform: the files refuse writing, the database its
        // changes, the directory the removal.
        std::string db = dir + "/eventlog.db";
        for (const char *suffix : {"", "-wal", "-shm"}) {
            int fd = ::open((db + suffix).c_str(), O_WRONLY);
            if (fd >= 0 || errno != EACCES)
                return 4;
        }
        sqlite3 *raw = nullptr;
        bool opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        bool changed =
            opened &&
            (sqlite3_exec(raw, "DELETE FROM events", nullptr, nullptr, nullptr) == SQLITE_OK ||
             sqlite3_exec(raw, "UPDATE events SET source = 'x'", nullptr, nullptr, nullptr) == SQLITE_OK);
        sqlite3_close_v2(raw);
        if (changed)
            return 5;
        return ::unlink(db.c_str()) != 0 && errno == EACCES ? 0 : 6;
    });
    EXPECT_EQ(result, 0) << "100: cannot become another user; 1: no source; 2: entry not refused; 3: no "
                            "read; 4: a file opened for writing; 5: database changed; 6: database removed";

    // The administrator's entries are all there, and the administrator still writes.
    HANDLE source = RegisterEventSourceA(nullptr, "QvAdmin");
    ASSERT_NE(source, nullptr) << GetLastError();
    LPCSTR strings[] = {"after"};
    EXPECT_TRUE(
        ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000001u, nullptr, 1, 0, strings, nullptr))
        << GetLastError();
    DeregisterEventSource(source);
    std::vector<qv::eventlog::Record> after = entries(machine_);
    EXPECT_EQ(after.size(), before + 1);
    for (const auto &r : after)
        EXPECT_NE(r.source, "Intruder");
}

// Last: the administrator's machine boots again and logs as before.
TEST_F(UnprivilegedUser, LeavesTheAdministratorsBootAndEventLogAsTheyWere)
{
    size_t loaded = count_of(entries(machine_), kDriverLoaded, "OxavBase");
    ASSERT_GT(loaded, 0u);
    SimctlRun down = harness_->shutdown();
    ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
    ASSERT_TRUE(harness_->boot());
    simhost_ = harness_->simhost;
    EXPECT_TRUE(
        eventually([&] { return count_of(entries(machine_), kDriverLoaded, "OxavBase") == loaded + 1; }));
}

} // namespace

} // namespace unprivileged_user_e2e_test
