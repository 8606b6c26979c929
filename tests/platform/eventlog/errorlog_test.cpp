/*
 * Checks how a driver-style error packet becomes an event log record and how it is recovered from
 * that record's data. write_error_log_entry takes the event id and type from the packet's code,
 * puts a name ahead of the caller's strings and packs the packet into the data bytes, which
 * decode_error_log_data unpacks. Rendered text also depends on the message table that SetUp
 * registers, because the record itself holds just the strings to insert.
 */
#include "qv/eventlog/errorlog.h"

#include "qv/eventlog/render.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::eventlog
{
namespace
{

namespace fs = std::filesystem;

// Each test gets its own directory and database, so record numbers start at 1 and a read returns
// just what that test wrote.
class ErrorLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-errlog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(EventLog::open(dir_, log_).ok());
        const Message table[] = {
            {0x40080002, "Quorvanel %2 driver loaded.\r\n"},
            {0xC0080005,
             "Quorvanel psuedo bus cannot be configured. Uninstall then reinstall Quorvanel.\r\n"},
            {0x80080064, "Disk %2 has reached a logical block provisioning soft threshold.\r\n"},
        };
        ASSERT_TRUE(log_->register_source("OxavBase", table).ok());
    }
    void TearDown() override
    {
        // The log is closed before its directory is deleted, so no open database is left on
        // removed files.
        log_.reset();
        fs::remove_all(dir_);
    }

    Record only_record()
    {
        std::vector<Record> records;
        // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
        // An empty read then gives a blank Record instead of indexing past the end.
        EXPECT_TRUE(log_->read({}, records).ok());
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? Record{} : records[0];
    }

    std::string dir_;
    std::unique_ptr<EventLog> log_;
};

TEST_F(ErrorLogTest, DriverLoadedEntryRendersPacketStringAsSecond)
{
    ErrorLogPacket packet;
    packet.error_code = 0x40080002;
    packet.unique_error_value = 0x4277;
    packet.final_status = 0;
    packet.dump_data = {0x02, 0x00, 0x08, 0x40};
    const std::u16string_view strings[] = {u"Framework"};
    uint64_t number = 0;
    Status s = write_error_log_entry(*log_, u"OxavBase", u"", packet, strings, &number);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(number, 1u);

    Record r = only_record();
    EXPECT_EQ(r.source, "OxavBase");
    EXPECT_EQ(r.event_id, 0x40080002u);
    EXPECT_EQ(r.type, static_cast<uint16_t>(EventType::Information));
    // The object name was empty, so the source name takes its place as %1 and "Framework" becomes
    // %2.
    EXPECT_EQ(r.strings, (std::vector<std::string>{"OxavBase", "Framework"}));
    EXPECT_EQ(render_record(r), "Quorvanel Framework driver loaded.\r\n");

    ErrorLogPacket back;
    uint16_t count = 0;
    ASSERT_TRUE(decode_error_log_data(r.data, back, count));
    // This counts the caller's strings alone: one here, though the record holds two with the name
    // in front.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(back.error_code, 0x40080002u);
    EXPECT_EQ(back.unique_error_value, 0x4277u);
    EXPECT_EQ(back.dump_data, packet.dump_data);
}

TEST_F(ErrorLogTest, ObjectNameIsFirstStringAndSeverityGivesType)
{
    // The top two bits of the code choose the type: 0xC0080005 has 11 and is an Error, 0x80080064
    // has 10 and is a Warning, while 01 and 00 both give Information.
    struct Case {
        uint32_t code;
        EventType type;
    } cases[] = {
        {0xC0080005, EventType::Error},
        {0x80080064, EventType::Warning},
        {0x40080002, EventType::Information},
        {0x00080001, EventType::Information},
    };
    for (const Case &c : cases) {
        ErrorLogPacket packet;
        packet.error_code = c.code;
        const std::string_view strings[] = {"\\Device\\Harddisk3\\DR3"};
        ASSERT_TRUE(write_error_log_entry(*log_, "OxavBase", "\\Device\\Quorv", packet, strings).ok());
    }
    std::vector<Record> records;
    ASSERT_TRUE(log_->read({}, records).ok());
    ASSERT_EQ(records.size(), 4u);
    // Records come back oldest first, so record k belongs to cases[k].
    for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].type, static_cast<uint16_t>(cases[k].type)) << k;
        EXPECT_EQ(records[k].strings[0], "\\Device\\Quorv");
    }
    EXPECT_EQ(render_record(records[1]),
              "Disk \\Device\\Harddisk3\\DR3 has reached a logical block provisioning soft threshold.\r\n");
}

TEST_F(ErrorLogTest, DataKeepsEveryPacketField)
{
    ErrorLogPacket packet;
    packet.major_function = 0x0E;
    packet.retry_count = 2;
    packet.event_category = 5;
    packet.error_code = 0xC0080004;
    packet.unique_error_value = 0x24AD;
    packet.final_status = static_cast<int32_t>(0xC0000185);
    packet.sequence_number = 77;
    packet.io_control_code = 0x4D014;
    packet.device_offset = -4096;
    packet.dump_data = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> data = encode_error_log_data(packet, 3);
    ASSERT_EQ(data.size(), kErrorLogHeaderBytes + 8);

    ErrorLogPacket back;
    uint16_t count = 0;
    ASSERT_TRUE(decode_error_log_data(data, back, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(back.major_function, 0x0E);
    EXPECT_EQ(back.retry_count, 2);
    EXPECT_EQ(back.event_category, 5);
    EXPECT_EQ(back.error_code, 0xC0080004u);
    EXPECT_EQ(back.unique_error_value, 0x24ADu);
    EXPECT_EQ(back.final_status, static_cast<int32_t>(0xC0000185));
    EXPECT_EQ(back.sequence_number, 77u);
    EXPECT_EQ(back.io_control_code, 0x4D014u);
    EXPECT_EQ(back.device_offset, -4096);
    EXPECT_EQ(back.dump_data, packet.dump_data);

    // Little-endian at fixed offsets.
    EXPECT_EQ(data[8], 0x04);
    // 0xC0080004 is stored from byte 8 as 04 00 08 C0, and the low byte of 0x24AD follows at byte
    // 12.
    EXPECT_EQ(data[11], 0xC0);
    EXPECT_EQ(data[12], 0xAD);

    // Decoding accepts neither a block cut to 20 bytes nor one with a stray byte after the dump
    // data.
    std::vector<uint8_t> short_data(data.begin(), data.begin() + 20);
    EXPECT_FALSE(decode_error_log_data(short_data, back, count));
    data.push_back(0);
    EXPECT_FALSE(decode_error_log_data(data, back, count));
}

TEST_F(ErrorLogTest, OversizedPacketIsRefused)
{
    ErrorLogPacket packet;
    packet.error_code = 0xC0080003;
    // The dump data alone fills the limit, so the header in front of it takes the record's data
    // over kMaxDataBytes.
    packet.dump_data.resize(kMaxDataBytes);
    Status s = write_error_log_entry(*log_, "OxavBase", "", packet, {});
    EXPECT_EQ(s.code(), Errc::invalid_argument);
    std::vector<Record> records;
    ASSERT_TRUE(log_->read({}, records).ok());
    EXPECT_TRUE(records.empty());
}

} // namespace
} // namespace qv::eventlog
