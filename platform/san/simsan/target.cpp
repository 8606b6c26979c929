// The command path of a logical unit: unit attentions, readiness and
// ownership, reservations, then the family's hook and the generic handler.
#include "personality.h"
#include "target.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace simsan
{
namespace
{

using Handler = void (*)(Exchange &);

// Commands that touch the medium: refused while the LUN is stopped and on a
// passive path.
bool media_command(uint8_t opcode)
{
    switch (opcode) {
    case op::kTestUnitReady:
    case op::kRead6:
    case op::kWrite6:
    case op::kRead10:
    case op::kWrite10:
    case op::kRead12:
    case op::kWrite12:
    case op::kRead16:
    case op::kWrite16:
    case op::kSynchronizeCache10:
    case op::kSynchronizeCache16:
    case op::kReadCapacity10:
    case op::kServiceActionIn16:
        return true;
    default:
        return false;
    }
}

void handle_service_action_in(Exchange &x)
{
    // The low five bits are the service action; 0x10 is READ CAPACITY(16).
    if ((x.cdb[1] & 0x1F) == 0x10)
        handle_read_capacity(x);
    else
        x.fail(sense::kInvalidFieldInCdb);
}

void handle_maintenance_in(Exchange &x)
{
    if ((x.cdb[1] & 0x1F) == 0x0A)
        handle_report_tpgs(x);
    else
        x.fail(sense::kInvalidFieldInCdb);
}

void handle_maintenance_out(Exchange &x)
{
    if ((x.cdb[1] & 0x1F) == 0x0A)
        handle_set_tpgs(x);
    else
        x.fail(sense::kInvalidFieldInCdb);
}

// Nothing is left to do: run_command() has already tested unit attentions, stopped state,
// ownership and reservations, so getting here means ready.
void handle_test_unit_ready(Exchange &) {}

// One slot per opcode value, so a lookup by a byte cannot run out of range. A slot left null means
// unsupported. A new command needs an entry here, and one in media_command() if it touches the
// medium.
struct HandlerTable {
    Handler at[256] = {};
    HandlerTable()
    {
        at[op::kTestUnitReady] = handle_test_unit_ready;
        at[op::kRequestSense] = handle_request_sense;
        at[op::kRead6] = handle_read_write;
        at[op::kWrite6] = handle_read_write;
        at[op::kInquiry] = handle_inquiry;
        at[op::kModeSelect6] = handle_mode_select;
        at[op::kReserve6] = handle_reserve_release;
        at[op::kRelease6] = handle_reserve_release;
        at[op::kModeSense6] = handle_mode_sense;
        at[op::kStartStopUnit] = handle_start_stop;
        at[op::kReadCapacity10] = handle_read_capacity;
        at[op::kRead10] = handle_read_write;
        at[op::kWrite10] = handle_read_write;
        at[op::kSynchronizeCache10] = handle_synchronize_cache;
        at[op::kWriteBuffer] = handle_write_buffer;
        at[op::kReadBuffer] = handle_read_buffer;
        at[op::kLogSelect] = handle_log_select;
        at[op::kLogSense] = handle_log_sense;
        at[op::kModeSelect10] = handle_mode_select;
        at[op::kReserve10] = handle_reserve_release;
        at[op::kRelease10] = handle_reserve_release;
        at[op::kModeSense10] = handle_mode_sense;
        at[op::kPersistentReserveIn] = handle_pr_in;
        at[op::kPersistentReserveOut] = handle_pr_out;
        at[op::kRead16] = handle_read_write;
        at[op::kWrite16] = handle_read_write;
        at[op::kSynchronizeCache16] = handle_synchronize_cache;
        at[op::kServiceActionIn16] = handle_service_action_in;
        at[op::kReportLuns] = handle_report_luns;
        at[op::kMaintenanceIn] = handle_maintenance_in;
        at[op::kMaintenanceOut] = handle_maintenance_out;
        at[op::kRead12] = handle_read_write;
        at[op::kWrite12] = handle_read_write;
    }
};

const HandlerTable kHandlers;

} // namespace

LunRuntime::~LunRuntime()
{
    if (fd >= 0)
        close(fd);
}

// Rounds down: 1,000,000 bytes in blocks of 512 give 1953 blocks, and the last 64 bytes are not
// counted. blockSize must not be 0.
uint64_t LunRuntime::blocks() const
{
    return config.sizeBytes / config.blockSize;
}

// An equal code already waiting for the nexus is not added twice, and at eight the oldest gives
// way. No lock is taken here, while run_command() uses the same map under the LUN's mutex, so
// callers must hold that mutex.
void LunRuntime::queue_ua(const Nexus &nexus, SenseCode code)
{
    auto &q = unitAttentions[nexus];
    if (std::find(q.begin(), q.end(), code) != q.end())
        return;
    if (q.size() >= 8)
        q.pop_front();
    q.push_back(code);
}

void LunRuntime::note_cdb(const uint8_t *cdb, size_t length)
{
    // The counter is atomic and needs no lock; relaxed order is enough for a plain tally. An empty
    // CDB has no opcode to count.
    if (length > 0)
        opCounts[cdb[0]].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(recentMutex);
    if (recentCdbs.size() >= kRecentCdbs)
        recentCdbs.pop_front();
    recentCdbs.emplace_back(cdb, cdb + length);
}

std::vector<std::vector<uint8_t>> LunRuntime::recent_cdbs() const
{
    std::lock_guard lock(recentMutex);
    return {recentCdbs.begin(), recentCdbs.end()};
}

bool Exchange::descriptor_sense() const
{
    return lu && lu->descriptorSense.load();
}

void Exchange::fail(SenseCode code, std::optional<uint64_t> information)
{
    // Called with or without the LUN's lock held.
    bool descriptor = descriptor_sense();
    status = kStatusCheckCondition;
    sense = build_sense(descriptor, code, information);
    // A failed command returns sense, not data, even if a handler had already filled some in.
    data.clear();
}

// Cuts the answer to the allocation length, which is no error: 36 bytes with an allocation of 5
// leave the first 5. Length fields inside the bytes keep their full values.
void Exchange::reply(std::vector<uint8_t> bytes, size_t allocation)
{
    if (bytes.size() > allocation)
        bytes.resize(allocation);
    data = std::move(bytes);
}

// The indexes are not range-checked here: `port` must name a controller and port of this array's
// configuration.
const qv::san::PortConfig &Exchange::target_port() const
{
    return array->config.controllers[port.controller].ports[port.port];
}

// Fills a fixed-width text field: "ABC" in width 8 becomes ABC and five spaces, a longer text is
// cut, and no NUL is added.
void put_text(uint8_t *field, size_t width, std::string_view text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

[[gnu::noinline]] void append(std::vector<uint8_t> &to, const uint8_t *bytes, size_t n)
{
    to.insert(to.end(), bytes, bytes + n);
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes)
{
    append(to, bytes.data(), bytes.size());
}

void append(std::vector<uint8_t> &to, std::string_view text)
{
    append(to, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

char hex_digit(unsigned value)
{
    return "0123456789ABCDEF"[value & 15];
}

// Two lower-case digits per byte, high nibble first: 0x0A 0xFF gives "0aff".
std::string hex_string(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

void run_command(Exchange &x)
{
    uint8_t opcode = x.opcode();
    // Discovery commands are never held back by a unit attention.
    bool discovery = opcode == op::kInquiry || opcode == op::kReportLuns || opcode == op::kRequestSense;
    if (!x.lu) {
        if (opcode == op::kInquiry)
            handle_inquiry(x);
        else if (opcode == op::kReportLuns)
            handle_report_luns(x);
        else if (opcode == op::kRequestSense)
            handle_request_sense(x);
        else
            x.fail(sense::kLunNotSupported);
        return;
    }
    {
        // Held for the checks only: the block ends before the family hook and the generic handler
        // are called.
        std::lock_guard lock(x.lu->mutex);
        if (!discovery) {
            // insert().second is true only when the nexus was not yet in the set, so a nexus
            // already told is not told again. With powerOnPending false the set is left alone.
            if (x.lu->powerOnPending && x.lu->poweredOn.insert(x.nexus).second) {
                // POWER ON supersedes whatever else was pending for the nexus.
                x.lu->unitAttentions.erase(x.nexus);
                x.fail(sense::kPowerOnReset);
                return;
            }
            auto it = x.lu->unitAttentions.find(x.nexus);
            if (it != x.lu->unitAttentions.end() && !it->second.empty()) {
                // Copied before pop_front() destroys it. A command reports one unit attention and
                // is not executed: with two queued, the third command is the first to get past
                // this point.
                SenseCode code = it->second.front();
                it->second.pop_front();
                x.fail(code);
                return;
            }
        }
        // A gatekeeper LUN skips both the stopped test and the ownership test.
        if (!x.lu->gatekeeper && media_command(opcode)) {
            if (x.lu->stopped) {
                x.fail(sense::kStartUnitRequired);
                return;
            }
            // On an active-passive array only the owner's ports reach the
            // medium until the LUN is trespassed.
            if (x.array->config.ownership == qv::san::Ownership::ActivePassive &&
                x.controller() != x.lu->owner) {
                x.fail(sense::kManualIntervention);
                return;
            }
        }
        // Comes last, so a pending unit attention or a stopped LUN is reported ahead of a
        // conflict. Discovery commands pass through here too.
        if (!reservation_allows(x)) {
            x.status = kStatusReservationConflict;
            return;
        }
    }
    // The family goes first and may take over any opcode: when its hook returns true the generic
    // handler does not run.
    const Personality *family = x.array->personality;
    if (family && family->command && family->command(x))
        return;
    if (Handler h = kHandlers.at[opcode])
        h(x);
    else
        x.fail(sense::kInvalidOpcode);
}

} // namespace simsan
