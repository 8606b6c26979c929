// simctl cluster: make a failover cluster of machines on one fabric and show
// it.
//
//   simctl cluster create DIR --fabric DIR
//   simctl cluster join DIR MACHINE
//   simctl cluster evict DIR NODE
//   simctl cluster status DIR
//   simctl cluster start|stop DIR
//   simctl cluster move DIR GROUP [NODE]
//   simctl cluster log DIR NODE
//   simctl cluster disk add DIR --group G --array A --lun N [--csv] [--quorum]
#include "command.h"

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/daemon.h"
#include "qv/cluster/disks.h"
#include "qv/cluster/membership.h"
#include "qv/machine.h"
#include "qv/san/fabric.h"
#include "qvwin/clusapi.h"
#include "qvwin/errhandlingapi.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iostream>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;
namespace cl = qv::cluster;

constexpr const char *kUsage = "create|join|evict|status|start|stop|move|log|disk DIR [ARG] [options]";
// Bounds starting and stopping the cluster's service; move works out its own deadline from the
// cluster's settings.
constexpr int kTimeoutSeconds = 10;

// Returns the exit code as well as printing, so a command can refuse its arguments with a single
// return.
int usage()
{
    report_error("cluster", std::string("usage: simctl cluster ") + kUsage +
                                "\n  create DIR --fabric DIR"
                                "\n  join DIR MACHINE"
                                "\n  evict DIR NODE"
                                "\n  status DIR"
                                "\n  start|stop DIR"
                                "\n  move DIR GROUP [NODE]"
                                "\n  log DIR NODE"
                                "\n  disk add DIR --group G --array A --lun N [--csv] [--quorum]");
    return kExitUsage;
}

// Reports the failure itself; a caller that gets null only has to return kExitFailed.
std::unique_ptr<cl::ClusterDb> open_cluster(const std::string &dir)
{
    std::string error;
    auto db = cl::ClusterDb::open(dir, error);
    if (!db)
        report_error("cluster", error);
    return db;
}

// Checks the fabric before the cluster database is made, so a mistyped fabric path leaves no new
// cluster behind.
int create(const std::string &dir, const std::vector<std::string> &rest)
{
    if (rest.size() != 2 || rest[0] != "--fabric")
        return usage();
    std::error_code ec;
    // The path is recorded in the database and read by later commands, so it must not depend on
    // the current directory: from /work, "../lab/f" is stored as /lab/f. Symbolic links are not
    // resolved.
    std::string fabric = fs::absolute(rest[1], ec).lexically_normal().string();
    if (!fs::exists(fs::path(fabric) / qv::san::kFabricFile, ec)) {
        report_error("cluster", fabric + " is not a fabric (simctl fabric create makes one)");
        return kExitFailed;
    }
    std::string error;
    auto db = cl::ClusterDb::create(dir, error);
    // Two failures share this branch: without a database `error` says why, while a failed
    // set_fabric gives no text and gets a message of its own.
    if (!db || !db->set_fabric(fabric)) {
        report_error("cluster", db ? "cannot record the fabric in " + dir : error);
        return kExitFailed;
    }
    std::cout << "cluster " << dir << " created on fabric " << fabric << "\n";
    return kExitOk;
}

int join(const std::string &dir, const std::vector<std::string> &rest)
{
    if (rest.size() != 1)
        return usage();
    auto db = open_cluster(dir);
    if (!db)
        return kExitFailed;
    cl::NodeRow node;
    std::string error;
    // join_machine fills `node` with the row printed below, including the id the machine has in
    // the cluster.
    if (!cl::join_machine(*db, rest[0], node, error)) {
        report_error("cluster", error);
        return kExitFailed;
    }
    std::cout << "node " << node.id << " " << node.name << " joined\n";
    return kExitOk;
}

int evict(const std::string &dir, const std::vector<std::string> &rest)
{
    if (rest.size() != 1)
        return usage();
    auto db = open_cluster(dir);
    if (!db)
        return kExitFailed;
    std::string error;
    if (!cl::evict_node(*db, rest[0], error)) {
        report_error("cluster", error);
        return kExitFailed;
    }
    std::cout << "node " << rest[0] << " evicted\n";
    return kExitOk;
}

// Indexed by the CLUSTER_GROUP_STATE values, which run from 0 (online) to 4 (pending), so the
// order of the names matters. The range check also catches -1, the API's unknown state.
const char *group_state(int32_t state)
{
    static const char *const names[] = {"online", "offline", "failed", "partially online", "pending"};
    return state >= 0 && state <= 4 ? names[state] : "unknown";
}

// The CLUSTER_RESOURCE_STATE values have a gap between 4 and 129, hence a switch rather than a
// table like group_state's. The numbers differ from a group's as well: 2 is online here but failed
// there.
const char *resource_state(int32_t state)
{
    switch (state) {
    case 1:
        return "initializing";
    case 2:
        return "online";
    case 3:
        return "offline";
    case 4:
        return "failed";
    case 129:
        return "online pending";
    case 130:
        return "offline pending";
    default:
        return "unknown";
    }
}

// One line a node, then a line a group with its owner and state and, below
// it, a line a resource.
int status(const std::string &dir, const std::vector<std::string> &rest)
{
    if (!rest.empty())
        return usage();
    auto db = open_cluster(dir);
    if (!db)
        return kExitFailed;
    // Read once and used twice: for the node lines, and to turn each group's owner id into a name.
    std::vector<cl::NodeRow> nodes = db->nodes();
    for (const cl::NodeRow &n : nodes)
        std::cout << "node " << n.id << " " << n.name << " " << (cl::node_up(n) ? "up" : "down") << "\n";
    for (const cl::GroupRow &g : db->groups()) {
        // Stays "(none)" when the owner id matches no node of the cluster.
        std::string owner = "(none)";
        for (const cl::NodeRow &n : nodes)
            if (n.id == g.owner)
                owner = n.name;
        std::cout << "group \"" << g.name << "\" " << owner << " " << group_state(g.state) << "\n";
        for (const cl::ResourceRow &r : db->resources(g.name))
            std::cout << "  resource \"" << r.name << "\" " << resource_state(r.state) << " (" << r.type
                      << ")\n";
    }
    return kExitOk;
}

// Hands the directory straight to the daemon functions without opening the database here. Any verb
// but "start" would stop the service, so run passes only the two it has checked. `self` serves to
// find the simclus program and matters only for a start.
int start_stop(const std::string &verb, const std::string &dir, const std::vector<std::string> &rest,
               const std::string &self)
{
    if (!rest.empty())
        return usage();
    std::string error;
    bool ok = verb == "start" ? cl::start_simclus(dir, cl::simclus_program(self), kTimeoutSeconds, error)
                              : cl::stop_simclus(dir, kTimeoutSeconds, error);
    if (!ok) {
        report_error("cluster", error);
        return kExitFailed;
    }
    return kExitOk;
}

// Takes the whole argument list, unlike the other commands, because "add" stands where they have
// DIR: args[0] is "disk", args[2] the cluster and the options begin at args[3].
int disk_add(const std::vector<std::string> &args)
{
    // args: add DIR options...
    if (args.size() < 3 || args[1] != "add")
        return usage();
    cl::DiskRequest request;
    bool haveLun = false;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Checked once for the three options that take a value, so that each ++i below stays
        // inside the list. A repeated option overwrites the earlier value.
        bool valued = a == "--group" || a == "--array" || a == "--lun";
        if (valued && i + 1 >= args.size())
            return usage();
        if (a == "--group")
            request.group = args[++i];
        else if (a == "--array")
            request.array = args[++i];
        else if (a == "--lun") {
            const std::string &n = args[++i];
            char *end = nullptr;
            // `end` must reach the terminator, which refuses "12x"; an empty string would pass
            // that test and is refused separately. "-1" and numbers too large for the type come
            // back as huge values and fail the 0xFFFF limit.
            unsigned long v = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || *end || v > 0xFFFF)
                return usage();
            request.lun = static_cast<uint32_t>(v);
            haveLun = true;
        } else if (a == "--csv")
            request.sharedVolume = true;
        else if (a == "--quorum")
            request.quorum = true;
        else
            return usage();
    }
    // LUN 0 is a valid number, so haveLun rather than the value tells whether --lun was given.
    if (request.group.empty() || request.array.empty() || !haveLun)
        return usage();
    auto db = open_cluster(args[2]);
    if (!db)
        return kExitFailed;
    std::string name, error;
    uint32_t signature = 0;
    // Fills in the disk's name and signature, which exist for the caller only once this succeeds.
    if (!cl::add_disk(*db, request, name, signature, error)) {
        report_error("cluster", error);
        return kExitFailed;
    }
    char hex[16];
    // Padded to eight digits, so 0x1A2B prints as 00001A2B; with the terminator that takes 9 of
    // the 16 bytes.
    std::snprintf(hex, sizeof hex, "%08X", signature);
    std::cout << "\"" << name << "\" in \"" << request.group << "\", signature " << hex << "\n";
    return kExitOk;
}

// Through the cluster's service, as a program of its first node.
int move(const std::string &dir, const std::vector<std::string> &rest)
{
    if (rest.empty() || rest.size() > 2)
        return usage();
    auto db = open_cluster(dir);
    if (!db)
        return kExitFailed;
    std::vector<cl::NodeRow> nodes = db->nodes();
    if (nodes.empty()) {
        report_error("cluster", dir + " has no nodes");
        return kExitFailed;
    }
    // Must come before OpenCluster: a null name there means the cluster of the local machine, and
    // this call decides which machine that is.
    qv::set_machine_dir(nodes.front().machine);
    HCLUSTER c = OpenCluster(nullptr);
    if (!c) {
        report_error("cluster", "the cluster's service does not answer (simctl cluster start " + dir + ")");
        return kExitFailed;
    }
    std::u16string group(rest[0].begin(), rest[0].end());
    HGROUP g = OpenClusterGroup(c, group.c_str());
    // From here rc carries the first failure past the remaining steps to the common cleanup.
    // GetLastError is read at once, before another call can replace its value.
    DWORD rc = g ? ERROR_SUCCESS : GetLastError();
    HNODE to = nullptr;
    if (g && rest.size() == 2) {
        std::u16string node(rest[1].begin(), rest[1].end());
        to = OpenClusterNode(c, node.c_str());
        rc = to ? ERROR_SUCCESS : GetLastError();
    }
    // `to` is still null when no node was named, which leaves the choice of the new owner to the
    // cluster. A node that was named but could not be opened has set rc, so the group is not moved
    // elsewhere instead.
    if (rc == ERROR_SUCCESS)
        rc = MoveClusterGroup(g, to);
    // An online group moves in the background: wait (at most the pending
    // time-out and a little) until it has settled.
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(db->setting(cl::kPendingTimeoutSetting, cl::kDefaultPendingTimeoutMs)) +
        std::chrono::seconds(5);
    // Any other result is final and skips the wait. With a pending time-out of 3000 ms the loop
    // polls every 100 ms for up to 8 s. Only online and failed end it early; when the time runs
    // out in another state, the move is reported as ERROR_INVALID_STATE, just as for a failed
    // group.
    if (rc == ERROR_IO_PENDING) {
        CLUSTER_GROUP_STATE state = ClusterGroupPending;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            state = GetClusterGroupState(g, nullptr, nullptr);
            if (state == ClusterGroupOnline || state == ClusterGroupFailed)
                break;
        }
        rc = state == ClusterGroupOnline ? ERROR_SUCCESS : ERROR_INVALID_STATE;
    }
    WCHAR owner[64];
    DWORD cch = 64;
    std::string ownerName;
    // cch goes in as the room in the buffer and comes back as the length of the name without its
    // terminator. The lookup only serves the message and leaves rc alone.
    if (rc == ERROR_SUCCESS && GetClusterGroupState(g, owner, &cch) != ClusterGroupStateUnknown)
        ownerName.assign(owner, owner + cch);
    // Reached on success and failure alike, so each handle that was opened is closed once, the
    // cluster's last. The error is already in rc, and these calls cannot disturb it.
    if (to)
        CloseClusterNode(to);
    if (g)
        CloseClusterGroup(g);
    CloseCluster(c);
    if (rc != ERROR_SUCCESS) {
        report_error("cluster", "cannot move \"" + rest[0] + "\": error " + std::to_string(rc));
        return kExitFailed;
    }
    std::cout << "group \"" << rest[0] << "\" on " << ownerName << "\n";
    return kExitOk;
}

// The node's cluster log: one line a library's LogEvent or a monitor's own
// report ("time pid level resource text").
int log(const std::string &dir, const std::vector<std::string> &rest)
{
    if (rest.size() != 1)
        return usage();
    auto db = open_cluster(dir);
    if (!db)
        return kExitFailed;
    cl::NodeRow node;
    // Looks the node up for its machine directory, where its cluster.log lies.
    if (!db->find_node(rest[0], node)) {
        report_error("cluster", "no node " + rest[0]);
        return kExitFailed;
    }
    std::ifstream in(node.machine + "/cluster.log");
    std::cout << in.rdbuf();
    return kExitOk;
}

int run(const Invocation &inv)
{
    // Comes before the general split because the second word of "disk add DIR" is not the
    // directory.
    if (!inv.args.empty() && inv.args[0] == "disk")
        return disk_add(inv.args);
    if (inv.args.size() < 2)
        return usage();
    const std::string &verb = inv.args[0];
    const std::string &dir = inv.args[1];
    // What follows the directory: "move /c G1 N2" gives verb "move", dir "/c" and rest {"G1",
    // "N2"}. Each command checks the number of these itself. The size test above keeps begin() + 2
    // within the list.
    std::vector<std::string> rest(inv.args.begin() + 2, inv.args.end());
    if (verb == "create")
        return create(dir, rest);
    if (verb == "join")
        return join(dir, rest);
    if (verb == "evict")
        return evict(dir, rest);
    if (verb == "status")
        return status(dir, rest);
    if (verb == "move")
        return move(dir, rest);
    if (verb == "log")
        return log(dir, rest);
    if (verb == "start" || verb == "stop")
        return start_stop(verb, dir, rest, inv.self);
    return usage();
}

} // namespace

// A const at namespace scope is private to its source file by default; `extern` makes it visible
// to others.
extern const Command cluster_command = {"cluster",
                                        kUsage,
                                        "make a failover cluster of machines and show it",
                                        run,
                                        false,
                                        "create DIR --fabric DIR\njoin DIR MACHINE\nevict DIR NODE\nstatus "
                                        "DIR\nstart|stop DIR\nmove DIR GROUP [NODE]\nlog DIR NODE\n"
                                        "disk add DIR --group G --array A --lun N [--csv] [--quorum]"};

} // namespace simctl
