// A cluster's simclus for one test: started by start(), stopped however the
// test ends.
#pragma once

#include "qv/cluster/daemon.h"

#include <string>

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

} // namespace clusterfix
