// oxavhostid on a booted machine of a three-host fabric, run from the
// install directory: get with the driver's default, set with its question,
// and check over the remote registries of the fabric's other machines
// (reached by computer name through the hosts tables machine create keeps).
#include "../zarvomt/run_program.h"
#include "../../platform/sim/machine_harness.h"

#include "host_id.h"
#include "qv/registry.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxavhostid_e2e_test
{
namespace
{

using Output = zarvomttest::Run;

const std::string kControl = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

// Unpadded like the tool's own output, so the id 0x00C0FFEE is expected as "0xC0FFEE".
std::string Hex(uint32_t id)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", id);
    return text;
}

// The base driver's default for a computer name.
uint32_t DriverDefault(const std::u16string &name)
{
    // The expected default comes from the driver's own hash over the name's UTF-16 bytes, two for
    // each unit, and not from the tool that is being tested.
    return OxsHostIdHash(reinterpret_cast<const uint8_t *>(name.data()),
                         static_cast<uint32_t>(name.size() * 2));
}

// The machine is started once for the whole suite, so an id set in one test stays in the registry
// for what runs later. NODEA is the host the tool runs on; NODEB and NODEC are reached only
// through their registries.
class HostIdMachines : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        // NODEB and NODEC are added to the default topology under the same names that the machines
        // created below use to join the fabric.
        StartAsAdministrator({.host = "NODEA", .topology = [](const std::string &host) {
                                  qv::san::Topology t = qv::san::default_topology(host);
                                  t.hosts.push_back({"NODEB", {}});
                                  t.hosts.push_back({"NODEC", {}});
                                  return t;
                              }});
        // Without a harness there is no directory or fabric to create the other machines in, and
        // the lines below would go through a null pointer.
        if (!harness_)
            return;
        for (const char *name : {"NODEB", "NODEC"}) {
            SimctlRun run = run_simctl({"machine", "create", harness_->tmp.path + "/" + name, "--fabric",
                                        fabric_, "--host", name, "--no-product"});
            // EXPECT lets the loop go on to NODEC when NODEB fails, so both results are reported.
            EXPECT_EQ(run.exit_code, 0) << run.err;
        }
    }
    void SetUp() override
    {
        // Checked first, so the base's SetUp is reached only once the requirement holds.
        QV_REQUIRE_ROOT("the product's tools are for administrators");
        e2e::SuiteMachine::SetUp();
    }
    // Starts the installed program as a process of its own, with QV_MACHINE naming the machine it
    // belongs to. It has 30 seconds to finish; input stays null for the calls that expect no
    // question.
    static Output tool(std::vector<std::string> args, const std::string *input = nullptr)
    {
        return zarvomttest::run_program(machine_ + "/fs/C/Program Files/OXA/Quorvanel/oxavhostid.exe", args,
                                        {{"QV_MACHINE", machine_}}, std::chrono::seconds(30), input);
    }
    static bool HasHostId(const std::string &dir)
    {
        std::shared_ptr<qv::reg::Registry> r;
        uint32_t value = 0;
        // The order matters: r is used only after open has succeeded.
        return qv::reg::Registry::open(dir, r) == qv::reg::Status::ok &&
               r->get_dword(kControl, "HostId", value) == qv::reg::Status::ok;
    }
};

TEST_F(HostIdMachines, GetAndSetOnThisHost)
{
    // The first get expects no stored id on NODEA; any earlier set on this machine would add the
    // warning.
    const std::string fallback = Hex(DriverDefault(u"NODEA"));
    Output r = tool({"get"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "HostId is: " + fallback + "\n");
    r = tool({"set", "-id", "0x1a2b3c4d", "-no_prompt"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = tool({"get"});
    EXPECT_EQ(r.out, "HostId is: 0x1A2B3C4D\nWARNING: Existing hostId 0x1A2B3C4D is different than hostId " +
                         fallback + " generated using default algorithm !\n");
    // The capital N is not taken as an answer and brings the second prompt; the small y then
    // confirms the reset.
    std::string answers = "N\ny\n";
    r = tool({"set"}, &answers);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Resetting existing hostId 0x1A2B3C4D as " + fallback +
                         "\nAre you sure ?(Y/N):Please enter 'y' for \"yes\" and 'n' for \"no\":");
    // Going back to the default leaves no value behind in the registry.
    EXPECT_FALSE(HasHostId(machine_));
    // The current id again: no question, nothing written.
    r = tool({"set", "-id", fallback});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(HasHostId(machine_));
    // Seven and nine digits, one on each side of the required eight.
    for (const char *id : {"1a2b3c4", "0x1a2b3c4d5"}) {
        r = tool({"set", "-id", id, "-no"});
        EXPECT_EQ(r.exitCode, 2) << id;
        EXPECT_EQ(r.out, "HostId must be a eight-digit hexadecimal number with or without the 0x prefix.\n")
            << id;
    }
    r = tool({});
    // The tool returns -1, but a process exit status keeps only the low eight bits, which are 255.
    EXPECT_EQ(r.exitCode, 255);
    // With position 0, rfind can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u) << r.out;
}

TEST_F(HostIdMachines, CheckFindsHostsSharingAnIdAndOnesThatDoNotExist)
{
    // The test stores the ids it needs on NODEA and NODEC and relies on NODEB still having its
    // default.
    Output r = tool({"set", "-id", "0x00c0ffee", "-host", "NODEA", "-no"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = tool({"set", "-id", "00C0FFEE", "-host", "NODEC", "-no"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Looks into NODEC's own registry, to show that -host wrote there and not merely that the tool
    // reported success.
    EXPECT_TRUE(HasHostId(harness_->tmp.path + "/NODEC"));
    r = tool({"check", "-host", "NODEA", "NODEB", "NODEC", "NOPE"});
    // NOPE fails, yet the check as a whole exits with 0.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Host: NODEA - HostId: 0xC0FFEE\n"
                     "Host: NODEB - HostId: " +
                         Hex(DriverDefault(u"NODEB")) +
                         "\n"
                         "Host: NODEC - HostId: 0xC0FFEE\n"
                         "Host: NOPE - Unable to get HostId\n"
                         "Failed to open/create registry key. error=53\n"
                         "The network path was not found.\r\n"
                         "Hosts NODEA, NODEC have the same HostId 0xC0FFEE.\n"
                         "This can create problems in cluster systems using SCSI-2 Reserve commands\n"
                         "and should be fixed.\n");
    r = tool({"get", "-host", "NODEB"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "HostId is: " + Hex(DriverDefault(u"NODEB")) + "\n");
    r = tool({"get", "-host", "NOPE"});
    // For a single host the failure becomes the exit code: 5 is the status whose text is printed,
    // where check returned 0 for the same host.
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.out, "Failed to open/create registry key. error=53\nThe network path was not found.\r\n");
}

} // namespace
} // namespace oxavhostid_e2e_test
