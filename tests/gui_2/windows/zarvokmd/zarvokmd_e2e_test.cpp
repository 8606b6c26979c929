// zarvokmd on a booted default machine, run from the install directory as
// the installer leaves it, with a stand-in for the migration tool there:
// help texts, one line per LUN, the refusals, pending migrations with and
// without -force, the question and its answers, mappings of every identity
// kind, and a LUN gone from the fabric over a reboot whose mapping alone is
// removed; and a machine without disks, which has no mappings.
#include "../../../cmds/zarvomt/run_program.h"
#include "../../../platform/sim/machine_harness.h"

#include "kmd.h"
#include "qv/machine.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zarvokmd_e2e_test
{
namespace
{

using Output = zarvomttest::Run;

const std::string kInstall = "/fs/C/Program Files/OXA/Quorvanel";
const std::string kQuestion = "\nRemove persistent mapping for all dead devices? [yes]/no: ";

Output zarvokmd(const std::string &machine, std::vector<std::string> args, const std::string &mode = "none",
                const std::string *input = nullptr)
{
    return zarvomttest::run_program(machine + kInstall + "/zarvokmd.exe", args,
                                    {{"QV_MACHINE", machine}, {"ZARVOMIG_STANDIN", mode}},
                                    std::chrono::seconds(60), input);
}

// The table's rows: logical id to pseudo name (and the error line after
// it, if any).
struct Row {
    std::string name, error;
};
std::map<std::string, Row> rows(const Output &r)
{
    std::map<std::string, Row> out;
    std::istringstream lines(r.out);
    std::string line;
    int ruled = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("====", 0) == 0) {
            ++ruled;
            continue;
        }
        if (ruled < 2 || line.empty() || line.rfind("Number of dead devices", 0) == 0)
            continue;
        std::istringstream fields(line);
        std::string id, name;
        fields >> id >> name;
        if (name.empty()) // a kind that cannot be shown: no id, the name only
            out[""] = {id, ""};
        else
            out[id] = {name, ""};
    }
    return out;
}

// A "did" of `kind` whose identifying bytes are `fill`.
std::string did(uint32_t kind, char fill)
{
    char text[81];
    snprintf(text, sizeof text, "%02X000000%08X", kind, 0u);
    std::string out = text;
    for (int i = 0; i < 32; ++i) {
        snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(fill + (i % 4)));
        out += text;
    }
    return out;
}

// Writes or deletes dev_conf records as the product's tools do (under the
// KMD lock, committed on close).
int change(const std::vector<std::string> &dids, bool add)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return -100;
    int result = 0;
    int number = 0x7f00;
    for (const std::string &d : dids) {
        KmdPair key = {const_cast<char *>("did"), const_cast<char *>(d.c_str())};
        char uid[16];
        snprintf(uid, sizeof uid, "%x", number++);
        KmdPair top = {const_cast<char *>("uid_attop"), uid};
        int r = add ? Kmd_SetRecord(kmd, "dev_conf", &key, 1, &top, 1, &error)
                    : Kmd_DeleteRecord(kmd, "dev_conf", &key, &error);
        result = result ? result : r;
    }
    uint32_t closed = 0;
    int c = Kmd_Close(kmd, &closed);
    return result ? result : c;
}

class ZarvokmdMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "KMDHOST", .prepare = [](const std::string &dir) {
                                  std::error_code ec;
                                  std::string tool = dir + kInstall + "/zarvomig.exe";
                                  std::filesystem::remove(tool, ec);
                                  std::filesystem::create_symlink(ZARVOMIG_STANDIN_PATH, tool, ec);
                                  return !ec;
                              }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the base driver's control device admits administrators only");
        e2e::SuiteMachine::SetUp();
    }
    static size_t luns()
    {
        size_t n = 0;
        for (const auto &a : harness_->topology.arrays)
            n += a.luns.size();
        return n;
    }
    // The display once every LUN has its line and pseudo device.
    static Output settled(size_t expected)
    {
        Output r;
        eventually(
            [&] {
                r = zarvokmd(machine_, {"display"});
                return r.exitCode == 0 && rows(r).size() == expected;
            },
            std::chrono::seconds(30));
        return r;
    }
    static std::string log() { return read_file(machine_ + kInstall + "/ZarvoCommon/logs/zarvokmd.log"); }
};

TEST_F(ZarvokmdMachine, HelpTextsAndOptionsACommandDoesNotTake)
{
    Output r = zarvokmd(machine_, {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "Usage:\n    zarvokmd help|-h [<operation>]\n\n    where <operation> is one of the following:\n"
              "    display    remove    version\n\n");
    r = zarvokmd(machine_, {"help", "remove"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nremove - Remove persistent mappings for the devices.\n\nUsage:\n    zarvokmd remove "
                     "[-device|-dev <device>]\n    [-all] [-noPrompt|-no] [-force]\n\n");
    r = zarvokmd(machine_, {"display", "-all"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "Invalid option for command: \"-all\"\n");
    r = zarvokmd(machine_, {"version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Version 6.4 (build 220)\n"), std::string::npos) << r.out;
}

TEST_F(ZarvokmdMachine, ALinePerLunAndTheRefusals)
{
    Output r = settled(luns());
    auto table = rows(r);
    ASSERT_EQ(table.size(), luns()) << r.out << r.err;
    std::set<std::string> names;
    for (const auto &[id, row] : table)
        names.insert(row.name);
    EXPECT_EQ(names.count("harddisk??"), 0u) << r.out;
    EXPECT_EQ(names.size(), luns()) << r.out;
    EXPECT_NE(r.out.find("\nNumber of dead devices: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("=============================================\nLogical device ID"), 0u) << r.out;

    const std::string live = table.begin()->first;
    r = zarvokmd(machine_, {"remove", "-dev", live, "-no"});
    EXPECT_EQ(r.exitCode, 101);
    EXPECT_EQ(r.err, "\nKMDCLI error(4): Device is alive\n");
    r = zarvokmd(machine_, {"remove", "-device", "0123456789ABCDEF", "-no"});
    EXPECT_EQ(r.exitCode, 101);
    EXPECT_EQ(r.err, "\nKMDCLI error(3): Device not found\n");
    // Only live devices: -all removes nothing and succeeds.
    r = zarvokmd(machine_, {"remove", "-all", "-no"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(rows(zarvokmd(machine_, {"display"})).size(), luns());
}

TEST_F(ZarvokmdMachine, MappingsOfEveryKindAndThePendingMigrationsAndTheQuestion)
{
    const std::vector<std::string> fixture = {did(2, 'A'), did(5, 'B'), did(9, 'C'),
                                              did(6, 'D'), did(7, 'E'), did(8, 'F')};
    const std::string odd = did(3, 'G');
    ASSERT_EQ(change(fixture, true), 0);
    ASSERT_EQ(change({odd}, true), 0);
    Output r = zarvokmd(machine_, {"display"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto table = rows(r);
    EXPECT_EQ(table.size(), luns() + fixture.size() + 1) << r.out;
    // The ids by kind: hex of 8 or 16 bytes, 28 or 32 characters, hex of 28.
    EXPECT_EQ(table.count("4142434441424344"), 1u) << r.out;
    EXPECT_EQ(table.count("42434445424344454243444542434445"), 1u) << r.out;
    EXPECT_EQ(table.count("43444546434445464344454643444546"), 1u) << r.out;
    EXPECT_EQ(table.count("DEFGDEFGDEFGDEFGDEFGDEFGDEFG"), 1u) << r.out;
    EXPECT_EQ(table.count("EFGHEFGHEFGHEFGHEFGHEFGHEFGHEFGH"), 1u) << r.out;
    EXPECT_EQ(table.count("46474849464748494647484946474849464748494647484946474849"), 1u) << r.out;
    EXPECT_NE(r.out.find("\nNumber of dead devices: 6\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("KMDCLI_QV error(0xebad002): "), std::string::npos) << r.err;

    // Pending migrations stop the removal before anything changes; a tool
    // whose answer cannot be read counts the same; -force goes on anyway.
    for (const char *mode : {"pending", "failed"}) {
        r = zarvokmd(machine_, {"remove", "-all", "-no"}, mode);
        EXPECT_EQ(r.exitCode, 101) << mode;
        EXPECT_EQ(r.err, "\nKMDCLI error(5): Migration(s) is(are) pending. Cannot proceed.\n") << mode;
        EXPECT_EQ(rows(zarvokmd(machine_, {"display"})).size(), luns() + 7) << mode;
    }
    // The question: "no" and the end of input keep, an empty line removes.
    std::string no = "no\n", none, yes = "\n";
    r = zarvokmd(machine_, {"remove", "-all"}, "none", &no);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kQuestion + "\n");
    r = zarvokmd(machine_, {"remove"}, "none", &none);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(rows(zarvokmd(machine_, {"display"})).size(), luns() + 7);
    r = zarvokmd(machine_, {"remove", "-all", "-force"}, "pending", &yes);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kQuestion + "\n\n");
    // The kind that cannot be shown is never matched, so it stays.
    table = rows(zarvokmd(machine_, {"display"}));
    EXPECT_EQ(table.size(), luns() + 1);
    EXPECT_EQ(table.count(""), 1u);
    std::string text = log();
    for (const std::string &d : fixture)
        EXPECT_NE(text.find("KMDCLI: Info: Persistent mapping for device was removed: " + d + " ("),
                  std::string::npos)
            << d << "\n"
            << text;
    EXPECT_EQ(text.find(odd), std::string::npos) << text;
    EXPECT_EQ(change({odd}, false), 0);
}

// Last: LUN 2 of the first array leaves the fabric and the machine reboots.
TEST_F(ZarvokmdMachine, AMappingWhoseLunLeftTheFabricIsTheOnlyOneRemoved)
{
    ASSERT_EQ(rows(settled(luns())).size(), luns());
    const std::string array = harness_->topology.arrays[0].name;
    SimctlRun run = run_simctl({"fabric", "remove-lun", fabric_, "--array", array, "--lun", "2"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    run = harness_->shutdown();
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_TRUE(harness_->boot());
    simhost_ = harness_->simhost;
    Output r;
    ASSERT_TRUE(eventually(
        [&] {
            r = zarvokmd(machine_, {"display"});
            return r.out.find("\nNumber of dead devices: 1\n") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << r.out << r.err;
    auto table = rows(r);
    ASSERT_EQ(table.size(), luns());
    std::string dead;
    for (const auto &[id, row] : table)
        if (row.name == "harddisk??")
            dead = id;
    ASSERT_FALSE(dead.empty()) << r.out;
    r = zarvokmd(machine_, {"remove", "-all", "-no"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    table = rows(zarvokmd(machine_, {"display"}));
    EXPECT_EQ(table.size(), luns() - 1);
    EXPECT_EQ(table.count(dead), 0u);
    EXPECT_NE(log().find("Persistent mapping for device was removed: "), std::string::npos);
}

// A machine whose host has no adapters: the base driver maps nothing.
class ZarvokmdWithoutDisks : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "BAREHOST", .topology = [](const std::string &host) {
                                  qv::san::Topology t = qv::san::default_topology(host);
                                  t.hosts[0].hbas.clear();
                                  t.zones.clear();
                                  return t;
                              }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the base driver's control device admits administrators only");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(ZarvokmdWithoutDisks, NoMappingsAreNoDevices)
{
    Output r = zarvokmd(machine_, {"display"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "\nNo devices found.\n\n");
    // No migration tool is installed here: whether migrations are pending
    // cannot be told, which counts as pending unless forced.
    r = zarvokmd(machine_, {"remove", "-all", "-no"});
    EXPECT_EQ(r.exitCode, 101);
    EXPECT_EQ(r.err, "\nKMDCLI error(5): Migration(s) is(are) pending. Cannot proceed.\n");
    r = zarvokmd(machine_, {"remove", "-all", "-no", "-force"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = zarvokmd(machine_, {"remove", "-dev", "0031120076190000", "-no", "-force"});
    EXPECT_EQ(r.exitCode, 101);
    EXPECT_EQ(r.err, "\nKMDCLI error(3): Device not found\n");
}

} // namespace
} // namespace zarvokmd_e2e_test
