/*
 * Lists a machine's volumes and ties each path printed by the display program to a link of the
 * fabric. Two parsers turn program output into records, and resolve_volumes() joins these with the
 * topology: SCSI port number to HBA, bus to HBA port, interface name to array port.
 * MachineVolumes::open() has to succeed first, as it loads the topology and host name that read()
 * works with. read() runs the programs, looks up the HBA names in the registry and resolves the
 * result; wait_all_alive() repeats it until the volumes are complete or time is up.
 */
#include "qvflap/volumes.h"

#include "qvflap/process.h"

#include "qv/registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qvflap
{
namespace
{

// The carriage return is stripped too, so text with CRLF line ends parses alike. A string of
// blanks alone becomes empty.
std::string trim(const std::string &s)
{
    size_t from = s.find_first_not_of(" \t\r"), to = s.find_last_not_of(" \t\r");
    return from == std::string::npos ? std::string() : s.substr(from, to - from + 1);
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The empty string is ruled out by hand, because all_of is true for an empty range.
bool all_hex(const std::string &s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// The value after "name=" up to the first blank (or the line's end).
std::string value_after(const std::string &line, const std::string &name)
{
    size_t at = line.find(name);
    if (at == std::string::npos)
        return {};
    std::string rest = line.substr(at + name.size());
    return rest.substr(0, rest.find_first_of(" \t"));
}

// A path row: "<bus id> portP\pathB\tgtT\lunL <native> <interface> <mode>
// <state> <Q-IOs> <errors>"; the interface name may hold blanks.
bool parse_row(const std::string &line, DisplayPath &path)
{
    // The interface group is greedy and gives back just enough for the mode, the state and two
    // counts. In "1 port3\path0\tgt0\lun5 c3t0d5 SP A0 active alive 0 0" it takes "SP A0" and the
    // mode is "active". A row whose state is neither alive nor dead does not match.
    static const std::regex row(
        R"(^\s*\d+\s+port(\d+)\\path(\d+)\\tgt(\d+)\\lun(\d+)\s+\S+\s+(.*\S)\s+(\S+)\s+)"
        R"((alive|dead)\s+\d+\s+\d+\s*$)");
    std::smatch m;
    if (!std::regex_match(line, m, row))
        return false;
    path.scsiPort = static_cast<uint32_t>(std::stoul(m[1]));
    path.bus = static_cast<uint32_t>(std::stoul(m[2]));
    path.target = static_cast<uint32_t>(std::stoul(m[3]));
    path.lun = static_cast<uint32_t>(std::stoul(m[4]));
    path.interfaceName = m[5];
    path.mode = m[6];
    path.alive = m[7] == "alive";
    return true;
}

// The owner on an "Owner: default=SP A, current=SP B" line.
std::string owner_after(const std::string &line, const std::string &name)
{
    // The value ends at a comma or tab, not at a blank, since the owner has one inside: "default="
    // on the line above gives "SP A".
    size_t at = line.find(name);
    if (at == std::string::npos)
        return {};
    std::string rest = line.substr(at + name.size());
    return trim(rest.substr(0, rest.find_first_of(",\t")));
}

// Finds the LUN whose identifier, written as hex, equals naa. The result and *array point into
// topology and are valid only as long as it is; *array is set only when a LUN is found.
const qv::san::LunConfig *lun_of(const qv::san::Topology &topology, const std::string &naa,
                                 const qv::san::ArrayConfig **array)
{
    static const char digits[] = "0123456789ABCDEF";
    for (const qv::san::ArrayConfig &a : topology.arrays)
        for (const qv::san::LunConfig &l : a.luns) {
            // Upper-case digits, to match the identifiers that parse_display() has turned to upper
            // case: the byte 0x6a becomes "6A".
            std::string text;
            for (uint8_t b : l.naa) {
                text += digits[b >> 4];
                text += digits[b & 15];
            }
            if (text == naa) {
                *array = &a;
                return &l;
            }
        }
    return nullptr;
}

} // namespace

// Each "Pseudo name=" line opens a volume, and the lines after it fill that volume until the next
// one. Lines before the first are skipped, as are those that no branch knows.
std::vector<DisplayVolume> parse_display(const std::string &text)
{
    std::vector<DisplayVolume> volumes;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pseudo name=", 0) == 0) {
            volumes.push_back({});
            volumes.back().pseudoName = trim(line.substr(12));
            continue;
        }
        if (volumes.empty())
            continue;
        DisplayVolume &v = volumes.back();
        size_t id = line.find(" ID=");
        DisplayPath path;
        // The first line with " ID=" that is not the logical device's gives family and serial;
        // once family is set, later ones cannot replace it. "Fam ID=S1, x" gives "Fam" and, with
        // the comma removed, "S1".
        if (v.family.empty() && id != std::string::npos && line.rfind("Logical device", 0) != 0) {
            v.family = line.substr(0, id);
            v.serial = value_after(line, " ID=");
            if (!v.serial.empty() && v.serial.back() == ',')
                v.serial.pop_back();
        } else if (line.rfind("Logical device ID=", 0) == 0 || line.rfind("Device WWN=", 0) == 0) {
            // Only 32 hex digits, that is 16 bytes, are accepted; any other value leaves the
            // identifier found before in place.
            std::string value = upper(value_after(line, "="));
            if (value.size() == 32 && all_hex(value))
                v.naa = value;
        } else if (line.rfind("state=", 0) == 0) {
            // The semicolon belongs to the match, so a longer word that begins with "alive" does
            // not count.
            v.alive = line.rfind("state=alive;", 0) == 0;
        } else if (line.rfind("Owner:", 0) == 0) {
            v.defaultOwner = owner_after(line, "default=");
            v.currentOwner = owner_after(line, "current=");
        } else if (parse_row(line, path)) {
            v.paths.push_back(path);
        }
    }
    return volumes;
}

// Maps SCSI port numbers to adapter instances. An instance line sets current and a port line below
// it is filed under that: Root\SCSIADAPTER\0000 followed by ScsiPort3 gives 3 ->
// Root\SCSIADAPTER\0000. The line of another node clears current, so that its ports are not
// credited to the adapter before it.
std::map<uint32_t, std::string> parse_adapters(const std::string &status)
{
    static const std::regex instance(R"(^\s*(Root\\SCSIADAPTER\\\d+)\s+\[.*$)");
    static const std::regex device(R"(^\s*QvStorPort \\Device\\ScsiPort(\d+)\s.*$)");
    std::map<uint32_t, std::string> adapters;
    std::istringstream in(status);
    std::string line, current;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, instance))
            current = m[1];
        else if (!current.empty() && std::regex_match(line, m, device))
            adapters[static_cast<uint32_t>(std::stoul(m[1]))] = current;
        else if (line.find("  [") != std::string::npos)
            current.clear(); // another device node
    }
    return adapters;
}

// Reduces a port name to a form in which different spellings compare equal: letters in upper case,
// digit runs without leading zeros, everything else dropped. "SP A-01" and "spa1" both become
// "SPA1".
std::string port_key(const std::string &name)
{
    std::string key, digits;
    auto endDigits = [&] {
        size_t first = digits.find_first_not_of('0');
        // A run of zeros alone keeps one "0", while an empty run adds nothing.
        key += first == std::string::npos ? (digits.empty() ? "" : "0") : digits.substr(first);
        digits.clear();
    };
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isdigit(u)) {
            digits += c;
            continue;
        }
        endDigits();
        if (std::isalpha(u))
            key += static_cast<char>(std::toupper(u));
    }
    // A name that ends in digits still has its last run pending here.
    endDigits();
    return key;
}

// Several paths may use the same link; it is listed once, in the order of the paths.
std::vector<Link> Volume::links() const
{
    std::vector<Link> links;
    for (const Path &p : paths)
        if (std::find(links.begin(), links.end(), p.link) == links.end())
            links.push_back(p.link);
    return links;
}

// The volume's links that end at a port of the named controller. An array or controller that the
// topology does not know gives an empty list.
std::vector<Link> Volume::links_to(const qv::san::Topology &topology, const std::string &controller) const
{
    std::vector<Link> links;
    const qv::san::ArrayConfig *a = topology.find_array(array);
    if (a == nullptr)
        return links;
    for (const qv::san::ControllerConfig &c : a->controllers)
        if (c.name == controller)
            for (const Link &l : this->links())
                if (std::any_of(c.ports.begin(), c.ports.end(),
                                [&](const qv::san::PortConfig &p) { return p.name == l.target; }))
                    links.push_back(l);
    return links;
}

// A volume without paths does not count as alive, although all_of would be true for it.
bool Volume::all_paths_alive() const
{
    return alive && !paths.empty() &&
           std::all_of(paths.begin(), paths.end(), [](const Path &p) { return p.alive; });
}

// Stops at the first volume or path that does not fit and says why in error. out then holds the
// volumes resolved before it, so it is complete only when the result is true.
bool resolve_volumes(const std::vector<DisplayVolume> &display, const qv::san::Topology &topology,
                     const std::string &host, const std::map<uint32_t, std::string> &hbaOfPort,
                     std::vector<Volume> &out, std::string &error)
{
    out.clear();
    const qv::san::HostConfig *h = topology.find_host(host);
    if (h == nullptr) {
        error = "host " + host + " is not in the fabric";
        return false;
    }
    for (const DisplayVolume &d : display) {
        Volume v;
        v.pseudoName = d.pseudoName;
        // "harddisk" has 8 characters, so a name of just that size has no number, and whatever
        // follows must be digits for stoi below: "harddisk12" is drive 12.
        if (d.pseudoName.rfind("harddisk", 0) != 0 || d.pseudoName.size() == 8 ||
            d.pseudoName.find_first_not_of("0123456789", 8) != std::string::npos) {
            error = "pseudo disk " + d.pseudoName + " has no disk number";
            return false;
        }
        v.drive = std::stoi(d.pseudoName.substr(8));
        const qv::san::ArrayConfig *array = nullptr;
        const qv::san::LunConfig *lun = lun_of(topology, d.naa, &array);
        if (lun == nullptr) {
            error = d.pseudoName + ": no LUN of the fabric has the identifier '" + d.naa + "'";
            return false;
        }
        v.array = array->name;
        v.family = array->family;
        v.lun = lun->lun;
        v.lunName = lun->name;
        v.naa = d.naa;
        v.sizeBytes = lun->sizeBytes;
        v.alive = d.alive;
        v.defaultOwner = d.defaultOwner;
        v.currentOwner = d.currentOwner;
        for (const DisplayPath &p : d.paths) {
            Path path;
            path.alive = p.alive;
            path.hwPath = "port" + std::to_string(p.scsiPort) + "\\path" + std::to_string(p.bus) + "\\tgt" +
                          std::to_string(p.target) + "\\lun" + std::to_string(p.lun);
            // The port number leads to an HBA name and the name to the host's entry in the
            // topology; either lookup may find nothing, which leaves hbaConfig null.
            auto hba = hbaOfPort.find(p.scsiPort);
            const qv::san::HbaConfig *hbaConfig = nullptr;
            if (hba != hbaOfPort.end())
                for (const qv::san::HbaConfig &c : h->hbas)
                    if (c.name == hba->second)
                        hbaConfig = &c;
            // The bus number is the index of the port within the HBA, so it is checked against the
            // port count before it is used below.
            if (hbaConfig == nullptr || p.bus >= hbaConfig->ports.size()) {
                error = d.pseudoName + " " + path.hwPath + ": no HBA port of " + host + " is SCSI port " +
                        std::to_string(p.scsiPort) + " bus " + std::to_string(p.bus);
                return false;
            }
            path.link.initiator = hbaConfig->ports[p.bus].name;
            // Compared by key, because the display and the topology may write a port's name
            // differently. The link takes the topology's spelling, which resolve_port() is given
            // below.
            for (const qv::san::ControllerConfig &c : array->controllers)
                for (const qv::san::PortConfig &port : c.ports)
                    if (port_key(port.name) == port_key(p.interfaceName))
                        path.link.target = port.name;
            if (path.link.target.empty()) {
                error = d.pseudoName + " " + path.hwPath + ": no port of " + array->name + " is '" +
                        p.interfaceName + "'";
                return false;
            }
            qv::san::Wwpn initiator = topology.resolve_port(path.link.initiator),
                          target = topology.resolve_port(path.link.target);
            // Both ends were worked out separately; a pair that the topology does not zone
            // together fails the whole call instead of being returned as a link.
            if (!topology.zoned(initiator, target)) {
                error = d.pseudoName + " " + path.hwPath + ": " + path.link.text() + " is not zoned";
                return false;
            }
            v.paths.push_back(path);
        }
        out.push_back(std::move(v));
    }
    // Sorted by drive number, so the result does not depend on the order of the display.
    std::sort(out.begin(), out.end(), [](const Volume &a, const Volume &b) { return a.drive < b.drive; });
    return true;
}

bool MachineVolumes::open(const std::string &machine, std::string &error)
{
    machine_ = machine;
    std::ifstream in(machine + "/machine.json");
    // With exceptions off, a missing or malformed file yields a discarded value, which is not an
    // object and so ends in the error below.
    nlohmann::json description = nlohmann::json::parse(in, nullptr, false);
    if (!description.is_object() || !description.contains("fabric") || !description.contains("name")) {
        error = machine + "/machine.json names no fabric and host";
        return false;
    }
    fabric_ = description["fabric"].get<std::string>();
    host_ = description["name"].get<std::string>();
    return qv::san::load_topology(fabric_, topology_, error);
}

bool MachineVolumes::read(std::vector<Volume> &out, std::string &error)
{
    // Done once for each MachineVolumes. After a failure seeded_ stays false, so the next read
    // tries again.
    if (!seeded_) {
        ProgramRun seed = run_program({seed_lams_path()}, machine_);
        if (seed.exitCode != 0) {
            error = "the module list was not written: " + seed.err;
            return false;
        }
        seeded_ = true;
    }
    ProgramRun display = run_program({zarvomt_path(), "display", "dev=all"}, machine_);
    if (display.exitCode != 0) {
        error = "zarvomt display dev=all: " + display.out + display.err;
        return false;
    }
    ProgramRun status = run_program({simctl_path(), "status", machine_}, machine_);
    if (status.exitCode != 0) {
        error = "simctl status: " + status.err;
        return false;
    }
    std::shared_ptr<qv::reg::Registry> registry;
    // Opened afresh on each read, after the programs have run.
    if (qv::reg::Registry::open(machine_, registry) != qv::reg::Status::ok) {
        error = "cannot open the registry of " + machine_;
        return false;
    }
    std::map<uint32_t, std::string> hbaOfPort;
    // An adapter without an HbaName value is left out here; that becomes an error only if a
    // displayed path uses its port.
    for (const auto &[port, instance] : parse_adapters(status.out)) {
        std::string hba;
        if (registry->get_string("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance +
                                     "\\Device Parameters",
                                 "HbaName", hba) == qv::reg::Status::ok)
            hbaOfPort[port] = hba;
    }
    return resolve_volumes(parse_display(display.out), topology_, host_, hbaOfPort, out, error);
}

// Waits for exactly count volumes with all paths alive, retrying after failed reads as well. On
// false, error tells what the last pass found; on true it may still hold the text of an earlier
// pass.
bool MachineVolumes::wait_all_alive(size_t count, std::chrono::seconds limit, std::vector<Volume> &out,
                                    std::string &error)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (read(out, error)) {
            bool alive = out.size() == count && std::all_of(out.begin(), out.end(), [](const Volume &v) {
                             return v.all_paths_alive();
                         });
            if (alive)
                return true;
            error = std::to_string(out.size()) + " volumes, not all of their paths alive";
        }
        // Checked after the read, so there is at least one pass even with a limit of zero.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

} // namespace qvflap
