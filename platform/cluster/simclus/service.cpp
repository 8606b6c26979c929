/*
 * Runs the groups and resources of a cluster for its clients: requests enter through handle, rows
 * live in db_, and resource libraries run in monitor processes, one shared by a node's resources
 * and one for each resource that asks for its own. Long operations record a pending state, answer
 * ERROR_IO_PENDING and leave a detached thread to walk the resources in dependency order through
 * bring. mutex_ is held while requests are handled, but command and the waits on changed_ release
 * it, so rows and map iterators obtained before such a call may be stale after it.
 */
#include "service.h"

#include "qv/cluster/membership.h"
#include "qv/cluster/proplist.h"
#include "qv/cluster/registry.h"
#include "qv/san/protocol.h"
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace simclus
{

namespace
{

namespace cl = qv::cluster;

constexpr uint32_t kDependencyNotFound = 5002;
constexpr uint32_t kDependencyExists = 5003;

// Decides whether a delete is refused and whether a property change is reported as stored only.
// Failed counts as neither, so a failed resource can be deleted without being taken offline first.
bool online_or_pending(int32_t state)
{
    return state == ClusterResourceOnline || state == ClusterResourceOnlinePending ||
           state == ClusterResourceOfflinePending;
}

// The resource's Parameters key in the cluster registry (created on demand).
struct ParametersKey {
    HKEY key = nullptr;
    // Closes the key on every return path of the function that holds it; a key that was never
    // opened stays null and is passed over.
    ~ParametersKey()
    {
        if (key)
            ClusterRegCloseKey(key);
    }
};

// Each byte becomes one UTF-16 unit, so the text is expected to be ASCII.
std::u16string wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// A monitor's answer to a control ("u32 result, u32 bytes, bytes out") as the
// service's reply.
uint32_t relay(uint32_t rc, const std::vector<uint8_t> &reply, qv::cluster::wire::Writer &out)
{
    qv::cluster::wire::Reader answer(reply);
    // The leading u32 is the result that command already copied into rc; it is read only to step
    // past it.
    answer.u32();
    uint32_t bytes = answer.u32();
    std::vector<uint8_t> data = answer.data();
    out.u32(rc).u32(bytes).data(data);
    return rc;
}

// Copies a control's answer by the cluster's rule (234 with the size).
uint32_t answer(std::span<const uint8_t> bytes, uint32_t outSize, qv::cluster::wire::Writer &out)
{
    // With 10 bytes to give and room for 4, the caller gets 234, the size 10 and no data, and can
    // retry with a buffer of 10. An empty answer fits a buffer of size 0, since 0 < 0 is false.
    if (outSize < bytes.size()) {
        out.u32(ERROR_MORE_DATA).u32(static_cast<uint32_t>(bytes.size())).data({});
        return ERROR_MORE_DATA;
    }
    out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(bytes.size())).data(bytes);
    return ERROR_SUCCESS;
}

} // namespace

// Call with mutex_ held. Besides the row it brings the group's state up to date and wakes those
// waiting on changed_, among them a bring that waits for a pending state to end. A resource
// deleted in the meantime has no row, and its late report is dropped here.
void Service::set_state(const std::string &resource, int32_t state)
{
    cl::ResourceRow r;
    if (!db_->find_resource(resource, r))
        return;
    db_->set_resource_state(r.name, state);
    refresh_group(r.group);
    changed_.notify_all();
}

// A group's state follows its resources: all online, all offline, any
// failed, any pending, else partly online.
void Service::refresh_group(const std::string &group)
{
    cl::GroupRow g;
    if (!db_->find_group(group, g))
        return;
    // Both all_ flags start true, so a group without resources satisfies both; the choice below
    // tests all_offline first and such a group is Offline.
    bool all_online = true, all_offline = true, failed = false, pending = false;
    for (const cl::ResourceRow &r : db_->resources(g.name)) {
        all_online = all_online && r.state == ClusterResourceOnline;
        all_offline = all_offline && r.state == ClusterResourceOffline;
        failed = failed || r.state == ClusterResourceFailed;
        pending =
            pending || r.state == ClusterResourceOnlinePending || r.state == ClusterResourceOfflinePending;
    }
    // The first match wins. A group in moving_ stays Pending whatever its resources say; then one
    // failed resource outweighs pending ones. Online with OnlinePending gives Pending, Online with
    // Failed gives Failed, and Online with Offline falls through to PartialOnline.
    g.state = moving_.count(g.name) ? ClusterGroupPending
              : failed              ? ClusterGroupFailed
              : pending             ? ClusterGroupPending
              : all_offline         ? ClusterGroupOffline
              : all_online          ? ClusterGroupOnline
                                    : ClusterGroupPartialOnline;
    db_->set_group(g);
}

// Finds the monitor process for a node and key, or starts one and waits for it to attach. An empty
// key names the node's shared monitor, otherwise the key is the name of a resource with a separate
// one. Starting releases the lock while it waits, so callers must not rely on iterators or rows
// from before. Null means the fork failed, or the process ended or did not attach within 10
// seconds.
std::shared_ptr<Monitor> Service::monitor_for(Lock &lock, const cl::NodeRow &node, const std::string &key)
{
    // Node 2 with the key "Disk A" gives "2/Disk A"; its shared monitor is "2/". attach builds the
    // same string from the caller's node and key, so the two must stay in step.
    std::string id = std::to_string(node.id) + "/" + key;
    auto it = monitors_.find(id);
    if (it != monitors_.end() && !it->second->dead)
        return it->second;
    monitors_.erase(id);
    // The monitor runs as the node's program, an administrator like the service.
    // Everything the child needs is built before the fork: it only execs.
    std::string dir = db_->dir(), keyArg = key;
    // The inherited QV_MACHINE is left out and the node's own added, so the monitor acts as that
    // node's machine even when the service was started as another. Two entries of one name would
    // leave it open which one the child sees.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QV_MACHINE=", 11) != 0)
            env.emplace_back(*e);
    env.push_back("QV_MACHINE=" + node.machine);
    std::vector<char *> envp, argv{monitorProgram_.data(), dir.data()};
    if (!key.empty())
        argv.push_back(keyArg.data());
    argv.push_back(nullptr);
    // The pointers are taken only once env has its final size: a later push_back could reallocate
    // it and move the strings they point into.
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio flushing that belong to the parent. The waiting
        // thread below then reaps the child and removes its entry, so a program that cannot be
        // started ends the wait early instead of using up the 10 seconds.
        _exit(127);
    }
    // When the process ends, whatever it held fails.
    std::thread([this, pid, id] {
        waitpid(pid, nullptr, 0);
        // The caller of monitor_for holds mutex_ until its wait below, so even a process that dies
        // at once is looked up here only after its placeholder is in the map.
        std::lock_guard hold(mutex_);
        auto m = monitors_.find(id);
        // The entry may be gone, because forget or watch_nodes removed it, or may belong to a
        // newer monitor under the same id. In both cases this process has nothing left to fail.
        if (m == monitors_.end() || m->second->pid != pid)
            return;
        m->second->dead = true;
        // Resources already offline keep their state. The others become Failed, which also ends a
        // bring that is waiting for one of them to leave its pending state.
        for (const std::string &name : m->second->open) {
            cl::ResourceRow r;
            if (db_->find_resource(name, r) && r.state != ClusterResourceOffline)
                set_state(name, ClusterResourceFailed);
        }
        monitors_.erase(m);
        changed_.notify_all();
    }).detach();
    // Registered before the process attaches, because attach accepts a connection only for an
    // entry that is already here and has no descriptor yet.
    auto placeholder = std::make_shared<Monitor>();
    placeholder->pid = pid;
    placeholder->node = node.id;
    placeholder->key = key;
    monitors_[id] = placeholder;
    // Two things end the wait: attach has filled in the descriptor, or the thread above has
    // removed the entry because the process ended.
    bool attached = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        auto m = monitors_.find(id);
        return m == monitors_.end() || m->second->fd >= 0;
    });
    // Looked up again because the map could change while the wait had released the lock.
    auto m = monitors_.find(id);
    if (!attached || m == monitors_.end() || m->second->fd < 0)
        return nullptr;
    return m->second;
}

// Turns a client connection into the service's channel to a monitor. The caller's node comes from
// its hello, and an entry made by monitor_for must be waiting for this node and key. On true the
// descriptor belongs to the monitor entry and serve leaves it open; on false serve sends the
// refusal and closes it.
bool Service::attach(Caller &caller, const std::string &key, int fd, uint64_t id)
{
    std::lock_guard hold(mutex_);
    auto m = monitors_.find(std::to_string(caller.node) + "/" + key);
    if (m == monitors_.end() || m->second->fd >= 0)
        return false;
    uint32_t ok = ERROR_SUCCESS;
    // The acknowledgement goes out under mutex_ and before the descriptor is stored, so no command
    // can reach the monitor ahead of it. If the send fails, the entry stays unattached.
    if (!qv::san::wire::send_frame(fd, qv::cluster::wire::kMonitorAttach | qv::san::wire::kReplyBit, id, &ok,
                                   4))
        return false;
    m->second->fd = fd;
    caller.attached = true;
    changed_.notify_all();
    return true;
}

// Sends one request to a monitor and waits for its reply, whose first four bytes are the result. A
// failed send or read, a reply with another id or one shorter than four bytes gives
// RPC_S_SERVER_UNAVAILABLE. The caller must hold the lock and a shared_ptr to the monitor, since
// the map entry can go while the lock is released.
uint32_t Service::command(Lock &lock, Monitor &m, uint32_t type, const Writer &request,
                          std::vector<uint8_t> &reply)
{
    namespace san = qv::san::wire;
    // The library may report a resource's state while it handles this request, and handle needs
    // mutex_ to take that report. Keeping the lock here would block it until the reply came.
    lock.unlock();
    uint32_t rc = RPC_S_SERVER_UNAVAILABLE;
    {
        // Keeps the request and reply of one thread together when several use the same monitor. It
        // is taken after mutex_ is released and dropped before mutex_ is taken again, so no thread
        // waits for one while holding the other.
        std::lock_guard channel(m.channel);
        san::FrameHeader h;
        uint64_t id = m.nextId++;
        if (san::send_frame(m.fd, type, id, request.bytes().data(), request.bytes().size()) &&
            san::read_header(m.fd, h) && h.id == id) {
            reply.resize(h.length);
            if (san::read_exact(m.fd, reply.data(), reply.size()) && reply.size() >= 4)
                std::memcpy(&rc, reply.data(), 4);
        }
    }
    lock.lock();
    return rc;
}

// Opens the resource in the monitor unless its open set already has the name. That set also tells
// forget which monitors must close the resource and the exit thread which resources fail with the
// process, so a name goes in only after a successful open.
uint32_t Service::open_in(Lock &lock, const std::shared_ptr<Monitor> &m, const cl::ResourceRow &r)
{
    if (m->open.count(r.name))
        return ERROR_SUCCESS;
    cl::TypeRow t;
    if (!db_->find_type(r.type, t))
        return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
    std::vector<uint8_t> reply;
    uint32_t rc = command(lock, *m, qv::cluster::wire::kMonOpen,
                          Writer().text(r.name).text(t.name).text(t.library).u32(t.looksAliveMs), reply);
    if (rc == ERROR_SUCCESS)
        m->open.insert(r.name);
    return rc;
}

// One resource online or offline on its group's owner; true when it got there.
bool Service::bring(Lock &lock, const std::string &name, bool online)
{
    namespace w = qv::cluster::wire;
    cl::ResourceRow r;
    cl::GroupRow g;
    cl::NodeRow node;
    if (!db_->find_resource(name, r) || !db_->find_group(r.group, g) ||
        !db_->find_node(std::to_string(g.owner), node))
        return false;
    // A resource already in the wanted state counts as done without a call to its monitor, which
    // lets callers pass a whole dependency list and have only the remaining ones acted on.
    int32_t want = online ? ClusterResourceOnline : ClusterResourceOffline;
    if (r.state == want)
        return true;
    // A failed resource goes offline by changing its state alone; its library is not called.
    if (!online && r.state == ClusterResourceFailed) {
        set_state(r.name, ClusterResourceOffline);
        return true;
    }
    std::shared_ptr<Monitor> m = monitor_for(lock, node, r.separateMonitor ? r.name : "");
    uint32_t rc = m ? open_in(lock, m, r) : RPC_S_SERVER_UNAVAILABLE;
    // Without a monitor, or when the open fails, going online ends in Failed and false. Going
    // offline ends in Offline and true, so the rest of a group can still go down.
    if (rc != ERROR_SUCCESS) {
        set_state(r.name, online ? ClusterResourceFailed : ClusterResourceOffline);
        return !online;
    }
    int32_t pending = online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending;
    // Set before the command, so that a report arriving during the call replaces the pending state
    // and is not overwritten by it.
    set_state(r.name, pending);
    std::vector<uint8_t> reply;
    rc = command(lock, *m, online ? w::kMonOnline : w::kMonOffline, Writer().text(r.name), reply);
    if (rc == ERROR_SUCCESS) {
        // The lock was released during the command. If a report or the monitor's end has changed
        // the state since, for instance to Failed, that newer state stands.
        if (db_->find_resource(name, r) && r.state == pending)
            set_state(r.name, want);
    } else if (rc == ERROR_IO_PENDING) {
        // The library reports later; a pending state past the cluster's time-out ends in Terminate.
        auto limit =
            std::chrono::milliseconds(db_->setting(cl::kPendingTimeoutSetting, cl::kDefaultPendingTimeoutMs));
        // The row is read afresh at each wake-up, because changed_ is shared and is notified for
        // other resources and monitors too.
        bool ended =
            changed_.wait_for(lock, limit, [&] { return db_->find_resource(name, r) && r.state != pending; });
        if (!ended) {
            command(lock, *m, w::kMonTerminate, Writer().text(name), reply);
            // After a time-out, going online ends in Failed, but going offline ends in Offline:
            // once terminated, the resource counts as down and bring returns true.
            set_state(name, online ? ClusterResourceFailed : ClusterResourceOffline);
        }
    } else {
        set_state(r.name, online ? ClusterResourceFailed : ClusterResourceOffline);
    }
    return db_->find_resource(name, r) && r.state == want;
}

// Providers before the resources that depend on them.
std::vector<std::string> Service::dependency_order(const std::string &group)
{
    std::vector<std::string> order;
    std::set<std::string> done;
    std::vector<cl::ResourceRow> all = db_->resources(group);
    // A pass adds each resource whose providers are already done. With rows B (depends on A) and
    // A, the first pass skips B and adds A, the second adds B. At least one is added per pass when
    // there is no cycle; the bound on rounds makes the loop end even with one, leaving its members
    // out of the result.
    for (size_t round = 0; round <= all.size() && order.size() < all.size(); ++round)
        for (const cl::ResourceRow &r : all) {
            if (done.count(r.name))
                continue;
            bool ready = true;
            // A provider that is not in this group's list does not hold a resource back, as it
            // could never become done here.
            for (const std::string &p : db_->depends_on(r.name))
                ready = ready && (done.count(p) ||
                                  !std::any_of(all.begin(), all.end(), [&](auto &x) { return x.name == p; }));
            if (ready) {
                order.push_back(r.name);
                done.insert(r.name);
            }
        }
    return order;
}

// Appends a resource after everything that has to change before it. If C depends on B and B on A,
// bringing C online gives A, B, C, while taking A offline follows the opposite edges and gives C,
// B, A. A name is recorded only after its recursion returns, so the dependencies must be free of
// cycles.
void Service::closure(const std::string &resource, bool online, std::vector<std::string> &order)
{
    if (std::find(order.begin(), order.end(), resource) != order.end())
        return;
    for (const std::string &next : online ? db_->depends_on(resource) : db_->provides_for(resource))
        closure(next, online, order);
    if (std::find(order.begin(), order.end(), resource) == order.end())
        order.push_back(resource);
}

// Thread body behind an online or offline request for one resource. It takes mutex_ itself, so it
// must not be called with the lock held.
void Service::run_resource(std::string resource, bool online)
{
    Lock lock(mutex_);
    std::vector<std::string> order;
    closure(resource, online, order);
    for (const std::string &name : order)
        if (!bring(lock, name, online) && online)
            break;
}

// A deleted resource leaves nothing behind: every monitor that opened it
// closes it (a separate monitor of its own then ends), and its keys go from
// the cluster registry, so that a later resource of the same name starts
// with none of its properties.
void Service::forget(Lock &lock, const std::string &resource)
{
    // Collected first because command releases the lock, and a monitor that ends or starts
    // meanwhile would invalidate an iterator into monitors_. The shared pointers keep the monitors
    // alive through the loop.
    std::vector<std::shared_ptr<Monitor>> holders;
    for (auto &[id, m] : monitors_)
        if (!m->dead && m->fd >= 0 && m->open.count(resource))
            holders.push_back(m);
    for (const std::shared_ptr<Monitor> &m : holders) {
        std::vector<uint8_t> reply;
        command(lock, *m, qv::cluster::wire::kMonClose, Writer().text(resource), reply);
        m->open.erase(resource);
        if (m->key == resource && !m->dead) {
            // Its channel's end ends the process; nothing is left for its end to fail.
            m->dead = true;
            shutdown(m->fd, SHUT_RDWR);
            monitors_.erase(std::to_string(m->node) + "/" + m->key);
        }
    }
    // Deleted only after the monitors have closed the resource, so its library still finds the
    // keys while it closes.
    cl::delete_registry_tree(db_->dir(), "Resources\\" + resource);
}

// Tells every live monitor that a node joined or left: each tells the
// resources open in it and the type libraries it started.
void Service::announce(Lock &lock, bool joined, const std::string &node)
{
    // A snapshot for the same reason as in forget: the lock is released during each command.
    std::vector<std::shared_ptr<Monitor>> live;
    for (auto &[id, m] : monitors_)
        if (!m->dead && m->fd >= 0)
            live.push_back(m);
    for (const std::shared_ptr<Monitor> &m : live) {
        std::vector<uint8_t> reply;
        command(lock, *m, qv::cluster::wire::kMonNodeChange, Writer().u32(joined ? 1 : 0).text(node), reply);
    }
}

// Endless loop that compares the member rows every 200 ms and fails groups over from nodes that
// are not up. Joining and leaving concern the rows only: a node that is down but still has its row
// is not announced as gone.
void Service::watch_nodes()
{
    std::map<uint32_t, std::string> members; // by id: an evicted node's row is gone, its name is kept here
    // Nodes present at the start are recorded here and so are not announced as joining.
    for (const cl::NodeRow &n : db_->nodes())
        members[n.id] = n.name;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Lock lock(mutex_);
        std::vector<cl::NodeRow> nodes = db_->nodes();
        std::map<uint32_t, std::string> now;
        for (const cl::NodeRow &n : nodes)
            now[n.id] = n.name;
        std::map<uint32_t, std::string> before = members;
        members = now;
        for (const auto &[id, name] : now)
            if (!before.count(id))
                announce(lock, true, name);
        for (const auto &[id, name] : before)
            if (!now.count(id))
                announce(lock, false, name);
        std::set<uint32_t> up;
        for (const cl::NodeRow &n : nodes)
            if (cl::node_up(n))
                up.insert(n.id);
        // Each group that is not offline and whose owner is not up gets a new owner. With nodes 2
        // and 3 up and owner 1 down, the lowest id, 2, takes it. With no node up, the group goes
        // offline under its old owner, and later rounds pass it over because it is offline.
        for (cl::GroupRow g : db_->groups()) {
            if (g.state == ClusterGroupOffline || up.count(g.owner))
                continue;
            // The down node's monitors go with it; its resources are offline there.
            for (auto it = monitors_.begin(); it != monitors_.end();)
                if (it->second->node == g.owner) {
                    // This covers every monitor of the node, not only those of this group.
                    // Removing the entries here means the exit threads find nothing and do not
                    // mark the resources Failed over the Offline set below.
                    kill(it->second->pid, SIGKILL);
                    it->second->dead = true;
                    it = monitors_.erase(it);
                } else {
                    ++it;
                }
            // Written straight to the rows, because set_state would recompute the group's state
            // after each one; the group is stored once below with its new state and owner.
            for (const cl::ResourceRow &r : db_->resources(g.name))
                db_->set_resource_state(r.name, ClusterResourceOffline);
            g.state = ClusterGroupOffline;
            if (!up.empty())
                g.owner = *up.begin();
            db_->set_group(g);
            changed_.notify_all();
            if (!up.empty())
                std::thread([this, n = g.name] { run_group(n, true); }).detach();
        }
    }
}

// Brings a group's resources online in dependency order or offline in the reverse. Going online
// stops at the first resource that fails, since later ones may need it; going offline carries on
// regardless. It locks mutex_ itself, so callers must have released it.
void Service::run_group(std::string group, bool online)
{
    Lock lock(mutex_);
    std::vector<std::string> order = dependency_order(group);
    if (!online)
        std::reverse(order.begin(), order.end());
    for (const std::string &name : order)
        if (!bring(lock, name, online) && online)
            break;
    // Ends the pending state the request set, also when nothing changed.
    refresh_group(group);
    changed_.notify_all();
}

std::string Service::node_name(uint32_t id)
{
    for (const cl::NodeRow &n : db_->nodes())
        if (n.id == id)
            return n.name;
    return {};
}

// The prefix of object decides what the bits of kind mean: bit 1 asks for nodes when object is
// empty, for contents after "g" and for dependencies after "r". Kinds can be combined, so 0x9
// lists nodes and then groups. Errors return before out is written, which lets handle send the
// bare code.
uint32_t Service::enumerate(uint32_t kind, const std::string &object, Writer &out)
{
    std::vector<std::pair<uint32_t, std::string>> items;
    if (object.empty()) {
        if (kind & CLUSTER_ENUM_NODE)
            for (const cl::NodeRow &n : db_->nodes())
                items.emplace_back(CLUSTER_ENUM_NODE, n.name);
        if (kind & CLUSTER_ENUM_RESTYPE)
            for (const cl::TypeRow &t : db_->types())
                items.emplace_back(CLUSTER_ENUM_RESTYPE, t.name);
        if (kind & CLUSTER_ENUM_RESOURCE)
            for (const cl::ResourceRow &r : db_->resources())
                items.emplace_back(CLUSTER_ENUM_RESOURCE, r.name);
        if (kind & CLUSTER_ENUM_GROUP)
            for (const cl::GroupRow &g : db_->groups())
                items.emplace_back(CLUSTER_ENUM_GROUP, g.name);
    } else if (object[0] == 'g') {
        // "g<name>": a group's contents.
        cl::GroupRow g;
        if (!db_->find_group(object.substr(1), g))
            return ERROR_GROUP_NOT_FOUND;
        if (kind & CLUSTER_GROUP_ENUM_CONTAINS)
            for (const cl::ResourceRow &r : db_->resources(g.name))
                items.emplace_back(CLUSTER_GROUP_ENUM_CONTAINS, r.name);
    } else {
        // "r<name>": what a resource depends on and what depends on it.
        cl::ResourceRow r;
        if (!db_->find_resource(object.substr(1), r))
            return ERROR_RESOURCE_NOT_FOUND;
        if (kind & CLUSTER_RESOURCE_ENUM_DEPENDS)
            for (const std::string &d : db_->depends_on(r.name))
                items.emplace_back(CLUSTER_RESOURCE_ENUM_DEPENDS, d);
        if (kind & CLUSTER_RESOURCE_ENUM_PROVIDES)
            for (const std::string &p : db_->provides_for(r.name))
                items.emplace_back(CLUSTER_RESOURCE_ENUM_PROVIDES, p);
    }
    out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(items.size()));
    for (auto &[type, name] : items)
        out.u32(type).text(name);
    return ERROR_SUCCESS;
}

// Answers a resource control in two stages: the library in the monitor is asked first, and the
// service steps in only for the codes it knows when the library returns ERROR_INVALID_FUNCTION.
// Where out is left empty, handle sends the returned code alone.
uint32_t Service::control(Lock &lock, const Caller &caller, const std::string &resource,
                          const std::string &node, uint32_t code, const std::vector<uint8_t> &in,
                          uint32_t outSize, Writer &out)
{
    cl::ResourceRow r;
    cl::NodeRow n;
    if (!db_->find_resource(resource, r))
        return ERROR_RESOURCE_NOT_FOUND;
    if (!node.empty() && !db_->find_node(node, n))
        return ERROR_CLUSTER_NODE_NOT_FOUND;
    ParametersKey params;
    uint32_t rc = static_cast<uint32_t>(
        cl::open_registry_key(db_->dir(), "Resources\\" + r.name + "\\Parameters", true, &params.key));
    if (rc != ERROR_SUCCESS)
        return rc;
    // A table holding nothing but its end item, whose Name is null. With no known properties,
    // ResUtilGetAllProperties lists every value of the key as one of its other values.
    static const RESUTIL_PROPERTY_ITEM kNoItems[] = {{}};
    // The type's library answers first, in the monitor of the node given
    // (else the owner's), which opens the resource there if it has not yet.
    {
        cl::GroupRow g;
        if (node.empty() && (!db_->find_group(r.group, g) || !db_->find_node(std::to_string(g.owner), n)))
            return ERROR_HOST_NODE_NOT_AVAILABLE;
        std::shared_ptr<Monitor> m = monitor_for(lock, n, r.separateMonitor ? r.name : "");
        if (!m)
            return RPC_S_SERVER_UNAVAILABLE;
        rc = open_in(lock, m, r);
        if (rc != ERROR_SUCCESS)
            return rc;
        std::vector<uint8_t> reply;
        rc = command(lock, *m, qv::cluster::wire::kMonControl,
                     Writer().text(r.name).u32(code).data(in).u32(outSize), reply);
        bool serviceAnswers = code == CLUSCTL_RESOURCE_GET_RESOURCE_TYPE ||
                              code == CLUSCTL_RESOURCE_UNKNOWN ||
                              code == CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES ||
                              code == CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES ||
                              code == CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES ||
                              code == CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO;
        if (rc != ERROR_INVALID_FUNCTION || !serviceAnswers) {
            return relay(rc, reply, out);
        }
        db_->find_resource(resource, r); // the library may have changed its state meanwhile
    }
    switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
        return answer({}, outSize, out);
    case CLUSCTL_RESOURCE_GET_RESOURCE_TYPE: {
        std::u16string type = wide(r.type);
        // The size includes the terminator, which c_str guarantees: a four-letter type name takes
        // (4 + 1) * 2 = 10 bytes.
        return answer(std::span(reinterpret_cast<const uint8_t *>(type.c_str()), (type.size() + 1) * 2),
                      outSize, out);
    }
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
        DWORD required = 0;
        // The first call has no room and only asks for the size. Even an empty property list holds
        // its u32 count, so ERROR_MORE_DATA is the expected result and any other is passed on.
        rc = ResUtilGetAllProperties(params.key, kNoItems, nullptr, 0, &required, &required);
        if (rc != ERROR_MORE_DATA)
            return rc;
        std::vector<uint8_t> list(required);
        rc = ResUtilGetAllProperties(params.key, kNoItems, list.data(), required, &required, &required);
        return rc == ERROR_SUCCESS ? answer(list, outSize, out) : rc;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES: {
        std::vector<cl::ListProperty> props;
        // The list must parse before anything is stored. Validation ends after this check, so it
        // accepts any well-formed list whatever its names and values.
        if (!cl::parse_property_list(in, props))
            return ERROR_INVALID_DATA;
        if (code == CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES)
            return answer({}, outSize, out);
        if (!caller.admin)
            return ERROR_ACCESS_DENIED;
        rc = ResUtilSetPrivatePropertyList(params.key, const_cast<uint8_t *>(in.data()),
                                           static_cast<DWORD>(in.size()));
        if (rc != ERROR_SUCCESS)
            return rc;
        answer({}, outSize, out);
        // Stored; a resource that is online takes the values when it next comes online.
        if (online_or_pending(r.state)) {
            // answer has already put a success reply in out, so the whole reply is replaced, not
            // appended to. The code tells the caller that the values are stored but not yet in
            // use.
            Writer stored;
            stored.u32(ERROR_RESOURCE_PROPERTIES_STORED).u32(0).data({});
            out = stored;
            return ERROR_RESOURCE_PROPERTIES_STORED;
        }
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

uint32_t Service::type_control(Lock &lock, const Caller &caller, const std::string &type,
                               const std::string &node, uint32_t code, const std::vector<uint8_t> &in,
                               uint32_t outSize, Writer &out)
{
    cl::TypeRow t;
    cl::NodeRow n;
    if (!db_->find_type(type, t))
        return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
    if (!node.empty() && !db_->find_node(node, n))
        return ERROR_CLUSTER_NODE_NOT_FOUND;
    // The type's library answers first, in the shared monitor of the node
    // given (else the caller's); what it declines the service answers.
    if (node.empty() && !db_->find_node(std::to_string(caller.node), n))
        return ERROR_HOST_NODE_NOT_AVAILABLE;
    std::shared_ptr<Monitor> m = monitor_for(lock, n, "");
    if (!m)
        return RPC_S_SERVER_UNAVAILABLE;
    std::vector<uint8_t> reply;
    uint32_t rc = command(lock, *m, qv::cluster::wire::kMonTypeControl,
                          Writer().text(t.name).text(t.library).u32(code).data(in).u32(outSize), reply);
    // Any other result, a failure included, is taken as the library's own answer and passed on
    // with its data.
    if (rc != ERROR_INVALID_FUNCTION)
        return relay(rc, reply, out);
    if (code == CLUSCTL_RESOURCE_TYPE_UNKNOWN)
        return answer({}, outSize, out);
    return ERROR_INVALID_FUNCTION;
}

// Decodes one request and returns the reply, or nullopt to make serve drop the connection. Each
// case reads all its fields before it checks in.done(), so a malformed payload is turned away
// before anything changes. mutex_ is held throughout, except where a control or a delete waits for
// a monitor.
std::optional<std::vector<uint8_t>> Service::handle(Caller &caller, uint32_t type, Reader &in)
{
    namespace w = qv::cluster::wire;
    Lock lock(mutex_);
    Writer out;
    std::string error;
    // When a case has already written its reply, rc is ignored, which is why such cases end with
    // result(0). Otherwise the reply is the bare code: an unknown group gives just the u32 5013.
    auto result = [&](uint32_t rc) -> std::optional<std::vector<uint8_t>> {
        if (!in.done())
            return std::nullopt;
        if (out.bytes().empty())
            out.u32(rc);
        return out.bytes();
    };
    // Everything but a hello needs a member's connection; every change an administrator.
    if (type != w::kHello && !caller.node) {
        (void)in.data();
        return std::nullopt;
    }
    auto change = [&]() { return caller.admin; };
    switch (type) {
    case w::kHello: {
        std::string machine = in.text();
        std::error_code ec;
        // The path must equal the machine path in the node's row after normalizing, so "/m/./a"
        // matches "/m/a". A relative path is resolved against the service's working directory, not
        // the client's.
        std::string absolute = std::filesystem::absolute(machine, ec).lexically_normal().string();
        for (const cl::NodeRow &n : db_->nodes())
            if (n.machine == absolute)
                caller.node = n.id;
        if (in.done())
            out.u32(caller.node ? ERROR_SUCCESS : ERROR_CLUSTER_NODE_NOT_FOUND).u32(caller.node);
        return result(0);
    }
    case w::kEnum: {
        uint32_t kind = in.u32();
        std::string object = in.text();
        if (!in.done())
            return std::nullopt;
        Writer list;
        uint32_t rc = enumerate(kind, object, list);
        if (rc == ERROR_SUCCESS)
            out = list;
        return result(rc);
    }
    case w::kNodeInfo: {
        std::string name = in.text();
        cl::NodeRow n;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_node(name, n))
            return result(ERROR_CLUSTER_NODE_NOT_FOUND);
        out.u32(ERROR_SUCCESS).u32(n.id).u32(cl::node_up(n) ? ClusterNodeUp : ClusterNodeDown).text(n.name);
        return result(0);
    }
    case w::kGroupInfo: {
        std::string name = in.text();
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(g.state)).text(node_name(g.owner)).text(g.name);
        return result(0);
    }
    case w::kCreateGroup: {
        std::string name = in.text();
        cl::GroupRow g;
        cl::ResourceRow r;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (name.empty())
            return result(ERROR_INVALID_PARAMETER);
        // Groups and resources share one set of names: creating either is refused when the other
        // already uses the name.
        if (db_->find_group(name, g) || db_->find_resource(name, r))
            return result(ERROR_OBJECT_ALREADY_EXISTS);
        // A new group belongs to the node the request came from and starts offline.
        return result(db_->add_group({name, caller.node, ClusterGroupOffline}, error) ? 0
                                                                                      : ERROR_GEN_FAILURE);
    }
    case w::kDeleteGroup: {
        std::string name = in.text();
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!db_->resources(g.name).empty())
            return result(ERROR_DIR_NOT_EMPTY);
        return result(db_->remove_group(g.name) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kResourceInfo: {
        std::string name = in.text();
        cl::ResourceRow r;
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        db_->find_group(r.group, g);
        out.u32(ERROR_SUCCESS)
            .u32(static_cast<uint32_t>(r.state))
            .text(node_name(g.owner))
            .text(r.group)
            .text(r.type)
            .text(r.name);
        return result(0);
    }
    case w::kCreateResource: {
        std::string group = in.text(), name = in.text(), typeName = in.text();
        uint32_t flags = in.u32();
        cl::GroupRow g;
        cl::ResourceRow r;
        cl::TypeRow t;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(group, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!db_->find_type(typeName, t))
            return result(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
        // Separate monitor is the only flag accepted. A value of 3 leaves 2 after the mask and is
        // refused.
        if (name.empty() || (flags & ~uint32_t{CLUSTER_RESOURCE_SEPARATE_MONITOR}))
            return result(ERROR_INVALID_PARAMETER);
        if (db_->find_resource(name, r) || db_->find_group(name, g))
            return result(ERROR_OBJECT_ALREADY_EXISTS);
        // The key is made before the row, so a resource is not added when its Parameters key
        // cannot be created.
        ParametersKey params;
        if (cl::open_registry_key(db_->dir(), "Resources\\" + name + "\\Parameters", true, &params.key) != 0)
            return result(ERROR_GEN_FAILURE);
        return result(
            db_->add_resource({name, group, t.name, (flags & CLUSTER_RESOURCE_SEPARATE_MONITOR) != 0,
                               ClusterResourceOffline},
                              error)
                ? 0
                : ERROR_GEN_FAILURE);
    }
    case w::kDeleteResource: {
        std::string name = in.text();
        cl::ResourceRow r;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        if (online_or_pending(r.state))
            return result(ERROR_RESOURCE_ONLINE);
        // The row goes first because forget releases the lock: a request arriving in between finds
        // no resource and cannot open it in a monitor again.
        if (!db_->remove_resource(r.name))
            return result(ERROR_GEN_FAILURE);
        forget(lock, r.name);
        return result(ERROR_SUCCESS);
    }
    case w::kDependency: {
        uint32_t add = in.u32();
        std::string name = in.text(), provider = in.text();
        cl::ResourceRow r, p;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_resource(name, r) || !db_->find_resource(provider, p))
            return result(ERROR_RESOURCE_NOT_FOUND);
        if (!add)
            return result(db_->remove_dependency(r.name, p.name) ? 0 : kDependencyNotFound);
        // Both in one group, and no resource may come to depend on itself.
        if (strcasecmp(r.group.c_str(), p.group.c_str()) != 0 || r.name == p.name)
            return result(ERROR_INVALID_PARAMETER);
        for (const std::string &d : db_->depends_on(r.name))
            if (d == p.name)
                return result(kDependencyExists);
        return result(db_->add_dependency(r.name, p.name, error) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kQuorum: {
        if (!in.done())
            return std::nullopt;
        std::string q = db_->quorum_resource();
        if (q.empty())
            return result(ERROR_RESOURCE_NOT_FOUND);
        out.u32(ERROR_SUCCESS).text(q).text("");
        return result(0);
    }
    case w::kCreateType: {
        cl::TypeRow t;
        t.name = in.text();
        t.display = in.text();
        t.library = in.text();
        t.looksAliveMs = in.u32();
        t.isAliveMs = in.u32();
        cl::TypeRow existing;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (t.name.empty() || t.library.empty())
            return result(ERROR_INVALID_PARAMETER);
        if (db_->find_type(t.name, existing))
            return result(ERROR_ALREADY_EXISTS);
        return result(db_->add_type(t, error) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kDeleteType: {
        std::string name = in.text();
        cl::TypeRow t;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_type(name, t))
            return result(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
        // A type still used by a resource stays, because open_in needs its row to find the
        // library.
        for (const cl::ResourceRow &r : db_->resources())
            if (r.type == t.name)
                return result(ERROR_DIR_NOT_EMPTY);
        return result(db_->remove_type(t.name) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kMoveGroup: {
        std::string name = in.text(), node = in.text();
        cl::GroupRow g;
        cl::NodeRow to;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!node.empty() && !db_->find_node(node, to))
            return result(ERROR_CLUSTER_NODE_NOT_FOUND);
        if (g.state == ClusterGroupPending)
            return result(ERROR_INVALID_STATE);
        if (node.empty()) {
            // The next up node after the owner, in id order, wrapping.
            std::vector<cl::NodeRow> nodes = db_->nodes();
            to = {};
            // The first pass looks only above the owner's id, the second at all other nodes. With
            // 1, 2 and 3 up, owner 2 gives 3; owner 3 finds nothing in the first pass and gives 1
            // in the second. An id of 0 means no node was found.
            for (int pass = 0; pass < 2 && !to.id; ++pass)
                for (const cl::NodeRow &n : nodes)
                    if (n.id != g.owner && (pass == 1 || n.id > g.owner) && cl::node_up(n)) {
                        to = n;
                        break;
                    }
        }
        if (!to.id || !cl::node_up(to))
            return result(ERROR_HOST_NODE_NOT_AVAILABLE);
        if (g.state == ClusterGroupOffline || g.state == ClusterGroupFailed) {
            // An offline group only changes owner.
            g.owner = to.id;
            if (!db_->set_group(g))
                return result(ERROR_GEN_FAILURE);
            out.u32(ERROR_SUCCESS).text(to.name);
            return result(0);
        }
        // Offline where it is, then online on the new owner. Pending from
        // now on: a caller polling for the move's end never takes the state
        // it had before the move for it.
        g.state = ClusterGroupPending;
        if (!db_->set_group(g))
            return result(ERROR_GEN_FAILURE);
        // Without this entry refresh_group would report the group Offline between the two halves
        // of the move, and a polling client would take the move as finished.
        moving_.insert(g.name);
        changed_.notify_all();
        // The owner changes only after the offline half, because bring picks the monitor by the
        // group's current owner and the resources must go down where they run. run_group locks
        // mutex_ itself, hence the unlock before the second half.
        std::thread([this, n = g.name, id = to.id] {
            run_group(n, false);
            Lock lock(mutex_);
            cl::GroupRow moved;
            if (!db_->find_group(n, moved)) {
                // An empty group can be deleted during its move. Its name must still leave
                // moving_, or a later group of that name would stay Pending.
                moving_.erase(n);
                return;
            }
            moved.owner = id;
            db_->set_group(moved);
            lock.unlock();
            run_group(n, true);
            lock.lock();
            // Removed before refresh_group, which would otherwise still find the name and keep the
            // group Pending.
            moving_.erase(n);
            refresh_group(n);
            changed_.notify_all();
        }).detach();
        return result(ERROR_IO_PENDING);
    }
    case w::kOnlineGroup:
    case w::kOfflineGroup: {
        std::string name = in.text();
        cl::GroupRow g;
        cl::NodeRow owner;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        bool online = type == w::kOnlineGroup;
        if ((online && g.state == ClusterGroupOnline) || (!online && g.state == ClusterGroupOffline))
            return result(ERROR_SUCCESS);
        if (g.state == ClusterGroupPending)
            return result(ERROR_INVALID_STATE);
        // Only going online needs the owner to be up; an offline request goes ahead without this
        // check.
        if (online && (!db_->find_node(std::to_string(g.owner), owner) || !cl::node_up(owner)))
            return result(ERROR_HOST_NODE_NOT_AVAILABLE);
        // Pending from the answer on, as for a move.
        g.state = ClusterGroupPending;
        if (!db_->set_group(g))
            return result(ERROR_GEN_FAILURE);
        changed_.notify_all();
        std::thread([this, n = g.name, online] { run_group(n, online); }).detach();
        return result(ERROR_IO_PENDING);
    }
    case w::kOnlineResource:
    case w::kOfflineResource: {
        std::string name = in.text();
        cl::ResourceRow r;
        cl::GroupRow g;
        cl::NodeRow owner;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        bool online = type == w::kOnlineResource;
        if (r.state == (online ? ClusterResourceOnline : ClusterResourceOffline))
            return result(ERROR_SUCCESS);
        if (r.state == ClusterResourceOnlinePending || r.state == ClusterResourceOfflinePending)
            return result(ERROR_INVALID_STATE);
        if (online && (!db_->find_group(r.group, g) || !db_->find_node(std::to_string(g.owner), owner) ||
                       !cl::node_up(owner)))
            return result(ERROR_HOST_NODE_NOT_AVAILABLE);
        // Pending from the answer on: a caller polling for the end never takes
        // the state it had before for it.
        set_state(r.name, online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending);
        std::thread([this, n = r.name, online] { run_resource(n, online); }).detach();
        return result(ERROR_IO_PENDING);
    }
    case w::kResourceStatus: {
        std::string name = in.text();
        uint32_t state = in.u32();
        cl::ResourceRow r;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        // This is how a library that answered ERROR_IO_PENDING reports its outcome: set_state
        // wakes the bring that waits for it. The state travels unsigned, so the cast turns
        // 0xFFFFFFFF back into -1, the unknown state.
        set_state(r.name, static_cast<int32_t>(state));
        return result(ERROR_SUCCESS);
    }
    case w::kControl:
    case w::kTypeControl: {
        std::string object = in.text(), node = in.text();
        uint32_t code = in.u32();
        std::vector<uint8_t> data = in.data();
        uint32_t outSize = in.u32();
        if (!in.done())
            return std::nullopt;
        // Kept apart from out so that an early error, which writes nothing, still gets the bare
        // code from result, while a full answer with its size and data replaces out.
        Writer reply;
        uint32_t rc = type == w::kControl
                          ? control(lock, caller, object, node, code, data, outSize, reply)
                          : type_control(lock, caller, object, node, code, data, outSize, reply);
        if (!reply.bytes().empty())
            out = reply;
        return result(rc);
    }
    default:
        return std::nullopt;
    }
}

} // namespace simclus
