// The DSM driver in PnP mode, in a kernel of this process with MPIO and the
// multipath driver loaded from their images: it registers when its root
// device starts, a second root device gets nothing of it, and a removal is
// vetoed while the DSM is registered (then cancelled).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"
#include "qv/registry.h"

namespace
{

// Lays out a SYSTEM registry in a fresh temporary directory, starts the in-process kernel on it
// and judges the DSM by what it leaves behind: debug log lines, the driver's device list and the
// state of its PnP node. SetUp does the whole boot, so the test body begins with the drivers
// loaded and PnP idle. TearDown shuts the kernel down before it deletes the directory.
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

class DsmDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp overwrites the six X's with the name it made.
        char tmpl[] = "/tmp/qv-oxavdsm-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        qv::set_machine_dir(dir_);
        QvkDebugLogClear();
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir_, r), qv::reg::Status::ok);
        // Start 0 is boot start and 1 is system start, so the boot pass of QvkLoadDrivers is for
        // mpio and OxavMpx, and oxavdsm waits for the later pass.
        Service(*r, "mpio", 0);
        Service(*r, "OxavMpx", 0);
        Service(*r, "oxavdsm", 1);
        const std::string parameters = kSystem + "\\Services\\oxavdsm\\Parameters";
        ASSERT_EQ(r->create_key_path(parameters + "\\kald"), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(parameters, "LamSupportPnP", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->set_multi_string(parameters + "\\kald", "SupportedDeviceList", {"OXA     KALDERION"}),
                  qv::reg::Status::ok);
        for (const char *instance : {"0000", "0001"}) {
            std::string node = kSystem + "\\Enum\\Root\\LEGACY_OXAVDSM\\" + instance;
            ASSERT_EQ(r->create_key_path(node), qv::reg::Status::ok);
            ASSERT_EQ(r->set_multi_string(node, "HardwareID", {"Root\\oxavdsm"}), qv::reg::Status::ok);
            ASSERT_EQ(r->set_string(node, "Service", "oxavdsm"), qv::reg::Status::ok);
        }
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        std::string drivers = std::filesystem::path(OXAVDSM_PATH).parent_path().string();
        ASSERT_EQ(QvkIoInitialize(drivers.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(QvkLoadDrivers(SERVICE_BOOT_START), STATUS_SUCCESS);
        ASSERT_EQ(QvkPnpEnumerateRoot(), STATUS_SUCCESS);
        QvkLoadDrivers(SERVICE_SYSTEM_START);
        ASSERT_EQ(QvkPnpWaitIdle(10000), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        std::string report;
        // An expectation, not an assertion, so that the directory is still removed when the
        // shutdown fails.
        EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Type 1 marks a kernel driver. ImagePath is built from the service name, so the service and
    // its image must share one name.
    static void Service(qv::reg::Registry &r, const std::string &name, uint32_t start)
    {
        const std::string key = kSystem + "\\Services\\" + name;
        ASSERT_EQ(r.create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(r.set_dword(key, "Type", 1), qv::reg::Status::ok);
        ASSERT_EQ(r.set_dword(key, "Start", start), qv::reg::Status::ok);
        ASSERT_EQ(r.set_string(key, "ImagePath", "System32\\drivers\\" + name + ".sys"), qv::reg::Status::ok);
    }
    static bool LogHas(const std::string &text) { return QvkDebugLogText().find(text) != std::string::npos; }
    std::string dir_;
};

// Follows the chain from DeviceObject through NextDevice; a driver without devices counts 0.
int DeviceCount(PDRIVER_OBJECT driver)
{
    int n = 0;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
        n++;
    return n;
}

} // namespace

TEST_F(DsmDriverTest, RegistersAtItsDeviceStartAndVetoesItsRemoval)
{
    EXPECT_TRUE(LogHas("ZxDsmLamRegister: Register for DSM-OxavDsm succeeded with status(0)")) << QvkDebugLogText();
    EXPECT_TRUE(LogHas("OxavDsm Register: succeeds with DsmHandle 0x")) << QvkDebugLogText();
    PDRIVER_OBJECT driver = QvkFindDriver(u"oxavdsm");
    ASSERT_NE(driver, nullptr);
    // The unnamed device and one root device: the second node got nothing.
    EXPECT_EQ(DeviceCount(driver), 2);
    // Gives back the reference held since QvkFindDriver; the pointer is not used below.
    ObDereferenceObject(driver);

    // The DSM refuses to unregister, which turns the query into STATUS_DEVICE_BUSY. The cancel
    // that follows leaves the node started, as the last check shows.
    EXPECT_EQ(QvkPnpQueryRemoveDevice(u"Root\\LEGACY_OXAVDSM\\0000"), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(LogHas("OxavDsm QueryUnregister: fails")) << QvkDebugLogText();
    EXPECT_TRUE(LogHas("OxavDsm CancelUnregister: always succeeds")) << QvkDebugLogText();
    EXPECT_EQ(QvkPnpNodeState(u"Root\\LEGACY_OXAVDSM\\0000"), QvkNodeStarted);
}
