// Error-log entries: a driver's packet becomes an event-log entry of its
// service, rendered with the message table of its image.
#include "iomgr_test_support.h"
#include "qv/eventlog/errorlog.h"
#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

#include <sqlite3.h>

#include <chrono>

namespace io_errorlog_test
{

namespace
{

using namespace iotest;

class ErrorLogTest : public IoTest
{
protected:
    // The start type has to match the one passed to QvkLoadDrivers in the tests, since that call
    // picks the services to load by it.
    void PrepareRegistry() override { install_service("qvtestdrv", SERVICE_SYSTEM_START); }

    // The test driver's device writes an error-log entry reporting `text`.
    static NTSTATUS Report(const std::u16string &text)
    {
        UNICODE_STRING name = ustr(u"\\Device\\QvTest");
        PFILE_OBJECT file;
        PDEVICE_OBJECT device;
        // Returns a reference on the file object, which keeps the device open for the request. It
        // is dropped on the way out, once the driver has been called.
        NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device);
        if (!NT_SUCCESS(status))
            return status;
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The length includes the terminator so that the driver receives a complete string: "disk
        // 7 failed" has 13 characters, which makes 14 * 2 = 28 bytes.
        PIRP irp = IoBuildDeviceIoControlRequest(
            IOCTL_QVTEST_ERRORLOG, device, const_cast<char16_t *>(text.c_str()),
            static_cast<ULONG>((text.size() + 1) * sizeof(char16_t)), NULL, 0, FALSE, &event, &iosb);
        // The result is taken straight from the call and the event is not waited for, so the
        // driver has to complete this request inside its dispatch routine. The event and status
        // block live on this stack frame.
        status = irp != nullptr ? IoCallDriver(device, irp) : STATUS_INSUFFICIENT_RESOURCES;
        ObDereferenceObject(file);
        return status;
    }
};

TEST_F(ErrorLogTest, EntryIsRenderedWithTheDriversMessageTable)
{
    ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    EXPECT_EQ(Report(u"disk 7 failed"), STATUS_SUCCESS);

    std::unique_ptr<qv::eventlog::EventLog> log;
    ASSERT_TRUE(qv::eventlog::EventLog::open(dir_, log).ok());
    std::vector<qv::eventlog::Record> records;
    qv::eventlog::ReadOptions options;
    // Limits the read to entries of the test service, so records from other sources cannot disturb
    // the count.
    options.source = "qvtestdrv";
    ASSERT_TRUE(log->read(options, records).ok());
    ASSERT_EQ(records.size(), 1u);
    const auto &r = records[0];
    EXPECT_EQ(r.event_id, QVTEST_MSG_REPORT);
    EXPECT_EQ(r.type, static_cast<uint16_t>(qv::eventlog::EventType::Error));
    // The first insert is the name of the device that reported the entry and the second is the
    // text sent by Report.
    EXPECT_EQ(qv::eventlog::render_record(r), "Test device \\Device\\QvTest reports disk 7 failed.");
    qv::eventlog::ErrorLogPacket packet;
    uint16_t strings;
    ASSERT_TRUE(qv::eventlog::decode_error_log_data(r.data, packet, strings));
    EXPECT_EQ(packet.unique_error_value, 7u);
    EXPECT_EQ(packet.final_status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(packet.dump_data, (std::vector<uint8_t>{0xCE, 0xFA, 0xED, 0xFE}));
    // The device name is supplied by the system and is not counted, so the text is the single
    // string.
    EXPECT_EQ(strings, 1u);
}

TEST_F(ErrorLogTest, EntryTheLogCannotTakeStaysInTheDebugLogWithItsText)
{
    ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    // Another process holds the event log's write lock past the kernel's wait.
    sqlite3 *holder = nullptr;
    std::string path = dir_ + "/eventlog.db";
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Takes the write lock at once without writing anything, and other connections cannot write
    // until the rollback.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto start = std::chrono::steady_clock::now();
    // The driver's request still succeeds, because trouble with the log is not passed back to the
    // driver.
    EXPECT_EQ(Report(u"disk 8 failed"), STATUS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The next entry does not wait for the same holder again.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Report(u"disk 9 failed"), STATUS_SUCCESS);
    // The tighter limit is what shows that the wait is skipped: the first report may take up to 5
    // seconds, this one less than 1.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(holder);
    std::string debug = QvkDebugLogText();
    EXPECT_NE(debug.find("could not be written to the event log"), std::string::npos) << debug;
    // Both entries were refused while the lock was held, so the rendered text of each has to
    // appear in the debug log.
    for (const char *disk : {"8", "9"})
        EXPECT_NE(debug.find(std::string("Test device \\Device\\QvTest reports disk ") + disk + " failed."),
                  std::string::npos)
            << debug;
}

TEST_F(ErrorLogTest, EntrySizeIsBoundedAndStringsStayInsideTheEntry)
{
    ASSERT_EQ(QvkLoadDrivers(SERVICE_SYSTEM_START), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = QvkFindDriver(u"qvtestdrv");
    ASSERT_NE(driver, nullptr);
    // One byte less than the packet header, one byte more than the maximum and a missing object
    // are each refused with null.
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(NULL, sizeof(IO_ERROR_LOG_PACKET)), nullptr);
    // A string without its terminator inside the entry is dropped, not read past the end.
    UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + 4;
    auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, size));
    ASSERT_NE(entry, nullptr);
    entry->ErrorCode = (NTSTATUS)QVTEST_MSG_LOADED;
    entry->NumberOfStrings = 1;
    entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    auto *s = reinterpret_cast<WCHAR *>(reinterpret_cast<PUCHAR>(entry) + entry->StringOffset);
    s[0] = u'A';
    s[1] = u'B';
    // Hands the entry over to the system, which frees it, so it must not be touched from here on.
    IoWriteErrorLogEntry(entry);
    ObDereferenceObject(driver);
    std::unique_ptr<qv::eventlog::EventLog> log;
    ASSERT_TRUE(qv::eventlog::EventLog::open(dir_, log).ok());
    std::vector<qv::eventlog::Record> records;
    ASSERT_TRUE(log->read({}, records).ok());
    ASSERT_EQ(records.size(), 1u);
    // The packet has no field for a type, so the type has to come from the message code; the
    // report message in the first test gave an error instead.
    EXPECT_EQ(records[0].type, static_cast<uint16_t>(qv::eventlog::EventType::Information));
    // %1 is the driver's name for a driver object; %2 had no string.
    EXPECT_EQ(qv::eventlog::render_record(records[0]), "Test driver %2 loaded.");
}

} // namespace
} // namespace io_errorlog_test
