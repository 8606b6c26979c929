// The agent's program on a machine without a fabric, run from a shell as an
// administrator would: -register in any case creates the service
// OXAQVMgmtComp once, a second time says why not, -UNREGISTER removes it; a
// start from the shell without a switch connects to no dispatcher.
#include "../../../cmds/zarvomt/run_program.h"
#include "../../../platform/sim/machine_harness.h"

#include "qvtest/require.h"
#include "qvwin/winsvc.h"

#include <gtest/gtest.h>

namespace agent_program_e2e_test
{

namespace
{

class AgentProgram : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the program registers a service");
        SuiteMachine::SetUp();
    }
    static zarvomttest::Run agent(std::vector<std::string> args)
    {
        return zarvomttest::run_program(machine_ + "/fs/C/Program Files/OXA/Quorvanel/OxavMgmtComp/OxavhostAgent.exe",
                                        args, {{"QV_MACHINE", machine_}});
    }
    static bool service_exists()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE s = manager ? OpenServiceA(manager, "OXAQVMgmtComp", SERVICE_QUERY_STATUS) : nullptr;
        if (s)
            CloseServiceHandle(s);
        if (manager)
            CloseServiceHandle(manager);
        return s != nullptr;
    }
};

TEST_F(AgentProgram, RegistersOnceThenSaysWhyNotAndUnregisters)
{
    zarvomttest::Run first = agent({"-register"});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.out, "Service installed successfully\n");
    EXPECT_TRUE(service_exists());
    zarvomttest::Run again = agent({"-REGISTER"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, "CreateService failed (1073)\n");
    zarvomttest::Run gone = agent({"-UNREGISTER"});
    EXPECT_EQ(gone.exitCode, 0);
    EXPECT_EQ(gone.out, "");
    EXPECT_FALSE(service_exists());
}

TEST_F(AgentProgram, FromAShellWithoutASwitchExitsZero)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-unknown"}}) {
        zarvomttest::Run r = agent(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

} // namespace agent_program_e2e_test
