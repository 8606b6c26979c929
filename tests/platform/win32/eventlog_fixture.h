// Test helpers: a machine directory with an event source, and the records of
// a ReadEventLogA buffer taken apart.
#pragma once

#include "qvwin/errhandlingapi.h"
#include "qvwin/winevt.h"

#include "qv/machine.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The header and texts are copies, so a parsed record stays valid after the read buffer is freed.
struct ParsedEventRecord {
    EVENTLOGRECORD head{};
    std::string source, computer;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
};

// Parses `bytes` bytes of records, checking each record's framing (length
// copy at its end, 4-byte multiple, signature) as it goes.
inline std::vector<ParsedEventRecord> parse_event_records(const uint8_t *buffer, DWORD bytes)
{
    std::vector<ParsedEventRecord> out;
    DWORD at = 0;
    while (at < bytes) {
        ParsedEventRecord p;
        // The bytes are copied out instead of cast, which avoids relying on the buffer's alignment
        // for the header's fields.
        std::memcpy(&p.head, buffer + at, sizeof p.head);
        EXPECT_EQ(p.head.Length % 4, 0u);
        EXPECT_EQ(p.head.Reserved, static_cast<DWORD>(EVENTLOGRECORD_SIGNATURE));
        // This check comes before any offset in the record is followed. Parsing has to stop here,
        // because the next record is found only by adding Length; a Length of 0 would otherwise
        // repeat the same position forever.
        if (p.head.Length < sizeof(EVENTLOGRECORD) || at + p.head.Length > bytes) {
            ADD_FAILURE() << "record at " << at << " has length " << p.head.Length;
            break;
        }
        const char *base = reinterpret_cast<const char *>(buffer + at);
        // The source and computer names follow the fixed header back to back, each ended by a
        // null. "OxaZarSrv" takes 10 bytes, so the computer name starts 10 bytes after it.
        p.source = base + sizeof(EVENTLOGRECORD);
        p.computer = base + sizeof(EVENTLOGRECORD) + p.source.size() + 1;
        const char *s = base + p.head.StringOffset;
        // The strings have no table of offsets: each one starts just after the null of the one
        // before, and NumStrings alone says where to stop.
        for (WORD k = 0; k < p.head.NumStrings; ++k) {
            p.strings.emplace_back(s);
            s += p.strings.back().size() + 1;
        }
        p.data.assign(buffer + at + p.head.DataOffset, buffer + at + p.head.DataOffset + p.head.DataLength);
        DWORD tail = 0;
        std::memcpy(&tail, buffer + at + p.head.Length - sizeof(DWORD), sizeof tail);
        EXPECT_EQ(tail, p.head.Length);
        at += p.head.Length;
        out.push_back(std::move(p));
    }
    return out;
}

// Gives each test its own machine directory and an open source. Derived fixtures have to call both
// SetUp and TearDown of this class.
class EventLogWin32Test : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the event log takes entries from administrators only");
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-winevt-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists, so after an early exit from SetUp the removal in
        // TearDown gets an empty path.
        dir_ = pattern;
        // The machine has to be in place before registering, since registration fails without one.
        qv::set_machine_dir(dir_);
        source_ = RegisterEventSourceA(nullptr, "OxaZarSrv");
        ASSERT_NE(source_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        // The source is closed while its machine is still set; it stays null when SetUp ended
        // early.
        if (source_)
            DeregisterEventSource(source_);
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }

    void report(DWORD id, std::vector<const char *> strings = {})
    {
        // A failed assertion leaves only this helper, so the calling test carries on.
        ASSERT_TRUE(ReportEventA(source_, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                                 static_cast<WORD>(strings.size()), 0, strings.data(), nullptr))
            << GetLastError();
    }

    // Reads through `reader` with a buffer of `size` bytes.
    std::vector<ParsedEventRecord> read(HANDLE reader, DWORD flags, DWORD offset = 0, DWORD size = 65536)
    {
        // A failed read gives an empty result, the same for the end of the log as for a refused
        // call. Tests that need the reason call ReadEventLogA themselves and look at the last
        // error.
        std::vector<uint8_t> buffer(size);
        DWORD got = 0, needed = 0;
        if (!ReadEventLogA(reader, flags, offset, buffer.data(), size, &got, &needed))
            return {};
        return parse_event_records(buffer.data(), got);
    }

    std::string dir_;
    HANDLE source_ = nullptr;
};
