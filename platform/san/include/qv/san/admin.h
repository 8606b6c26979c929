// Control of a running simsan: faults, topology reload, stop.
//
// A fault is a JSON object (README.md lists every kind):
//   {"kind":"link","initiator":"hba0-p0","target":"SPA-0"}           down
//   {"kind":"hba","port":"hba0-p0"}                                  down
//   {"kind":"port","port":"SPA-0"}                                   down
//   {"kind":"controller","array":"qrt1","controller":"SPA","state":"down"|"hung"|"rebooting"}
//   {"kind":"lun","array":"qrt1","lun":1,"effect":"latency","ms":50}
//   ... effect "check" (sense "3/11/0", "once" or "rate" percent), "unit-attention",
//   "busy", "task-set-full" (optional "count"), "medium" ("lba","blocks")
// Ports are named by name or WWPN. simsan answers each fault with the same
// object completed with its "id" and the WWPNs it resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::san
{

// Sets a fault; `reply` receives the fault as simsan keeps it (with "id").
bool set_fault(std::string_view fabricDir, std::string_view faultJson, std::string *reply,
               std::string *error);

// Clears faults: {"id":N}, {"all":true}, or a fault object without its
// effect-specific values, which clears every fault it matches. `reply`
// receives {"cleared":count}.
bool clear_fault(std::string_view fabricDir, std::string_view selectorJson, std::string *reply,
                 std::string *error);

// The active faults as a JSON array.
bool list_faults(std::string_view fabricDir, std::string *json, std::string *error);

// The CDBs of the last commands (at most 64, oldest first) that LUN `lun`
// of the array was given, by any host.
bool recent_cdbs(std::string_view fabricDir, std::string_view array, uint32_t lun,
                 std::vector<std::vector<uint8_t>> *cdbs, std::string *error);

// Every LUN's commands by operation code since simsan started, as JSON:
// {"luns": [{"array", "lun", "counts": {"2a": n, ...}}]}.
bool command_counts(std::string_view fabricDir, std::string *json, std::string *error);

// Makes simsan read fabric.json again. LUNs that appear or disappear for a
// host raise REPORTED LUNS DATA HAS CHANGED on its nexuses. `reply` receives
// a short JSON summary ({"added":[...],"removed":[...]}).
bool reload_fabric(std::string_view fabricDir, std::string *reply, std::string *error);

} // namespace qv::san
