// What simclus answers: one request of a caller at a time over the cluster's
// database and registry. The caller's node and rights come with it.
#pragma once

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/protocol.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

namespace simclus
{

struct Caller {
    uint32_t node = 0; // 0 until its hello names a member
    bool admin = false;
    int fd = -1; // its connection, which kMonitorAttach hands to the service
    bool attached = false;
};

// A node's monitor process and its command channel.
struct Monitor {
    int fd = -1;
    pid_t pid = 0;
    uint32_t node = 0;
    std::string key;    // "" the shared monitor, else its one resource
    std::mutex channel; // one command at a time on fd
    uint64_t nextId = 1;
    std::set<std::string> open; // resources opened in it (guarded by Service::mutex_)
    bool dead = false;          // guarded by Service::mutex_
    Monitor() = default;
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    ~Monitor()
    {
        if (fd >= 0)
            close(fd);
    }
};

class Service
{
public:
    Service(std::unique_ptr<qv::cluster::ClusterDb> db, std::string monitorProgram)
        : db_(std::move(db)), monitorProgram_(std::move(monitorProgram))
    {
    }
    // The reply's Fields, or nothing when the request does not parse (its
    // connection is then closed).
    std::optional<std::vector<uint8_t>> handle(Caller &caller, uint32_t type, qv::cluster::wire::Reader &in);
    // A monitor this service started hands over its command channel: its
    // request `id` is answered here, before any command can follow it. False
    // (nothing sent) when no monitor of that key was awaited from the node.
    bool attach(Caller &caller, const std::string &key, int fd, uint64_t id);
    // Watches the owners of the groups that are not offline; a group whose
    // owner went down fails over to the lowest up node. Runs until the
    // process ends.
    void watch_nodes();

private:
    using Writer = qv::cluster::wire::Writer;
    using Lock = std::unique_lock<std::mutex>;
    using Reader = qv::cluster::wire::Reader;
    uint32_t enumerate(uint32_t kind, const std::string &object, Writer &out);
    uint32_t control(Lock &lock, const Caller &caller, const std::string &resource, const std::string &node,
                     uint32_t code, const std::vector<uint8_t> &in, uint32_t outSize, Writer &out);
    uint32_t type_control(Lock &lock, const Caller &caller, const std::string &type, const std::string &node,
                          uint32_t code, const std::vector<uint8_t> &in, uint32_t outSize, Writer &out);
    std::string node_name(uint32_t id);

    // Resource states and the work of bringing them online and offline. The
    // caller holds `lock` (on mutex_); the functions release it while they
    // wait for a monitor.
    void set_state(const std::string &resource, int32_t state);
    void refresh_group(const std::string &group);
    std::shared_ptr<Monitor> monitor_for(Lock &lock, const qv::cluster::NodeRow &node,
                                         const std::string &key);
    uint32_t command(Lock &lock, Monitor &m, uint32_t type, const Writer &request,
                     std::vector<uint8_t> &reply);
    uint32_t open_in(Lock &lock, const std::shared_ptr<Monitor> &m, const qv::cluster::ResourceRow &r);
    bool bring(Lock &lock, const std::string &resource, bool online);
    void run_group(std::string group, bool online);
    void run_resource(std::string resource, bool online);
    void announce(Lock &lock, bool joined, const std::string &node);
    void forget(Lock &lock, const std::string &resource);
    // Online: what `resource` needs, providers first, then it; offline: what
    // needs it, dependents first, then it.
    void closure(const std::string &resource, bool online, std::vector<std::string> &order);
    std::vector<std::string> dependency_order(const std::string &group);

    std::mutex mutex_; // one request at a time: the database and registry stay consistent per request
    std::condition_variable changed_; // a resource's state changed or a monitor attached or ended
    std::unique_ptr<qv::cluster::ClusterDb> db_;
    std::string monitorProgram_;
    std::map<std::string, std::shared_ptr<Monitor>> monitors_; // by node id and key; guarded by mutex_
    std::set<std::string> moving_; // groups a move has not finished: pending throughout; guarded by mutex_
};

} // namespace simclus
