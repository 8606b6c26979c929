// The topology of a fabric: arrays with their controllers, ports and LUNs,
// hosts with their HBAs, zoning and LUN masking, as <fabric>/fabric.json
// holds it (README.md gives the file format).
//
// parse_topology() checks everything a running fabric relies on (unique
// names and WWPNs, LUN numbers, sizes, owners, masking and zone members that
// exist), so simsan and simctl never act on a half-valid file.
#pragma once

#include "qv/san/client.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::san
{

// File and folder names inside a fabric directory.
inline constexpr const char *kFabricFile = "fabric.json";
inline constexpr const char *kSocketFile = "san.sock";
inline constexpr const char *kPidFile = "simsan.pid";
inline constexpr const char *kLogFile = "simsan.log";
inline constexpr const char *kStateFile = "state.db";
inline constexpr const char *kLunFolder = "luns";

enum class Ownership : uint8_t {
    ActiveActive,  // every port of every controller serves every LUN
    ActivePassive, // only the owning controller serves I/O; the other answers NOT READY until a trespass
    Alua,          // both serve; the owner's port group is active/optimized, the other's non-optimized
};

const char *ownership_name(Ownership ownership); // "active-active", "active-passive", "alua"

struct PortConfig {
    std::string name;
    Wwpn wwpn = 0;
};

// A storage processor or director.
struct ControllerConfig {
    std::string name;
    std::vector<PortConfig> ports;
};

struct LunConfig {
    uint32_t lun = 0;
    std::string name;              // the volume's name on the array
    uint64_t sizeBytes = 0;        // a multiple of blockSize
    uint32_t blockSize = 512;      // 512 or 4096
    std::array<uint8_t, 16> naa{}; // the 16-byte NAA identifier (VPD 0x83)
    uint32_t devnum = 0;           // the array's device number of the volume
    uint32_t owner = 0;            // controller index owning the LUN (at first start)
    uint32_t defaultOwner = 0;     // the controller the LUN belongs to by configuration
};

struct MaskingConfig {
    std::string host;
    std::vector<uint32_t> luns;
};

struct ArrayConfig {
    std::string name;
    std::string family; // "kalderion", "qrt", "generic" or another family (README.md)
    std::string serial;
    std::string vendor;    // INQUIRY vendor (generic arrays; the families have their own)
    std::string model;     // INQUIRY product identification
    std::string microcode; // product revision and the family's microcode fields
    Ownership ownership = Ownership::ActiveActive;
    std::vector<ControllerConfig> controllers;
    std::vector<LunConfig> luns;
    std::vector<MaskingConfig> masking;
    uint32_t gatekeeperDevnum = 0; // device number of the gatekeeper LUN
    uint8_t switches = 0x05;       // Kalderion: master switches reported in the port-data log page
    std::vector<std::string> pnt;  // Kalderion: process names of the I/O tagging table (empty: off)
    uint32_t hostTable = 0;        // Kalderion: hosts the registration table holds (0: no limit)
    bool aaqMoreData = false;      // QRT: the host registration query answers in two parts
    // The other makers' families (README.md).
    uint8_t lunStateCode = 2;     // malvine, dorva: the VPD 0xC0 state code of every LUN
    uint32_t transitionReads = 0; // hphsv: INQUIRY answers in transition after a START STOP UNIT
};

struct HbaConfig {
    std::string name;
    std::string model;
    std::vector<PortConfig> ports;
    std::string manufacturer = "QV Simulated Systems";
    std::string firmware = "1.00";
};

struct HostConfig {
    std::string name;
    std::vector<HbaConfig> hbas;
};

struct ZoneConfig {
    std::string name;
    std::vector<Wwpn> members; // initiator and target ports
};

// Where a target port sits.
struct TargetPortRef {
    size_t array = 0;
    size_t controller = 0;
    size_t port = 0;
    uint16_t relativePort = 0; // 1-based across the array, controller by controller
};

struct InitiatorPortRef {
    size_t host = 0;
    size_t hba = 0;
    size_t port = 0;
};

struct Topology {
    std::string name;
    std::vector<ArrayConfig> arrays;
    std::vector<HostConfig> hosts;
    std::vector<ZoneConfig> zones;

    const ArrayConfig *find_array(std::string_view name) const;
    const HostConfig *find_host(std::string_view name) const;
    std::optional<TargetPortRef> find_target(Wwpn wwpn) const;
    std::optional<InitiatorPortRef> find_initiator(Wwpn wwpn) const;
    // A port by name or WWPN text, either kind; 0 when none.
    Wwpn resolve_port(std::string_view nameOrWwpn) const;
    // The name of a port of either kind ("" when none).
    std::string port_name(Wwpn wwpn) const;
    // True when both ports are members of one zone.
    bool zoned(Wwpn initiator, Wwpn target) const;
    // The LUN numbers of `array` masked to `host`, in ascending order.
    std::vector<uint32_t> masked_luns(const ArrayConfig &array, std::string_view host) const;
    // The target ports `initiator` is zoned to, in the file's order.
    std::vector<Wwpn> zoned_targets(Wwpn initiator) const;
};

// Parses and checks fabric.json text. False with `error` naming the first
// problem (with its place: "arrays[1].luns[0].size: ...").
bool parse_topology(std::string_view text, Topology &out, std::string &error);
std::string topology_to_json(const Topology &topology);

// <dir>/fabric.json; save writes a new file and renames it over the old one.
bool load_topology(std::string_view fabricDir, Topology &out, std::string &error);
bool save_topology(std::string_view fabricDir, const Topology &topology, std::string &error);

// The default fabric: host `hostName` with two HBAs; a Kalderion array with
// two directors and a QRT array with two storage processors, two ports each;
// three LUNs per array; zoned so that every LUN has four paths.
Topology default_topology(std::string_view hostName);

// The default fabric and an array of every other family beside it: Malvine,
// DORVA, Fenquil, Brastovine, NetApp, IBM (2105, 2107, 2810XIV), Hitachi
// (groups A, B and the DF600F), HP XP (groups A, B and an HSV450) and HP
// HSV; one LUN each, on four paths.
Topology families_topology(std::string_view hostName);

// A fresh fabric directory: fabric.json and an empty luns/. Refuses a
// directory that already holds a fabric.json.
bool create_fabric(std::string_view dir, const Topology &topology, std::string &error);

// "256MiB", "3TiB", "512" (bytes) <-> bytes. Units KiB, MiB, GiB, TiB (and
// K, M, G, T as the same powers of 1024).
bool parse_size(std::string_view text, uint64_t &bytes);
std::string format_size(uint64_t bytes);

// The backing file of a LUN: <fabric>/luns/<array>-<naa as 32 hex digits>.img.
std::string lun_backing_path(std::string_view fabricDir, const ArrayConfig &array, const LunConfig &lun);

// A NAA identifier that no other LUN of the fabric has, derived from the
// array and a LUN number (used for LUNs given without one).
std::array<uint8_t, 16> derive_naa(const ArrayConfig &array, uint32_t lun);

} // namespace qv::san
