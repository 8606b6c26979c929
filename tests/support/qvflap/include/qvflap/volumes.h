// The volumes of a booted machine as its administrator sees them: each
// pseudo disk (\\.\PhysicalDriveN, "harddiskN" in `zarvomt display`) over an
// MPIO disk, the fabric LUN it is, its owners when its array has them, and
// for each of its paths the fabric link the path runs over (the HBA port and
// the array port that `simctl fault set link` names) with the path's state.
//
// The sources are the product's own view and the fabric's: `zarvomt display
// dev=all` gives the pseudo disks, their identifiers and their paths (SCSI
// port, bus and the array port's interface name); the fabric's topology
// gives the LUN of an identifier and the port an interface name stands for;
// the machine's device tree (`simctl status`) and registry give the HBA of a
// SCSI port.
#pragma once

#include "qv/san/fabric.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qvflap
{

// A fabric link: an HBA port and an array port, by their fabric names.
struct Link {
    std::string initiator, target;

    std::string text() const { return initiator + "/" + target; }
    bool operator==(const Link &) const = default;
    auto operator<=>(const Link &) const = default;
};

// One row of a volume's path table in `zarvomt display`.
struct DisplayPath {
    uint32_t scsiPort = 0, bus = 0, target = 0, lun = 0; // of its HW path "portP\pathB\tgtT\lunL"
    std::string interfaceName;                           // "FA  1a:00", "SP A0"
    std::string mode;                                    // "active", "standby"
    bool alive = false;
};

// One volume block of `zarvomt display dev=all`.
struct DisplayVolume {
    std::string pseudoName; // "harddisk3"
    std::string family;     // the module's family as shown: "Kalderion", "Vortagen"
    std::string serial;     // the array's, after " ID="
    std::string naa;        // the 32 hexadecimal digits of the LUN's identifier, upper case
    bool alive = false;
    std::string defaultOwner, currentOwner; // "SP A"; empty when the display shows no owners
    std::vector<DisplayPath> paths;
};

// The volume blocks of a `zarvomt display dev=all` output, in its order.
std::vector<DisplayVolume> parse_display(const std::string &text);

// SCSI port number -> adapter instance ("Root\SCSIADAPTER\0000"), from the
// device tree of `simctl status`.
std::map<uint32_t, std::string> parse_adapters(const std::string &status);

// "FA  1a:01" and "FA-1A-1" are the same port: upper case letters and
// digits, without leading zeros in a run of digits.
std::string port_key(const std::string &name);

struct Path {
    Link link;
    std::string hwPath; // "port0\path0\tgt1\lun0"
    bool alive = false;
};

struct Volume {
    int drive = -1;         // N of \\.\PhysicalDriveN
    std::string pseudoName; // "harddiskN"
    std::string array;      // the fabric's array ("kald1", "qrt1")
    std::string family;     // the fabric family of the array ("kalderion", "qrt")
    uint32_t lun = 0;
    std::string lunName; // "kald-vol0"
    std::string naa;     // its identifier, as parse_display gives it
    uint64_t sizeBytes = 0;
    bool alive = false;
    std::string defaultOwner, currentOwner; // "SP A"; empty for arrays without owners
    std::vector<Path> paths;

    // The links of its paths, in the display's order, each once.
    std::vector<Link> links() const;
    // The links of the paths to a storage processor ("SPA": the array
    // ports of that controller of the fabric's array).
    std::vector<Link> links_to(const qv::san::Topology &topology, const std::string &controller) const;
    bool all_paths_alive() const;
};

// The volumes of the display, each resolved against the fabric: the LUN of
// its identifier, and the link of each path from the HBA of its SCSI port
// (`hbaOfPort`: SCSI port number -> HBA name) and the array port its
// interface name stands for. False, with `error` naming what did not
// resolve, when any of it does not.
bool resolve_volumes(const std::vector<DisplayVolume> &display, const qv::san::Topology &topology,
                     const std::string &host, const std::map<uint32_t, std::string> &hbaOfPort,
                     std::vector<Volume> &out, std::string &error);

// A booted machine on its fabric, read as above.
class MachineVolumes
{
public:
    // `machine` is a machine directory; its machine.json names the fabric
    // and the host. False, with `error`, when they cannot be read.
    bool open(const std::string &machine, std::string &error);

    // The volumes now. The module list the display needs is written first
    // when the machine has none yet.
    bool read(std::vector<Volume> &out, std::string &error);

    // Reads until `count` volumes show with every path alive, or `limit`
    // passes; false with the last display's problem in `error`.
    bool wait_all_alive(size_t count, std::chrono::seconds limit, std::vector<Volume> &out,
                        std::string &error);

    const std::string &machine() const { return machine_; }
    const std::string &fabric() const { return fabric_; }
    const std::string &host() const { return host_; }
    const qv::san::Topology &topology() const { return topology_; }

private:
    std::string machine_, fabric_, host_;
    qv::san::Topology topology_;
    bool seeded_ = false;
};

} // namespace qvflap
