// AgentConfigWizard as the machine runs it, beside the host agent on a
// booted machine: OK with a stopped agent leaves it stopped; OK with a
// running one restarts it, and the agent takes the new port.
#include "../../../platform/sim/machine_harness.h"

#include "qvui/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

namespace agent_config_e2e_test
{
namespace
{

// Drives the real dialog program as a child process and judges it by the text it prints, the
// service's status and the machine's event log. ok_with_port starts the program, fills in and
// confirms the dialog through a qvui client and hands back its standard output. The one test
// enters 49153 with the agent stopped, then 49152 with it running, so the second OK brings a port
// other than the one entered before.
constexpr const char *kCaption = "ManagementComponent Configuration";

class WizardMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "CFGHOST", .create = {"--mpio", "--service-start", "auto"}});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the agent's service runs on a booted machine");
        SuiteMachine::SetUp();
    }
    static SimctlRun service(const std::string &op)
    {
        return run_simctl({"service", op, "OxavMgmtComp", machine_}, {}, std::chrono::seconds(60));
    }
    // How often the machine's event log holds `text`.
    static size_t logged(const std::string &text)
    {
        std::string log = run_simctl({"eventlog", machine_}).out;
        size_t count = 0;
        // Stepping on by the length of the text counts matches that don't overlap; the text must
        // not be empty, or the search would stay where it is.
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size())
            ++count;
        return count;
    }
    // Runs the dialog, sets the port, presses OK: the program's output.
    std::string ok_with_port(const std::string &port)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            // The copy on descriptor 1 survives the exec, while both pipe ends are close-on-exec
            // and vanish from the dialog program.
            dup2(out[1], 1);
            setenv("QV_MACHINE", machine_.c_str(), 1);
            std::string path =
                machine_ + "/fs/C/Program Files/OXA/Quorvanel/OxavMgmtComp/AgentConfigWizard.exe";
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent gives up its write end, since read reports the end of the output only when no
        // writer is left.
        close(out[1]);
        std::string text;
        auto client = qvui::Client::connect(machine_, pid);
        qvui::Snapshot s;
        if (client && client->wait_for([](const qvui::Snapshot &snap) { return snap.named(kCaption); }, &s)) {
            // The control is clicked only when unchecked, so it is checked before the port is
            // typed.
            if (!s.named(kCaption)->control(1000)->checked) {
                EXPECT_EQ(client->click(kCaption, 1000), "");
            }
            EXPECT_EQ(client->type(kCaption, 1004, port), "");
            EXPECT_EQ(client->click(kCaption, 1), "");
        }
        char buffer[512];
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            // The 150 seconds limit each wait for more output, not the whole run; a timeout keeps
            // the text read so far.
            if (poll(&p, 1, 150000) <= 0)
                break;
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        // The child is reaped here in either case: by itself within ten seconds, or after a kill.
        if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10))) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return text;
    }
};

TEST_F(WizardMachine, OkRestartsARunningAgentAndLeavesAStoppedOneStopped)
{
    service("stop");
    EXPECT_EQ(ok_with_port("49153"), "Service is already stopped.\n");
    EXPECT_NE(service("status").out.find(": stopped"), std::string::npos);

    SimctlRun started = service("start");
    ASSERT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
    const std::string config = "Config: port#=49152, heartbeat interval=10 mins, singlePathGkOk=1.";
    // Counted before OK because the log covers the whole machine: only a count above this one
    // proves that the agent started anew with port 49152.
    size_t seen = logged(config);
    EXPECT_EQ(ok_with_port("49152"), "Service stopped successfully\n");
    EXPECT_TRUE(eventually([&] { return logged(config) > seen; }, std::chrono::seconds(30)))
        << run_simctl({"eventlog", machine_}).out;
    EXPECT_NE(service("status").out.find(": running"), std::string::npos);
    service("stop");
}

} // namespace
} // namespace agent_config_e2e_test
