// The storage network at run time: the topology in force, the arrays and
// their logical units, the faults, and the machinery that carries commands
// from initiator ports to logical units.
//
// A command goes through a worker pool: route (HBA port, zoning, link,
// array port and controller faults), then the LUN's faults (latency holds
// it on a timer, a hung controller parks it), then the target. A command
// with a time-out that has not been answered when it expires is answered
// with CommandTimeout; every command is answered exactly once.
#pragma once

#include "faults.h"
#include "state_db.h"
#include "target.h"

#include "qv/san/client.h"
#include "qv/san/fabric.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simsan
{

using qv::san::Transport;

struct CommandRequest {
    std::string host; // the host the command comes from
    Wwpn initiator = 0;
    Wwpn target = 0;
    uint32_t lun = 0;
    std::vector<uint8_t> cdb;
    qv::san::DataDirection direction = qv::san::DataDirection::None;
    std::vector<uint8_t> dataOut;
    uint32_t dataInLength = 0;
    uint32_t timeoutMs = 0;
};

struct CommandResult {
    Transport transport = Transport::Delivered;
    uint8_t status = kStatusGood;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t residual = 0;
    bool overrun = false;
};

using Completion = std::function<void(CommandResult &&)>;

// The arrays as they stand after a (re)load of fabric.json.
struct Snapshot {
    qv::san::Topology topology;
    std::vector<std::shared_ptr<ArrayRuntime>> arrays;
};

class San
{
public:
    // Loads fabric.json, opens state.db and the backing files, and starts
    // the workers. Null with `error` set on failure.
    static std::unique_ptr<San> open(const std::string &fabricDir, std::string &error, unsigned workers = 4);
    ~San();
    San(const San &) = delete;
    San &operator=(const San &) = delete;

    // Commands. `owner` identifies the connection (for abort), `tag` the
    // command within it. With `here` the command runs on the calling thread
    // until it is answered or held (latency, a hung controller), instead of
    // on a worker; only for commands that never wait for another
    // (quick_command()).
    void submit(uint64_t owner, uint64_t tag, CommandRequest request, Completion done, bool here = false);
    CommandResult execute(CommandRequest request); // submit and wait
    void abort(uint64_t owner, uint64_t tag);
    void abort_owner(uint64_t owner);
    bool task(const std::string &host, Wwpn initiator, Wwpn target, uint32_t lun,
              qv::san::TaskFunction function, std::string &error);

    // Topology questions of a host.
    bool host_known(const std::string &host) const;
    std::string hbas_json(const std::string &host) const;
    bool targets_json(const std::string &host, Wwpn initiator, std::string &json, std::string &error) const;

    // Control.
    bool set_fault(const nlohmann::json &in, nlohmann::json &out, std::string &error);
    bool clear_fault(const nlohmann::json &in, nlohmann::json &out, std::string &error);
    nlohmann::json list_faults() const;
    // The LUN's recent CDBs ({"array","lun"} in; "cdbs", oldest first, as hex text out).
    bool recent_cdbs(const nlohmann::json &in, nlohmann::json &out, std::string &error) const;
    // Every LUN's command counts by operation code: {"luns": [{"array",
    // "lun", "counts": {"2a": n, ...}}]}, codes never seen left out.
    nlohmann::json command_counts() const;
    bool reload(nlohmann::json &summary, std::string &error);

    std::shared_ptr<const Snapshot> snapshot() const;
    StateDb &db() { return db_; }
    const std::string &fabric_dir() const { return dir_; }

private:
    struct Job;
    using Clock = std::chrono::steady_clock;
    enum class Phase { Queued, Parked, Delayed, Running, Done };

    San() = default;
    bool load(std::string &error);
    bool build(const qv::san::Topology &topology, std::shared_ptr<Snapshot> &out,
               std::map<std::string, std::shared_ptr<LunRuntime>> &luns, std::string &error);
    std::shared_ptr<LunRuntime> make_lun(const qv::san::ArrayConfig &array, const qv::san::LunConfig &config,
                                         bool gatekeeper, std::string &error);
    void worker_loop();
    void timer_loop();
    void step(const std::shared_ptr<Job> &job);
    void finish(const std::shared_ptr<Job> &job, CommandResult &&result);
    void finish_transport(const std::shared_ptr<Job> &job, Transport transport);
    void queue_job(const std::shared_ptr<Job> &job);
    void arm(const std::shared_ptr<Job> &job, Clock::time_point when, bool timeout);
    void resume_parked(const std::string &array, uint32_t controller);
    void queue_ua_all(const Snapshot &snap, const std::string &array, uint32_t lun, SenseCode code);
    void reset(const std::string &array, const std::vector<uint32_t> &luns, Nexus except, SenseCode code);

    std::string dir_;
    StateDb db_;
    FaultTable faults_;

    mutable std::mutex snapMutex_;
    std::shared_ptr<const Snapshot> snap_;
    std::map<std::string, std::shared_ptr<LunRuntime>> luns_; // every LUN by key, across reloads
    std::mutex reloadMutex_;

    std::mutex mutex_; // guards the job tables and queues below
    std::condition_variable work_;
    std::condition_variable timers_;
    std::vector<std::shared_ptr<Job>> queue_;
    std::multimap<Clock::time_point, std::pair<std::weak_ptr<Job>, bool>> timerQueue_; // bool: time-out
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Job>> jobs_;               // by (owner, tag)
    std::vector<std::shared_ptr<Job>> parked_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread timer_;
};

// The LBA range a READ or WRITE (6, 10, 12, 16) or SYNCHRONIZE CACHE touches;
// false for other commands.
bool media_extent(const uint8_t *cdb, size_t length, uint64_t &lba, uint64_t &blocks, bool &write);

// A READ or WRITE of the medium: done within one access to the backing file,
// never waiting for another command, so it may run on the thread that
// received it.
bool quick_command(const uint8_t *cdb, size_t length);

} // namespace simsan
