// A cluster's simclus for one test: started by start(), stopped however the
// test ends; and a node's cluster log as the tests read it.
#pragma once

#include "qv/cluster/daemon.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace clusterfix
{

struct Service {
    std::string dir;
    bool start(std::string &error) { return qv::cluster::start_simclus(dir, SIMCLUS_PATH, 10, error); }
    ~Service()
    {
        std::string ignored;
        qv::cluster::stop_simclus(dir, 10, ignored);
    }
};

// The lines of a node's cluster log as "resource text", without each line's
// time, pid and level ("" for a library's own lines, such as its Startup).
inline std::vector<std::string> LogLines(const std::string &machine)
{
    std::vector<std::string> out;
    std::ifstream in(machine + "/cluster.log");
    for (std::string line; std::getline(in, line);) {
        size_t at = 0;
        for (int field = 0; field < 3 && at != std::string::npos; ++field)
            at = line.find(' ', at + 1);
        if (at != std::string::npos)
            out.push_back(line.substr(at + 1));
    }
    return out;
}

} // namespace clusterfix
