// The storage network as an initiator sees it: connect to a fabric's simsan,
// send SCSI commands through an initiator port to a target port and LUN, and
// learn which HBAs the host has and which target ports each initiator port
// reaches.
//
// Nothing here throws; every call reports failure through its result. A
// Client is safe to use from any number of threads at once. Commands are
// multiplexed over a connection or two; their replies may complete in any
// order.
//
// Typical use by a port driver:
//     std::string error;
//     auto san = qv::san::Client::connect(fabricDir, "HOST1", &error);
//     for (const qv::san::Hba &hba : san->hbas()) ...          // one adapter per HBA
//     for (const qv::san::TargetPort &t : san->targets(port))  // one TargetId per entry
//     ... REPORT LUNS through execute(), then INQUIRY per LUN ...
//     san->submit(command, on_done, srb);                      // per SRB
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::san
{

// A port's world wide port name, as the 64-bit number its 8 bytes spell
// (big-endian): 0x50060160BB200001 is "50:06:01:60:bb:20:00:01".
using Wwpn = uint64_t;

// "50:06:01:60:bb:20:00:01" (lower case, colons).
std::string format_wwpn(Wwpn wwpn);
// Accepts that form, upper case, or 16 hex digits without colons. False on
// anything else.
bool parse_wwpn(std::string_view text, Wwpn &out);

// The largest data-out or data-in transfer of one command.
inline constexpr uint32_t kMaxTransferLength = 8u << 20;
// The longest CDB.
inline constexpr uint32_t kMaxCdbLength = 16;
// Room for sense data in a reply.
inline constexpr uint32_t kMaxSenseLength = 252;

enum class DataDirection : uint8_t {
    None = 0,
    In = 1,  // target to initiator (READ, INQUIRY ...)
    Out = 2, // initiator to target (WRITE, MODE SELECT ...)
};

// How a command ended on the network. Only Delivered carries a SCSI status.
enum class Transport : uint8_t {
    Delivered = 0,        // the target answered; scsiStatus, sense, data and residual are valid
    SelectionTimeout = 1, // the target port did not answer selection: not zoned to this initiator,
                          // no such port, the array port or its storage processor is down, or the
                          // link between the two ports is down
    LinkDown = 2,         // the initiator port itself is down (no light at the HBA)
    CommandTimeout = 3,   // the target took the command but did not answer within its time-out
    Aborted = 4,          // ended by abort() or a reset before the target answered
    FabricDown = 5,       // simsan cannot be reached (not running, or the connection broke)
    BadRequest = 6,       // the command itself is malformed (CDB length, transfer too long, unknown
                          // initiator port of this host); nothing was sent to the target
};

// "delivered", "selection time-out", "link down", ...
const char *transport_name(Transport transport);

// SCSI status codes a target answers with.
enum ScsiStatus : uint8_t {
    kGood = 0x00,
    kCheckCondition = 0x02,
    kConditionMet = 0x04,
    kBusy = 0x08,
    kReservationConflict = 0x18,
    kTaskSetFull = 0x28,
    kAcaActive = 0x30,
    kTaskAborted = 0x40,
};

struct Command {
    Wwpn initiator = 0;           // one of this host's HBA ports
    Wwpn target = 0;              // an array port
    uint32_t lun = 0;             // the LUN number as REPORT LUNS lists it
    std::span<const uint8_t> cdb; // 6 to kMaxCdbLength bytes
    DataDirection direction = DataDirection::None;
    std::span<const uint8_t> dataOut; // the bytes to send (direction Out)
    std::span<uint8_t> dataIn;        // room for what comes back (direction In); its size is
                                      // the data-in length the initiator expects
    uint32_t timeoutMs = 0;           // 0: no time-out
};

struct Reply {
    Transport transport = Transport::FabricDown;
    uint8_t scsiStatus = kGood;
    uint32_t senseLength = 0;  // valid bytes of sense (fixed or descriptor format)
    uint32_t dataInLength = 0; // bytes placed at the start of Command::dataIn
    uint32_t residual = 0;     // data-in length minus bytes transferred (data in), or
                               // data-out length minus bytes the target took (data out)
    bool overrun = false;      // the target had more data in than Command::dataIn holds;
                               // dataIn holds the first bytes
    uint8_t sense[kMaxSenseLength] = {};
};

// Task management functions.
enum class TaskFunction : uint8_t {
    LogicalUnitReset = 1, // aborts the LUN's commands from every initiator; unit attention for all
    TargetReset = 2,      // the same for every LUN behind the target port
    AbortTaskSet = 3,     // aborts this initiator's commands on the LUN; no unit attention
};

struct HbaPort {
    Wwpn wwpn = 0;
    std::string name; // "hba0-p0"
};

// One host bus adapter of the host (a SCSI adapter device each).
struct Hba {
    std::string name;           // "hba0"
    std::string model;          // "QV-FC8"
    std::string manufacturer;   // "QV Simulated Systems"
    std::string firmware;       // "1.00"
    std::vector<HbaPort> ports; // PathId is the index here
};

// A target port an initiator port is zoned to, in a stable order (the
// fabric's order), whatever faults are set: a port that is down stays listed
// and answers with selection time-outs.
struct TargetPort {
    Wwpn wwpn = 0;
    std::string name;   // "SPA-0", "FA-3A"
    std::string array;  // the array's name in fabric.json
    std::string family; // "kalderion", "qrt", "generic"
};

class Client
{
public:
    // Called once per submitted command with its reply, on a thread of the
    // client (never inside submit() except for a command that could not be
    // sent, which completes before submit() returns). The command's buffers
    // must stay valid until then.
    using Completion = void (*)(void *context, const Reply &reply);

    // The most connections a client's commands share, each read by a thread
    // of its own.
    static constexpr unsigned kMaxConnections = 2;

    // Connects to <fabricDir>/san.sock as the host `host` (the name under
    // "hosts" in fabric.json). Null with *error set when simsan does not
    // answer or does not know the host. After a simsan restart the client
    // connects again by itself on the next command; commands that were in
    // flight when the connection broke complete with FabricDown.
    // `connections` is how many connections the commands share in turn (at
    // most kMaxConnections); 0 leaves it to the client: kMaxConnections
    // where the process has 4 processors or more, else 1.
    static std::unique_ptr<Client> connect(std::string_view fabricDir, std::string_view host,
                                           std::string *error, unsigned connections = 0);

    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends one command and waits for its reply (or its time-out).
    Reply execute(const Command &command);

    // Sends one command; `done` receives the reply. Returns the command's tag
    // for abort().
    uint64_t submit(const Command &command, Completion done, void *context);

    // How long the reply readers of every client of this process look for
    // the next reply, while commands of their connection await theirs,
    // before they sleep in the socket: a reply that comes within the look
    // spares its reader the wake-up. 0, the default, sleeps at once. For a
    // process that keeps processors for its I/O threads, as the simulated
    // kernel does; each look keeps a processor busy.
    static void set_reply_look(std::chrono::microseconds look);

    // Inside a Completion: true when the thread running it has read further
    // replies that wait for it. A completion with slow work of its own (one
    // that wakes another thread) can then hand that work on rather than hold
    // those replies up.
    static bool replies_waiting();

    // Between cork() and uncork() the small frames that this thread sends go
    // out together at uncork(), or with another thread's write, whichever
    // comes first: a thread that submits a burst of commands writes them in
    // one system call. Calls nest.
    static void cork();
    static void uncork();
    // Writes what this thread holds back now, corked or not: before it
    // waits for something that may be the reply to one of those commands.
    static void send_held();

    // Aborts a submitted command that has not completed: it completes with
    // Aborted unless its reply is already on its way. Unknown tags are ignored.
    void abort(uint64_t tag);

    // A task management function on the I_T_L (or I_T) nexus. Commands it
    // aborts complete with Aborted before this returns. False when simsan
    // cannot be reached or the initiator is not this host's.
    bool task_management(Wwpn initiator, Wwpn target, uint32_t lun, TaskFunction function);

    // The host's HBAs as fabric.json lists them (empty when simsan cannot be
    // reached).
    std::vector<Hba> hbas();

    // The target ports `initiator` is zoned to.
    std::vector<TargetPort> targets(Wwpn initiator);

    const std::string &host() const;
    const std::string &fabric_dir() const;

    struct State;

private:
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace qv::san
