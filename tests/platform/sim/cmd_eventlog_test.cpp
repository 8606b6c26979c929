/*
 * Writes events through the event log library and checks that simctl eventlog, run as a separate
 * process, prints them as one line each. Expected lines come from reading the same records back
 * and formatting them here; literal fragments are checked as well, so that a formatter wrong on
 * both sides would still be noticed.
 */
#include "run_simctl.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

#include <gtest/gtest.h>

namespace
{

using namespace qv::eventlog;

TEST(SimctlEventlog, PrintsOneRenderedLinePerEntry)
{
    TempDir machine;
    std::unique_ptr<EventLog> log;
    ASSERT_TRUE(EventLog::open(machine.path, log).ok());
    // %2 takes the second insertion string, so the strings OxavBase and Framework give "Quorvanel
    // Framework driver loaded."
    const Message table[] = {{0x40080002, "Quorvanel %2 driver loaded.\r\n"}};
    ASSERT_TRUE(log->register_source("OxavBase", table).ok());
    Event loaded;
    loaded.source = "OxavBase";
    loaded.event_id = 0x40080002;
    loaded.strings = {"OxavBase", "Framework"};
    ASSERT_TRUE(log->report(loaded).ok());
    // No message table is registered for this source, so its line must fall back to the text
    // saying that the description cannot be found.
    Event unknown;
    unknown.source = "OxaZarSrv";
    unknown.type = static_cast<uint16_t>(EventType::Error);
    unknown.event_id = 0xC0000010;
    unknown.strings = {"path 3"};
    ASSERT_TRUE(log->report(unknown).ok());

    std::vector<Record> records;
    ASSERT_TRUE(log->read({}, records).ok());
    ASSERT_EQ(records.size(), 2u);

    // The log is still open in this process while simctl reads it.
    SimctlRun run = run_simctl({"eventlog", machine.path});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], format_record_line(records[0]));
    EXPECT_NE(lines[0].find(" Information OxavBase 0x40080002 Quorvanel Framework driver loaded."),
              std::string::npos)
        << lines[0];
    // A line begins with the record number, and numbering starts at 1.
    EXPECT_EQ(lines[0].rfind("1 ", 0), 0u);
    EXPECT_EQ(lines[1], format_record_line(records[1]));
    EXPECT_NE(lines[1].find(" Error OxaZarSrv 0xC0000010 The description for Event ID 0xC0000010 from source "
                            "OxaZarSrv cannot be found."),
              std::string::npos)
        << lines[1];

    // The machine may come from QV_MACHINE instead.
    SimctlRun by_env = run_simctl({"eventlog"}, {{"QV_MACHINE", machine.path}});
    ASSERT_EQ(by_env.exit_code, 0) << by_env.err;
    EXPECT_EQ(by_env.out, run.out);
}

TEST(SimctlEventlog, EmptyLogPrintsNothing)
{
    TempDir machine;
    // A machine directory where nothing was ever logged counts as an empty log, not as a failure.
    SimctlRun run = run_simctl({"eventlog", machine.path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(SimctlEventlog, MissingMachineFails)
{
    TempDir tmp;
    SimctlRun run = run_simctl({"eventlog", tmp.path + "/absent"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("simctl eventlog: machine directory " + tmp.path + "/absent does not exist"),
              std::string::npos)
        << run.err;
}

} // namespace
