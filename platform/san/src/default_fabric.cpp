// The fabric `simctl fabric create` makes when no topology is given.
#include "qv/san/fabric.h"

namespace qv::san
{
namespace
{

PortConfig port(const char *name, Wwpn wwpn)
{
    return PortConfig{name, wwpn};
}

LunConfig lun(const ArrayConfig &array, uint32_t number, const char *name, uint64_t size, uint32_t owner)
{
    LunConfig l;
    l.lun = number;
    l.name = name;
    l.sizeBytes = size;
    l.blockSize = 512;
    l.naa = derive_naa(array, number);
    l.devnum = 0x0100 + number;
    l.owner = owner;
    l.defaultOwner = owner;
    return l;
}

} // namespace

Topology default_topology(std::string_view hostName)
{
    constexpr uint64_t MiB = uint64_t(1) << 20;
    constexpr uint64_t TiB = uint64_t(1) << 40;
    Topology t;
    t.name = "default";

    ArrayConfig kald;
    kald.name = "kald1";
    kald.family = "kalderion";
    kald.serial = "000197600123";
    kald.model = "KALDERION";
    kald.microcode = "5977.0691";
    kald.ownership = Ownership::ActiveActive;
    kald.controllers = {
        {"1A", {port("FA-1A-0", 0x500a51c000000010ull), port("FA-1A-1", 0x500a51c000000011ull)}},
        {"2A", {port("FA-2A-0", 0x500a51c000000020ull), port("FA-2A-1", 0x500a51c000000021ull)}},
    };
    kald.gatekeeperDevnum = 0x00F0;
    kald.luns = {lun(kald, 0, "kald-vol0", 256 * MiB, 0), lun(kald, 1, "kald-vol1", 512 * MiB, 0),
                 lun(kald, 2, "kald-vol2", 1024 * MiB, 0)};
    kald.masking = {{std::string(hostName), {0, 1, 2}}};

    ArrayConfig qrt;
    qrt.name = "qrt1";
    qrt.family = "qrt";
    qrt.serial = "QRT00071200345";
    qrt.model = "RAID 5";
    qrt.microcode = "0430";
    qrt.ownership = Ownership::ActivePassive;
    qrt.controllers = {
        {"SPA", {port("SPA-0", 0x500a51d000000100ull), port("SPA-1", 0x500a51d000000101ull)}},
        {"SPB", {port("SPB-0", 0x500a51d000000200ull), port("SPB-1", 0x500a51d000000201ull)}},
    };
    // The third LUN is larger than 2 TiB, so that reads and writes near its
    // end need 16-byte CDBs; its backing file stays sparse.
    qrt.luns = {lun(qrt, 0, "qrt-vol0", 256 * MiB, 0), lun(qrt, 1, "qrt-vol1", 512 * MiB, 1),
                lun(qrt, 2, "qrt-vol2", 3 * TiB, 0)};
    qrt.masking = {{std::string(hostName), {0, 1, 2}}};

    HostConfig host;
    host.name = std::string(hostName);
    host.hbas = {
        {"hba0", "QV-FC8", {port("hba0-p0", 0x21000051ab000000ull)}},
        {"hba1", "QV-FC8", {port("hba1-p0", 0x21000051ab000001ull)}},
    };

    t.arrays = {kald, qrt};
    t.hosts = {host};
    // Each HBA port sees one port of every controller: 2 HBAs x 2 controllers
    // gives every LUN four paths.
    t.zones = {
        {"zone-hba0",
         {0x21000051ab000000ull, 0x500a51c000000010ull, 0x500a51c000000020ull, 0x500a51d000000100ull,
          0x500a51d000000200ull}},
        {"zone-hba1",
         {0x21000051ab000001ull, 0x500a51c000000011ull, 0x500a51c000000021ull, 0x500a51d000000101ull,
          0x500a51d000000201ull}},
    };
    return t;
}

} // namespace qv::san
