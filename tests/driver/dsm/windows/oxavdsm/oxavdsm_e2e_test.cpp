// The DSM driver on booted machines of the default fabric: at boot the
// multipath driver loads after MPIO and the DSM driver registers the DSM
// with MPIO, which shows it with its display name and version and makes
// each LUN one MPIO disk of its four claimed paths, alive once tested (the
// Kalderion and QRT modules take the volumes); an MPIO older than the DSM needs
// refuses it; without the multipath driver the DSM driver does not load;
// with LamSupportPnP it registers when its root device starts. simsan runs
// as a child that dies with each test; simhost goes down with it too.
#include "../../../../platform/sim/machine_harness.h"
#include "qvtest/regex.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"
#include "qv/registry.h"

#include <sstream>

namespace oxavdsm_e2e_test
{

namespace
{

const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const std::string kMpxParameters = kSystem + "\\Services\\OxavMpx\\Parameters";
const std::string kDsmParameters = kSystem + "\\Services\\oxavdsm\\Parameters";
constexpr const char *kHost = "DSMHOST";
// OXAV_EVENT_MP_PATH_CONFIG (5) among the Mpx module's masks, and the
// platform's registration (0x2), claim (0x8) and path (0x1000) messages.
constexpr uint32_t kPathConfig = 1u << 5;
constexpr uint32_t kPlatformMask = 0x2 | 0x8 | 0x1000;

bool SetDword(qv::reg::Registry &r, const std::string &key, const std::string &name, uint32_t value)
{
    return r.create_key_path(key) == qv::reg::Status::ok &&
           r.set_dword(key, name, value) == qv::reg::Status::ok;
}

// The multipath driver's messages of a boot, with the path configuration.
bool Verbose(qv::reg::Registry &r)
{
    return SetDword(r, kMpxParameters, "MaximumLogLevel", 4) &&
           SetDword(r, kMpxParameters, "PlatformLogMask", kPlatformMask) &&
           SetDword(r, kMpxParameters, "SbLogMaskLow", kPathConfig) &&
           SetDword(r, kMpxParameters, "MbLogMaskIndex0Low", kPathConfig);
}

struct DiskView {
    std::string vendor;
    std::vector<std::string> paths;
};

// The MPIO part of `simctl status`: DSM lines and disks with their paths.
void MpioView(const std::string &status, std::vector<std::string> &dsms, std::vector<DiskView> &disks)
{
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    const std::string dsm(R"(^DSM \d+: (.*)$)");
    const std::string disk(R"(^MPIO disk \d+: (\S+)\s+.*, \d+ paths$)");
    const std::string path(R"(^  path port \d+ bus \d+ target \d+ lun \d+: (\w+), \d+ requests$)");
    std::string line;
    qvtest::Match m;
    while (std::getline(text, line)) {
        if (qvtest::regex_match(line, dsm, &m))
            dsms.push_back(m[1]);
        else if (qvtest::regex_match(line, disk, &m))
            disks.push_back({m[1], {}});
        else if (!disks.empty() && qvtest::regex_match(line, path, &m))
            disks.back().paths.push_back(m[1]);
    }
}

class DsmMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio"}, .registry = Verbose});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the paths come alive on a machine that root boots");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(DsmMachine, MultipathDriverLoadsAndLogsItsLoad)
{
    std::string rendered;
    EXPECT_TRUE(eventually([&] {
        std::unique_ptr<qv::eventlog::EventLog> log;
        std::vector<qv::eventlog::Record> records;
        if (!qv::eventlog::EventLog::open(machine_, log).ok() || !log->read({}, records).ok())
            return false;
        for (const auto &r : records)
            if (r.event_id == 0x40080002u && r.source == "OxavMpx")
                rendered = qv::eventlog::format_record_line(r);
        return !rendered.empty();
    }));
    EXPECT_NE(rendered.find("Quorvanel OxavMpx driver loaded."), std::string::npos) << rendered;
    std::string log = debug_log();
    size_t mpio = log.find("loader: loaded mpio"), mpx = log.find("loader: loaded OxavMpx"),
           dsm = log.find("loader: loaded oxavdsm");
    EXPECT_LT(mpio, mpx) << log;
    EXPECT_LT(mpx, dsm) << log;
}

TEST_F(DsmMachine, DsmDriverRegistersTheDsmOnce)
{
    std::string log = debug_log();
    EXPECT_NE(log.find("ZxDsmLamRegister: Register for DSM-OxavDsm succeeded with status(0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OxavDsm Register: succeeds with DsmHandle 0x"), std::string::npos) << log;
    SimctlRun run = run_simctl({"status", machine_});
    std::vector<std::string> dsms;
    std::vector<DiskView> disks;
    MpioView(run.out, dsms, disks);
    ASSERT_EQ(dsms.size(), 1u) << run.out;
    EXPECT_EQ(dsms[0], "\\Driver\\oxavdsm \"Harlo OXA Quorvanel DSM\" 6.4.186.0") << run.out;
}

TEST_F(DsmMachine, EachLunIsOneMpioDiskOfItsFourClaimedPaths)
{
    std::vector<DiskView> disks;
    std::string out;
    // A path is dead from its creation until its first verification tests
    // it: then every path of the fabric is alive.
    EXPECT_TRUE(eventually([&] {
        std::vector<std::string> dsms;
        disks.clear();
        out = run_simctl({"status", machine_}).out;
        MpioView(out, dsms, disks);
        return disks.size() == 6 && std::all_of(disks.begin(), disks.end(), [](const DiskView &d) {
                   return d.paths.size() == 4 &&
                          std::all_of(d.paths.begin(), d.paths.end(), [](auto &s) { return s == "active"; });
               });
    })) << out;
    std::string log = debug_log();
    size_t recognised = 0;
    for (size_t at = log.find("MpxRecognize(pDevice 0x"); at != std::string::npos;
         at = log.find("MpxRecognize(pDevice 0x", at + 1))
        recognised++;
    EXPECT_EQ(recognised, 24u) << log;
    EXPECT_NE(log.find("MpxAddPath() lun="), std::string::npos) << log;
    EXPECT_NE(log.find("is recognized by DSM-OxavDsm"), std::string::npos) << log;
}

TEST_F(DsmMachine, ShutdownIsCleanWithDriversThatStay)
{
    SimctlRun run = harness_->shutdown();
    EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
    std::string log = debug_log();
    // The multipath driver unloads before MPIO, whose DsmUnload of the
    // registration then gives back what the engine holds.
    EXPECT_NE(log.find("loader: unloaded OxavMpx"), std::string::npos) << log;
    EXPECT_LT(log.find("loader: unloaded OxavMpx"), log.find("loader: unloaded mpio")) << log;
    EXPECT_NE(log.find("Driver oxavdsm has no unload routine and stays loaded"), std::string::npos) << log;
}

// One machine per case: booted, inspected, halted.
class DsmBoot : public ::testing::Test
{
protected:
    e2e::Machine machine;
};

TEST_F(DsmBoot, MpioOlderThanTheDsmNeedsRefusesIt)
{
    ASSERT_TRUE(machine.start({.host = kHost, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                                   return Verbose(r) && SetDword(r, kSystem + "\\Services\\mpio\\Parameters",
                                                                 "MpioMinorVersion", 17);
                               }}));
    std::string log = machine.debug_log();
    EXPECT_NE(log.find("ZxDsmLamRegister: Register for DSM-OxavDsm failed with status(-2)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OxavDsm Register: fails with status -2"), std::string::npos) << log;
    EXPECT_EQ(log.find("mpio: registered DSM"), std::string::npos) << log;
    EXPECT_NE(log.find("loader: loaded oxavdsm"), std::string::npos) << "it loads all the same\n" << log;
    std::vector<std::string> dsms;
    std::vector<DiskView> disks;
    MpioView(run_simctl({"status", machine.dir}).out, dsms, disks);
    EXPECT_TRUE(dsms.empty());
}

TEST_F(DsmBoot, DsmDriverDoesNotLoadWithoutTheMultipathDriver)
{
    ASSERT_TRUE(machine.start({.host = kHost, .registry = [](qv::reg::Registry &r) {
                                   return SetDword(r, kSystem + "\\Services\\OxavMpx", "Start", 4);
                               }}));
    std::string log = machine.debug_log();
    EXPECT_EQ(log.find("loader: loaded oxavdsm"), std::string::npos) << log;
    EXPECT_NE(log.find("oxavdsm"), std::string::npos) << log;
    EXPECT_NE(log.find("DriverEntry of oxavdsm failed (0xc000026c)"), std::string::npos) << log;
}

TEST_F(DsmBoot, WithLamSupportPnPTheDsmRegistersWhenItsRootDeviceStarts)
{
    ASSERT_TRUE(machine.start({.host = kHost, .registry = [](qv::reg::Registry &r) {
                                   const std::string root = kSystem + "\\Enum\\Root\\LEGACY_OXAVDSM\\0000";
                                   return Verbose(r) && SetDword(r, kDsmParameters, "LamSupportPnP", 1) &&
                                          r.create_key_path(root) == qv::reg::Status::ok &&
                                          r.set_multi_string(root, "HardwareID", {"Root\\oxavdsm"}) ==
                                              qv::reg::Status::ok &&
                                          r.set_string(root, "Service", "oxavdsm") == qv::reg::Status::ok;
                               }}));
    std::string log;
    EXPECT_TRUE(eventually([&] {
        log = machine.debug_log();
        return log.find("OxavDsm Register: succeeds with DsmHandle 0x") != std::string::npos;
    })) << log;
    // Registered at the device's start, after the driver loaded.
    EXPECT_LT(log.find("loader: loaded oxavdsm"),
              log.find("ZxDsmLamRegister: Register for DSM-OxavDsm succeeded"))
        << log;
    std::string status = run_simctl({"status", machine.dir}).out;
    EXPECT_NE(status.find("Root\\LEGACY_OXAVDSM\\0000  [started]  service=oxavdsm"), std::string::npos)
        << status;
    SimctlRun down = machine.shutdown();
    EXPECT_NE(down.out.find("shutdown clean"), std::string::npos) << down.out << down.err;
}

} // namespace

} // namespace oxavdsm_e2e_test
