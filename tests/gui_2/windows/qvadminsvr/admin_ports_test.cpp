// Array-port records from an array's port and the cached paths through it,
// their store and purge, and the option lines of the array classes.
#include "admin_cache.h"
#include "server_binding.h"
#include "zarvo_admin.h"

#include "../../../cmds/zarvomt/fake_machine.h"
#include "qv/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace admin_ports_test
{

namespace
{

using namespace qvadmin;

// The error count is fixed at "2" and the class at 1, so a port's error sum is twice the number of
// paths counted for it. Only the name, port, frame, state and rate vary between paths.
void add_path(Cache<PathCacheRecord> &paths, const char *name, const char *port, const char *frame,
              bool alive, uint32_t rate)
{
    auto p = std::make_unique<PathCacheRecord>();
    std::memset(p.get(), 0, sizeof *p);
    std::strcpy(p->portName, port);
    std::strcpy(p->frameIdText, frame);
    std::strcpy(p->pathMode, "active");
    std::strcpy(p->pathState, alive ? "1" : "0");
    std::strcpy(p->errorCountText, "2");
    std::strcpy(p->arrayNiceName, "nice one");
    p->ioRate = rate;
    p->classId = 1;
    paths[name] = std::move(p);
}

TEST(ArrayPort, NamesCountsAndClassFollowTheirRules)
{
    Cache<PathCacheRecord> paths, none;
    // Paths a and b match both the frame and the port. Path c has the same port name under frame
    // F2 and must stay out of the totals.
    add_path(paths, "a", "FA-1a", "F1", true, 5);
    add_path(paths, "b", "FA-1a", "F1", false, 7);
    add_path(paths, "c", "FA-1a", "F2", true, 9); // another array
    ArrayPortRecord r;
    // The port is given with a blank, while the cached paths spell it "FA-1a"; the blank has to
    // become a dash before the paths are compared, or none would match.
    FillArrayPort(r, "F1", "FA 1a", "OXA ", "DISK", paths, 7);
    EXPECT_STREQ(r.portName, "FA-1a");
    EXPECT_STREQ(r.portNameBang, "FA!1a");
    EXPECT_STREQ(r.key, "F1.FA-1a");
    // The trailing blank is not trimmed but turned into "!", so the text stays one word in a
    // blank-separated line.
    EXPECT_STREQ(r.vendorId, "OXA!");
    // From a and b come two paths, one of them dead (b), errors 2 + 2 = 4 and rate 5 + 7 = 12.
    EXPECT_EQ(r.pathCount, 2);
    EXPECT_EQ(r.deadPaths, 1);
    EXPECT_EQ(r.errorSum, 4);
    EXPECT_EQ(r.rateSum, 12u);
    // The class is taken from a matching path; the 7 passed in is only the fallback, as the next
    // call shows.
    EXPECT_EQ(r.classId, 1);
    EXPECT_STREQ(r.niceName, "nice!one");
    // No path through the port: the generic class, "-" for the nice name.
    FillArrayPort(r, "F1", "", "NA", "NA", none, 7);
    EXPECT_EQ(r.classId, 7);
    EXPECT_STREQ(r.portNameBang, "-");
    EXPECT_STREQ(r.niceName, "-");
    EXPECT_STREQ(r.vendorId, "NA");
}

TEST(ArrayPort, AFirstSeenPortHasNoRateAndAPortNotSeenIsPurged)
{
    Cache<PathCacheRecord> paths;
    add_path(paths, "a", "P1", "F1", true, 5);
    Cache<ArrayPortRecord> ports;
    ArrayPortRecord r;
    FillArrayPort(r, "F1", "P1", "NA", "NA", paths, -1);
    // The last argument numbers the refresh cycle. The record carries rate 5 both times, but the
    // first store under a key puts 0 in its place and only a later store keeps the 5.
    StoreArrayPort(ports, r, 1);
    EXPECT_EQ(ports.at("F1.P1")->rateSum, 0u);
    StoreArrayPort(ports, r, 2);
    EXPECT_EQ(ports.at("F1.P1")->rateSum, 5u);
    FillArrayPort(r, "F1", "P2", "NA", "NA", paths, -1);
    StoreArrayPort(ports, r, 3);
    // P1 was last stored in cycle 2 and P2 in cycle 3, so a purge for cycle 3 drops P1.
    PurgeStaleArrayPorts(ports, 3);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.begin()->first, "F1.P2");
}

// A library that lists no array: a warning with its error number, and the
// ports cached before stay.
TEST(BuildArrayPortCache, AFailedArrayListKeepsThePortsAndWarns)
{
    zarvomttest::FakeMachine machine;
    FakeMpapi *fake = machine.control();
    ASSERT_NE(fake, nullptr);
    // Clearing the control block leaves the fake library without arrays and sets its counters to
    // 0, so lockDepth below starts from a known value.
    memset(fake, 0, sizeof *fake);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD warnings = 2;
    RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&warnings), sizeof warnings);
    RegCloseKey(key);
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiInitialize(0, nullptr, &status), 0);
    // The session goes into the server's shared state, because BuildArrayPortCache receives only
    // the event log.
    ASSERT_EQ(MpapiSessionOpen(&server_session().handle, 0, &status), 0);
    Cache<PathCacheRecord> none;
    ArrayPortRecord r;
    FillArrayPort(r, "F1", "P1", "NA", "NA", none, -1);
    // This port stands for an earlier refresh; a purge run in spite of the failed list would
    // remove it.
    StoreArrayPort(caches().arrayPorts, r, 1);
    {
        // The inner scope destroys the writer before the log is opened for reading below.
        CEventLog events;
        EXPECT_EQ(BuildArrayPortCache(events), 0);
    }
    EXPECT_EQ(caches().arrayPorts.size(), 1u);
    // A depth of 0 shows that the failure path gave back the locks it took.
    EXPECT_EQ(fake->lockDepth, 0);
    std::unique_ptr<qv::eventlog::EventLog> log;
    ASSERT_TRUE(qv::eventlog::EventLog::open(machine.dir, log).ok());
    std::vector<qv::eventlog::Record> records;
    ASSERT_TRUE(log->read({.source = "OxaQuorvanelService"}, records).ok());
    ASSERT_EQ(records.size(), 1u);
    // The two top bits of the event id, binary 10, are the severity "warning" in the Windows
    // layout.
    EXPECT_EQ(records[0].event_id, 0x81110003u);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], "MPAPI:Get storage array list returned no arrays. error=247123980.");
    // Caches and session are shared by the process, so both are reset for the tests that follow.
    caches().clear();
    MpapiLibraryClose(&status);
    server_session() = {};
}

TEST(ArrayOptionLine, FourteenNumbersOfTheClass)
{
    qvmp_pvtOptionInfo_t o;
    std::memset(&o, 0, sizeof o);
    for (uint32_t &v : o.bPeriodicAutoRestore)
        v = 1;
    // One entry differs from its neighbours, so reading the wrong index would change a line.
    o.bPeriodicAutoRestore[3] = 0;
    // The period is shown in whole days with the rest dropped: 259205 / 86400 gives the 3 at the
    // end of the lines.
    o.secsIopfAutostandbyAgingPeriod = 3 * 86400 + 5;
    // Only the line of class 100 shows this 40, as its eleventh number; the other two classes
    // print 0 there.
    o.ASBProxLatencyThreshold[1] = 40;
    EXPECT_EQ(ArrayOptionLine(3, o, 1, 1, 1), "3 1 1 1 1 0 0 0 0 0 0 0 0 3");
    EXPECT_EQ(ArrayOptionLine(2, o, 1, 0, 2), "2 1 0 0 0 0 0 0 0 0 0 0 0 3");
    EXPECT_EQ(ArrayOptionLine(100, o, 0, 0, 0), "100 0 0 0 0 0 0 0 0 0 40 0 0 3");
}

} // namespace
} // namespace admin_ports_test
