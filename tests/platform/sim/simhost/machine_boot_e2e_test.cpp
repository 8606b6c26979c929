// The boot's registry: another process writing to it delays the boot, which
// says so in the debug log, and the boot goes on once the writer commits.
#include "booted_machine.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace machine_boot_e2e_test
{

namespace
{

TEST(MachineBoot, WaitsForARegistryWriterAndBootsWhenItCommits)
{
    sqlite3 *writer = nullptr;
    std::thread committer;
    std::atomic<bool> sawWait{false};
    e2e::Machine machine;
    e2e::MachineOptions options;
    // Before the boot: the test driver registered, then another process's
    // write transaction, committed only once simhost has reported that it
    // waits for it.
    options.prepare = [&](const std::string &dir) {
        std::shared_ptr<qv::reg::Registry> r;
        if (qv::reg::Registry::open(dir, r) != qv::reg::Status::ok || !register_test_driver(*r) ||
            r->flush() != qv::reg::Status::ok)
            return false;
        std::string path = dir + "/registry.db";
        if (sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(writer, "BEGIN IMMEDIATE; PRAGMA user_version", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
            return false;
        committer = std::thread([&, dir, path] {
            sawWait = eventually(
                [&] {
                    return read_file(dir + "/debug.log")
                               .find("registry: " + path + ": another process holds the write lock") !=
                           std::string::npos;
                },
                std::chrono::seconds(20));
            sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
        });
        return true;
    };
    bool booted = machine.start(options);
    if (committer.joinable())
        committer.join();
    sqlite3_close_v2(writer);
    EXPECT_TRUE(sawWait) << machine.debug_log();
    ASSERT_TRUE(booted);
    EXPECT_NE(machine.debug_log().find("qvsimtest: loaded"), std::string::npos) << machine.debug_log();
    SimctlRun down = machine.shutdown();
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
}

} // namespace
} // namespace machine_boot_e2e_test
