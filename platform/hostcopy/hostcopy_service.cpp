// The host-copy service's migrations: their copy threads, the answers to
// the engine's messages and the checkpoint file (see hostcopy_service.h).
#include "hostcopy_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace hostcopy
{

namespace
{

constexpr uint64_t kSector = 512;

using Clock = std::chrono::steady_clock;

std::string hex(const OxsDevIdUnion &id)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&id);
    std::string text;
    char two[3];
    for (size_t i = 0; i < sizeof id; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

bool unhex(const std::string &text, OxsDevIdUnion &id)
{
    if (text.size() != 2 * sizeof id)
        return false;
    auto *bytes = reinterpret_cast<uint8_t *>(&id);
    for (size_t i = 0; i < sizeof id; ++i) {
        unsigned value = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &value) != 1)
            return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// The driver's share of its unpaced rate for throttle t: (10 - t) x 10 %,
// 0 (unpaced) for t 0.
uint32_t percentage_of(int32_t throttle)
{
    if (throttle <= 0)
        return 0;
    // The limit of 9 keeps the result at 10 or more, since 0 would mean unpaced: throttle 3 gives
    // 70, while 9 and 12 both give 10.
    return static_cast<uint32_t>(10 - std::min(throttle, 9)) * 10;
}

} // namespace

// One migration's state, guarded by the service's lock_. The map, the copy thread and a running
// answer() share ownership, so erasing the map entry does not free it under the others.
struct Service::Session {
    uint32_t handle = 0;
    std::string name;
    OxsDevIdUnion source{};
    OxsDevIdUnion target{};
    bool haveTarget = false;
    int64_t size = 0;
    int64_t copied = 0;
    int32_t throttle = 0;
    int32_t suspendTime = 0;
    int32_t rate = 0;
    bool thin = false;
    bool paused = false;
    bool stopped = false;
    bool failed = false;
    std::thread thread;
    // The pacing window: bytes copied since `paceStart`.
    Clock::time_point paceStart = Clock::now();
    uint64_t paceBytes = 0;
    Clock::time_point saved = Clock::now();

    // Starting a new pacing window keeps bytes copied under the old rate from counting against the
    // new one.
    void take_parameters(const HostCopyRequest &m)
    {
        throttle = m.throttle;
        suspendTime = m.suspendTime;
        rate = m.rate;
        paceStart = Clock::now();
        paceBytes = 0;
    }
};

Service::Service(Devices devices, std::string checkpoint, std::chrono::milliseconds retryDelay)
    : devices_(std::move(devices)), checkpoint_(std::move(checkpoint)), retryDelay_(retryDelay)
{
}

// The copy threads use this object, and destroying a joinable std::thread ends the process.
Service::~Service()
{
    stop();
}

Options Service::options() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return options_;
}

int64_t Service::bytes_copied(uint32_t handle) const
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? -1 : it->second->copied;
}

size_t Service::running() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}

// Called with lock_ held. copy() begins by taking that lock, so the new thread waits until the
// caller lets go.
void Service::launch(const std::shared_ptr<Session> &session)
{
    session->thread = std::thread([this, session] { copy(session); });
}

// Gives lock_ up while it waits and returns false when the copy must end. A change of the pause
// flag also ends the wait early, with true; other notifications do not.
bool Service::rest(std::unique_lock<std::mutex> &hold, Session &s, std::chrono::milliseconds time)
{
    const bool paused = s.paused;
    changed_.wait_for(hold, time, [&] { return stopping_ || s.stopped || s.paused != paused; });
    return !stopping_ && !s.stopped;
}

// Each turn of the loop reads the state afresh under lock_, because waits and device calls give
// the lock up and answer() may change the session meanwhile. A place in running_ is kept from
// extent to extent, even through pacing rests, and given back on pause, failure or end.
void Service::copy(std::shared_ptr<Session> session)
{
    Session &s = *session;
    std::unique_lock<std::mutex> hold(lock_);
    bool holding = false;
    auto release = [&] {
        if (holding) {
            --running_;
            holding = false;
            changed_.notify_all();
        }
    };
    while (!stopping_ && !s.stopped) {
        if (s.paused) {
            release();
            changed_.wait(hold);
            continue;
        }
        if (s.copied >= s.size)
            break;
        // `failed` stays set through the delay so that queries report the error. `copied` has not
        // moved, so the same extent is tried again.
        if (s.failed) {
            release();
            if (!rest(hold, s, retryDelay_))
                break;
            s.failed = false;
            s.paceStart = Clock::now();
            s.paceBytes = 0;
            continue;
        }
        if (!holding) {
            if (running_ >= std::max<uint32_t>(1, options_.activeSessions)) {
                changed_.wait(hold);
                continue;
            }
            ++running_;
            holding = true;
        }
        const uint64_t start = static_cast<uint64_t>(s.copied);
        // Rounded down to whole sectors: a source of 1000 bytes gives 512 at offset 0, then the
        // remaining 488 round to 0 and end the copy.
        const uint64_t length =
            std::min<uint64_t>(kExtentBytes, static_cast<uint64_t>(s.size) - start) / kSector * kSector;
        if (length == 0) {
            // A tail shorter than a sector: the devices have none.
            s.copied = s.size;
            continue;
        }
        const uint64_t key = (WOLT_KEY_HIGH << 32) | s.handle;
        // These values are taken while the lock is held, since a message may change the throttle
        // during the unlocked device calls.
        const uint32_t percentage = percentage_of(s.throttle);
        const bool thin = s.thin;
        OxsDevIdUnion source = s.source, target = s.target;
        const bool haveTarget = s.haveTarget;
        hold.unlock();
        // A session restored without a target asks the driver here; the answer is kept only once
        // an extent copy has succeeded too.
        int rc = haveTarget ? 0 : devices_.cloneTarget(source, key, target);
        uint64_t done = 0;
        if (rc == 0)
            rc = devices_.copyExtent(source, target, key, start, length, percentage, thin, done);
        hold.lock();
        if (rc != 0) {
            fprintf(stderr, "OxaZarMig: %s: copy at %llu failed (%d); again in %lld ms\n", s.name.c_str(),
                    static_cast<unsigned long long>(start), rc, static_cast<long long>(retryDelay_.count()));
            s.failed = true;
            save_locked();
            continue;
        }
        s.target = target;
        s.haveTarget = true;
        s.copied = static_cast<int64_t>(std::max<uint64_t>(start + std::min(done, length), start));
        s.paceBytes += done;
        // The average cap: the migration's rate and its share of the ceiling.
        uint64_t cap = s.rate > 0 ? static_cast<uint64_t>(s.rate) : 0;
        // The ceiling is split evenly among the copies holding a place: with rate 3000, ceiling
        // 8000 and four running, the share is 2000 and becomes the cap.
        if (options_.ceilingKBps) {
            uint64_t share = options_.ceilingKBps / std::max<size_t>(1, running_);
            cap = cap ? std::min(cap, share) : share;
        }
        auto wait = std::chrono::milliseconds(std::max(0, s.suspendTime));
        // `due` is when the window's bytes would be finished at the cap: 4 MiB at 2048 KB/s takes
        // 2000 ms, so 500 ms into the window 1500 ms remain. A late copy gives a negative value,
        // which the maximum drops. The suspend time overlaps this wait and is not added to it.
        if (cap) {
            auto due = s.paceStart + std::chrono::milliseconds(s.paceBytes * 1000 / (cap * 1024));
            auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
            wait = std::max(wait, ahead);
        }
        // save_locked() stamps every session, so one write serves all copies for the interval.
        if (Clock::now() - s.saved >= std::chrono::seconds(options_.checkpointInterval))
            save_locked();
        if (wait.count() > 0 && !rest(hold, s, wait))
            break;
    }
    release();
    // A finished copy's session stays in the map, so queries are still answered until a stop
    // message removes it.
    if (s.copied >= s.size)
        save_locked();
}

void Service::fail(HostCopyRequest &m, int32_t detail)
{
    m.result = kResultFailed;
    m.detail = detail;
}

void Service::answer(HostCopyRequest &m, size_t length)
{
    m.result = 0;
    m.detail = 0;
    if (length != sizeof m || m.version != HOSTCOPY_MESSAGE_VERSION || m.code < HOSTCOPY_REQ_OPTIONS ||
        m.code > HOSTCOPY_REQ_STOP)
        return fail(m, kDetailMalformed);
    std::unique_lock<std::mutex> hold(lock_);
    if (m.code == HOSTCOPY_REQ_OPTIONS) {
        // A ceiling of 0 takes effect and lifts the limit, whereas 0 in the next two fields keeps
        // the old value. The options are not part of the checkpoint.
        options_.ceilingKBps = m.ceiling;
        if (m.activeSessions)
            options_.activeSessions = m.activeSessions;
        if (m.checkpointInterval)
            options_.checkpointInterval = m.checkpointInterval;
        options_.startupInProgress = m.startupInProgress & 0x7u;
        changed_.notify_all();
        return;
    }
    // The name is later copied as a C string, so its terminator must lie inside the field.
    if (!memchr(m.name, 0, sizeof m.name) || m.sourceSize < 0)
        return fail(m, kDetailMalformed);
    OxsDevIdUnion source;
    memcpy(&source, m.sourceId, sizeof source);
    auto it = sessions_.find(m.handle);
    std::shared_ptr<Session> s = it == sessions_.end() ? nullptr : it->second;
    if (s && memcmp(&s->source, &source, sizeof source) != 0)
        return fail(m, kDetailMalformed);
    if (!s) {
        if (m.code == HOSTCOPY_REQ_STOP)
            return; // nothing left to stop
        if (m.code != HOSTCOPY_REQ_START || stopping_)
            return fail(m, kDetailMalformed);
        // A migration the driver does not clone is none of the engine's.
        const uint64_t key = (WOLT_KEY_HIGH << 32) | m.handle;
        OxsDevIdUnion target{};
        // Other messages and copies go on during the driver call, so the handle is looked up again
        // afterwards: another start may have added it.
        hold.unlock();
        int rc = devices_.cloneTarget(source, key, target);
        hold.lock();
        if (rc != 0 || sessions_.count(m.handle))
            return fail(m, kDetailMalformed);
        s = std::make_shared<Session>();
        s->handle = m.handle;
        s->name = m.name;
        s->source = source;
        s->target = target;
        s->haveTarget = true;
        s->size = m.sourceSize;
        // A start may carry earlier progress. A negative count becomes 0, and one past the size
        // becomes the size, which leaves nothing to copy.
        s->copied = std::clamp<int64_t>(m.bytesCopied, 0, m.sourceSize);
        s->thin = m.thinCopy != 0;
        s->take_parameters(m);
        sessions_[m.handle] = s;
        launch(s);
        save_locked();
        m.bytesCopied = s->copied;
        return;
    }
    switch (m.code) {
    case HOSTCOPY_REQ_START:
    case HOSTCOPY_REQ_THROTTLE:
    case HOSTCOPY_REQ_RESUME:
        // A start for a known handle only refreshes the parameters; progress and the pause flag
        // stay.
        s->take_parameters(m);
        if (m.code == HOSTCOPY_REQ_RESUME)
            s->paused = false;
        break;
    case HOSTCOPY_REQ_PAUSE:
        s->paused = true;
        break;
    case HOSTCOPY_REQ_STOP: {
        // The thread is moved out under the lock so that only one caller joins it, and joined
        // without the lock because copy() needs it to leave its loop. An extent in flight finishes
        // first. Erasing after the join keeps a new start from running a second copy under this
        // handle meanwhile.
        s->stopped = true;
        changed_.notify_all();
        std::thread thread = std::move(s->thread);
        hold.unlock();
        if (thread.joinable())
            thread.join();
        hold.lock();
        sessions_.erase(m.handle);
        save_locked();
        m.bytesCopied = s->copied;
        return;
    }
    default:
        break;
    }
    changed_.notify_all();
    if (m.code == HOSTCOPY_REQ_PAUSE || m.code == HOSTCOPY_REQ_RESUME)
        save_locked();
    m.bytesCopied = s->copied;
    if (s->failed && (m.code == HOSTCOPY_REQ_QUERY || m.code == HOSTCOPY_REQ_QUERY_NO_SAMPLE))
        fail(m, kDetailIo);
}

// Can be called again, as the destructor does after service_main: no joinable threads are left
// then and only the save is repeated. The joins happen outside the lock, which the copies need in
// order to end.
void Service::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        changed_.notify_all();
        for (auto &entry : sessions_)
            if (entry.second->thread.joinable())
                threads.push_back(std::move(entry.second->thread));
    }
    for (std::thread &t : threads)
        t.join();
    std::lock_guard<std::mutex> hold(lock_);
    save_locked();
}

// One line a migration: handle, size, copied, throttle, suspend time, rate,
// thin, paused, source, target ("-" unknown), name.
void Service::save_locked()
{
    if (checkpoint_.empty())
        return;
    const std::string dir = checkpoint_.substr(0, checkpoint_.rfind('/'));
    if (sessions_.empty()) {
        // No migration: nothing of the service is left on the disk.
        ::unlink(checkpoint_.c_str());
        ::rmdir(dir.c_str());
        return;
    }
    std::ostringstream out;
    for (const auto &entry : sessions_) {
        const Session &s = *entry.second;
        // The name comes last because it may hold spaces; the reader takes the rest of the line.
        out << s.handle << ' ' << s.size << ' ' << s.copied << ' ' << s.throttle << ' ' << s.suspendTime
            << ' ' << s.rate << ' ' << (s.thin ? 1 : 0) << ' ' << (s.paused ? 1 : 0) << ' ' << hex(s.source)
            << ' ' << (s.haveTarget ? hex(s.target) : std::string("-")) << ' ' << s.name << '\n';
    }
    // Stamped even if the write below fails, so timed saves are tried once an interval and not
    // after every extent.
    for (auto &entry : sessions_)
        entry.second->saved = Clock::now();
    const std::string text = out.str();
    const std::string temporary = checkpoint_ + ".new";
    ::mkdir(dir.c_str(), 0700);
    // The text goes to a side file that is flushed and then renamed over the old one, so a failed
    // or short write leaves the previous checkpoint in place. fchmod is needed because open()
    // applies its mode only to a file it creates.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok || ::rename(temporary.c_str(), checkpoint_.c_str()) != 0) {
        fprintf(stderr, "OxaZarMig: cannot write the checkpoint %s\n", checkpoint_.c_str());
        ::unlink(temporary.c_str());
    }
}

bool Service::resume_from_checkpoint()
{
    if (checkpoint_.empty())
        return true;
    std::ifstream in(checkpoint_);
    if (!in)
        return true;
    bool whole = true;
    std::string line;
    // Held for the whole loop, so the copies launched here begin only when all sessions are in the
    // map.
    std::lock_guard<std::mutex> hold(lock_);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        auto s = std::make_shared<Session>();
        int thin = 0, paused = 0;
        std::string source, target;
        // A bad line costs only its own migration and turns the result false. For a repeated
        // handle the first line wins.
        if (!(fields >> s->handle >> s->size >> s->copied >> s->throttle >> s->suspendTime >> s->rate >>
              thin >> paused >> source >> target) ||
            !unhex(source, s->source) || (target != "-" && !unhex(target, s->target)) || s->size < 0 ||
            s->copied < 0 || s->copied > s->size || sessions_.count(s->handle)) {
            whole = false;
            continue;
        }
        fields.get();
        std::getline(fields, s->name);
        s->haveTarget = target != "-";
        s->thin = thin != 0;
        s->paused = paused != 0;
        sessions_[s->handle] = s;
        launch(s);
    }
    return whole;
}

} // namespace hostcopy
