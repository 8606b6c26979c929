// The host-copy migration service: it copies the source of each migration
// the engine starts onto the target the migration driver clones the source's
// writes to, one thread a migration, and answers the engine's fixed-size
// messages on "\\.\pipe\hostcopypipe".
//
// Copying: extents of kExtentBytes through the migration driver's block copy
// with conflict checking (a chunk that a write changed meanwhile is copied
// again), so the target never keeps older data than the source. Pacing:
// throttle t (0 to 9) lets the driver run at (10 - t) x 10 % of its unpaced
// rate, the suspend time rests that many ms after every extent, and the
// migration's rate (KB/s) and the global ceiling (KB/s, shared by the running
// copies) cap its average. At most `activeSessions` copies run at once; the
// others wait their turn. An extent that fails leaves the migration in error
// (queries answer 700 with 43) and the copy tries again after the retry delay.
//
// Every migration's progress is written to a checkpoint file (root only) at
// each change of state and every `checkpointInterval` seconds while it
// copies; a service started again takes its migrations up where the file
// left them.
#pragma once

#include "wolt_hostcopy.h"

#include "oxav_mpapi/device_id.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hostcopy
{

constexpr uint64_t kExtentBytes = 4u << 20;
constexpr int32_t kResultFailed = 700;
constexpr int32_t kDetailMalformed = 1;
constexpr int32_t kDetailIo = WOLT_HOSTCOPY_E_IO;

// The devices the copies reach: the migration driver on a machine, a stand-in
// in tests. Each returns 0 on success.
struct Devices {
    // The target the driver clones the source's writes to under `key`.
    std::function<int(const OxsDevIdUnion &source, uint64_t key, OxsDevIdUnion &target)> cloneTarget;
    // Copies `length` bytes at `start`; *copied tells how far it got.
    std::function<int(const OxsDevIdUnion &source, const OxsDevIdUnion &target, uint64_t key, uint64_t start,
                      uint64_t length, uint32_t percentage, bool thin, uint64_t &copied)>
        copyExtent;
};

// The driver's devices through "\\.\Zarvo2" (a connection per call).
Devices driver_devices();

struct Options {
    uint32_t ceilingKBps = 0; // 0: none
    uint32_t activeSessions = 8;
    uint32_t checkpointInterval = 5; // seconds
    uint32_t startupInProgress = 0;
};

class Service
{
public:
    // `checkpoint`: the file of the migrations' progress (none when empty).
    Service(Devices devices, std::string checkpoint,
            std::chrono::milliseconds retryDelay = std::chrono::seconds(5));
    ~Service(); // stop()s
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Takes up the migrations of the checkpoint file; false when it exists
    // but does not read.
    bool resume_from_checkpoint();
    // Answers one message in place. `length` is the size it came in (every
    // other than 376 is malformed).
    void answer(HostCopyRequest &message, size_t length);
    // Ends every copy (each stays where it got to) and writes the checkpoint.
    void stop();

    // For tests.
    Options options() const;
    int64_t bytes_copied(uint32_t handle) const;
    size_t running() const;

private:
    struct Session;
    void copy(std::shared_ptr<Session> session);
    void launch(const std::shared_ptr<Session> &session);
    bool rest(std::unique_lock<std::mutex> &hold, Session &session, std::chrono::milliseconds time);
    void save_locked();
    void fail(HostCopyRequest &message, int32_t detail);

    Devices devices_;
    std::string checkpoint_;
    std::chrono::milliseconds retryDelay_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint32_t, std::shared_ptr<Session>> sessions_;
    Options options_;
    size_t running_ = 0; // copies holding one of the active-session places
    bool stopping_ = false;
};

// The service's pipe: serves one client at a time until `stop_serving` is
// called from another thread.
class PipeServer
{
public:
    explicit PipeServer(Service &service) : service_(service) {}
    // False when the pipe cannot be created.
    bool open();
    void serve();
    void stop_serving();

private:
    Service &service_;
    std::mutex lock_;
    void *pipe_ = nullptr; // HANDLE
    bool stopped_ = false;
};

} // namespace hostcopy
