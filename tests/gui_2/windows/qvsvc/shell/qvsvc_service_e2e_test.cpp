// The product service as the machine runs it: installed by machine create
// with an automatic start, running once simctl boot returns, serving the
// path counts to an RPC client, and stopped before the drivers at shutdown.
#include "../../../../platform/sim/machine_harness.h"

#include "qvsvc_rpc.h"

#include "qv/machine.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class ProductService : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "SVCHOST", .create = {"--mpio", "--service-start", "auto"}});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service runs as the local system on a booted machine");
        SuiteMachine::SetUp();
    }
};

TEST_F(ProductService, RunsOnceTheBootReturnsWithoutAWarning)
{
    SimctlRun status = run_simctl({"service", "status", "OxaZarSrv", machine_});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("OxaZarSrv: running"), std::string::npos) << status.out;
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_EQ(log.find("Warning OxaQuorvanelService"), std::string::npos) << log;
}

TEST_F(ProductService, ServesThePathCountsToAnRpcClient)
{
    handle_t binding = nullptr;
    LONG working = -1, failed = -1;
    bool counted = eventually(
        [&] {
            if (!binding && QvsvcRpcBind(&binding) != RPC_S_OK)
                return false;
            bool answered = false;
            RpcTryExcept
            {
                answered = GetVolumeHealthCounts(binding, &working, &failed);
            }
            RpcExcept(1)
            {
                answered = false;
            }
            RpcEndExcept;
            return answered && working > 0;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(counted);
    EXPECT_EQ(working, 24);
    EXPECT_EQ(failed, 0);
    if (binding)
        RpcBindingFree(&binding);
}

// Last: the machine goes down with the service stopped, not killed.
TEST_F(ProductService, ShutdownStopsItBeforeTheDrivers)
{
    SimctlRun down = harness_->shutdown();
    EXPECT_EQ(down.exit_code, 0) << down.err;
    EXPECT_NE(down.out.find("shutdown clean"), std::string::npos) << down.out;
    std::string simhost = read_file(machine_ + "/run/simhost.log");
    EXPECT_EQ(simhost.find("did not stop in time"), std::string::npos) << simhost;
    std::string log = run_simctl({"eventlog", machine_}).out;
    EXPECT_EQ(log.find("terminated unexpectedly"), std::string::npos) << log;
}

} // namespace
