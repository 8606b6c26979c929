/*
 * Keeps cluster membership in step between the cluster database and the directories of the member
 * machines. A join or an eviction first changes the node rows, then the "cluster" entry in the
 * machine's machine.json, and last calls publish, which rewrites the hosts table and the NodeNames
 * registry value of each member. publish works from the rows as they stand, so the database has to
 * be changed before it runs. Separate queries tell which cluster a machine names and whether a
 * node's recorded process exists.
 */
#include "qv/cluster/membership.h"

#include "qv/ksock.h"
#include "qv/registry.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qv::cluster
{

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *kComputerName =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
    "ActiveComputerName";
constexpr const char *kClusSvcParameters =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\"
    "Parameters";

// Parses without exceptions: bad syntax yields a discarded value, which is reported as false just
// like a missing file or a document whose top level is not an object.
bool read_json(const std::string &path, json &out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    out = json::parse(in, nullptr, false);
    return !out.is_discarded() && out.is_object();
}

bool write_json(const std::string &path, const json &doc)
{
    // The new text goes to a neighbouring file that is then renamed over the old one, so a reader
    // doesn't meet a half-written document. The inner scope closes the stream, flushing its
    // buffer, before the rename.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << doc.dump(2) << "\n";
        if (!out)
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// An empty clusterDir removes the entry, which is how an eviction marks the machine as free. The
// other keys of machine.json are read and written back.
bool set_cluster(const std::string &machineDir, const std::string &clusterDir, std::string &error)
{
    json doc;
    std::string path = machineDir + "/machine.json";
    if (!read_json(path, doc)) {
        error = machineDir + " is not a machine (no readable machine.json)";
        return false;
    }
    if (clusterDir.empty())
        doc.erase("cluster");
    else
        doc["cluster"] = clusterDir;
    if (!write_json(path, doc)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Changes ASCII letters only, whatever the locale, so 'a' (97) becomes 'A' (65) and other bytes
// pass through. Names put in the sets for write_hosts_table must go through this, since that is
// the form it looks up.
std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

bool write_hosts(const std::string &machineDir, const std::vector<NodeRow> &members,
                 const std::set<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const NodeRow &m : members)
        entries.emplace_back(m.name, m.machine);
    return write_hosts_table(machineDir, entries, names);
}

// The key path is created first because a machine may not have it yet. An empty member list writes
// an empty NodeNames, which is what a machine that has left receives.
bool write_node_names(const std::string &machineDir, const std::vector<NodeRow> &members, std::string &error)
{
    std::shared_ptr<qv::reg::Registry> reg;
    std::vector<std::string> names;
    for (const NodeRow &m : members)
        names.push_back(m.name);
    if (qv::reg::Registry::open(machineDir, reg) != qv::reg::Status::ok ||
        reg->create_key_path(kClusSvcParameters) != qv::reg::Status::ok ||
        reg->set_multi_string(kClusSvcParameters, "NodeNames", names) != qv::reg::Status::ok) {
        error = "cannot write NodeNames in the registry of " + machineDir;
        return false;
    }
    return true;
}

// Brings every member's hosts table and NodeNames in line with the nodes;
// `former` is a machine that has just left (its tables lose the members).
bool publish(ClusterDb &db, const NodeRow *former, std::string &error)
{
    std::vector<NodeRow> members = db.nodes();
    // These are the names whose old lines are dropped, not the ones written. If C leaves A and B,
    // the set is A, B and C: the tables of A and B lose all three lines and get A and B back,
    // while C's table loses them and gets none.
    std::set<std::string> names;
    for (const NodeRow &m : members)
        names.insert(upper(m.name));
    if (former)
        names.insert(upper(former->name));
    for (const NodeRow &m : members)
        if (!write_hosts(m.machine, members, names) || !write_node_names(m.machine, members, error)) {
            // write_hosts gives no text of its own, but write_node_names does, so the general
            // message is used only when error is still empty.
            if (error.empty())
                error = "cannot write the hosts table of " + m.machine;
            return false;
        }
    if (former &&
        (!write_hosts(former->machine, {}, names) || !write_node_names(former->machine, {}, error))) {
        if (error.empty())
            error = "cannot write the hosts table of " + former->machine;
        return false;
    }
    return true;
}

} // namespace

// Returns an empty string when machine.json can't be read, has no "cluster" entry or holds
// something other than a string there. join_machine takes empty to mean that the machine is free.
std::string cluster_of_machine(const std::string &machineDir)
{
    json doc;
    if (!read_json(machineDir + "/machine.json", doc))
        return {};
    auto it = doc.find("cluster");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool join_machine(ClusterDb &db, const std::string &machineDir, NodeRow &out, std::string &error)
{
    std::error_code ec;
    // Made absolute because the path is stored in the node row and used later from processes that
    // may have another working directory.
    std::string machine = fs::absolute(machineDir, ec).lexically_normal().string();
    std::string current = cluster_of_machine(machine);
    if (!current.empty()) {
        error = machine + " is already a node of " + current;
        return false;
    }
    std::shared_ptr<qv::reg::Registry> reg;
    std::string name;
    if (!fs::exists(machine + "/machine.json", ec) ||
        qv::reg::Registry::open(machine, reg) != qv::reg::Status::ok ||
        reg->get_string(kComputerName, "ComputerName", name) != qv::reg::Status::ok || name.empty()) {
        error = machine + " is not a machine with a computer name (simctl machine create makes one)";
        return false;
    }
    uint32_t id = 0;
    if (!db.add_node(name, machine, id, error)) {
        error = "cannot add " + name + ": " + error;
        return false;
    }
    out = {id, name, machine};
    std::string clusterDir = fs::absolute(db.dir(), ec).lexically_normal().string();
    // The row is added first, as that step can refuse the node and supplies its id. If
    // machine.json can't be updated the row is taken out again, so the database does not list a
    // machine that names no cluster.
    if (!set_cluster(machine, clusterDir, error)) {
        db.remove_node(id);
        return false;
    }
    return publish(db, nullptr, error);
}

bool evict_node(ClusterDb &db, const std::string &node, std::string &error)
{
    // This copy outlives the row in the database; the machine directory and the id are still
    // needed after remove_node.
    NodeRow row;
    if (!db.find_node(node, row)) {
        error = "no node " + node;
        return false;
    }
    if (!db.remove_node(row.id)) {
        error = "cannot remove " + row.name;
        return false;
    }
    // Groups it owned have no owner until a node takes them.
    for (GroupRow g : db.groups())
        if (g.owner == row.id) {
            g.owner = 0;
            db.set_group(g);
        }
    return set_cluster(row.machine, "", error) && publish(db, &row, error);
}

// Replaces the lines of the given names and keeps the others in order, with the new entries at the
// end. Names must be in upper case. A missing file counts as empty, so the table is created on
// first use.
bool write_hosts_table(const std::string &machineDir,
                       const std::vector<std::pair<std::string, std::string>> &entries,
                       const std::set<std::string> &names)
{
    std::string path = machineDir + "/hosts";
    std::ifstream in(path);
    std::string line, kept;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string host;
        // Only the first field is compared. A blank line has none and is kept.
        if (fields >> host && names.count(upper(host)))
            continue;
        kept += line + "\n";
    }
    in.close();
    for (const auto &[name, dir] : entries)
        kept += name + " " + dir + "\n";
    std::ofstream out(path, std::ios::trunc);
    out << kept;
    return static_cast<bool>(out);
}

bool node_up(const NodeRow &node)
{
    std::ifstream in(node.machine + "/" + qv::ksock::kPidPath);
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return false;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM also means it
    // exists, but belongs to another user. Zero and negative numbers were refused above because
    // kill would take them as process groups.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace qv::cluster
