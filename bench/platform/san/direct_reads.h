// 4 KiB reads sent straight to simsan through the client API, at a given
// queue depth: the baseline against which the kernel substitute's stack is
// measured (bench/platform/storport uses it for its ratio).
#pragma once

#include "qv/san/client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::san::bench
{

struct DirectReadResult {
    uint64_t reads = 0;
    uint64_t errors = 0;
    double seconds = 0;
    double iops() const { return seconds > 0 ? static_cast<double>(reads) / seconds : 0; }
};

// Keeps `depth` READ(10) commands of 8 blocks (4 KiB) in flight over the
// first `spanBlocks` blocks of the LUN until `count` have completed. Each
// completion sends the next read from the reply's thread, as a driver's
// completion path would.
class DirectReads
{
public:
    DirectReads(Client &client, Wwpn initiator, Wwpn target, uint32_t lun, uint32_t spanBlocks = 1u << 16)
        : client_(client), spanBlocks_(spanBlocks)
    {
        base_.initiator = initiator;
        base_.target = target;
        base_.lun = lun;
        base_.direction = DataDirection::In;
        base_.timeoutMs = 30000;
    }

    DirectReadResult run(int depth, uint64_t count)
    {
        slots_.assign(static_cast<size_t>(depth), Slot{});
        issued_ = completed_ = errors_ = 0;
        count_ = count;
        auto start = std::chrono::steady_clock::now();
        for (Slot &slot : slots_) {
            slot.owner = this;
            issue(slot);
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return completed_ == issued_ && issued_ == count_; });
        DirectReadResult r;
        r.reads = completed_;
        r.errors = errors_;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }

private:
    struct Slot {
        DirectReads *owner = nullptr;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
        uint8_t cdb[10] = {};
    };

    void issue(Slot &slot)
    {
        uint64_t n;
        {
            std::lock_guard lock(mutex_);
            if (issued_ == count_)
                return;
            n = issued_++;
        }
        uint32_t lba = static_cast<uint32_t>((n * 8) % spanBlocks_);
        uint8_t cdb[10] = {
            0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
        std::copy(cdb, cdb + 10, slot.cdb);
        Command cmd = base_;
        cmd.cdb = std::span<const uint8_t>(slot.cdb, 10);
        cmd.dataIn = slot.buffer;
        client_.submit(cmd, &DirectReads::completed, &slot);
    }

    static void completed(void *context, const Reply &reply)
    {
        auto *slot = static_cast<Slot *>(context);
        DirectReads &self = *slot->owner;
        {
            std::lock_guard lock(self.mutex_);
            ++self.completed_;
            self.errors_ += reply.transport != Transport::Delivered || reply.scsiStatus != kGood;
            self.done_.notify_all();
        }
        self.issue(*slot);
    }

    Client &client_;
    Command base_;
    uint32_t spanBlocks_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t issued_ = 0, completed_ = 0, errors_ = 0, count_ = 0;
};

} // namespace qv::san::bench
