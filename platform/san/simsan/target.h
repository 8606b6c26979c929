// The generic SCSI target: what a logical unit keeps, what one command sees
// while it runs (an Exchange), and the command handlers the dispatcher calls.
//
// Locking: a LunRuntime's mutex guards its state (unit attentions,
// reservations, ownership, mode values, buffers). Handlers take it for as
// long as they read or change that state; backing-file I/O runs without it.
// Lock order: LunRuntime::mutex, then StateDb's own lock.
#pragma once

#include "scsi.h"

#include "qv/san/fabric.h"

#include <array>
#include <atomic>
#include <climits>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simsan
{

using qv::san::Wwpn;

class StateDb;
struct Personality;

// An I_T nexus: an initiator port and a target port.
struct Nexus {
    Wwpn initiator = 0;
    Wwpn target = 0;
    auto operator<=>(const Nexus &) const = default;
};

struct Registration {
    Nexus nexus;
    uint64_t key = 0;
};

// Persistent reservation state of a logical unit (kept in state.db).
struct PrState {
    uint32_t generation = 0;
    std::vector<Registration> registrations;
    bool reserved = false;
    uint8_t type = 0; // 1 WE, 3 EA, 5 WE-RO, 6 EA-RO, 7 WE-AR, 8 EA-AR
    uint8_t scope = 0;
    Nexus holder;                        // types 1, 3, 5, 6; all registrants hold types 7 and 8
    std::vector<uint64_t> preemptedKeys; // keys removed by PREEMPT and not registered again since
};

inline bool all_registrants(uint8_t type)
{
    return type == 7 || type == 8;
}

struct LunRuntime {
    std::string key; // "<array>/<naa hex>"; "<array>/gatekeeper" for the gatekeeper
    bool gatekeeper = false;

    mutable std::mutex mutex;  // guards every member below
    qv::san::LunConfig config; // replaced when the fabric is reloaded
    int fd = -1;               // backing file; -1 for a gatekeeper
    std::map<Nexus, std::deque<SenseCode>> unitAttentions;
    bool powerOnPending = false; // set at start: every nexus first sees POWER ON
    std::set<Nexus> poweredOn;
    PrState pr;
    std::optional<Nexus> scsi2Holder;                   // RESERVE(6)/(10)
    std::optional<uint32_t> hostReservation;            // the families' host-id reservation
    std::map<Nexus, uint32_t> hostRegistrations;        // nexus -> host id
    uint32_t owner = 0;                                 // controller index owning the LUN
    bool stopped = false;                               // START STOP UNIT with START 0
    std::atomic<bool> descriptorSense{false};           // control mode page D_SENSE (read without the lock)
    bool writeCache = true;                             // caching mode page WCE
    std::vector<uint8_t> buffer;                        // READ / WRITE BUFFER data
    std::map<uint16_t, std::vector<uint8_t>> mailboxes; // a family's tagged buffers
    uint32_t transitionLeft = 0;                        // a family's INQUIRY answers still in transition

    // The CDBs of the last commands the LUN was given, oldest first, for
    // tests to read (admin "recent-cdbs"); own lock, so that recording never
    // waits for a handler.
    static constexpr size_t kRecentCdbs = 64;
    mutable std::mutex recentMutex;
    std::deque<std::vector<uint8_t>> recentCdbs;
    // Commands the LUN was given since simsan started, by operation code
    // (admin "command-counts"), so that a test sees what never arrived.
    std::array<std::atomic<uint64_t>, 256> opCounts{};

    ~LunRuntime();
    uint64_t blocks() const; // caller holds mutex
    // Queues a unit attention for one nexus (at most 8 are kept).
    void queue_ua(const Nexus &nexus, SenseCode code);
    // Records a command's CDB, dropping the oldest past kRecentCdbs.
    void note_cdb(const uint8_t *cdb, size_t length);
    std::vector<std::vector<uint8_t>> recent_cdbs() const;
};

struct ArrayRuntime {
    size_t index = 0; // in the topology's arrays
    qv::san::ArrayConfig config;
    const Personality *personality = nullptr;
    std::map<uint32_t, std::shared_ptr<LunRuntime>> luns; // by LUN number
    std::shared_ptr<LunRuntime> gatekeeper;
};

// One command as the target sees it, and its answer.
struct Exchange {
    // Where the command runs.
    const qv::san::Topology *topology = nullptr;
    ArrayRuntime *array = nullptr;
    LunRuntime *lu = nullptr; // null for a LUN not presented to the host
    StateDb *db = nullptr;
    uint32_t lun = 0;
    Nexus nexus;
    qv::san::TargetPortRef port;
    std::string host;
    std::vector<uint32_t> visibleLuns; // the array's LUNs masked to the host (empty: gatekeeper only)
    std::vector<uint8_t> controllerUp; // per controller of the array: 1 while it runs (faults)

    // The command.
    uint8_t cdb[16] = {};
    size_t cdbLength = 0;
    std::span<const uint8_t> dataOut;
    uint32_t dataInLength = 0;

    // The answer.
    uint8_t status = kStatusGood;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t dataOutTaken = UINT32_MAX; // bytes of data out the target took (all, unless set)

    uint8_t opcode() const { return cdb[0]; }
    bool descriptor_sense() const;
    // CHECK CONDITION with sense in the LUN's format.
    void fail(SenseCode code, std::optional<uint64_t> information = {});
    // Data in, cut to the allocation length.
    void reply(std::vector<uint8_t> bytes, size_t allocation);
    // The controller the command arrived on.
    uint32_t controller() const { return static_cast<uint32_t>(port.controller); }
    const qv::san::PortConfig &target_port() const;
};

// Runs one command: unit attentions, ownership, reservations, then the
// family's hook and the generic handler. Fills the answer in `x`.
void run_command(Exchange &x);

// Generic handlers (each fills the answer of `x`).
void handle_inquiry(Exchange &x);
void handle_report_luns(Exchange &x);
void handle_request_sense(Exchange &x);
void handle_read_capacity(Exchange &x);
void handle_read_write(Exchange &x);
void handle_synchronize_cache(Exchange &x);
void handle_start_stop(Exchange &x);
void handle_read_buffer(Exchange &x);
void handle_write_buffer(Exchange &x);
void handle_mode_sense(Exchange &x);
void handle_mode_select(Exchange &x);
void handle_log_sense(Exchange &x);
void handle_log_select(Exchange &x);
void handle_pr_in(Exchange &x);
void handle_pr_out(Exchange &x);
void handle_reserve_release(Exchange &x);
void handle_report_tpgs(Exchange &x);
void handle_set_tpgs(Exchange &x);

// Pieces the families build on.
std::vector<uint8_t> standard_inquiry(const Exchange &x);
// VPD 0x83: the NAA designator, then `extra` logical-unit designators (each
// a complete designator with its header), then relative target port and
// target port group.
std::vector<uint8_t> vpd83(const Exchange &x, const std::vector<std::vector<uint8_t>> &extra = {});
uint16_t target_port_group(uint32_t controller);
// The ALUA access state of a controller's port group for the LUN (caller
// holds lu->mutex).
uint8_t access_state(const Exchange &x, uint32_t controller);
// Changes the owning controller, persisting it (caller holds lu->mutex).
void set_owner(Exchange &x, uint32_t controller);
// The family's host-id reservation command (PERSISTENT RESERVE OUT with
// type 4): byte 1 0 or 1 registers the nexus under the host id in bytes 3-6,
// 0x1F reserves for that host id, 2 releases.
void handle_host_reservation(Exchange &x);
// A PERSISTENT RESERVE OUT carrying the families' flags in byte 1 bits 5-7:
// 0x40 marks the replay of a saved registration, which is refused with
// ILLEGAL REQUEST 0x80/0x21 when its key was preempted and 0x80/0x22 when it
// is zero. Clears the flags and returns false to let the generic handler run,
// or answers and returns true.
bool family_pr_out_flags(Exchange &x);

// True when the nexus may run this command under the LUN's reservations
// (caller holds lu->mutex).
bool reservation_allows(const Exchange &x);

// Appends bytes. Out of line on purpose: GCC 12 sees false array-bounds and
// overflow cases when vector growth of small vectors is inlined.
void append(std::vector<uint8_t> &to, const uint8_t *bytes, size_t n);
void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes);
void append(std::vector<uint8_t> &to, std::string_view text);

// Hex digits and text fields.
void put_text(uint8_t *field, size_t width, std::string_view text); // blank-padded
char hex_digit(unsigned value);                                     // upper case
std::string hex_string(const uint8_t *bytes, size_t n);             // lower case

} // namespace simsan
