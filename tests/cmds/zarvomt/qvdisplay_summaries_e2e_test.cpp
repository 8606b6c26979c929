// The adapter, bus, port, option and unmanaged displays on the booted
// default machine: per-class counts and one row per HBA port, a downed port
// seen as "degraded", the I/O rate of a repeated display, the bus and port
// tables adding up to the fabric's paths, and the installed updates after
// the version banner.
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace qvdisplay_summaries_e2e_test
{

namespace
{

// Runs the display command on a booted simulated machine, reads its text tables back with regular
// expressions and compares their sums and states. StartDefault runs once for the suite, so the
// tests share one fabric and what one does to it is seen by the next. That is why the test that
// sets a port fault also clears it and waits for the machine to settle. The bus and port tables
// are checked only through totals, which must come to the same 24 paths as the adapter table.
class SummaryMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(5); }

    // The target is fixed to hba0-p0, so a "set" and a later "clear" act on the same port. The
    // result is true only when the simulator tool exits with 0.
    static bool fault(const char *verb)
    {
        return run_simctl({"fault", verb, "--fabric", fabric_, "hba", "hba0-p0"}).exit_code == 0;
    }
    // The adapter rows of a plain display: summary, total and dead.
    struct Row {
        std::string summary;
        int total, dead;
    };
    static std::vector<Row> rows(const std::string &out)
    {
        std::vector<Row> found;
        // The pattern takes the newline in front of a row but leaves the one after it, so adjacent
        // rows both match. The fourth group is the rate cell, which is matched as any non-blank
        // text because it may be "-", and it is not stored in Row.
        for (const qvtest::Match &m : qvtest::regex_all(
                 out, R"(\n +\d+ \S+ +(optimal|degraded|failed) +(\d+) +(\d+) +(\S+) +\d+ +\d+)"))
            found.push_back({m[1], std::stoi(m[2]), std::stoi(m[3])});
        return found;
    }
    static Output plain() { return zarvomt({"display"}); }
};

TEST_F(SummaryMachine, EachClassCountedAndOneRowPerHbaPortUntilOneGoesDown)
{
    Output r = plain();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Kalderion logical device count=3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Vortagen logical device count=3\n"), std::string::npos) << r.out;
    std::vector<Row> before = rows(r.out);
    // Stops here if the pattern matched too little, since the per-row checks below would pass on
    // an empty list.
    ASSERT_GE(before.size(), 2u) << r.out;
    int paths = 0;
    for (const Row &row : before) {
        EXPECT_EQ(row.summary, "optimal") << r.out;
        EXPECT_EQ(row.dead, 0);
        paths += row.total;
    }
    EXPECT_EQ(paths, 24);

    ASSERT_TRUE(fault("set"));
    Output down;
    // Polls until half of the 24 paths are dead. `down` is captured by reference, so the last
    // output taken stays available to the checks after the wait.
    eventually(
        [&] {
            down = plain();
            int dead = 0;
            for (const Row &row : rows(down.out))
                dead += row.dead;
            if (dead == 12)
                return true;
            // A round that has not yet reached 12 dead paths sends a small I/O to each of the six
            // drives, so the wait does not depend on other traffic reaching the downed port.
            for (int drive = 0; drive < 6; drive++)
                run_simctl({"io", machine_, "--disk", std::to_string(drive), "--size", "4K"}, {},
                           std::chrono::seconds(60));
            return false;
        },
        std::chrono::seconds(60));
    // The port is restored before the saved output is judged, and the checks below still read
    // `down`, which was taken under the fault.
    bool cleared = fault("clear");
    Output &shown = down;
    int dead = 0;
    for (const Row &row : rows(shown.out))
        dead += row.dead;
    EXPECT_EQ(dead, 12) << shown.out;
    // The inner condition is true when neither word appears, so this passes when at least one row
    // reads degraded or failed.
    EXPECT_NE(shown.out.find(" degraded ") == std::string::npos &&
                  shown.out.find(" failed ") == std::string::npos,
              true)
        << shown.out;
    ASSERT_TRUE(cleared);
    Output up = display_until(settled, std::chrono::seconds(150));
    ASSERT_TRUE(settled(up)) << up.out;
    for (const Row &row : rows(plain().out))
        EXPECT_EQ(row.dead, 0);
}

TEST_F(SummaryMachine, ARepeatedDisplayShowsARateFromItsSecondPass)
{
    // The row count of a single display tells where the first pass ends in the repeated display's
    // output.
    const size_t adapters = rows(plain().out).size();
    ASSERT_GT(adapters, 0u);
    // Written by the test thread and read by the I/O thread, hence atomic.
    std::atomic<bool> stop{false};
    auto io = std::async(std::launch::async, [&] {
        while (!stop)
            run_simctl({"io", machine_, "--disk", "0", "--size", "64K"}, {}, std::chrono::seconds(30));
    });
    // Stopped after its second pass.
    Output r = zarvomttest::run_program(ZARVOMT_PATH, {"display", "every=2"}, {{"QV_MACHINE", machine_}},
                                        std::chrono::seconds(4));
    // Must come before any assertion that can leave the test: the future from std::async blocks in
    // its destructor until the task ends, and the task loops until this flag is set.
    stop = true;
    io.wait();
    std::vector<qvtest::Match> cells =
        qvtest::regex_all(r.out, R"(\n +\d+ \S+ +(?:optimal|degraded|failed) +\d+ +\d+ +(\S+) +\d+ +\d+)");
    ASSERT_GE(cells.size(), 2 * adapters) << r.out << r.err;
    for (size_t i = 0; i < adapters; ++i)
        EXPECT_EQ(cells[i][1], "-") << r.out;
    bool rate = false;
    // Cells past the first pass must hold numbers, but one rate above zero is enough, as the I/O
    // goes to disk 0 alone and need not load each adapter.
    for (size_t i = adapters; i < cells.size(); ++i) {
        EXPECT_NE(cells[i][1], "-") << r.out;
        rate = rate || std::stoul(cells[i][1]) > 0;
    }
    EXPECT_TRUE(rate) << r.out;
}

TEST_F(SummaryMachine, ClassBusPortOptionAndUnmanagedForms)
{
    Output zep = zarvomt({"display", "class=zep"});
    EXPECT_EQ(zep.out, "zep device(s) not found.\n") << zep.err;
    Output bus = zarvomt({"display", "bus"});
    ASSERT_EQ(bus.exitCode, 0) << bus.err;
    int paths = 0;
    // The lazy middle part lets a column contain spaces, and the lookahead leaves the newline for
    // the next row to start with. The first number is the total that is summed.
    for (const qvtest::Match &m : qvtest::regex_all(bus.out, R"(\n +\d+ \S+ +\S+ +.+? +(\d+) +(\d+)(?=\n))"))
        paths += std::stoi(m[1]);
    EXPECT_EQ(paths, 24) << bus.out;
    Output ports = zarvomt({"display", "ports"});
    ASSERT_EQ(ports.exitCode, 0) << ports.err;
    EXPECT_EQ(count(ports.out, "\nStorage class = "), 2) << ports.out;
    int portPaths = 0;
    for (const qvtest::Match &m :
         qvtest::regex_all(ports.out, R"(\n {4}\S+ +.+? +\d+ +(\d+) +\d+ +\d+ +\d+ (?=\n))"))
        portPaths += std::stoi(m[1]);
    EXPECT_EQ(portPaths, 24) << ports.out;
    Output modes = zarvomt({"display", "port_mode"});
    ASSERT_EQ(modes.exitCode, 0) << modes.err;
    EXPECT_EQ(count(modes.out, " Active \n"), 8) << modes.out;
    // The latency table needs the monitor, which is off on this machine.
    EXPECT_EQ(zarvomt({"display", "latency"}).err, "ERROR: Path Latency Monitor is off.\n");
    Output options = zarvomt({"display", "options"});
    ASSERT_EQ(options.exitCode, 0) << options.err;
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check.
    EXPECT_EQ(options.out.rfind("\n\tShow Vortagen LUN names:      ", 0), 0u) << options.out;
    EXPECT_NE(options.out.find("\n\tPath Latency Monitor: "), std::string::npos);
    Output unmanaged = zarvomt({"display", "unmanaged"});
    EXPECT_EQ(unmanaged.exitCode, 1) << unmanaged.out;
    Output version = zarvomt({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("zarvomt: Quorvanel administration tool Version ", 0), 0u) << version.out;
}

} // namespace
} // namespace qvdisplay_summaries_e2e_test
