// simctl fabric: create a fabric directory, start and stop its simsan, and
// add or remove LUNs of a running fabric.
//
//   simctl fabric create [DIR] [--topology FILE|families] [--host NAME]
//   simctl fabric start|stop|reload [DIR]
//   simctl fabric add-lun [DIR] --array NAME --lun N --size SIZE [--name TEXT] [--owner CONTROLLER]
//   simctl fabric remove-lun [DIR] --array NAME --lun N
#include "command.h"
#include "fabric_dir.h"

#include "qv/san/admin.h"
#include "qv/san/daemon.h"
#include "qv/san/fabric.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;
namespace san = qv::san;

// Creates and edits the stored topology of a fabric directory and controls the simsan process
// serving it. run_fabric separates directory and options, makes the path absolute and picks the
// handler. Adding or removing a LUN loads the topology, changes it in memory, saves it and only
// then asks a running simsan to reload. The saved topology is therefore the state that counts, and
// the process follows it.
constexpr const char *kUsage = "create|start|stop|reload|add-lun|remove-lun [DIR] [options]";
// The limit, in seconds, passed for both starting and stopping simsan.
constexpr int kTimeoutSeconds = 30;

// Returns the exit code as well as printing, so handlers can end with "return usage()".
int usage()
{
    report_error("fabric",
                 std::string("usage: simctl fabric ") + kUsage +
                     "\n  create [DIR] [--topology FILE|families] [--host NAME]"
                     "\n  add-lun [DIR] --array NAME --lun N --size SIZE [--name TEXT] [--owner CONTROLLER]"
                     "\n  remove-lun [DIR] --array NAME --lun N");
    return kExitUsage;
}

// The arguments after the verb: one optional directory and --options.
bool split(const std::vector<std::string> &args, std::string &dir,
           std::map<std::string, std::string> &options)
{
    // Starts at 1 because args[0] is the verb. "add-lun d --lun 5" gives dir "d" and options {lun:
    // 5}; a second plain word is refused.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) == 0) {
            // Every option takes the next word as its value, so one at the end is an error. An
            // option given twice keeps its last value.
            if (i + 1 >= args.size())
                return false;
            options[a.substr(2)] = args[++i];
        } else if (dir.empty()) {
            dir = a;
        } else {
            return false;
        }
    }
    return true;
}

// Picks one of three topologies: the built-in one with every family, one parsed from a file, or
// the default. The host name option goes into the two built-in ones, as DEFAULT when not given.
int create(const std::string &dir, const std::map<std::string, std::string> &options)
{
    san::Topology topology;
    std::string error;
    auto host = options.find("host");
    auto file = options.find("topology");
    // Unknown options are refused before anything is read or written.
    for (auto &[k, v] : options)
        if (k != "host" && k != "topology")
            return usage();
    if (file != options.end() && file->second == "families") {
        // The built-in fabric with an array of every family.
        topology = san::families_topology(host == options.end() ? "DEFAULT" : host->second);
    } else if (file != options.end()) {
        std::ifstream in(file->second);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream failed, which is how the message below
        // tells a read failure from a parse error.
        if (!in || !san::parse_topology(text.str(), topology, error)) {
            report_error("fabric", in ? file->second + ": " + error : "cannot read " + file->second);
            return kExitFailed;
        }
    } else {
        topology = san::default_topology(host == options.end() ? "DEFAULT" : host->second);
    }
    if (!san::create_fabric(dir, topology, error)) {
        report_error("fabric", error);
        return kExitFailed;
    }
    size_t luns = 0;
    for (const auto &a : topology.arrays)
        luns += a.luns.size();
    std::cout << "created fabric " << topology.name << " in " << dir << " (" << topology.arrays.size()
              << " arrays, " << luns << " LUNs, " << topology.hosts.size() << " hosts)\n";
    return kExitOk;
}

// Tells a running simsan about a changed fabric.json; a stopped one reads
// it when it starts.
void reload_if_running(const std::string &dir)
{
    // A pid of 0 means no simsan runs for this directory, so there is nobody to tell.
    if (!san::simsan_pid(dir))
        return;
    std::string reply, error;
    // Only reported: the change is already saved by now, and the calling command still counts as
    // done.
    if (!san::reload_fabric(dir, &reply, &error))
        report_error("fabric", "simsan did not take the change: " + error);
}

// Builds the new LUN from the options, fills in what was left out, and saves the topology only
// after it has passed through the parser.
int add_lun(const std::string &dir, const std::map<std::string, std::string> &options)
{
    auto get = [&](const char *k) {
        auto it = options.find(k);
        return it == options.end() ? std::string() : it->second;
    };
    std::string arrayName = get("array"), lunText = get("lun"), sizeText = get("size");
    if (arrayName.empty() || lunText.empty() || sizeText.empty())
        return usage();
    san::Topology t;
    std::string error;
    if (!san::load_topology(dir, t, error)) {
        report_error("fabric", error);
        return kExitFailed;
    }
    auto it = std::find_if(t.arrays.begin(), t.arrays.end(), [&](auto &a) { return a.name == arrayName; });
    if (it == t.arrays.end()) {
        report_error("fabric", "no array \"" + arrayName + "\" in " + dir);
        return kExitFailed;
    }
    char *end = nullptr;
    unsigned long number = std::strtoul(lunText.c_str(), &end, 10);
    san::LunConfig lun;
    lun.lun = static_cast<uint32_t>(number);
    // *end must be the terminating null, so "12x" is refused although strtoul reads 12 from it.
    // The number is checked at full width, before the value cut to 32 bits is used.
    if (!end || *end || number >= 16384 || !san::parse_size(sizeText, lun.sizeBytes)) {
        report_error("fabric", "--lun takes 0 to 16383 and --size a size such as 256MiB");
        return kExitUsage;
    }
    // Without a name, LUN 5 of array A is called "A-lun5".
    lun.name = get("name").empty() ? arrayName + "-lun" + lunText : get("name");
    lun.naa = san::derive_naa(*it, lun.lun);
    // Device numbers must not repeat within an array. LUN 5 tries 0x105 first; if another LUN
    // holds that, 0x106 is tried, and so on up to a free one.
    uint32_t devnum = 0x100 + lun.lun;
    while (std::any_of(it->luns.begin(), it->luns.end(), [&](auto &l) { return l.devnum == devnum; }))
        ++devnum;
    lun.devnum = devnum;
    std::string owner = get("owner");
    // The owner is stored as the controller's index, not its name. With no owner option the
    // LunConfig defaults stay in place.
    for (size_t c = 0; c < it->controllers.size(); ++c)
        if (it->controllers[c].name == owner)
            lun.owner = lun.defaultOwner = static_cast<uint32_t>(c);
    it->luns.push_back(lun);
    // Presented to every host the array already presents LUNs to.
    if (it->masking.empty())
        for (const auto &h : t.hosts)
            it->masking.push_back({h.name, {}});
    // An array without masking has just been given an entry for each host, so with hosts h1 and h2
    // the new LUN is added to two lists. Existing entries keep their LUNs and gain this one.
    for (auto &m : it->masking)
        m.luns.push_back(lun.lun);
    // Written out as JSON and parsed again, so that an edited topology meets the same parser as
    // one from a file. A refusal leaves the stored topology as it was.
    san::Topology checked;
    if (!san::parse_topology(san::topology_to_json(t), checked, error) ||
        !san::save_topology(dir, checked, error)) {
        report_error("fabric", error);
        return kExitFailed;
    }
    reload_if_running(dir);
    std::cout << "added LUN " << lun.lun << " (" << san::format_size(lun.sizeBytes) << ") to " << arrayName
              << "\n";
    return kExitOk;
}

// Takes the LUN out of the array and out of each host's masking, saves, and deletes its data last.
int remove_lun(const std::string &dir, const std::map<std::string, std::string> &options)
{
    auto a = options.find("array"), l = options.find("lun");
    if (a == options.end() || l == options.end())
        return usage();
    san::Topology t;
    std::string error;
    if (!san::load_topology(dir, t, error)) {
        report_error("fabric", error);
        return kExitFailed;
    }
    auto it = std::find_if(t.arrays.begin(), t.arrays.end(), [&](auto &x) { return x.name == a->second; });
    if (it == t.arrays.end()) {
        report_error("fabric", "no array \"" + a->second + "\" in " + dir);
        return kExitFailed;
    }
    auto lun = std::find_if(it->luns.begin(), it->luns.end(),
                            [&](auto &x) { return std::to_string(x.lun) == l->second; });
    if (lun == it->luns.end()) {
        report_error("fabric", "array " + a->second + " has no LUN " + l->second);
        return kExitFailed;
    }
    // The path and number are taken now because erase invalidates the lun iterator they are read
    // through.
    std::string backing = san::lun_backing_path(dir, *it, *lun);
    uint32_t number = lun->lun;
    it->luns.erase(lun);
    // A number left behind here would present a LUN the array no longer has.
    for (auto &m : it->masking)
        std::erase(m.luns, number);
    if (!san::save_topology(dir, t, error)) {
        report_error("fabric", error);
        return kExitFailed;
    }
    reload_if_running(dir);
    // The volume is gone from the array: so is its data.
    std::error_code ec;
    // Comes after the save, so a failed save returns with the data still there. With ec passed, a
    // backing file that does not exist raises no exception.
    fs::remove(backing, ec);
    std::cout << "removed LUN " << number << " from " << a->second << "\n";
    return kExitOk;
}

int run_fabric(const Invocation &invocation)
{
    const auto &args = invocation.args;
    if (args.empty())
        return usage();
    std::string given;
    std::map<std::string, std::string> options;
    if (!split(args, given, options))
        return usage();
    std::error_code ec;
    // Made absolute and normalised, so the handlers do not depend on how the path was typed:
    // "../f" given in /a/b becomes /a/f.
    std::string dir = fs::absolute(fabric_dir_for(given), ec).lexically_normal().string();
    const std::string &verb = args[0];
    if (verb == "create")
        return create(dir, options);
    if (verb == "add-lun")
        return add_lun(dir, options);
    if (verb == "remove-lun")
        return remove_lun(dir, options);
    // The verbs below take no options; those that do have returned already.
    if (!options.empty())
        return usage();
    std::string error;
    if (verb == "start") {
        if (!san::start_simsan(dir, san::simsan_program(invocation.self), kTimeoutSeconds, &error)) {
            report_error("fabric", error);
            return kExitFailed;
        }
        std::cout << "simsan serves " << dir << " (pid " << san::simsan_pid(dir) << ")\n";
        return kExitOk;
    }
    if (verb == "stop") {
        if (!san::stop_simsan(dir, kTimeoutSeconds, &error)) {
            report_error("fabric", error);
            return kExitFailed;
        }
        std::cout << "simsan stopped for " << dir << "\n";
        return kExitOk;
    }
    if (verb == "reload") {
        std::string reply;
        if (!san::reload_fabric(dir, &reply, &error)) {
            report_error("fabric", error);
            return kExitFailed;
        }
        std::cout << reply << "\n";
        return kExitOk;
    }
    return usage();
}

} // namespace

// The order is the given directory, then $QV_FABRIC, then a place relative to the executable:
// /b/x/y/simctl leads to /b/fabrics/default. The fault command uses it too, so both commands agree
// on the default fabric.
std::string fabric_dir_for(const std::string &given)
{
    if (!given.empty())
        return given;
    if (const char *env = std::getenv("QV_FABRIC"); env && *env)
        return env;
    fs::path dir = fs::path(self_path()).parent_path() / ".." / ".." / "fabrics" / "default";
    return dir.lexically_normal().string();
}

extern const Command fabric_command = {
    "fabric", kUsage, "create a fabric, start or stop its simsan, add or remove LUNs", run_fabric, false,
};

} // namespace simctl
