// Pseudo disks on the default machine of the default fabric: the LUN filters
// on the Kalderion paths configure their volumes, the pseudo bus reports one
// pseudo disk per volume with its ids and text, the disk class builds a disk
// on it and I/O to that disk reaches the LUN; a LUN removed from the fabric
// loses its LUN filters at the adapters' rescans and its pseudo disk with
// them, and a LUN that comes back gets its filters again.
//
// The paths' rewritten hardware id ("QVDisk") is driven by the class driver
// stub, so that PnP starts the paths' stacks as they are. simsan runs as a child
// that dies with this test; simhost goes down with it too.
#include "machine_fixture.h"

#include "qv/registry.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace pseudo_disk_e2e_test
{

namespace
{

constexpr const char *kHost = "PSDHOST";
const std::string kSystem = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
constexpr DWORD kRescanBus = 0x4101C; // IOCTL_SCSI_RESCAN_BUS
constexpr uint32_t kPlatformLogPnpEvents = 0x8;

// One node of `simctl status`: its instance line and its stack, top first.
struct Node {
    std::string line;
    std::string stack;
    int depth = 0;
};

std::vector<Node> tree(const std::string &status)
{
    std::vector<Node> out;
    std::istringstream text(status);
    std::string line;
    while (std::getline(text, line)) {
        if (line.find("flags=") != std::string::npos) {
            if (!out.empty())
                out.back().stack += line + "\n";
            continue;
        }
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line.find("  [") == std::string::npos)
            continue;
        out.push_back({line, "", static_cast<int>(first)});
    }
    return out;
}

std::string instance_of(const Node &n)
{
    size_t first = n.line.find_first_not_of(' ');
    return n.line.substr(first, n.line.find("  [") - first);
}

class PseudoDiskMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        Start({.host = kHost, .registry = [](qv::reg::Registry &r) {
                   return machinefix::SetParameter(r, "MaximumLogLevel", 4) &&
                          machinefix::SetParameter(r, "PlatformLogMask", kPlatformLogPnpEvents);
               }});
    }

    static std::string status()
    {
        SimctlRun run = run_simctl({"status", machine_});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    }

    // The pseudo bus's children: instance id -> stack.
    static std::map<std::string, std::string> pseudo_disks()
    {
        std::map<std::string, std::string> out;
        std::vector<Node> nodes = tree(status());
        for (size_t i = 0; i < nodes.size(); i++) {
            if (nodes[i].line.find("Root\\QUORVANEL\\") == std::string::npos)
                continue;
            for (size_t j = i + 1; j < nodes.size() && nodes[j].depth > nodes[i].depth; j++)
                out[instance_of(nodes[j])] = nodes[j].line + "\n" + nodes[j].stack;
        }
        return out;
    }

    // Stacks of the LUN nodes whose instance has this LUN's address suffix.
    static std::vector<std::string> lun_stacks(const std::string &product, const std::string &suffix)
    {
        std::vector<std::string> out;
        for (const Node &n : tree(status()))
            if (n.line.find(product) != std::string::npos && instance_of(n).size() >= suffix.size() &&
                instance_of(n).compare(instance_of(n).size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(n.line + "\n" + n.stack);
        return out;
    }

    static std::string read_value(const std::string &instance, const std::string &name)
    {
        std::shared_ptr<qv::reg::Registry> r;
        std::string key = kSystem + "\\Enum\\" + instance, text;
        std::vector<std::string> list;
        if (qv::reg::Registry::open(machine_, r) != qv::reg::Status::ok)
            return "";
        if (r->get_string(key, name, text) == qv::reg::Status::ok)
            return text;
        if (r->get_multi_string(key, name, list) == qv::reg::Status::ok)
            for (auto &s : list)
                text += s + ";";
        return text;
    }

    static void rescan(int adapter)
    {
        std::string name = "\\\\.\\Scsi" + std::to_string(adapter) + ":";
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        DWORD done = 0;
        EXPECT_TRUE(DeviceIoControl(h, kRescanBus, nullptr, 0, nullptr, 0, &done, nullptr)) << GetLastError();
        CloseHandle(h);
    }
};

TEST_F(PseudoDiskMachine, EachVolumeIsAPseudoDiskOfThePseudoBusWithItsIdsAndText)
{
    std::map<std::string, std::string> disks;
    ASSERT_TRUE(eventually([&] {
        disks = pseudo_disks();
        return !disks.empty();
    })) << status();
    for (auto &[instance, node] : disks) {
        EXPECT_EQ(instance.rfind("SCSI\\Disk&Ven_Oxa&Prod_Zarvo&\\", 0), 0u) << instance;
        EXPECT_NE(node.find("[started]"), std::string::npos) << node;
        // The disk class on the pseudo disk, which is named in the driver's
        // device directory.
        size_t disk = node.find("Disk \\Device\\Harddisk");
        size_t pdo = node.find("OxavBase \\Device\\OxaZarvo\\Zarvo");
        EXPECT_NE(disk, std::string::npos) << node;
        EXPECT_NE(pdo, std::string::npos) << node;
        EXPECT_LT(disk, pdo) << node;
        EXPECT_EQ(read_value(instance, "HardwareID"), "GenDisk;") << instance;
        EXPECT_EQ(read_value(instance, "CompatibleIDs"), "SCSI\\Disk;") << instance;
        EXPECT_EQ(read_value(instance, "DeviceDesc"), "ZarvoDevice by Quorvanel") << instance;
    }
}

// `simctl status`: the control device as the driver's legacy node, the pseudo
// bus FDO on its root device with the pseudo disks as its children, a port
// filter above the port driver of each adapter, and a LUN filter right on
// each managed path.
TEST_F(PseudoDiskMachine, TheDeviceTreeShowsEachKindOfBaseDevice)
{
    std::vector<Node> nodes = tree(status());
    int legacy = 0, bus = 0, adapters = 0, paths = 0;
    for (const Node &n : nodes) {
        if (n.line.find("Root\\LEGACY_OXAVBASE\\") != std::string::npos) {
            legacy++;
            EXPECT_NE(n.stack.find("OxavBase \\Device\\Quorv "), std::string::npos) << n.stack;
        } else if (n.line.find("Root\\QUORVANEL\\") != std::string::npos) {
            bus++;
            EXPECT_NE(n.stack.find("OxavBase \\Device\\OxaZarvo\\ZarvoBus "), std::string::npos) << n.stack;
        } else if (n.line.find("Root\\SCSIADAPTER\\") != std::string::npos) {
            adapters++;
            EXPECT_LT(n.stack.find("OxavBase"), n.stack.find("QvStorPort")) << n.stack;
        } else if (n.line.find("Prod_KALDERION") != std::string::npos) {
            paths++;
            // Top down: the LUN filter, then the port driver's PDO.
            std::istringstream lines(n.stack);
            std::string top, below;
            std::getline(lines, top);
            std::getline(lines, below);
            EXPECT_NE(top.find("OxavBase (unnamed)"), std::string::npos) << n.stack;
            EXPECT_NE(below.find("QvStorPort"), std::string::npos) << n.stack;
            EXPECT_NE(n.line.find("[started]"), std::string::npos) << n.line;
        }
    }
    EXPECT_EQ(legacy, 1);
    EXPECT_EQ(bus, 1);
    EXPECT_EQ(adapters, 2);
    EXPECT_GT(paths, 0);
    EXPECT_FALSE(pseudo_disks().empty());
}

// The pseudo disk's disk number: the Harddisk directory of its stack.
std::vector<int> pseudo_disk_numbers(const std::map<std::string, std::string> &disks)
{
    std::vector<int> out;
    for (auto &[instance, node] : disks) {
        size_t at = node.find("\\Device\\Harddisk");
        if (at != std::string::npos)
            out.push_back(std::stoi(node.substr(at + 16)));
    }
    return out;
}

TEST_F(PseudoDiskMachine, DataWrittenThroughAPseudoDiskReachesTheLun)
{
    QV_REQUIRE_ROOT("the pseudo disks admit administrators only");
    std::vector<int> numbers = pseudo_disk_numbers(pseudo_disks());
    ASSERT_FALSE(numbers.empty()) << status();
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(numbers[0]);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
    std::vector<uint8_t> data(4096), back(4096);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + 0x5A);
    OVERLAPPED at{};
    at.u.s.Offset = 3u << 20;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, &at)) << GetLastError();
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &done, &at)) << GetLastError();
    EXPECT_EQ(back, data);
    CloseHandle(h);
    // The bytes are on one of the fabric's LUNs at that offset.
    bool found = false;
    for (auto &entry : std::filesystem::directory_iterator(fabric_ + "/luns")) {
        std::ifstream lun(entry.path(), std::ios::binary);
        lun.seekg(3 << 20);
        std::vector<uint8_t> stored(4096);
        lun.read(reinterpret_cast<char *>(stored.data()), static_cast<std::streamsize>(stored.size()));
        found = found || (lun.gcount() == 4096 && stored == data);
    }
    EXPECT_TRUE(found) << "the data is on no LUN";
}

// Last but one: removes and re-adds a LUN.
TEST_F(PseudoDiskMachine, ALunLeavingTheFabricTakesItsFiltersAndPseudoDiskAndComesBack)
{
    const std::string kald = "Prod_KALDERION";
    size_t before = pseudo_disks().size();
    ASSERT_EQ(lun_stacks(kald, "&000002").size(), 2u) << status(); // one path per adapter
    SimctlRun run = run_simctl({"fabric", "remove-lun", fabric_, "--array", "kald1", "--lun", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    rescan(0);
    rescan(1);
    EXPECT_TRUE(eventually([&] { return lun_stacks(kald, "&000002").empty(); })) << status();
    EXPECT_TRUE(eventually([&] { return pseudo_disks().size() < before; })) << status();
    // The paths' removal relations took each pseudo disk down before its path.
    std::string log = read_file(machine_ + "/debug.log");
    size_t relation = log.find("ZarvoWinScsiLunFiDOPnpHandler: Add PDO(");
    // A device someone holds open goes first by its surprise removal, its
    // REMOVE follows when the last file closes: either message counts.
    size_t pseudo = log.find("Remove Pseudo PDO", relation);
    size_t path = log.find("Remove FiDO", relation);
    EXPECT_NE(relation, std::string::npos) << log;
    EXPECT_NE(pseudo, std::string::npos) << log;
    EXPECT_LT(pseudo, path) << log;

    run = run_simctl({"fabric", "add-lun", fabric_, "--array", "kald1", "--lun", "2", "--size", "1GiB"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    rescan(0);
    rescan(1);
    std::vector<std::string> back;
    EXPECT_TRUE(eventually([&] {
        back = lun_stacks(kald, "&000002");
        return back.size() == 2 && back[0].find("OxavBase") != std::string::npos &&
               back[0].find("[started]") != std::string::npos;
    })) << status();
}

TEST_F(PseudoDiskMachine, ShutdownLeavesNoPoolNoDeviceAndNoLink)
{
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
}

} // namespace
} // namespace pseudo_disk_e2e_test
