// The control-device wrapper on a booted default machine: a command the base
// driver answers, a module no driver serves (the base driver answers a name
// that is neither its own, an extension's nor the multipath driver's with
// OXS_STATUS_UNAVAILABLE), and a machine that is not running, on which every
// command fails with the system's error and opens the device again; and a
// test driver's command that pends answers as one answered at once.
#include "pn_machine.h"

#include "../../platform/sim/simhost/booted_machine.h"

#include "pn/base_ctl.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qv/machine.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace base_ctl_e2e_test
{

namespace
{

class BaseCtlMachine : public pnmachine::PnMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("BASECTLHOST"); }
    void SetUp() override
    {
        pnmachine::PnMachine::SetUp();
        memset(&handle_, 0, sizeof handle_);
        uint32_t status = 1;
        ASSERT_EQ(BaseCtlOpen(&handle_, &status), 0);
        handle_.marker = BASE_CTL_MARKER;
    }
    void TearDown() override
    {
        BaseCtlClose(&handle_);
        pnmachine::PnMachine::TearDown();
    }
    BaseCtlHandle handle_;
};

TEST_F(BaseCtlMachine, TheBaseDriverAnswersAndAnUnservedModuleGivesItsStatus)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    OxsDeviceIdInfo info{};
    info.userDev = disks[0].userDev;
    uint32_t status = 1;
    EXPECT_EQ(BaseCtlIocmd(&handle_, "oxav", OXS_IOCMD_GET_DEVICE_ID_INFO, &info, sizeof info, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(memcmp(&info.deviceId, &disks[0].identity, sizeof info.deviceId), 0);
    EXPECT_NE(handle_.device, INVALID_HANDLE_VALUE) << "the first command opens the device and keeps it";

    uint8_t record[20] = {};
    EXPECT_EQ(BaseCtlIocmd(&handle_, "Pn", 1, record, sizeof record, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_UNAVAILABLE);
    EXPECT_EQ(BaseCtlIocmd(&handle_, "Pn", 1, record, sizeof record, nullptr), -3) << "no status asked for";

    IocmdRequest block{};
    strcpy(block.module, "Pn");
    block.command = 1;
    EXPECT_EQ(BaseCtlDeviceIoControl(&handle_, &block, &block, nullptr), 0)
        << "the status word is not judged";
    EXPECT_EQ(block.status, OXS_STATUS_UNAVAILABLE);
}

TEST_F(BaseCtlMachine, OnAMachineThatIsDownEachCommandTriesToOpenTheDeviceAgain)
{
    std::string down = (std::filesystem::temp_directory_path() / "qv-basectl-down-XXXXXX").string();
    ASSERT_NE(mkdtemp(down.data()), nullptr);
    qv::set_machine_dir(down);
    OxsDeviceIdInfo info{};
    info.userDev = 0xFFFFFFFFu;
    for (int attempt = 0; attempt < 2; attempt++) {
        uint32_t status = 0;
        EXPECT_EQ(BaseCtlIocmd(&handle_, "oxav", OXS_IOCMD_GET_DEVICE_ID_INFO, &info, sizeof info, &status),
                  -1);
        EXPECT_NE(status, 0u);
        EXPECT_LT(status, 0x8100u) << "a Win32 error, not a driver status";
        EXPECT_EQ(handle_.device, INVALID_HANDLE_VALUE);
    }
    // Back on the running machine the same object opens the device.
    qv::set_machine_dir(machine_);
    std::filesystem::remove_all(down);
    uint32_t status = 0;
    uint8_t record[20] = {};
    EXPECT_EQ(BaseCtlIocmd(&handle_, "Pn", 1, record, sizeof record, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_UNAVAILABLE);
}

// A machine without the product whose test driver answers the named-module
// command on the control device's name, at once or after pending it.
class PendingDriverMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options = test_driver_machine();
        options.create = {"--no-product"};
        StartAsAdministrator(std::move(options));
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        driver_ = open_device(QVSIMTEST_ADMIN_NAME);
        ASSERT_NE(driver_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        if (driver_ != INVALID_HANDLE_VALUE)
            CloseHandle(driver_);
    }
    void NextBlock(uint32_t pend, uint32_t status)
    {
        QvSimTestNextBlock next{pend, status};
        DWORD n = 0;
        ASSERT_TRUE(
            DeviceIoControl(driver_, IOCTL_QVSIMTEST_NEXT_BLOCK, &next, sizeof next, nullptr, 0, &n, nullptr))
            << GetLastError();
    }
    HANDLE driver_ = INVALID_HANDLE_VALUE;
};

TEST_F(PendingDriverMachine, APendedCommandAnswersAsASynchronousOne)
{
    BaseCtlHandle handle;
    memset(&handle, 0, sizeof handle);
    uint32_t status = 1;
    ASSERT_EQ(BaseCtlOpen(&handle, &status), 0);
    handle.marker = BASE_CTL_MARKER;
    struct Case {
        uint32_t answer; // the driver's status word
        int result;
    };
    for (const Case &c : {Case{0, 0}, Case{0x8150, -3}}) {
        // The same command once answered at once, once pended and completed
        // from another handle: the same result, status and data.
        for (uint32_t pend : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "answer " << c.answer << (pend ? ", pended" : ", at once"));
            NextBlock(pend, c.answer);
            uint8_t data[4] = {1, 2, 3, 4};
            uint32_t got = 1;
            std::atomic<bool> returned{false};
            int result = 99;
            std::thread caller([&] {
                result = BaseCtlIocmd(&handle, "oxav", 7, data, sizeof data, &got);
                returned = true;
            });
            if (pend) {
                EXPECT_TRUE(eventually([&] { return counters(driver_).pended == 1; }));
                EXPECT_FALSE(returned) << "the command returned before the driver completed it";
                DWORD n = 0;
                EXPECT_TRUE(DeviceIoControl(driver_, IOCTL_QVSIMTEST_COMPLETE_ONE, nullptr, 0, nullptr, 0, &n,
                                            nullptr))
                    << GetLastError();
            }
            caller.join();
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(got, c.answer);
            EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{2, 3, 4, 5}));
        }
    }
    BaseCtlClose(&handle);
}

} // namespace

} // namespace base_ctl_e2e_test
