#include "simhost_link.h"

#include "qv/ksock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/time.h>
#include <thread>

namespace simctl
{

namespace ks = qv::ksock;

std::string simhost_program(const std::string &self)
{
    if (const char *env = std::getenv("QV_SIMHOST"); env && *env)
        return env;
    // In a build tree simhost sits in its own folder next to simctl.
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / "simhost" / "simhost", ec))
        return (dir / "simhost" / "simhost").string();
    return (dir / "simhost").string();
}

bool process_alive(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The state follows the parenthesised command name, which may itself
    // hold blanks and parentheses.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    char state = line[close + 2];
    if (state != 'Z' && state != 'X')
        return true;
    // The first thread of a process is a zombie as soon as it has ended,
    // while the others may still be ending. The process lets go of its files
    // (simhost: the machine's lock) only when the last of them has ended, and
    // until then a new simhost finds the machine running. A thread that has
    // ended leaves the process's task list.
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
    int threads = 0;
    for (auto end = std::filesystem::directory_iterator(); !ec && tasks != end && threads < 2;
         tasks.increment(ec))
        ++threads;
    return threads > 1;
}

pid_t simhost_pid(const std::string &dir)
{
    std::ifstream in(dir + "/" + ks::kPidPath);
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return 0;
    return process_alive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

bool is_machine(const std::string &dir)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(dir + "/machine.json", ec);
}

std::string machine_fabric(const std::string &dir)
{
    // machine.json is written by simctl machine create: one member a line,
    // strings escaped only for '"', '\\' and control characters.
    std::ifstream in(dir + "/machine.json");
    std::string line;
    const std::string key = "\"fabric\": \"";
    while (std::getline(in, line)) {
        size_t at = line.find(key);
        if (at == std::string::npos)
            continue;
        std::string value;
        for (size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
                if (line[i] == 'u' && i + 4 < line.size()) {
                    value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    continue;
                }
            }
            value += line[i];
        }
        return value;
    }
    return {};
}

bool control_call(const std::string &dir, uint32_t type, int timeoutSeconds, int32_t &status,
                  std::string &text, std::string &error)
{
    int fd = ks::connect_unix(dir + "/" + ks::kSocketPath);
    if (fd < 0) {
        error =
            "the machine is not running (" + dir + "/" + ks::kSocketPath + ": " + std::strerror(errno) + ")";
        return false;
    }
    timeval limit{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ks::HelloRequest hello{ks::kVersion, ks::kHelloControl};
    ks::FrameHeader h;
    std::string payload;
    bool ok = ks::send_frame(fd, ks::kHello, 1, &hello, sizeof hello) && ks::recv_frame(fd, h, payload);
    std::string_view p = payload;
    ks::HelloReply hr{};
    if (!ok || !ks::take(p, hr)) {
        ::close(fd);
        error = "simhost broke off the connection";
        return false;
    }
    if (hr.status != 0) {
        ::close(fd);
        error = "simhost refused the control connection (only root or simhost's own user may control it)";
        return false;
    }
    ok = ks::send_frame(fd, type, 2, nullptr, 0) && ks::recv_frame(fd, h, payload);
    ::close(fd);
    p = payload;
    ks::StatusReply sr{};
    if (!ok || h.type != (type | ks::kReplyBit) || !ks::take(p, sr) || p.size() != sr.textLength) {
        error = "simhost broke off the connection or did not answer within " +
                std::to_string(timeoutSeconds) + " s";
        return false;
    }
    status = sr.status;
    text.assign(p.data(), p.size());
    return true;
}

bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    // simhost is not our child once simctl boot has returned, so its end
    // can only be polled.
    auto pause = std::chrono::milliseconds(2);
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50))
            pause *= 2;
    }
    return true;
}

} // namespace simctl
