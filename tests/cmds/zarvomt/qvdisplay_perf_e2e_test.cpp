// zarvomt display perf on the booted default machine: after set perfmon at a
// minute the first sample has nothing to compare with and nowait says when
// data will be ready; sampling every second (switched by a test client) under
// a load on harddisk0 shows its numbers and dashes on idle volumes, the bus
// form merges each adapter's paths to one array port, verbose adds the I/O
// rates, xml writes the method-15 document to standard error, and the XML
// road gives the same display.
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_tables.h"

#include <gtest/gtest.h>

namespace qvdisplay_perf_e2e_test
{

namespace
{

class PerfMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(0); }
    static void TearDownTestSuite()
    {
        if (qvtest::is_root())
            zarvomt({"set", "perfmon=off"});
        qvmp_StatusMsg_t s;
        qvmp_CleanUp(0, 0, &s);
        Stop();
    }

    // Sampling every second through the library in this process.
    static void sample_every_second()
    {
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0) << std::hex << s.errNo;
        GetSetPerfSvc on{}, scratch{};
        on.ver = 3;
        on.bEnable = 0;
        ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
        on = scratch;
        on.bEnable = 1;
        on.iMsecInt = 1000;
        on.nSamples = 10;
        ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
    }

    // The block of one volume in a display of every volume.
    static std::string block_of(const std::string &out, const std::string &name)
    {
        size_t at = out.find("Pseudo name=" + name + "\n");
        if (at == std::string::npos)
            return "";
        size_t end = out.find("+-----", at);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // The last cell of the line that begins with `label`.
    static std::string last_cell(const std::string &block, const std::string &label)
    {
        size_t at = block.find(label);
        if (at == std::string::npos)
            return "";
        std::string line = block.substr(at, block.find('\n', at) - at);
        size_t last = line.find_last_not_of(' ');
        size_t first = line.find_last_of(' ', last);
        return line.substr(first + 1, last - first);
    }
    static Output perf(std::vector<std::string> more = {},
                       std::vector<std::pair<std::string, std::string>> env = {})
    {
        std::vector<std::string> args = {"display", "perf", "dev=all"};
        args.insert(args.end(), more.begin(), more.end());
        return zarvomt(args, env);
    }
};

TEST_F(PerfMachine, AtAMinuteTheFirstSampleSaysWhenDataWillBeReady)
{
    Output on = zarvomt({"set", "perfmon=on", "interval=60"});
    ASSERT_EQ(on.exitCode, 0) << on.out << on.err;
    Output r = perf({"nowait"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(
        qvtest::regex_search(r.out, R"(^Performance data ready in (\d+ sec\(s\) )?\.\.\.\nExiting\.\.\.\n$)"))
        << r.out;
    EXPECT_EQ(zarvomt({"set", "perfmon=off"}).exitCode, 0);
}

TEST_F(PerfMachine, ALoadedVolumeShowsItsNumbersAndTheOtherFormsFollow)
{
    sample_every_second();
    Output r;
    std::string loaded;
    ASSERT_TRUE(eventually(
        [&] {
            run_simctl({"io", machine_, "--disk", "0", "--size", "1M"}, {}, std::chrono::seconds(30));
            r = perf();
            loaded = block_of(r.out, "harddisk0");
            std::string cell = last_cell(loaded, "Write bytes/s");
            return r.exitCode == 0 && !cell.empty() && cell != "-";
        },
        std::chrono::seconds(40)))
        << r.out << r.err;
    EXPECT_TRUE(
        qvtest::regex_search(r.out, R"((^|\n)Timestamp = \d\d:\d\d:\d\d UTC, \d\d [A-Z][a-z]{2} \d{4}\n)"))
        << r.out;
    EXPECT_NE(r.out.find("Sample Interval = 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "Pseudo name=harddisk"), 6) << r.out;
    for (const char *text :
         {"KB<=4", "4<KB<=8", "8<KB<=128", "KB>128", "All\n", "Read  bytes/s", "Total bytes/s",
          "Read  Avg Response ms", "All   Avg Response ms", "state=alive; policy="})
        EXPECT_NE(loaded.find(text), std::string::npos) << text << "\n" << loaded;
    EXPECT_EQ(count(loaded, "Low Latency (ms)"), 4) << loaded;
    EXPECT_EQ(count(loaded, "High Latency (ms)"), 4) << loaded;
    int idle = 0;
    for (int disk = 1; disk < 6; ++disk)
        idle += last_cell(block_of(r.out, "harddisk" + std::to_string(disk)), "Read  bytes/s") == "-";
    EXPECT_GT(idle, 0) << r.out;
    EXPECT_EQ(r.out.find("IOs/s"), std::string::npos) << "only with verbose";

    Output verbose = perf({"verbose"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.out.find("Read  IOs/s"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("IOs/sec (#)"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("ms < Lat <= "), std::string::npos) << verbose.out;

    // By adapter and array port: the 24 paths merge into fewer rows.
    Output bus = zarvomt({"display", "perf", "bus"});
    ASSERT_EQ(bus.exitCode, 0) << bus.err;
    int rows = count(bus.out, "   Metrics----Reads--Writes");
    EXPECT_GE(rows, 2) << bus.out;
    EXPECT_LT(rows, 24) << bus.out;
    EXPECT_NE(bus.out.find("logical device count=3\n"), std::string::npos) << bus.out;

    Output xml = perf({"xml"});
    ASSERT_EQ(xml.exitCode, 0) << xml.err;
    EXPECT_NE(xml.err.find("qvmp_pvtGetCooked_t_cmd"), std::string::npos) << xml.err.substr(0, 400);
    EXPECT_NE(xml.err.find("Writing params for qvmp_pvtGetCooked"), std::string::npos);
    EXPECT_NE(xml.out.find("Pseudo name=harddisk0"), std::string::npos);
    EXPECT_EQ(xml.out.find("<?xml"), std::string::npos);

    Output byMethod = perf({}, {{"QVMT_DISABLE_PMIXML", "0"}});
    ASSERT_EQ(byMethod.exitCode, 0) << byMethod.err;
    EXPECT_EQ(count(byMethod.out, "Pseudo name=harddisk"), 6) << byMethod.out;

    Output one = zarvomt({"display", "perf", "dev=harddisk0"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(count(one.out, "Pseudo name=harddisk"), 1) << one.out;
}

} // namespace
} // namespace qvdisplay_perf_e2e_test
