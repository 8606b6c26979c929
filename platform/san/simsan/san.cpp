/*
 * Carries SCSI commands from submission to completion over a simulated fabric. submit() records a
 * job, a worker or the calling thread takes it through step(), and finish() delivers its result
 * once; a job held back by a hung controller or a latency returns to the queue and goes through
 * step() again. mutex_ guards the job tables, the queues and job phases, snapMutex_ guards the
 * current snapshot and LUN map, and each LUN has a mutex for its own state. A command keeps the
 * snapshot it started with, while reload() builds a new one that shares the LUNs which remain.
 */
#include "san.h"

#include "personality.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace simsan
{

using nlohmann::json;
using qv::san::ArrayConfig;
using qv::san::LunConfig;
using qv::san::Topology;

// The phase goes from Queued to Running to Done, with detours through Parked or Delayed back to
// Queued. It is read and changed under mutex_. The tables hold shared pointers, while timers hold
// weak ones, so a pending timer does not keep a finished job alive.
struct San::Job {
    uint64_t owner = 0;
    uint64_t tag = 0;
    CommandRequest request;
    Completion done;
    Phase phase = Phase::Queued;
    // Without this mark a job returning from its delay would be delayed again on each pass through
    // step().
    bool delayed = false; // the LUN's latency was served
    std::string array;    // where it parked (hung controller)
    uint32_t controller = 0;
    // The maximum value means no timeout, and no timer is armed for it.
    Clock::time_point deadline = Clock::time_point::max();
};

namespace
{

// Built from the array name and the volume's identifier, not the LUN number, so a volume that is
// renumbered keeps its runtime and its stored state.
std::string lun_key(const ArrayConfig &a, const LunConfig &l)
{
    return a.name + "/" + hex_string(l.naa.data(), 16);
}

// The gatekeeper's own configuration: one block, a device number of the
// array's choosing, an identifier no LUN has.
LunConfig gatekeeper_config(const ArrayConfig &a)
{
    LunConfig g;
    g.lun = 0;
    g.name = a.name + "-gatekeeper";
    g.sizeBytes = 512;
    g.blockSize = 512;
    g.naa = qv::san::derive_naa(a, 0x10000);
    g.devnum = a.gatekeeperDevnum;
    return g;
}

// These are the commands that step() still runs on a rebooting controller; the others are told it
// is becoming ready.
bool discovery(uint8_t opcode)
{
    return opcode == op::kInquiry || opcode == op::kReportLuns || opcode == op::kRequestSense;
}

CommandResult transport_result(Transport t)
{
    CommandResult r;
    r.transport = t;
    return r;
}

// Every I_T nexus from which `host`'s initiators reach `array`.
std::vector<Nexus> host_nexuses(const Topology &t, const ArrayConfig &array, const qv::san::HostConfig &host)
{
    // Lists each zoned pair of ports: two initiator ports, each zoned to three ports of the array,
    // give six nexuses.
    std::vector<Nexus> out;
    for (const auto &hba : host.hbas)
        for (const auto &ip : hba.ports)
            for (const auto &c : array.controllers)
                for (const auto &tp : c.ports)
                    if (t.zoned(ip.wwpn, tp.wwpn))
                        out.push_back({ip.wwpn, tp.wwpn});
    return out;
}

} // namespace

std::unique_ptr<San> San::open(const std::string &fabricDir, std::string &error, unsigned workers)
{
    std::unique_ptr<San> san(new San());
    san->dir_ = fabricDir;
    if (!san->db_.open(fabricDir + "/" + qv::san::kStateFile, error) || !san->load(error))
        return nullptr;
    // Threads start only after load() has set the snapshot, which step() dereferences unchecked.
    // Asking for 0 workers still gives one, as queued jobs would otherwise wait forever.
    for (unsigned i = 0; i < std::max(1u, workers); ++i)
        san->workers_.emplace_back([s = san.get()] { s->worker_loop(); });
    san->timer_ = std::thread([s = san.get()] { s->timer_loop(); });
    return san;
}

// The order matters: stop the threads, join them, then answer the jobs that remain. Each of those
// is completed as aborted, so a caller waiting on a queued, parked or delayed command gets its
// answer.
San::~San()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.notify_all();
        timers_.notify_all();
    }
    for (auto &w : workers_)
        w.join();
    // The timer thread does not exist when open() gave up before starting it.
    if (timer_.joinable())
        timer_.join();
    // Copied out first because finish() takes mutex_ itself and erases from jobs_.
    std::vector<std::shared_ptr<Job>> left;
    {
        std::lock_guard lock(mutex_);
        for (auto &[k, job] : jobs_)
            left.push_back(job);
    }
    for (auto &job : left)
        finish_transport(job, Transport::Aborted);
}

bool San::load(std::string &error)
{
    Topology t;
    if (!qv::san::load_topology(dir_, t, error))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/" + qv::san::kLunFolder, ec);
    std::shared_ptr<Snapshot> snap;
    std::map<std::string, std::shared_ptr<LunRuntime>> luns;
    if (!build(t, snap, luns, error))
        return false;
    // Every LUN present at start reports POWER ON to each nexus first.
    for (auto &[key, lu] : luns)
        lu->powerOnPending = true;
    std::lock_guard lock(snapMutex_);
    snap_ = snap;
    luns_ = std::move(luns);
    return true;
}

std::shared_ptr<LunRuntime> San::make_lun(const ArrayConfig &array, const LunConfig &config, bool gatekeeper,
                                          std::string &error)
{
    auto lu = std::make_shared<LunRuntime>();
    lu->gatekeeper = gatekeeper;
    // The gatekeeper's key uses a fixed word in place of its identifier. It has no backing file,
    // so the file handling below is skipped for it.
    lu->key = gatekeeper ? array.name + "/gatekeeper" : lun_key(array, config);
    lu->config = config;
    if (!gatekeeper) {
        std::string path = qv::san::lun_backing_path(dir_, array, config);
        // Opened without truncation, so the data of an earlier run is kept. A file larger than the
        // configured size is left as it is.
        lu->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct stat st {
        };
        if (lu->fd < 0 || fstat(lu->fd, &st) != 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        // Sparse: the file grows to the LUN's size without taking space.
        if (static_cast<uint64_t>(st.st_size) < config.sizeBytes &&
            ftruncate(lu->fd, static_cast<off_t>(config.sizeBytes)) != 0) {
            error = "cannot size " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    db_.load_pr(lu->key, lu->pr);
    lu->owner = db_.load_owner(lu->key).value_or(config.owner);
    // A stored owner can outlast a change of topology: owner 1, saved when there were two
    // controllers, falls back to the configured one when a single controller remains.
    if (lu->owner >= array.controllers.size())
        lu->owner = config.owner;
    // With nothing stored, the write cache is on and descriptor sense is off.
    lu->writeCache = db_.load_setting(lu->key, "wce").value_or(1) != 0;
    lu->descriptorSense = db_.load_setting(lu->key, "dsense").value_or(0) != 0;
    return lu;
}

bool San::build(const Topology &t, std::shared_ptr<Snapshot> &out,
                std::map<std::string, std::shared_ptr<LunRuntime>> &luns, std::string &error)
{
    auto snap = std::make_shared<Snapshot>();
    snap->topology = t;
    // Works from a copy of the map, so snapMutex_ is not held while files are opened and resized.
    // The caller publishes the result.
    std::map<std::string, std::shared_ptr<LunRuntime>> old;
    {
        std::lock_guard lock(snapMutex_);
        old = luns_;
    }
    for (size_t i = 0; i < t.arrays.size(); ++i) {
        const ArrayConfig &a = t.arrays[i];
        auto ar = std::make_shared<ArrayRuntime>();
        ar->index = i;
        ar->config = a;
        ar->personality = personality_for(a.family);
        // Reuses the runtime of a LUN that is already known, which keeps its open file,
        // reservations and pending unit attentions across a reload. Only a key not seen before
        // goes to make_lun().
        auto adopt = [&](const LunConfig &c, bool gatekeeper) -> std::shared_ptr<LunRuntime> {
            std::string key = gatekeeper ? a.name + "/gatekeeper" : lun_key(a, c);
            if (auto it = old.find(key); it != old.end()) {
                // Commands running on the previous snapshot share this runtime, so its
                // configuration is replaced under the LUN's mutex. The file grows before the
                // larger size becomes visible; a smaller size does not shrink it.
                std::lock_guard lock(it->second->mutex);
                if (!gatekeeper && c.sizeBytes > it->second->config.sizeBytes)
                    if (ftruncate(it->second->fd, static_cast<off_t>(c.sizeBytes)) != 0) {
                        error = "cannot grow the backing file of " + key;
                        return nullptr;
                    }
                it->second->config = c;
                return it->second;
            }
            return make_lun(a, c, gatekeeper, error);
        };
        for (const LunConfig &c : a.luns) {
            auto lu = adopt(c, false);
            if (!lu)
                return false;
            ar->luns[c.lun] = lu;
            luns[lu->key] = lu;
        }
        ar->gatekeeper = adopt(gatekeeper_config(a), true);
        if (!ar->gatekeeper)
            return false;
        luns[ar->gatekeeper->key] = ar->gatekeeper;
        snap->arrays.push_back(ar);
    }
    out = snap;
    return true;
}

std::shared_ptr<const Snapshot> San::snapshot() const
{
    // The lock covers just the pointer copy. The returned reference keeps the snapshot alive even
    // if reload() replaces it meanwhile.
    std::lock_guard lock(snapMutex_);
    return snap_;
}

// With `here` set, the first pass through step() runs on the caller's thread. If the job is then
// parked or delayed, a worker picks it up later, so `done` may run on another thread. A job's
// owner and tag must be unique among open jobs, since they are its key in jobs_.
void San::submit(uint64_t owner, uint64_t tag, CommandRequest request, Completion done, bool here)
{
    auto job = std::make_shared<Job>();
    job->owner = owner;
    job->tag = tag;
    job->request = std::move(request);
    job->done = std::move(done);
    if (job->request.timeoutMs)
        job->deadline = Clock::now() + std::chrono::milliseconds(job->request.timeoutMs);
    bool refused;
    {
        std::lock_guard lock(mutex_);
        refused = stopping_;
        if (refused) {
            job->phase = Phase::Done;
        } else {
            jobs_[{owner, tag}] = job;
            // A job run by the caller is recorded so that abort() can find it, but is not queued,
            // or a worker could run it too.
            if (!here) {
                queue_.push_back(job);
                work_.notify_one();
            }
        }
    }
    // Once queued the job is the workers'; only a refused one is answered here.
    if (refused)
        job->done(transport_result(Transport::Aborted));
    else if (here)
        step(job);
}

CommandResult San::execute(CommandRequest request)
{
    // The counter gives concurrent calls different tags under owner 0, so they do not displace
    // each other in jobs_.
    static std::atomic<uint64_t> tags{1};
    std::promise<CommandResult> answer;
    auto result = answer.get_future();
    // Capturing the promise by reference works because get() keeps this frame alive until the
    // result has been set.
    submit(0, tags++, std::move(request), [&answer](CommandResult &&r) { answer.set_value(std::move(r)); });
    return result.get();
}

void San::finish(const std::shared_ptr<Job> &job, CommandResult &&result)
{
    {
        std::lock_guard lock(mutex_);
        // Completion, timeout and abort may race for the same job. The first to arrive marks it
        // Done and the later ones return here, so `done` runs once.
        if (job->phase == Phase::Done)
            return;
        job->phase = Phase::Done;
        jobs_.erase({job->owner, job->tag});
        std::erase(parked_, job);
    }
    // Called without mutex_, because a completion may submit another command and would then need
    // the same lock.
    job->done(std::move(result));
}

void San::finish_transport(const std::shared_ptr<Job> &job, Transport transport)
{
    finish(job, transport_result(transport));
}

void San::queue_job(const std::shared_ptr<Job> &job)
{
    // Caller holds mutex_.
    job->phase = Phase::Queued;
    queue_.push_back(job);
    work_.notify_one();
}

void San::arm(const std::shared_ptr<Job> &job, Clock::time_point when, bool timeout)
{
    // Caller holds mutex_.
    timerQueue_.emplace(when, std::make_pair(std::weak_ptr<Job>(job), timeout));
    // The new entry may be due before the one the timer thread is waiting for, so the thread has
    // to look again.
    timers_.notify_one();
}

void San::worker_loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Jobs still queued at shutdown are left for the destructor to abort.
        if (stopping_)
            return;
        std::shared_ptr<Job> job = queue_.front();
        queue_.erase(queue_.begin());
        // An abort or timeout marks a job Done without taking it out of queue_, so such entries
        // are dropped here.
        if (job->phase != Phase::Queued)
            continue;
        // step() takes mutex_ itself, and holding it here would also keep the other workers from
        // running commands in parallel.
        lock.unlock();
        step(job);
        lock.lock();
    }
}

void San::timer_loop()
{
    std::unique_lock lock(mutex_);
    // Each wake-up starts over from the earliest entry, since entries may have been added or the
    // shutdown flag set during the wait.
    while (!stopping_) {
        if (timerQueue_.empty()) {
            timers_.wait(lock);
            continue;
        }
        auto first = timerQueue_.begin();
        if (first->first > Clock::now()) {
            timers_.wait_until(lock, first->first);
            continue;
        }
        // This copies the entry, which has to happen before the erase destroys it.
        auto [weak, timeout] = first->second;
        timerQueue_.erase(first);
        std::shared_ptr<Job> job = weak.lock();
        // A running command is not interrupted by its deadline; it completes with its own result.
        if (!job || job->phase == Phase::Done || job->phase == Phase::Running)
            continue;
        if (timeout) {
            lock.unlock();
            finish_transport(job, Transport::CommandTimeout);
            lock.lock();
        } else if (job->phase == Phase::Delayed) {
            queue_job(job);
        }
    }
}

// Checks the path in order from initiator to controller, then either holds the job or runs it.
// Failures on the way are transport results without SCSI status. A job that was held starts again
// from the top, so faults and topology changes made meanwhile apply to it.
void San::step(const std::shared_ptr<Job> &job)
{
    const CommandRequest &r = job->request;
    std::shared_ptr<const Snapshot> snap = snapshot();
    const Topology &t = snap->topology;
    auto ini = t.find_initiator(r.initiator);
    // The initiator must be a port of the host named in the request. The limit of 16 bytes also
    // bounds the copy into x.cdb further down.
    if (!ini || t.hosts[ini->host].name != r.host || r.cdb.empty() || r.cdb.size() > 16) {
        finish_transport(job, Transport::BadRequest);
        return;
    }
    if (faults_.hba_down(r.initiator)) {
        finish_transport(job, Transport::LinkDown);
        return;
    }
    auto tgt = t.find_target(r.target);
    if (!tgt || !t.zoned(r.initiator, r.target)) {
        finish_transport(job, Transport::SelectionTimeout);
        return;
    }
    ArrayRuntime &ar = *snap->arrays[tgt->array];
    const ArrayConfig &a = ar.config;
    uint32_t controller = static_cast<uint32_t>(tgt->controller);
    if (faults_.path_down(r.initiator, r.target, a.name, controller)) {
        finish_transport(job, Transport::SelectionTimeout);
        return;
    }
    ControllerState state = faults_.controller_state(a.name, controller);
    // The snapshot does not change under the command: its LUN masking is
    // worked out once, outside the lock.
    std::vector<uint32_t> visible = t.masked_luns(a, r.host);
    {
        std::lock_guard lock(mutex_);
        // The job may have been aborted or timed out since it left the queue, when mutex_ was not
        // held.
        if (job->phase != Phase::Queued)
            return;
        // A hung processor's ports still answer INQUIRY from their own
        // firmware; everything else waits for the processor.
        if (state == ControllerState::Hung && r.cdb[0] != op::kInquiry) {
            // Held until the controller runs again, is aborted, or times out.
            job->phase = Phase::Parked;
            job->array = a.name;
            job->controller = controller;
            parked_.push_back(job);
            // The deadline is armed when a job is parked or delayed; submit() itself sets no
            // timer.
            if (job->deadline != Clock::time_point::max())
                arm(job, job->deadline, true);
            return;
        }
        bool presented =
            visible.empty() ? r.lun == 0 : std::binary_search(visible.begin(), visible.end(), r.lun);
        uint32_t latency = presented && !visible.empty() ? faults_.latency_ms(a.name, r.lun) : 0;
        if (latency && !job->delayed) {
            job->delayed = true;
            job->phase = Phase::Delayed;
            auto due = Clock::now() + std::chrono::milliseconds(latency);
            // With a latency of 500 ms and a deadline after 200 ms, only the timeout is armed.
            // With a deadline after 800 ms, the job is queued again at 500 ms and the timeout is
            // armed as well, in case it is still waiting then.
            if (job->deadline < due)
                arm(job, job->deadline, true);
            else
                arm(job, due, false);
            if (job->deadline != Clock::time_point::max() && job->deadline >= due)
                arm(job, job->deadline, true);
            return;
        }
        // From here on abort() and the timer leave the job alone, so each path below must lead to
        // the finish() at the end.
        job->phase = Phase::Running;
    }

    Exchange x;
    x.topology = &t;
    x.array = &ar;
    x.db = &db_;
    x.lun = r.lun;
    x.nexus = {r.initiator, r.target};
    x.port = *tgt;
    x.host = r.host;
    x.visibleLuns = std::move(visible);
    // One entry per controller, in index order, so that a handler can report on the other
    // controllers as well as the one addressed.
    for (uint32_t c = 0; c < a.controllers.size(); ++c)
        x.controllerUp.push_back(faults_.controller_state(a.name, c) == ControllerState::Up &&
                                 !faults_.path_down(0, 0, a.name, c));
    // A LUN that is not presented to this host leaves x.lu unset, and the command still goes on.
    // The raw pointer stays valid because `snap` holds the runtime until this call returns.
    if (x.visibleLuns.empty()) {
        if (r.lun == 0)
            x.lu = ar.gatekeeper.get();
    } else if (std::binary_search(x.visibleLuns.begin(), x.visibleLuns.end(), r.lun)) {
        x.lu = ar.luns.at(r.lun).get();
    }
    std::memcpy(x.cdb, r.cdb.data(), r.cdb.size());
    x.cdbLength = r.cdb.size();
    if (x.lu)
        x.lu->note_cdb(x.cdb, x.cdbLength);
    x.dataOut = r.dataOut;
    x.dataInLength = r.dataInLength;
    uint8_t opcode = x.opcode();

    if (state == ControllerState::Rebooting && !discovery(opcode)) {
        x.fail(sense::kBecomingReady);
    } else {
        LunVerdict v;
        if (x.lu && !x.lu->gatekeeper) {
            uint64_t lba = 0, blocks = 0;
            bool write = false;
            // Cache synchronisation also yields a block range, but it is not counted as media
            // access when faults are matched.
            bool media = media_extent(x.cdb, x.cdbLength, lba, blocks, write) &&
                         opcode != op::kSynchronizeCache10 && opcode != op::kSynchronizeCache16;
            v = faults_.lun(a.name, r.lun, opcode, media, lba, blocks, write);
        }
        // An injected status takes precedence over injected sense data, and with either one the
        // command is not run at all.
        if (v.status)
            x.status = *v.status;
        else if (v.sense)
            x.fail(*v.sense, v.information);
        else
            run_command(x);
    }

    CommandResult out;
    out.status = x.status;
    out.sense = std::move(x.sense);
    // The residual is what was asked for less what was returned. If 96 bytes are expected, a
    // 36-byte reply leaves 60; a 255-byte reply is cut to 96, leaves 0 and is flagged as an
    // overrun.
    if (r.direction == qv::san::DataDirection::In) {
        out.data = std::move(x.data);
        if (out.data.size() > r.dataInLength) {
            out.data.resize(r.dataInLength);
            out.overrun = true;
        }
        out.residual = r.dataInLength - static_cast<uint32_t>(out.data.size());
    } else if (r.direction == qv::san::DataDirection::Out) {
        // A command without GOOD status counts as having taken nothing: a refused 4096-byte write
        // reports a residual of 4096. The cap keeps the subtraction below from wrapping.
        uint32_t taken = x.status == kStatusGood ? std::min<uint32_t>(x.dataOutTaken, r.dataOut.size()) : 0;
        out.residual = static_cast<uint32_t>(r.dataOut.size()) - taken;
    } else if (!x.data.empty()) {
        out.overrun = true; // the target had data for an initiator that expected none
    }
    finish(job, std::move(out));
}

void San::abort(uint64_t owner, uint64_t tag)
{
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find({owner, tag});
        // An unknown tag and a running command are both left alone, so the caller gets no sign
        // that nothing was aborted.
        if (it == jobs_.end() || it->second->phase == Phase::Running)
            return;
        job = it->second;
    }
    // A worker may start the job after the lock is released. Whichever side reaches finish() first
    // then gives the answer, and the other result is dropped.
    finish_transport(job, Transport::Aborted);
}

void San::abort_owner(uint64_t owner)
{
    // Collected first, because each finish erases from jobs_ and would disturb the loop.
    std::vector<std::shared_ptr<Job>> mine;
    {
        std::lock_guard lock(mutex_);
        for (auto &[key, job] : jobs_)
            if (key.first == owner && job->phase != Phase::Running)
                mine.push_back(job);
    }
    for (auto &job : mine)
        finish_transport(job, Transport::Aborted);
}

void San::resume_parked(const std::string &array, uint32_t controller)
{
    std::lock_guard lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end();) {
        if ((*it)->array == array && (*it)->controller == controller && (*it)->phase == Phase::Parked) {
            // Only puts the job back in the queue. step() looks at the controller's state afresh,
            // and parks the job again if it is still hung.
            queue_job(*it);
            it = parked_.erase(it);
        } else {
            ++it;
        }
    }
}

void San::queue_ua_all(const Snapshot &snap, const std::string &arrayName, uint32_t lun, SenseCode code)
{
    const Topology &t = snap.topology;
    for (const auto &ar : snap.arrays) {
        if (ar->config.name != arrayName)
            continue;
        auto it = ar->luns.find(lun);
        if (it == ar->luns.end())
            return;
        // One lock covers the whole loop, so the attentions for all nexuses are queued together.
        // An unknown array or LUN queues nothing.
        std::lock_guard lock(it->second->mutex);
        for (const auto &host : t.hosts) {
            auto visible = t.masked_luns(ar->config, host.name);
            if (!std::binary_search(visible.begin(), visible.end(), lun))
                continue;
            for (const Nexus &n : host_nexuses(t, ar->config, host))
                it->second->queue_ua(n, code);
        }
    }
}

// First ends the matching commands that are not running, then, for the two resets, clears LUN
// state and queues unit attentions. It returns false only when the function cannot reach the
// target port.
bool San::task(const std::string &host, Wwpn initiator, Wwpn target, uint32_t lun,
               qv::san::TaskFunction function, std::string &error)
{
    std::shared_ptr<const Snapshot> snap = snapshot();
    const Topology &t = snap->topology;
    auto ini = t.find_initiator(initiator);
    auto tgt = t.find_target(target);
    if (!ini || t.hosts[ini->host].name != host) {
        error = "the initiator is not a port of this host";
        return false;
    }
    if (!tgt || !t.zoned(initiator, target) || faults_.hba_down(initiator)) {
        error = "the target port cannot be reached";
        return false;
    }
    ArrayRuntime &ar = *snap->arrays[tgt->array];
    if (faults_.path_down(initiator, target, ar.config.name, static_cast<uint32_t>(tgt->controller)) ||
        faults_.controller_state(ar.config.name, static_cast<uint32_t>(tgt->controller)) ==
            ControllerState::Hung) {
        error = "the target port does not answer";
        return false;
    }
    // Which queued commands go: this nexus's on the LUN, every initiator's on
    // the LUN, or every initiator's through the target port.
    auto hit = [&](const Job &job) {
        const CommandRequest &r = job.request;
        switch (function) {
        case qv::san::TaskFunction::AbortTaskSet:
            return r.initiator == initiator && r.target == target && r.lun == lun;
        // A LUN reset covers commands that came through any port of the same array, so the arrays
        // are compared and not the ports.
        case qv::san::TaskFunction::LogicalUnitReset: {
            auto where = t.find_target(r.target);
            return where && where->array == tgt->array && r.lun == lun;
        }
        case qv::san::TaskFunction::TargetReset:
            return r.target == target;
        }
        return false;
    };
    std::vector<std::shared_ptr<Job>> aborted;
    {
        std::lock_guard lock(mutex_);
        for (auto &[key, job] : jobs_)
            if (job->phase != Phase::Running && hit(*job))
                aborted.push_back(job);
    }
    for (auto &job : aborted)
        finish_transport(job, Transport::Aborted);
    if (function == qv::san::TaskFunction::AbortTaskSet)
        return true;

    // Resets clear the reservations that a reset ends and tell every other
    // nexus that sees the LUN.
    std::vector<std::shared_ptr<LunRuntime>> luns;
    const ArrayConfig &a = ar.config;
    if (function == qv::san::TaskFunction::LogicalUnitReset) {
        // The LUN number is resolved through the issuing host's masking, with LUN 0 meaning the
        // gatekeeper for a host that is shown no LUNs. A number the host cannot see resets
        // nothing.
        auto visible = t.masked_luns(a, host);
        if (visible.empty() && lun == 0)
            luns.push_back(ar.gatekeeper);
        else if (std::binary_search(visible.begin(), visible.end(), lun))
            luns.push_back(ar.luns.at(lun));
    } else {
        for (auto &[n, lu] : ar.luns)
            luns.push_back(lu);
        luns.push_back(ar.gatekeeper);
    }
    SenseCode code =
        function == qv::san::TaskFunction::LogicalUnitReset ? sense::kLogicalUnitReset : sense::kTargetReset;
    Nexus self{initiator, target};
    for (auto &lu : luns) {
        std::lock_guard lock(lu->mutex);
        // Ends the RESERVE and host-id reservations. Persistent reservations and registrations in
        // lu->pr are untouched and survive a reset.
        lu->scsi2Holder.reset();
        lu->hostReservation.reset();
        lu->stopped = false;
        for (const auto &h : t.hosts)
            for (const Nexus &n : host_nexuses(t, a, h))
                if (!(n == self) &&
                    (function == qv::san::TaskFunction::LogicalUnitReset || n.target == target))
                    lu->queue_ua(n, code);
    }
    return true;
}

bool San::host_known(const std::string &host) const
{
    return snapshot()->topology.find_host(host) != nullptr;
}

std::string San::hbas_json(const std::string &host) const
{
    auto snap = snapshot();
    // A host that is not in the topology gives an empty array, not an error; host_known() tells
    // the two cases apart.
    json out = json::array();
    if (const auto *h = snap->topology.find_host(host))
        for (const auto &hba : h->hbas) {
            json ports = json::array();
            for (const auto &p : hba.ports)
                ports.push_back({{"name", p.name}, {"wwpn", qv::san::format_wwpn(p.wwpn)}});
            out.push_back({{"name", hba.name},
                           {"model", hba.model},
                           {"manufacturer", hba.manufacturer},
                           {"firmware", hba.firmware},
                           {"ports", ports}});
        }
    return out.dump();
}

bool San::targets_json(const std::string &host, Wwpn initiator, std::string &text, std::string &error) const
{
    auto snap = snapshot();
    const Topology &t = snap->topology;
    auto ini = t.find_initiator(initiator);
    if (!ini || t.hosts[ini->host].name != host) {
        error = "the initiator is not a port of this host";
        return false;
    }
    json out = json::array();
    for (Wwpn w : t.zoned_targets(initiator)) {
        auto ref = t.find_target(w);
        const ArrayConfig &a = t.arrays[ref->array];
        out.push_back({{"wwpn", qv::san::format_wwpn(w)},
                       {"name", a.controllers[ref->controller].ports[ref->port].name},
                       {"array", a.name},
                       {"family", a.family}});
    }
    text = out.dump();
    return true;
}

bool San::set_fault(const json &in, json &out, std::string &error)
{
    auto snap = snapshot();
    Fault f;
    if (!faults_.parse(in, snap->topology, f, error))
        return false;
    // A unit attention is a one-time event: it goes straight to the nexuses and is not kept as a
    // fault, so the reply says it was queued and carries no id to clear.
    if (f.kind == FaultKind::Lun && f.effect == LunEffect::UnitAttention) {
        queue_ua_all(*snap, f.array, f.lun, f.sense);
        out = f.description ? *f.description : json();
        out["queued"] = true;
        return true;
    }
    uint64_t id = faults_.add(f);
    out = f.description ? *f.description : json();
    out["id"] = id;
    // The new fault may replace a hung state with another, so parked commands get a fresh look. If
    // the controller is still hung, step() parks them again.
    if (f.kind == FaultKind::Controller)
        resume_parked(f.array, f.controller);
    return true;
}

bool San::clear_fault(const json &in, json &out, std::string &error)
{
    auto snap = snapshot();
    size_t count = 0;
    if (!faults_.clear(in, snap->topology, count, error))
        return false;
    // Commands parked on a hung controller run again (or park again).
    std::vector<std::pair<std::string, uint32_t>> where;
    {
        std::lock_guard lock(mutex_);
        for (auto &job : parked_)
            where.emplace_back(job->array, job->controller);
    }
    for (auto &[array, controller] : where)
        if (faults_.controller_state(array, controller) != ControllerState::Hung)
            resume_parked(array, controller);
    out = {{"cleared", count}};
    return true;
}

json San::list_faults() const
{
    return faults_.list();
}

bool San::recent_cdbs(const json &in, json &out, std::string &error) const
{
    // value() throws on JSON that is not an object, so the type is tested before the name is read.
    // The unsigned test below also turns away negative LUN numbers.
    std::string arrayName = in.is_object() ? in.value("array", "") : "";
    if (!in.is_object() || !in.contains("lun") || !in["lun"].is_number_unsigned()) {
        error = "recent-cdbs needs \"array\" and \"lun\"";
        return false;
    }
    uint32_t lun = in["lun"].get<uint32_t>();
    auto snap = snapshot();
    for (const auto &ar : snap->arrays) {
        if (ar->config.name != arrayName)
            continue;
        auto it = ar->luns.find(lun);
        if (it == ar->luns.end())
            break;
        json cdbs = json::array();
        static const char kHex[] = "0123456789abcdef";
        for (const auto &cdb : it->second->recent_cdbs()) {
            std::string hex;
            for (uint8_t b : cdb) {
                // Two hex digits per byte, high nibble first: 0x2A becomes "2a".
                hex += kHex[b >> 4];
                hex += kHex[b & 0xF];
            }
            cdbs.push_back(hex);
        }
        out = {{"array", arrayName}, {"lun", lun}, {"cdbs", cdbs}};
        return true;
    }
    error = "no LUN " + std::to_string(lun) + " on array \"" + arrayName + "\"";
    return false;
}

// Lists the numbered LUNs of each array, without the gatekeepers. Opcodes with a count of 0 are
// left out, and the key is the opcode in hex, such as "2a".
json San::command_counts() const
{
    json luns = json::array();
    auto snap = snapshot();
    static const char kHex[] = "0123456789abcdef";
    for (const auto &ar : snap->arrays) {
        for (const auto &[lun, runtime] : ar->luns) {
            json counts = json::object();
            for (size_t op = 0; op < runtime->opCounts.size(); op++) {
                // The counters are read one by one while commands may be running, so the figures
                // need not belong to a single moment.
                uint64_t n = runtime->opCounts[op].load(std::memory_order_relaxed);
                if (n != 0)
                    counts[std::string{kHex[op >> 4], kHex[op & 0xF]}] = n;
            }
            luns.push_back({{"array", ar->config.name}, {"lun", lun}, {"counts", counts}});
        }
    }
    return {{"luns", luns}};
}

bool San::reload(json &summary, std::string &error)
{
    // Held throughout, so two reloads cannot both build from the same old LUN map and overwrite
    // each other's result.
    std::lock_guard reloadLock(reloadMutex_);
    Topology t;
    if (!qv::san::load_topology(dir_, t, error))
        return false;
    std::shared_ptr<Snapshot> next;
    std::map<std::string, std::shared_ptr<LunRuntime>> luns;
    if (!build(t, next, luns, error))
        return false;
    std::shared_ptr<const Snapshot> prev = snapshot();
    json added = json::array(), removed = json::array();
    std::map<std::string, std::shared_ptr<LunRuntime>> old;
    {
        std::lock_guard lock(snapMutex_);
        old = luns_;
    }
    // Compared by runtime key, so a volume that only changed its LUN number appears in neither
    // list, while the gatekeeper of a new array does appear.
    for (auto &[key, lu] : luns)
        if (!old.count(key))
            added.push_back(key);
    for (auto &[key, lu] : old)
        if (!luns.count(key))
            removed.push_back(key);
    // A host whose view of an array changed hears of it on every LUN it
    // still sees there, through every nexus.
    for (const auto &ar : next->arrays) {
        const ArrayConfig *before = prev->topology.find_array(ar->config.name);
        for (const auto &host : t.hosts) {
            std::vector<uint32_t> now = t.masked_luns(ar->config, host.name);
            // An array that was not there before is compared with itself, so its arrival alone
            // queues no attention.
            std::vector<uint32_t> then = before ? prev->topology.masked_luns(*before, host.name) : now;
            bool same = now == then;
            if (same && before) {
                // The same numbers may name other volumes now.
                for (uint32_t n : now) {
                    auto p = std::find_if(prev->arrays.begin(), prev->arrays.end(),
                                          [&](auto &x) { return x->config.name == ar->config.name; });
                    // Comparing pointers is enough, since build() reuses the runtime of a known
                    // volume. If LUN 5 now names another volume, the number matches but the
                    // pointer differs.
                    if (p != prev->arrays.end() && (*p)->luns.count(n) && (*p)->luns.at(n) != ar->luns.at(n))
                        same = false;
                }
            }
            if (same)
                continue;
            std::vector<Nexus> nexuses = host_nexuses(t, ar->config, host);
            std::vector<std::shared_ptr<LunRuntime>> told;
            for (uint32_t n : now)
                told.push_back(ar->luns.at(n));
            // A host that has lost its last LUN here now reaches the gatekeeper, so that is where
            // the change is reported.
            if (now.empty())
                told.push_back(ar->gatekeeper);
            for (auto &lu : told) {
                std::lock_guard lock(lu->mutex);
                for (const Nexus &nx : nexuses)
                    lu->queue_ua(nx, sense::kReportedLunsChanged);
            }
        }
    }
    {
        // Published last, after the attentions are queued, so the first command on the new
        // snapshot already finds them. Commands in progress finish on the old one, which keeps
        // removed LUNs alive until they are done.
        std::lock_guard lock(snapMutex_);
        snap_ = next;
        luns_ = std::move(luns);
    }
    summary = {{"added", added}, {"removed", removed}};
    return true;
}

} // namespace simsan
