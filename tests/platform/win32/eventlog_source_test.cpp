/*
 * Checks the writing side of the event log: what a reported entry looks like when read back, and
 * which error each bad call leaves. Entries go in through source handles, from the fixture or
 * registered here, and come out through a separate reader handle whose buffer the fixture parses.
 * The tests also cover how the machine directory decides the computer name, which server names
 * count as local, and whether a log can be opened for writing at all.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winevt.h"

#include "eventlog_fixture.h"
#include "qv/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// One entry is written through the narrow calls and one through the wide calls by a second source.
// A single reader must see both, numbered 1 and 2 in the order written.
TEST_F(EventLogWin32Test, ReportedEntriesReadBackWithEveryField)
{
    const char *narrow[] = {"first", "second"};
    uint8_t raw[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(
        ReportEventA(source_, EVENTLOG_ERROR_TYPE, 7, 0xC0001001, nullptr, 2, sizeof raw, narrow, raw));
    HANDLE wide = RegisterEventSourceW(nullptr, u"OxavhostAgent");
    ASSERT_NE(wide, nullptr);
    // The wide string ends in U+00E9, which the narrow reader has to return as the two UTF-8 bytes
    // C3 A9.
    const char16_t *wstrings[] = {u"caf\u00e9"};
    ASSERT_TRUE(ReportEventW(wide, EVENTLOG_WARNING_TYPE, 0, 0x80000002, nullptr, 1, 0, wstrings, nullptr));
    ASSERT_TRUE(DeregisterEventSource(wide));

    HANDLE reader = OpenEventLogA(nullptr, "System");
    ASSERT_NE(reader, nullptr);
    std::vector<ParsedEventRecord> records = read(reader, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].head.RecordNumber, 1u);
    EXPECT_EQ(records[0].head.EventID, 0xC0001001u);
    EXPECT_EQ(records[0].head.EventType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].head.EventCategory, 7);
    EXPECT_EQ(records[0].source, "OxaZarSrv");
    // The computer name is the last component of the machine directory's path.
    EXPECT_EQ(records[0].computer, fs::path(dir_).filename().string());
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"first", "second"}));
    // Five bytes are not a multiple of 4, so this also shows that the padding of the record is not
    // counted as data.
    EXPECT_EQ(records[0].data, std::vector<uint8_t>(raw, raw + sizeof raw));
    // No user was passed, so the record carries no SID.
    EXPECT_EQ(records[0].head.UserSidLength, 0u);
    EXPECT_NE(records[0].head.TimeWritten, 0u);
    EXPECT_EQ(records[1].head.RecordNumber, 2u);
    EXPECT_EQ(records[1].source, "OxavhostAgent");
    EXPECT_EQ(records[1].strings, std::vector<std::string>{"caf\xc3\xa9"});
    EXPECT_EQ(records[1].head.EventType, EVENTLOG_WARNING_TYPE);
    EXPECT_TRUE(CloseEventLog(reader));
}

TEST_F(EventLogWin32Test, BadCallsFailWithWin32Codes)
{
    // The arrays are static, so the lambdas can use them without capturing copies.
    static const char *one[] = {"x"};
    static const char *null_string[] = {"x", nullptr};
    // A local copy lets [=] capture the handle by value, where naming source_ would capture the
    // fixture's this pointer.
    HANDLE source = source_;
    HANDLE stranger = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770));
    // Each call yields a BOOL. The registering calls return a handle, so they are compared with
    // null to make success TRUE. NullString claims two strings with the second one null, and
    // DataMissing claims 4 bytes behind a null pointer.
    struct Case {
        const char *name;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"UnknownHandle",
         [=] { return ReportEventA(stranger, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"BadType", [=] { return ReportEventA(source, 3, 0, 1, nullptr, 0, 0, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"StringsMissing",
         [=] { return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"NullString",
         [=] { return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, null_string, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"DataMissing",
         [=] { return ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 4, one, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"NoSourceName", [] { return RegisterEventSourceA(nullptr, nullptr) != nullptr; },
         ERROR_INVALID_PARAMETER},
        {"RemoteServer", [] { return RegisterEventSourceA("\\\\OTHERHOST", "Svc") != nullptr; },
         RPC_S_SERVER_UNAVAILABLE},
        {"CloseUnknown", [=] { return DeregisterEventSource(stranger); }, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        // Resetting the code first ties the value checked below to this row's call alone.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }

    // The machine's own name, with leading backslashes, is the local log.
    std::string local = "\\\\" + fs::path(dir_).filename().string();
    HANDLE named = RegisterEventSourceA(local.c_str(), "Svc");
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(DeregisterEventSource(named));
    // The first close ended the handle's life, so a second close is refused like an unknown
    // handle.
    EXPECT_FALSE(DeregisterEventSource(named));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Nothing was written by the failed calls.
    HANDLE reader = OpenEventLogA(nullptr, "Application");
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> buffer(1024);
    DWORD got = 0, needed = 0;
    // A fresh reader meets the end of the log at once. One entry written by a rejected
    // ReportEventA would make this read succeed.
    EXPECT_FALSE(ReadEventLogA(reader, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &got, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    CloseEventLog(reader);
}

TEST_F(EventLogWin32Test, NoMachineMeansNoLog)
{
    // The fixture's source was registered while the machine was set; only the new registration
    // below meets the missing machine. TearDown still closes the earlier handle.
    qv::set_machine_dir("");
    EXPECT_EQ(RegisterEventSourceA(nullptr, "Svc"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EVENTLOG_CANT_START));
}

} // namespace
