// The booted default machine of zarvomt's machine suites (as root: the
// control devices admit administrators only), with the array modules' list
// written once after boot, and zarvomt run on it as a program.
#pragma once

#include "../../driver/dsm/windows/mpx/path_test_interval.h"
#include "../../platform/sim/machine_harness.h"
#include "run_program.h"

#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zarvomttest
{

class ZarvomtMachine : public e2e::SuiteMachine
{
protected:
    using Output = ::zarvomttest::Run;

    // `testInterval`: seconds between the tests of dead paths, 0 for the
    // driver's own.
    static void StartDefault(uint32_t testInterval)
    {
        StartAsAdministrator({.host = "ZARVOHOST", .create = {"--mpio"}});
        if (!qvtest::is_root())
            return;
        if (testInterval) {
            EXPECT_TRUE(machinefix::SetPathTestInterval(testInterval));
        }
        // The module list file is written by a management method only;
        // until the product service runs one, a client writes it once after
        // boot.
        seeded_ = run_program(ZARVOMT_SEED_PATH, {}, {{"QV_MACHINE", machine_}}).exitCode == 0;
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the control devices admit administrators only");
        e2e::SuiteMachine::SetUp();
        ASSERT_TRUE(seeded_) << "the array identification's module list (LamSaveLamsFile) on this machine";
        // The first test of a suite waits until the paths are up.
        if (!settled_) {
            Output r = display_until(settled);
            ASSERT_TRUE(settled(r)) << r.out << r.err;
            settled_ = true;
        }
    }

    // zarvomt with `args`, reading `input` as its answers when given.
    static Output zarvomt(std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          const std::string *input = nullptr)
    {
        env.emplace_back("QV_MACHINE", machine_);
        return run_program(ZARVOMT_PATH, args, env, std::chrono::seconds(60), input);
    }
    static Output answering(const std::string &input, std::vector<std::string> args)
    {
        return zarvomt(std::move(args), {}, &input);
    }

    // Polls `zarvomt display dev=<device>` until `done` holds for it or
    // `limit` passes.
    static Output display_until(const std::function<bool(const Output &)> &done,
                                std::chrono::seconds limit = std::chrono::seconds(60),
                                const std::string &device = "all")
    {
        Output r;
        eventually([&] { return done(r = zarvomt({"display", "dev=" + device})); }, limit);
        return r;
    }

    // Every volume named and no path dead: the disks are up, and the paths
    // have been tested since the boot or the last fault.
    static bool settled(const Output &run)
    {
        return run.exitCode == 0 && count(run.out, " dead ") == 0 &&
               count(run.out, "Pseudo name=harddisk") == 6;
    }

    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static inline bool seeded_ = false;
    static inline bool settled_ = false;
};

} // namespace zarvomttest
