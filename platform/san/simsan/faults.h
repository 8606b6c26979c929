// The faults set at run time: on links, HBA ports, array ports, controllers
// and LUNs. Faults name ports by WWPN and controllers and LUNs by array
// name and number, so they survive a reload of the fabric as long as what
// they name does.
#pragma once

#include "scsi.h"

#include "qv/san/client.h"
#include "qv/san/fabric.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simsan
{

using qv::san::Wwpn;

enum class FaultKind { Link, Hba, Port, Controller, Lun };
enum class ControllerState { Up, Down, Hung, Rebooting };
enum class LunEffect { Latency, Check, UnitAttention, Busy, TaskSetFull, Medium };

struct Fault {
    uint64_t id = 0;
    FaultKind kind = FaultKind::Link;
    Wwpn initiator = 0; // link, hba
    Wwpn target = 0;    // link, port
    std::string array;  // controller, lun
    uint32_t controller = 0;
    ControllerState state = ControllerState::Down;
    uint32_t lun = 0;
    LunEffect effect = LunEffect::Latency;
    uint32_t ms = 0;              // latency
    SenseCode sense;              // check, unit attention, medium
    bool once = false;            // check: fire once, then the fault goes
    uint32_t rate = 0;            // check: percent of commands (1..100)
    uint32_t count = 0;           // busy, task set full: times left (0: until cleared)
    uint64_t lba = 0, blocks = 0; // medium
    bool mediumReads = true;      // medium: reads fail
    bool mediumWrites = true;     // medium: writes fail
    uint32_t accumulator = 0;     // check at a rate: percent carried between commands
    // As listed: set by FaultTable::parse, given its id by FaultTable::add.
    std::shared_ptr<const nlohmann::json> description;
};

// What a LUN's faults do to one command.
struct LunVerdict {
    std::optional<uint8_t> status;  // BUSY or TASK SET FULL
    std::optional<SenseCode> sense; // CHECK CONDITION with this sense
    std::optional<uint64_t> information;
};

class FaultTable
{
public:
    // Parses and resolves a fault against the topology; false with `error`
    // on a fault that names nothing or carries bad values. A unit attention
    // is returned to the caller to queue, not kept.
    bool parse(const nlohmann::json &in, const qv::san::Topology &topology, Fault &out,
               std::string &error) const;
    uint64_t add(Fault fault);
    // Clears by {"id":N}, {"all":true} or a selector; returns the count.
    bool clear(const nlohmann::json &selector, const qv::san::Topology &topology, size_t &count,
               std::string &error);
    nlohmann::json list() const;

    bool hba_down(Wwpn initiator) const;
    // A down link, array port or controller on the way to `target`.
    bool path_down(Wwpn initiator, Wwpn target, const std::string &array, uint32_t controller) const;
    ControllerState controller_state(const std::string &array, uint32_t controller) const;
    uint32_t latency_ms(const std::string &array, uint32_t lun) const;
    // The answer the LUN's faults force on a command, if any; consumes
    // counted and once-only faults.
    LunVerdict lun(const std::string &array, uint32_t lun, uint8_t opcode, bool media, uint64_t lba,
                   uint64_t blocks, bool write);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    uint64_t nextId_ = 1;
};

// "3/11/0" (hexadecimal key, ASC, ASCQ).
bool parse_sense_text(const std::string &text, SenseCode &out);

} // namespace simsan
