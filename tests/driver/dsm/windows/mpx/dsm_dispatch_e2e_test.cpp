// Storage property queries from an administrator's program to a pseudo disk
// whose column ends at a LUN's paths, and to one whose column ends at an MPIO
// disk (its requests go through the multipath driver, which looks at the
// adapter property of each): whatever numbers the caller puts in the query,
// and however short its buffers, each query is answered as the paths' port
// answers it, and the machine stays up; a query sent while command 160
// suspends the disk waits and is answered when the suspension ends.
// simsan runs as a child that dies with each suite; simhost goes down with it.
#include "../../../base/windows/machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "qv/storport/ioctl.h"

#include <algorithm>
#include <future>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

namespace dsm_dispatch_e2e_test
{
namespace
{

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidParameter = 0xC000000D;     // STATUS_INVALID_PARAMETER
constexpr uint32_t kInvalidDeviceRequest = 0xC0000010; // STATUS_INVALID_DEVICE_REQUEST
constexpr uint32_t kBufferTooSmall = 0xC0000023;       // STATUS_BUFFER_TOO_SMALL
constexpr uint32_t kNotSupported = 0xC00000BB;         // STATUS_NOT_SUPPORTED
constexpr uint32_t kNoAnswer = 0xDEAD;
constexpr DWORD kAnswerWait = 30000; // ms
constexpr uint8_t kUntouched = 0xEE;
// The base driver's device-control messages (PLATFORM_LOG_IOCTL_INFO), which
// tell when a query has reached a pseudo disk.
constexpr uint32_t kPlatformLogIoctls = 0x10;
// Information of a query answered with its whole descriptor: the Size the
// descriptor states.
constexpr int64_t kWhole = -1;

constexpr uint32_t kDeviceVersion = sizeof(STORAGE_DEVICE_DESCRIPTOR);
constexpr uint32_t kAdapterVersion = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
constexpr uint32_t kIdsVersion = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);

struct QueryCase {
    const char *name;
    uint32_t id;   // PropertyId as the caller's number
    uint32_t type; // QueryType likewise
    DWORD in, out; // buffer lengths
    uint32_t status;
    int64_t information;
    uint32_t version; // the descriptor's Version when its header is answered
};

// What the port answers for a LUN: the three properties it knows; the exists
// query for them; STATUS_NOT_SUPPORTED for any other id, STATUS_INVALID_DEVICE_
// REQUEST for any other query type; STATUS_INVALID_PARAMETER for less than
// the two words of the query; STATUS_BUFFER_TOO_SMALL for less than a header,
// and the start of the descriptor (its header first) for less than the whole.
const QueryCase kCases[] = {
    {"device", 0, 0, 12, 512, kSuccess, kWhole, kDeviceVersion},
    {"adapter", 1, 0, 12, 512, kSuccess, kAdapterVersion, kAdapterVersion},
    {"device identifiers", 2, 0, 12, 512, kSuccess, kWhole, kIdsVersion},
    {"device exists", 0, 1, 12, 0, kSuccess, 0, 0},
    {"adapter exists", 1, 1, 12, 0, kSuccess, 0, 0},
    {"identifiers exist", 2, 1, 12, 0, kSuccess, 0, 0},
    {"unknown id 3", 3, 0, 12, 64, kNotSupported, 0, 0},
    {"unknown id 0xC54A0E72", 0xC54A0E72, 0, 12, 64, kNotSupported, 0, 0},
    {"unknown id 0xFFFFFFFF", 0xFFFFFFFF, 0, 12, 64, kNotSupported, 0, 0},
    {"unknown id 0xC54A0E72 exists", 0xC54A0E72, 1, 12, 64, kNotSupported, 0, 0},
    {"unknown id 0xC54A0E72 into no output", 0xC54A0E72, 0, 12, 0, kNotSupported, 0, 0},
    {"mask query", 1, 2, 12, 64, kInvalidDeviceRequest, 0, 0},
    {"query type 5", 0, 5, 12, 64, kInvalidDeviceRequest, 0, 0},
    {"query type 0xC54A0E72", 1, 0xC54A0E72, 12, 64, kInvalidDeviceRequest, 0, 0},
    {"unknown id and query type", 0xC54A0E72, 0xC54A0E72, 12, 64, kInvalidDeviceRequest, 0, 0},
    {"no input", 1, 0, 0, 64, kInvalidParameter, 0, 0},
    {"4-byte input", 1, 0, 4, 64, kInvalidParameter, 0, 0},
    {"7-byte input", 1, 0, 7, 64, kInvalidParameter, 0, 0},
    {"8-byte input", 1, 0, 8, 64, kSuccess, kAdapterVersion, kAdapterVersion},
    {"64-byte input", 1, 0, 64, 64, kSuccess, kAdapterVersion, kAdapterVersion},
    {"adapter into no output", 1, 0, 12, 0, kBufferTooSmall, 0, 0},
    {"adapter into 4 bytes", 1, 0, 12, 4, kBufferTooSmall, 0, 0},
    {"adapter into 7 bytes", 1, 0, 12, 7, kBufferTooSmall, 0, 0},
    {"adapter header", 1, 0, 12, 8, kSuccess, 8, kAdapterVersion},
    {"adapter into 31 bytes", 1, 0, 12, 31, kSuccess, 31, kAdapterVersion},
    {"device header", 0, 0, 12, 8, kSuccess, 8, kDeviceVersion},
    {"device into 12 bytes", 0, 0, 12, 12, kSuccess, 12, kDeviceVersion},
    {"identifiers header", 2, 0, 12, 8, kSuccess, 8, kIdsVersion},
};

struct Answer {
    uint32_t status = kNoAnswer;
    uint64_t information = 0;
    uint8_t out[600];
};

// One query on an overlapped handle to the disk: the NTSTATUS and the
// information the request ended with, and the output buffer (kUntouched
// where nothing was written).
std::shared_ptr<Answer> Query(HANDLE disk, const QueryCase &c)
{
    auto answer = std::make_shared<Answer>();
    memset(answer->out, kUntouched, sizeof answer->out);
    uint8_t in[64] = {};
    memcpy(in, &c.id, sizeof c.id);
    memcpy(in + 4, &c.type, sizeof c.type);
    OVERLAPPED at{};
    at.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    if (DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, in, c.in, answer->out, c.out, &done, &at) ||
        GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(at.hEvent, kAnswerWait) == WAIT_OBJECT_0) {
        answer->status = (uint32_t)at.Internal;
        answer->information = at.InternalHigh;
    }
    CloseHandle(at.hEvent);
    return answer;
}

// The answer checked against its case.
void ExpectAnswered(const QueryCase &c, const Answer &a)
{
    EXPECT_EQ(a.status, c.status);
    for (DWORD i = c.out; i < sizeof a.out; i++)
        ASSERT_EQ(a.out[i], kUntouched) << "written past the output buffer at " << i;
    STORAGE_DESCRIPTOR_HEADER header{};
    if (a.information >= sizeof header)
        memcpy(&header, a.out, sizeof header);
    if (c.information == kWhole) {
        EXPECT_GT(header.Size, sizeof header);
        EXPECT_EQ(a.information, header.Size) << "the whole descriptor";
    } else {
        EXPECT_EQ(a.information, (uint64_t)c.information);
        if (a.information >= sizeof header) {
            EXPECT_GE(header.Size, a.information);
        }
    }
    if (c.version != 0) {
        EXPECT_EQ(header.Version, c.version);
    }
}

const QueryCase &Case(std::string_view name)
{
    for (const QueryCase &c : kCases)
        if (name == c.name)
            return c;
    ADD_FAILURE() << "no case " << name;
    return kCases[0];
}

// The property queries the base driver's pseudo disks have seen, by their
// device-control messages.
size_t QueriesAtPseudoDisks(const std::string &log)
{
    std::istringstream lines(log);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line))
        n += line.find("ZarvoWinDeviceControl: PsDPDO") != std::string::npos &&
             line.find("ControlCode : 0x2d1400") != std::string::npos;
    return n;
}

class QueryMachine : public machinefix::BootedMachine
{
protected:
    static e2e::MachineOptions Options(std::vector<std::string> create)
    {
        e2e::MachineOptions options;
        options.create = std::move(create);
        options.registry = [](qv::reg::Registry &r) {
            return machinefix::SetParameter(r, "MaximumLogLevel", 4) &&
                   machinefix::SetParameter(r, "PlatformLogMask", kPlatformLogIoctls);
        };
        return options;
    }

    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(machinefix::Eventually([&] {
            std::vector<machinefix::PseudoDisk> disks = machinefix::PseudoDisks(control_);
            if (!disks.empty())
                disk_ = disks[0];
            return !disks.empty();
        })) << "no pseudo disk";
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk_.disk);
        diskHandle_ =
            CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(diskHandle_, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(machinefix::Eventually([&] { return Query(diskHandle_, kCases[0])->status == kSuccess; }))
            << "the disk answers no query";
    }
    void TearDown() override
    {
        if (diskHandle_ != INVALID_HANDLE_VALUE)
            CloseHandle(diskHandle_);
        machinefix::BootedMachine::TearDown();
    }

    // The machine is up and the disk reads.
    void ExpectUsable()
    {
        ASSERT_TRUE(machinefix::Alive(simhost_)) << "simhost ended";
        std::vector<uint8_t> buffer(4096);
        OVERLAPPED at{};
        at.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        bool read = ReadFile(diskHandle_, buffer.data(), (DWORD)buffer.size(), &done, &at) ||
                    (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(at.hEvent, kAnswerWait) == 0);
        EXPECT_TRUE(read);
        EXPECT_EQ((uint32_t)at.Internal, kSuccess);
        EXPECT_EQ(at.InternalHigh, buffer.size());
        CloseHandle(at.hEvent);
    }

    void EveryQueryIsAnsweredAsThePortAnswersIt()
    {
        for (const QueryCase &c : kCases) {
            SCOPED_TRACE(c.name);
            ExpectAnswered(c, *Query(diskHandle_, c));
            ASSERT_TRUE(machinefix::Alive(simhost_)) << "simhost ended";
        }
        ExpectUsable();
    }

    // Queries sent while command 160 suspends the pseudo disk reach it and
    // wait; each is answered once command 162 has ended the suspension.
    void QueriesHeldByASuspensionAreAnsweredAtItsEnd()
    {
        const QueryCase *held[] = {&Case("device"), &Case("adapter exists"), &Case("unknown id 0xC54A0E72"),
                                   &Case("query type 0xC54A0E72"), &Case("adapter into no output")};
        ExtDeviceRecord record{};
        record.identity = disk_.identity;
        strcpy(record.extension, "oxav");
        ASSERT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_EXT_OP_START, &record, sizeof record), 0u);
        size_t before = QueriesAtPseudoDisks(DebugLog());
        std::vector<std::shared_future<std::shared_ptr<Answer>>> answers;
        for (const QueryCase *c : held) {
            auto promise = std::make_shared<std::promise<std::shared_ptr<Answer>>>();
            answers.push_back(promise->get_future().share());
            // A held query blocks its sender: each has a thread (left to
            // itself when no answer comes; the machine's end ends it).
            std::thread([promise, disk = diskHandle_, c = *c] {
                promise->set_value(Query(disk, c));
            }).detach();
        }
        EXPECT_TRUE(machinefix::Eventually([&] {
            return QueriesAtPseudoDisks(DebugLog()) >= before + std::size(held);
        })) << "the queries did not reach the pseudo disk\n"
            << DebugLog();
        // None comes back while the suspension holds it.
        for (auto &answer : answers)
            EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
                << "answered during the suspension";
        EXPECT_EQ(
            machinefix::Iocmd(control_, "oxav", OXS_IOCMD_EXT_OP_STOP, &record, OXS_EXT_OP_STOP_RECORD_SIZE),
            0u);
        for (size_t i = 0; i < answers.size(); i++) {
            SCOPED_TRACE(held[i]->name);
            ASSERT_EQ(answers[i].wait_for(std::chrono::milliseconds(kAnswerWait)), std::future_status::ready)
                << "not answered after the suspension ended";
            ExpectAnswered(*held[i], *answers[i].get());
        }
        ExpectUsable();
        ShutDownClean();
    }

    machinefix::PseudoDisk disk_;
    HANDLE diskHandle_ = INVALID_HANDLE_VALUE;
};

// The pseudo disk of a Kalderion volume whose column ends at the LUN's paths.
class PseudoDiskMachine : public QueryMachine
{
protected:
    static void SetUpTestSuite() { Boot("QPROPHOST", Options({})); }
    static void TearDownTestSuite() { Halt(); }
};

// With MPIO claiming the LUNs, the pseudo disk's column ends at the MPIO
// disk, whose DSM is the multipath driver.
class MpioDiskMachine : public QueryMachine
{
protected:
    static void SetUpTestSuite() { Boot("QPROPMPIO", Options({"--mpio"})); }
    static void TearDownTestSuite() { Halt(); }

    // The states of the MPIO disks' paths in `simctl status`.
    static std::vector<std::string> PathStates()
    {
        std::vector<std::string> states;
        std::string out = run_simctl({"status", machine_}).out;
        const std::string path = "  path port ";
        for (size_t at = out.find(path); at != std::string::npos; at = out.find(path, at + 1)) {
            size_t colon = out.find(": ", at), comma = out.find(',', colon);
            if (colon != std::string::npos && comma != std::string::npos)
                states.push_back(out.substr(colon + 2, comma - colon - 2));
        }
        return states;
    }
    static bool AllActive(const std::vector<std::string> &states)
    {
        return !states.empty() &&
               std::all_of(states.begin(), states.end(), [](const std::string &s) { return s == "active"; });
    }
};

TEST_F(PseudoDiskMachine, EveryQueryIsAnsweredAsThePortAnswersIt)
{
    EveryQueryIsAnsweredAsThePortAnswersIt();
}

TEST_F(PseudoDiskMachine, QueriesHeldByASuspensionAreAnsweredAtItsEnd)
{
    QueriesHeldByASuspensionAreAnsweredAtItsEnd();
}

// The failed queries fail no path either.
TEST_F(MpioDiskMachine, EveryQueryIsAnsweredAsThePortAnswersIt)
{
    std::vector<std::string> states;
    ASSERT_TRUE(machinefix::Eventually([&] { return AllActive(states = PathStates()); }))
        << "paths not all active: " << states.size();
    EveryQueryIsAnsweredAsThePortAnswersIt();
    states = PathStates();
    EXPECT_TRUE(AllActive(states)) << "a path left the active state";
}

TEST_F(MpioDiskMachine, QueriesHeldByASuspensionAreAnsweredAtItsEnd)
{
    QueriesHeldByASuspensionAreAnsweredAtItsEnd();
}

} // namespace
} // namespace dsm_dispatch_e2e_test
