// What the library's machine tests read of `simctl status`.
#pragma once

#include "qvtest/regex.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

// The path states of the MPIO part of `simctl status`.
inline std::vector<std::string> path_states(const std::string &status)
{
    std::vector<std::string> out;
    std::istringstream text(status.substr(std::min(status.size(), status.find("MPIO disks:"))));
    const std::string path(R"(^  path port \d+ bus \d+ target \d+ lun \d+: (\w+), \d+ requests$)");
    std::string line;
    qvtest::Match m;
    while (std::getline(text, line))
        if (qvtest::regex_match(line, path, &m))
            out.push_back(m[1]);
    return out;
}
