// OxaZarMon as the machine runs it: started from its folder on a booted
// default machine whose product service runs, driven through its driver as
// a person would: a dead link makes it degraded (its two icons in turns,
// no beep), "Beep" 1 beeps, both HBA ports down make it all failed, the
// faults cleared make it optimal; the desktop shows it and, made anew, gets
// its icon back at once; the close from its menu ends it.
#include "../../../platform/sim/machine_harness.h"

#include "qvui/client.h"
#include "qvwin/ui_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace zarmon_e2e_test
{
namespace
{

constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";

class MonitorMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "MONHOST", .create = {"--mpio", "--service-start", "auto"}});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the monitor's service runs on a booted machine");
        SuiteMachine::SetUp();
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void start_monitor()
    {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("QV_MACHINE", machine_.c_str(), 1);
            std::string path = machine_ + "/fs/C/Program Files/OXA/ZarvoCommon/OxaZarMon.exe";
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        client_ = qvui::Client::connect(machine_, pid_);
    }
    static void setting(const char *name, uint32_t value)
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(kSettings, name, value), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    static bool fault(const std::vector<std::string> &what)
    {
        std::vector<std::string> args = {"fault"};
        args.insert(args.end(), what.begin(), what.end());
        args.insert(args.end(), {"--fabric", fabric_});
        return run_simctl(args).exit_code == 0;
    }
    // Lists until the icon's tip is `tip`, with I/O on the disks meanwhile
    // so that the driver finds the paths' change; the listing in `last`.
    bool tip_becomes(const std::string &tip, std::string *last)
    {
        std::atomic<bool> done{false};
        std::thread io([&] {
            while (!done)
                for (int disk = 0; disk < 6 && !done; ++disk)
                    run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K"});
        });
        bool seen = eventually(
            [&] {
                last->clear();
                client_->request({"list"}, last);
                return last->find("\t" + tip + "\t") != std::string::npos;
            },
            std::chrono::seconds(60));
        done = true;
        io.join();
        return seen;
    }
    static std::vector<std::string> icons(const std::string &data)
    {
        std::vector<std::string> out;
        for (size_t at = 0; (at = data.find("\nlog\t", at)) != std::string::npos;) {
            size_t end = data.find('\n', at + 1);
            auto f = qvwin::ui_protocol::fields_of(data.substr(at + 1, end - at - 1));
            if (f.size() >= 4 && f[2] == "icon")
                out.push_back(f[3]);
            at = end;
        }
        return out;
    }
    static int beeps(const std::string &data)
    {
        size_t at = data.find("\nbeeps\t");
        return at == std::string::npos ? -1 : atoi(data.c_str() + at + 7);
    }

    pid_t pid_ = 0;
    std::unique_ptr<qvui::Client> client_;
};

TEST_F(MonitorMachine, ShowsPathHealthAsTheFabricChanges)
{
    start_monitor();
    ASSERT_TRUE(client_);
    std::string data;
    ASSERT_TRUE(eventually([&] {
        data.clear();
        client_->request({"list"}, &data);
        return data.find("tray\t") != std::string::npos;
    })) << data;

    ASSERT_TRUE(fault({"set", "link", "hba0-p0", "FA-1A-0"}));
    ASSERT_TRUE(tip_becomes("Quorvanel (degraded)", &data)) << data;
    int before = beeps(data);
    ASSERT_TRUE(eventually([&] {
        data.clear();
        client_->request({"list"}, &data);
        std::vector<std::string> log = icons(data);
        return log.size() >= 3 && log[log.size() - 1] != log[log.size() - 2] &&
               log[log.size() - 2] != log[log.size() - 3] &&
               (log.back() == "oxazarres.dll#103" || log.back() == "oxazarres.dll#106");
    })) << data;
    EXPECT_EQ(beeps(data), before);

    setting("Beep", 1);
    ASSERT_TRUE(eventually(
        [&] {
            data.clear();
            client_->request({"list"}, &data);
            return beeps(data) > before;
        },
        std::chrono::seconds(5)))
        << data;
    setting("Beep", 0);

    ASSERT_TRUE(fault({"set", "hba", "hba0-p0"}));
    ASSERT_TRUE(fault({"set", "hba", "hba1-p0"}));
    ASSERT_TRUE(tip_becomes("Quorvanel (all failed)", &data)) << data;
    EXPECT_TRUE(eventually([&] {
        data.clear();
        client_->request({"list"}, &data);
        return data.find("\ticon\toxazarres.dll#102\n") != std::string::npos;
    })) << data;
    ASSERT_TRUE(fault({"clear", "all"}));
    ASSERT_TRUE(tip_becomes("Quorvanel (optimal)", &data)) << data;

    // The desktop that boot started shows the icon; made anew, the icon is
    // back within 500 ms.
    SimctlRun shown = run_simctl({"desktop", "list", machine_});
    EXPECT_NE(shown.out.find("process\t" + std::to_string(pid_) + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\tQuorvanel (optimal)\t"), std::string::npos) << shown.out;
    ASSERT_EQ(run_simctl({"desktop", "restart", machine_}).exit_code, 0);
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        data.clear();
        client_->request({"list"}, &data);
        return data.find("tray\t") != std::string::npos;
    }));
    // One blink period (500 ms), and the time the listing itself takes.
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(750));

    // The close from the menu ends the program.
    size_t tray = data.find("tray\t");
    auto f = qvwin::ui_protocol::fields_of(data.substr(tray, data.find('\n', tray) - tray));
    ASSERT_EQ(client_->request({"tray", f[1], "0", "517"}), "");
    ASSERT_TRUE(client_->wait_for([](const qvui::Snapshot &s) { return s.of_kind("menu"); }));
    ASSERT_EQ(client_->answer_menu(4), "");
    ASSERT_TRUE(client_->wait_for([](const qvui::Snapshot &s) { return s.of_kind("box"); }));
    ASSERT_EQ(client_->answer_box(6), "");
    ASSERT_TRUE(client_->wait_for([](const qvui::Snapshot &s) {
        return s.of_kind("box") && s.of_kind("box")->body.find("You can restart") == 0;
    }));
    ASSERT_EQ(client_->answer_box(0), "");
    int status = -1;
    ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace zarmon_e2e_test
