// simctl machine create: the directory and the registry of a new machine.
#include "../run_simctl.h"

#include "qv/registry.h"
#include "qv/san/fabric.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

namespace reg = qv::reg;

// A fabric in `dir` with the default arrays and these hosts, each with its
// own HBA ports.
std::string make_fabric(const std::string &dir, const std::vector<std::string> &hosts)
{
    // Needs at least one host: hosts[0] gets the default topology with its port names and WWPNs
    // unchanged.
    qv::san::Topology t = qv::san::default_topology(hosts[0]);
    for (size_t i = 1; i < hosts.size(); ++i) {
        // A copy by value, so the first host stays the unchanged pattern for each further one.
        qv::san::HostConfig other = t.hosts[0];
        other.name = hosts[i];
        for (qv::san::HbaConfig &hba : other.hbas)
            for (qv::san::PortConfig &port : hba.ports) {
                // The copied ports would otherwise share the first host's names and WWPNs. Host 1
                // gets the suffix "-1" and WWPNs 0x1000 higher, host 2 gets "-2" and 0x2000.
                port.name += "-" + std::to_string(i);
                port.wwpn += 0x1000 * i;
            }
        t.hosts.push_back(other);
    }
    std::string error;
    // Not fatal: on failure the test is marked failed, but the caller still gets the path and goes
    // on.
    EXPECT_TRUE(qv::san::create_fabric(dir, t, error)) << error;
    return dir;
}

TEST(SimctlMachine, CreatesTheDirectoryAndTheRegistry)
{
    TempDir tmp;
    // The directory's name differs from the fabric's host only in case; the machine must be called
    // HOST-1 in the output, in machine.json and in the registry.
    std::string dir = tmp.path + "/Host-1";
    make_fabric(tmp.path + "/fab", {"HOST-1"});
    SimctlRun run = run_simctl({"machine", "create", dir, "--fabric", tmp.path + "/fab"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("created machine HOST-1"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/run"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/fs/C/Windows/System32/drivers"));
    std::string json = read_file(dir + "/machine.json");
    EXPECT_NE(json.find("\"name\": \"HOST-1\""), std::string::npos) << json;
    EXPECT_NE(json.find(tmp.path + "/fab"), std::string::npos) << json;

    // The registry is opened afresh from the directory, so the checks below see what simctl left
    // on disk.
    std::shared_ptr<reg::Registry> r;
    ASSERT_EQ(reg::Registry::open(dir, r), reg::Status::ok);
    std::string name;
    EXPECT_EQ(
        r->get_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                      "ComputerName", name),
        reg::Status::ok);
    EXPECT_EQ(name, "HOST-1");
    // Starts at 0, so a failed read cannot pass for the expected 10.
    uint32_t major = 0;
    EXPECT_EQ(r->get_dword("\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                           "CurrentMajorVersionNumber", major),
              reg::Status::ok);
    EXPECT_EQ(major, 10u);
    reg::Key root;
    // Only the key's existence is checked, not what is under it.
    EXPECT_EQ(r->open_key("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root", root),
              reg::Status::ok);
}

TEST(SimctlMachine, NothingThatExistsIsTouched)
{
    TempDir tmp;
    std::string dir = tmp.path + "/m";
    ASSERT_EQ(run_simctl({"machine", "create", dir, "--host", "first"}).exit_code, 0);
    // Another host name is given on purpose: had the second create rewritten machine.json, the
    // name FIRST would be gone from it.
    SimctlRun again = run_simctl({"machine", "create", dir, "--host", "second"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already a machine"), std::string::npos) << again.err;
    EXPECT_NE(read_file(dir + "/machine.json").find("FIRST"), std::string::npos);

    std::string busy = tmp.path + "/busy";
    std::filesystem::create_directories(busy);
    // The temporary stream is closed at the end of this statement, so the directory holds a
    // complete file when simctl sees it.
    std::ofstream(busy + "/keep.txt") << "mine";
    SimctlRun nonEmpty = run_simctl({"machine", "create", busy});
    EXPECT_EQ(nonEmpty.exit_code, 1);
    EXPECT_EQ(read_file(busy + "/keep.txt"), "mine");
    // The refusal has to come before anything is written, so no half-made machine is left among
    // the user's files.
    EXPECT_FALSE(std::filesystem::exists(busy + "/machine.json"));
}

TEST(SimctlMachine, AMachineOnAFabricGetsTheProductUnlessStorageOnly)
{
    TempDir tmp;
    make_fabric(tmp.path + "/fab", {"HOST"});
    const std::string system = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
    struct Case {
        const char *name;
        bool noProduct;
    } cases[] = {{"with", false}, {"storage", true}};
    // Both machines are created on the same one-host fabric and differ only in --no-product, so a
    // difference between them comes from that switch.
    for (const Case &c : cases) {
        std::string dir = tmp.path + "/" + c.name;
        std::vector<std::string> args = {"machine", "create", dir, "--fabric", tmp.path + "/fab"};
        if (c.noProduct)
            args.push_back("--no-product");
        SimctlRun run = run_simctl(args);
        ASSERT_EQ(run.exit_code, 0) << c.name << run.err;
        std::shared_ptr<reg::Registry> r;
        ASSERT_EQ(reg::Registry::open(dir, r), reg::Status::ok);
        uint32_t start = 99;
        // Comparing the two truth values checks both directions: with the product the read must
        // succeed, and with --no-product it must fail, so a leftover service entry is an error
        // too. The value of Start is not checked.
        EXPECT_EQ(r->get_dword(system + "\\Services\\OxavBase", "Start", start) == reg::Status::ok,
                  !c.noProduct)
            << c.name;
        std::vector<std::string> list;
        EXPECT_EQ(r->get_multi_string(system + "\\Control\\OxaQuorvanel", "SupportedDeviceList", list) ==
                      reg::Status::ok,
                  !c.noProduct)
            << c.name;
        // The storage drivers are there either way.
        EXPECT_EQ(r->get_dword(system + "\\Services\\QvStorPort", "Start", start), reg::Status::ok) << c.name;
        // The migration database's directory, for administrators only, and
        // the volume devices' key, with the product.
        std::error_code ec;
        // With an error code, a missing directory does not throw but gives a status that is no
        // directory, which is what the storage-only machine must show.
        auto db = std::filesystem::status(dir + "/fs/C/Program Files/OXA/Quorvanel/davo/db", ec);
        EXPECT_EQ(std::filesystem::is_directory(db), !c.noProduct) << c.name;
        if (!c.noProduct) {
            // The mask keeps the nine permission bits (0777) and drops set-id and sticky bits.
            // What is left must be 0700: full access for the owner, none for group and others.
            EXPECT_EQ(db.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
        }
        reg::Key volume;
        EXPECT_EQ(r->open_key(system + "\\Enum\\STORAGE\\Volume", volume) == reg::Status::ok, !c.noProduct)
            << c.name;
    }
}

// With a fabric, the name comes from its hosts and not from the directory: "only" becomes SOLO.
// --host is matched after conversion to upper case, so node-b picks NODE-B. Without a fabric the
// directory's own name is used, in upper case: PLAIN-DIR.
TEST(SimctlMachine, AMachineOnAFabricIsOneOfItsHosts)
{
    TempDir tmp;
    std::string one = make_fabric(tmp.path + "/one", {"SOLO"});
    std::string two = make_fabric(tmp.path + "/two", {"NODE-A", "NODE-B"});
    struct Case {
        const char *name;
        std::vector<std::string> args; // after the machine's directory
        int exitCode;
        std::string said; // in the output (created) or the error (refused)
    } cases[] = {
        {"only", {"--fabric", one}, 0, "created machine SOLO"},
        {"named", {"--fabric", two, "--host", "node-b"}, 0, "created machine NODE-B"},
        {"several", {"--fabric", two}, 1, "has the hosts NODE-A, NODE-B; choose one with --host"},
        {"stranger", {"--fabric", one, "--host", "other"}, 1, "has no host \"OTHER\" (its hosts: SOLO)"},
        {"nofabric", {"--fabric", tmp.path + "/none"}, 1, tmp.path + "/none is not a fabric"},
        {"plain-dir", {"--no-fabric"}, 0, "created machine PLAIN-DIR"},
    };
    for (const Case &c : cases) {
        // The case's name is also its directory, so each case starts with a path that does not
        // exist yet.
        std::string dir = tmp.path + "/" + c.name;
        std::vector<std::string> args = {"machine", "create", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimctlRun run = run_simctl(args);
        EXPECT_EQ(run.exit_code, c.exitCode) << c.name << run.err;
        // Success is reported on the standard output and a refusal on the error output, so the
        // expected exit code picks the stream to search.
        EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.said), std::string::npos)
            << c.name << ": " << run.out << run.err;
        // machine.json exists exactly when the command succeeded; a refused create leaves none
        // behind.
        EXPECT_EQ(std::filesystem::exists(dir + "/machine.json"), c.exitCode == 0) << c.name;
    }
}

TEST(SimctlMachine, BadArgumentsAreUsageErrors)
{
    TempDir tmp;
    // Each case breaks one rule: no subcommand, an unknown one, an underscore in the host name, a
    // name of 16 characters where a NetBIOS computer name has at most 15, an unknown option, and
    // two options that exclude each other.
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"machine"}},
        {{"machine", "destroy", tmp.path + "/a"}},
        {{"machine", "create", tmp.path + "/b", "--host", "no_underscores"}},
        {{"machine", "create", tmp.path + "/c", "--host", "sixteen-chars-xx"}},
        {{"machine", "create", tmp.path + "/d", "--bogus"}},
        {{"machine", "create", tmp.path + "/e", "--no-fabric", "--fabric", tmp.path + "/f"}},
    };
    for (const Case &c : cases) {
        SimctlRun run = run_simctl(c.args);
        // 2 marks a command line that is wrong in itself, unlike the 1 for a well-formed request
        // that is refused.
        EXPECT_EQ(run.exit_code, 2) << c.args.back() << run.err;
    }
    // A bad host name is found before the directory is made, so the same path is free for a
    // corrected command.
    EXPECT_FALSE(std::filesystem::exists(tmp.path + "/b"));
}

} // namespace
