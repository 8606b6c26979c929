// The management operations' machine: a booted default machine with the
// multipath driver (--mpio) whose 24 paths are active, the library started
// over it with the module list written, and one session open without a
// snapshot; a suite boots it once. Its devices admit administrators only.
#pragma once

#include "../../platform/sim/machine_harness.h"
#include "mpio_status.h"

#include "oxav_mpapi/mpapi_query.h"
#include "qvtest/require.h"

namespace managefix
{

class Machine : public e2e::SuiteMachine
{
protected:
    // The driver's volume-setting messages (its event 18) go to the debug
    // log, so that a suite can see which volumes a method changed.
    static void StartMachine(const char *host)
    {
        StartAsAdministrator({.host = host, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                                  const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet"
                                                          "\\Services\\OxavMpx\\Parameters";
                                  return r.create_key_path(key) == qv::reg::Status::ok &&
                                         r.set_dword(key, "MbLogMaskIndex0Low", 1u << 18) ==
                                             qv::reg::Status::ok;
                              }});
    }
    static void TearDownTestSuite()
    {
        qvmp_StatusMsg_t s;
        qvmp_CleanUp(0, 0, &s);
        Stop();
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's devices admit administrators only");
        const MpapiLamOps *ops = MpapiLamBinding();
        ASSERT_TRUE(ops->load && ops->saveStateFiles)
            << "the user-mode array modules and their state file writer";
        e2e::SuiteMachine::SetUp();
        ASSERT_TRUE(all_active()) << run_simctl({"status", machine_}).out;
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0)
            << "the multipath control device does not open: " << std::hex << s.errNo;
        // The user-mode modules name the volumes from the module list.
        uint32_t st = 0;
        ASSERT_EQ(ops->saveStateFiles(&st), 0) << std::hex << st;
        ASSERT_EQ(qvmp_SessionOpen(0, &session_, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0) << s.errNo;
    }
    void TearDown() override
    {
        if (!IsSkipped())
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        qvmp_StatusMsg_t s;
        if (session_)
            qvmp_SessionClose(session_, 0, 0, &s);
        session_ = nullptr;
    }

    static bool all_active()
    {
        return eventually(
            [] {
                std::vector<std::string> states = path_states(run_simctl({"status", machine_}).out);
                return states.size() == 24 &&
                       std::all_of(states.begin(), states.end(), [](auto &p) { return p == "active"; });
            },
            std::chrono::seconds(90));
    }

    qvmp_Session_t *session_ = nullptr;
};

} // namespace managefix
