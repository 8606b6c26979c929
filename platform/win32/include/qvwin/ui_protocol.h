// The line protocol of a process's user-interface test driver, shared by
// the driver and its client: where it listens, and its fields (separated by
// tabs, with "\\", "\t" and "\n" inside a field written as \\, \t and \n).
#pragma once

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qvwin::ui_protocol
{

// The driver's socket of process `pid` on the machine in `machineDir`.
inline std::string socket_path(const std::string &machineDir, pid_t pid)
{
    return machineDir + "/run/ui." + std::to_string(pid) + ".sock";
}

inline std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

inline std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            out.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            out.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out.back() += c;
        }
    }
    return out;
}

// One request on a driver's socket (a process's or the desktop's): the
// answer's lines up to the empty one that ends it (each with its line end),
// or empty when nothing answers within `seconds`.
inline std::string ask(const std::string &socketPath, const std::string &line, int seconds = 10)
{
    sockaddr_un address{};
    if (socketPath.size() >= sizeof address.sun_path)
        return "";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out, request = line + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        while (out.find("\n\n") == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t end = out.find("\n\n");
    return end == std::string::npos ? "" : out.substr(0, end + 1);
}

} // namespace qvwin::ui_protocol
