// What simclus answers: one request of a caller at a time over the cluster's
// database and registry. The caller's node and rights come with it.
#pragma once

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/protocol.h"

#include <mutex>
#include <optional>
#include <vector>

namespace simclus
{

struct Caller {
    uint32_t node = 0; // 0 until its hello names a member
    bool admin = false;
};

class Service
{
public:
    explicit Service(std::unique_ptr<qv::cluster::ClusterDb> db) : db_(std::move(db)) {}
    // The reply's Fields, or nothing when the request does not parse (its
    // connection is then closed).
    std::optional<std::vector<uint8_t>> handle(Caller &caller, uint32_t type, qv::cluster::wire::Reader &in);

private:
    using Writer = qv::cluster::wire::Writer;
    using Reader = qv::cluster::wire::Reader;
    uint32_t enumerate(uint32_t kind, const std::string &object, Writer &out);
    uint32_t control(const Caller &caller, const std::string &resource, const std::string &node,
                     uint32_t code, const std::vector<uint8_t> &in, uint32_t outSize, Writer &out);
    uint32_t type_control(const std::string &type, uint32_t code, uint32_t outSize, Writer &out);
    std::string node_name(uint32_t id);

    std::mutex mutex_; // one request at a time: the database and registry stay consistent per request
    std::unique_ptr<qv::cluster::ClusterDb> db_;
};

} // namespace simclus
