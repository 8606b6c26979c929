// simdesk: the machine's desktop as a person sees it. It gathers the
// windows, notification icons and beeps of every GUI process of the machine
// from their drivers (run/ui.<pid>.sock) and shows them on a page served on
// 127.0.0.1, from which clicks go back to the process they are for.
//
//   simdesk MACHINE [--with PID]
//
// With --with it ends once the process PID (the machine's simhost) has; it
// always ends when the machine's directory goes.
// The page and its data need the random token of run/desktop.token (0600)
// and the Host 127.0.0.1; no cross-origin headers are sent. The page's
// address is in run/desktop.url. run/desktop.sock takes "list", "restart"
// (every process's notification area made anew), "url" and "stop" from root
// and the desktop's owner only (SO_PEERCRED). A request naming a process
// that is not there is an error and changes nothing.
#include "page.h"

#include "qvwin/ui_protocol.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string g_machine;
std::atomic<bool> g_stop{false};

// The processes with a driver, by pid.
std::vector<std::pair<int, std::string>> processes()
{
    std::vector<std::pair<int, std::string>> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(g_machine + "/run", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("ui.", 0) != 0 || name.size() < 9 || name.substr(name.size() - 5) != ".sock")
            continue;
        int pid = atoi(name.c_str() + 3);
        if (pid > 0 && kill(pid, 0) == 0)
            out.emplace_back(pid, entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every process's listing, each after a "process<TAB>pid" line.
std::string listing()
{
    std::string out;
    for (const auto &[pid, path] : processes()) {
        std::string answer = qvwin::ui_protocol::ask(path, "list");
        if (answer.rfind("ok\n", 0) != 0)
            continue;
        out += "process\t" + std::to_string(pid) + "\n" + answer.substr(3);
    }
    return out;
}

// A request for one process: "<pid><TAB><request>": its answer's first line.
std::string act(const std::string &body)
{
    size_t tab = body.find('\t');
    int pid = tab == std::string::npos ? 0 : atoi(body.substr(0, tab).c_str());
    for (const auto &[p, path] : processes())
        if (p == pid) {
            std::string answer = qvwin::ui_protocol::ask(path, body.substr(tab + 1));
            return answer.empty() ? "error\tthe process does not answer"
                                  : answer.substr(0, answer.find('\n'));
        }
    return "error\tno such process";
}

std::string restart()
{
    for (const auto &[pid, path] : processes())
        qvwin::ui_protocol::ask(path, "tray\trestart");
    return "ok";
}

std::string random_token()
{
    unsigned char bytes[16] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(bytes), sizeof bytes);
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

void serve_control(int fd, const std::string &url, httplib::Server &web)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != getuid())) {
        const char refusal[] = "error\tonly root and the desktop's owner drive the desktop\n\n";
        send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
        close(fd);
        return;
    }
    std::string pending;
    char buffer[1024];
    for (;;) {
        size_t end = pending.find('\n');
        if (end == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::string reply;
        if (line == "list")
            reply = "ok\n" + listing();
        else if (line == "restart")
            reply = restart() + "\n";
        else if (line == "url")
            reply = "ok\n" + url + "\n";
        else if (line == "stop") {
            reply = "ok\n";
            g_stop = true;
        } else if (line.rfind("act\t", 0) == 0)
            reply = act(line.substr(4)) + "\n";
        else
            reply = "error\tno such request\n";
        reply += "\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (g_stop) {
            web.stop();
            break;
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 4 && strcmp(argv[2], "--with") == 0 && atoi(argv[3]) > 0)) {
        fprintf(stderr, "usage: simdesk MACHINE [--with PID]\n");
        return 2;
    }
    g_machine = argv[1];
    int with = argc == 4 ? atoi(argv[3]) : 0;
    signal(SIGPIPE, SIG_IGN);
    std::string run = g_machine + "/run";
    fs::create_directories(run);
    std::string token = random_token();
    {
        std::string path = run + "/desktop.token";
        unlink(path.c_str());
        mode_t old = umask(077);
        std::ofstream(path) << token << "\n";
        umask(old);
        chmod(path.c_str(), 0600);
    }

    httplib::Server web;
    int port = web.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        fprintf(stderr, "simdesk: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string url = "http://" + host + "/?token=" + token;
    // Only this machine's own page, with the token, is answered.
    auto allowed = [host, token](const httplib::Request &req) {
        return req.get_header_value("Host") == host && req.get_param_value("token") == token;
    };
    web.set_pre_routing_handler([allowed](const httplib::Request &req, httplib::Response &res) {
        if (allowed(req))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("refused\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    web.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(simdesk::kPage, "text/html; charset=utf-8");
    });
    web.Get("/list", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(listing(), "text/plain; charset=utf-8");
    });
    web.Post("/act", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content(act(req.body), "text/plain; charset=utf-8");
    });
    std::ofstream(run + "/desktop.url") << url << "\n";

    std::string socketPath = run + "/desktop.sock";
    sockaddr_un address{};
    if (socketPath.size() >= sizeof address.sun_path) {
        fprintf(stderr, "simdesk: the machine's path is too long for its socket\n");
        return 1;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    unlink(socketPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(socketPath.c_str(), 0666) != 0 || listen(listener, 16) != 0) {
        fprintf(stderr, "simdesk: cannot listen on %s: %s\n", socketPath.c_str(), strerror(errno));
        return 1;
    }
    std::thread control([&] {
        while (!g_stop) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::thread(serve_control, client, url, std::ref(web)).detach();
        }
    });
    control.detach();
    // It ends with the machine: its simhost gone (--with), or its directory.
    std::string tokenPath = run + "/desktop.token";
    std::thread([&web, with, tokenPath] {
        while (!g_stop && (with == 0 || kill(with, 0) == 0) && access(tokenPath.c_str(), F_OK) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_stop = true;
        web.stop();
    }).detach();
    printf("simdesk: %s\n", url.c_str());
    fflush(stdout);
    web.listen_after_bind();
    unlink(socketPath.c_str());
    unlink((run + "/desktop.url").c_str());
    unlink((run + "/desktop.token").c_str());
    return 0;
}
