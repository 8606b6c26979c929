// The end-to-end harness itself: a test's machine is on no fabric unless it
// asks for one (whatever fabric the caller's environment or the build tree
// offers), a machine leaves no simsan behind, also one its own boot
// started, and a machine whose last shutdown is not clean fails the test.
#include "booted_machine.h"

#include <gtest/gtest-spi.h>

#include "qv/san/daemon.h"

#include <cstdlib>

namespace machine_harness_e2e_test
{

namespace
{

// Stops whatever simsan serves the fabric at the end of the scope.
struct StopsSimsan {
    std::string fabric;
    ~StopsSimsan()
    {
        std::string error;
        qv::san::stop_simsan(fabric, 30, &error);
    }
};

TEST(MachineHarness, AMachineWithoutAHostIsOnNoFabric)
{
    TempDir offered;
    std::string fabric = offered.path + "/fabric", error;
    ASSERT_TRUE(qv::san::create_fabric(fabric, qv::san::default_topology("OFFERED"), error)) << error;
    StopsSimsan stops{fabric};
    const char *before = std::getenv("QV_FABRIC");
    std::string saved = before ? before : "";
    setenv("QV_FABRIC", fabric.c_str(), 1);
    e2e::Machine machine;
    bool started = machine.start(test_driver_machine());
    before ? setenv("QV_FABRIC", saved.c_str(), 1) : unsetenv("QV_FABRIC");
    ASSERT_TRUE(started);
    std::string json = read_file(machine.dir + "/machine.json");
    EXPECT_NE(json.find("\"fabric\": null"), std::string::npos) << json;
    EXPECT_EQ(qv::san::simsan_pid(fabric), 0) << "the machine's boot started simsan on a fabric not its own";
}

TEST(MachineHarness, HaltStopsTheSimsanABootStarted)
{
    e2e::Machine machine;
    ASSERT_TRUE(machine.start({.host = "HARNESS", .create = {"--no-product"}}));
    // The harness's own simsan goes; the next boot starts another.
    pid_t first = machine.simsan;
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    machine.simsan = 0;
    SimctlRun down = machine.shutdown();
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    ASSERT_TRUE(machine.boot());
    pid_t second = qv::san::simsan_pid(machine.fabric);
    ASSERT_GT(second, 0);

    machine.halt();
    EXPECT_FALSE(alive(second));
    EXPECT_EQ(qv::san::simsan_pid(machine.fabric), 0);
}

TEST(MachineHarness, HaltFailsTheTestWhenTheShutdownIsNotClean)
{
    e2e::Machine machine;
    ASSERT_TRUE(machine.start(test_driver_machine()));
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_PLANT_LEAK, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    pid_t simhost = machine.simhost;
    EXPECT_NONFATAL_FAILURE(machine.halt(), "Pool leak: tag 'QvLk'");
    EXPECT_FALSE(alive(simhost));
}

} // namespace
} // namespace machine_harness_e2e_test
