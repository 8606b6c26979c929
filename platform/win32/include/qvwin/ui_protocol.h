// The line protocol of a process's user-interface test driver, shared by
// the driver and its client: where it listens, and its fields (separated by
// tabs, with "\\", "\t" and "\n" inside a field written as \\, \t and \n).
#pragma once

#include <string>
#include <sys/types.h>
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

} // namespace qvwin::ui_protocol
