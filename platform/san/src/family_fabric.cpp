// The fabric with an array of every family (`simctl fabric create
// --topology families`).
#include "qv/san/fabric.h"

namespace qv::san
{
namespace
{

// One row of kArrays, copied field by field into an ArrayConfig. secondPort also sets how many
// ports are built, so 2 means ports 0, 1 and 2 on each controller.
struct FamilyArray {
    const char *name, *family, *serial, *vendor, *model, *microcode;
    Ownership ownership;
    const char *controllers[2];
    // The port of each controller the second HBA reaches (the first HBA
    // reaches port 0); a controller has one port more.
    size_t secondPort;
};

// Row order is part of the result: the row's index goes into its port WWPNs, so inserting or
// moving a row renumbers the ports of the rows after it. Append new rows at the end to keep
// existing WWPNs. Names must stay unique because port and LUN names are built from them; serials
// need not be, as xiv1 and hitachiA both use 6699.
const FamilyArray kArrays[] = {
    {"malvine1",
     "malvine",
     "MLV0000000004711",
     "OXA",
     "Malvine",
     "3100",
     Ownership::ActiveActive,
     {"CL1", "CL2"},
     1},
    {"dorva1",
     "dorva",
     "DRV0000000004712",
     "OXA",
     "Malvine",
     "5200",
     Ownership::ActiveActive,
     {"CL1", "CL2"},
     1},
    {"fenquil1",
     "fenquil",
     "FQ0000004321",
     "Fenquil",
     "Garvonix",
     "2210",
     Ownership::ActiveActive,
     {"X1-C1", "X1-C2"},
     2},
    {"bv1",
     "brastovine",
     "BRV000000000011",
     "BRASTOVN",
     "Brastovine Vol",
     "0100",
     Ownership::ActiveActive,
     {"BVCTLA", "BVCTLB"},
     1},
    {"netapp1",
     "netapp",
     "na-frame-01",
     "NETAPP",
     "LUN C-Mode",
     "9110",
     Ownership::Alua,
     {"node1", "node2"},
     1},
    {"ess2105", "ibm", "12345", "IBM", "2105F20", "0001", Ownership::ActiveActive, {"C0", "C1"}, 1},
    {"ess2107", "ibm", "7512345", "IBM", "2107900", "0001", Ownership::ActiveActive, {"C0", "C1"}, 1},
    {"xiv1", "ibm", "6699", "IBM", "2810XIV", "0001", Ownership::ActiveActive, {"M4", "M5"}, 1},
    {"hitachiA", "hitachi", "6699", "HITACHI", "OPEN-V", "4501", Ownership::ActiveActive, {"CL1", "CL2"}, 2},
    {"hitachiB", "hitachi", "X31", "HITACHI", "OPEN-V", "5001", Ownership::ActiveActive, {"CL1", "CL2"}, 2},
    {"ams1", "hitachi", "DF6001", "HITACHI", "DF600F", "0001", Ownership::ActiveActive, {"CTL0", "CTL1"}, 1},
    {"xpA", "hpxp", "7788", "HP", "OPEN-V", "4501", Ownership::Alua, {"CL1", "CL2"}, 1},
    {"xpB", "hpxp", "31", "HP", "OPEN-V", "5101", Ownership::Alua, {"CL1", "CL2"}, 1},
    {"eva1", "hpxp", "SGA1234567890ABC", "HP", "HSV450", "1000", Ownership::Alua, {"A", "B"}, 2},
    {"hsv1",
     "hphsv",
     "HSV0000000000001",
     "COMPAQ",
     "HSV110",
     "3300",
     Ownership::ActiveActive,
     {"HSV-A", "HSV-B"},
     1},
};

// The low digits are zero so that row, controller and port can be added in without touching the
// prefix.
constexpr Wwpn kPortBase = 0x5006016000000000ull;

} // namespace

// Extends the default topology rather than starting empty: the arrays are appended to those it
// holds, and their ports join its first two zones, which must therefore exist. Each array gets one
// 64 MiB LUN, masked to hostName.
Topology families_topology(std::string_view hostName)
{
    constexpr uint64_t MiB = uint64_t(1) << 20;
    Topology t = default_topology(hostName);
    t.name = "families";
    for (size_t i = 0; i < std::size(kArrays); ++i) {
        const FamilyArray &f = kArrays[i];
        ArrayConfig a;
        a.name = f.name;
        a.family = f.family;
        a.serial = f.serial;
        a.vendor = f.vendor;
        a.model = f.model;
        a.microcode = f.microcode;
        a.ownership = f.ownership;
        for (size_t c = 0; c < 2; ++c) {
            ControllerConfig controller;
            controller.name = f.controllers[c];
            // The bound is inclusive so that port secondPort itself exists. For fenquil1 (i = 2),
            // controller 1, port 2 adds 0x300, 0x10 and 0x2 to the base, giving 0x5006016000000312
            // under the name "fenquil1-1-2". The port number has four bits, so a secondPort above
            // 15 would run into the controller digit.
            for (size_t p = 0; p <= f.secondPort; ++p)
                controller.ports.push_back({a.name + "-" + std::to_string(c) + "-" + std::to_string(p),
                                            kPortBase + (Wwpn(i + 1) << 8) + (Wwpn(c) << 4) + Wwpn(p)});
            a.controllers.push_back(controller);
        }
        LunConfig lun;
        lun.lun = 0;
        lun.name = a.name + "-vol0";
        lun.sizeBytes = 64 * MiB;
        // The array is passed with its identity and controllers filled in, but before its LUN list
        // and masking are set.
        lun.naa = derive_naa(a, 0);
        lun.devnum = 0x0100;
        a.luns = {lun};
        // The 0 is the LUN number set in lun.lun above; change the two together.
        a.masking = {{std::string(hostName), {0}}};
        // Each HBA sees one port of each controller: four paths per LUN.
        for (size_t c = 0; c < 2; ++c) {
            t.zones[0].members.push_back(a.controllers[c].ports[0].wwpn);
            t.zones[1].members.push_back(a.controllers[c].ports[f.secondPort].wwpn);
        }
        t.arrays.push_back(a);
    }
    return t;
}

} // namespace qv::san
