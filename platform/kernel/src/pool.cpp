// Tagged pool over the host allocator, with per-tag accounting, leak reports
// and failure injection. Every live block is recorded, so a free can be checked
// (its tag, double frees, addresses that are not blocks) without trusting
// memory in front of the block. The records are split into shards by block
// address, each with its own lock, so that requests running on several threads
// do not queue on one lock; a block's allocation, its free and its memory's
// reuse all meet in the same shard.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "current.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/ex.h"
#include "nt/qvk.h"
#include "pool.h"

namespace
{

constexpr size_t kShards = 64;
// How many freed addresses each shard remembers to tell a double free from a
// wild one.
constexpr size_t kRememberedFrees = 16384 / kShards;

struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    ULONGLONG epoch; // the pool's epoch when the block was allocated
    bool cached;     // sitting in a lookaside list's cache
    // A remembered free: the address is no block now. `freeSerial` says
    // which of its shard's frees it was.
    bool freed;
    ULONGLONG freeSerial;
    // The tag's figures in the block's shard (a shard's figures are never
    // dropped, so the pointer stays good).
    QVK_POOL_TAG_USAGE *usage;
};

// The blocks whose addresses hash here, and the accounting of what happened
// in this shard (a tag's figures are the sums over the shards).
struct alignas(64) Shard {
    std::mutex lock; // guards everything below
    // The live blocks, and the addresses of the last kRememberedFrees frees
    // (marked freed). A freed address that is allocated again becomes a live
    // block in the same record, so a block's life costs no record of its own
    // once its address has been used before.
    std::unordered_map<void *, Block> blocks;
    // The remembered frees, oldest at `next_forgotten` once it is full.
    std::vector<std::pair<void *, ULONGLONG>> freed_ring;
    size_t next_forgotten = 0;
    ULONGLONG frees = 0;
    std::map<ULONG, QVK_POOL_TAG_USAGE> usage;
    // The figures of tags used lately, by a hash of the tag: most
    // allocations find their tag's here rather than in `usage`.
    struct Recent {
        ULONG tag = 0;
        QVK_POOL_TAG_USAGE *usage = nullptr;
    } recent[8];
};

struct Pool {
    Shard shards[kShards];
    // Each mark ends an epoch; a block records the epoch it was allocated in,
    // so the blocks after a mark are those of a later epoch. Allocations only
    // read it, so the threads do not pass its line between them. Starts at 1,
    // so that mark 0 takes in every block.
    std::atomic<ULONGLONG> epoch{1};
    std::mutex fail_lock; // guards fail_next and fail_tag
    // Whether a failure is pending: set and cleared under fail_lock, read
    // without it by allocations, which take the lock only when it is set.
    std::atomic<bool> failures_armed{false};
    ULONG fail_next = 0;
    std::map<ULONG, ULONG> fail_tag;
};

Pool &pool()
{
    return qvk::immortal<Pool>();
}

Shard &shard_of(Pool &p, const void *block)
{
    // Blocks are 16-byte aligned; a multiplicative hash spreads neighbours.
    uint64_t key = (uint64_t)(uintptr_t)block >> 4;
    return p.shards[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

// Failures have no block; a tag's are counted in one shard chosen by the tag.
Shard &shard_of_tag(Pool &p, ULONG tag)
{
    return p.shards[((uint64_t)tag * 0x9E3779B97F4A7C15ull) >> 58];
}

static_assert(kShards == 64, "shard_of keeps the top six bits of the hash");

// Called with the shard's lock held.
QVK_POOL_TAG_USAGE &usage_of(Shard &s, ULONG tag)
{
    Shard::Recent &recent = s.recent[(tag * 0x9E3779B1u) >> 29];
    if (recent.usage != nullptr && recent.tag == tag)
        return *recent.usage;
    auto [it, inserted] = s.usage.try_emplace(tag);
    if (inserted)
        it->second.Tag = tag;
    recent = {tag, &it->second};
    return it->second;
}

void count_failure(Pool &p, ULONG tag)
{
    Shard &s = shard_of_tag(p, tag);
    std::lock_guard<std::mutex> guard(s.lock);
    usage_of(s, tag).Failures += 1;
}

// Called with fail_lock held.
void rearm_locked(Pool &p)
{
    p.failures_armed.store(p.fail_next > 0 || !p.fail_tag.empty(), std::memory_order_release);
}

// Takes one pending injected failure for Tag; false when none is pending.
bool take_failure(Pool &p, ULONG tag)
{
    if (!p.failures_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> guard(p.fail_lock);
    bool taken = false;
    auto it = p.fail_tag.find(tag);
    if (it != p.fail_tag.end()) {
        if (--it->second == 0)
            p.fail_tag.erase(it);
        taken = true;
    } else if (p.fail_next > 0) {
        p.fail_next -= 1;
        taken = true;
    }
    rearm_locked(p);
    return taken;
}

// Marks a block freed and forgets the oldest remembered free, unless its
// address has been allocated (or freed) again since. Called with the shard's
// lock held.
void remember_freed(Shard &s, void *address, Block &block)
{
    block.freed = true;
    block.freeSerial = ++s.frees;
    if (s.freed_ring.size() < kRememberedFrees) {
        s.freed_ring.emplace_back(address, block.freeSerial);
        return;
    }
    auto &[oldest, serial] = s.freed_ring[s.next_forgotten];
    auto it = s.blocks.find(oldest);
    if (it != s.blocks.end() && it->second.freed && it->second.freeSerial == serial)
        s.blocks.erase(it);
    s.freed_ring[s.next_forgotten] = {address, block.freeSerial};
    s.next_forgotten = (s.next_forgotten + 1) % kRememberedFrees;
}

[[noreturn]] void bad_pool_caller(ULONG_PTR kind, PCSTR what, PVOID block, ULONG tag, ULONG other_tag)
{
    char reason[160];
    snprintf(reason, sizeof(reason), what, QvkTagText(tag).c_str(), QvkTagText(other_tag).c_str());
    QvkBugCheck(BAD_POOL_CALLER, reason, kind, (ULONG_PTR)block, tag, other_tag);
}

void free_block(PVOID P, ULONG Tag, bool check_tag)
{
    KIRQL irql = qvk::current_irql();
    if (P == NULL)
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_ADDRESS, "free of a NULL pool block (tag '%s')", P, Tag, 0);
    if (irql > DISPATCH_LEVEL)
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_IRQL, "pool freed above DISPATCH_LEVEL (tag '%s')", P, Tag,
                        0);
    Shard &s = shard_of(pool(), P);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.blocks.find(P);
    if (it == s.blocks.end())
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_ADDRESS,
                        "free of an address that is not a pool block (tag '%s')", P, Tag, 0);
    if (it->second.freed)
        bad_pool_caller(BAD_POOL_CALLER_FREE_ALREADY_FREE, "double free of a pool block (tag '%s')", P, Tag,
                        0);
    Block &block = it->second;
    if (block.type == PagedPool && irql >= DISPATCH_LEVEL)
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_IRQL, "paged pool freed at DISPATCH_LEVEL (tag '%s')", P,
                        block.tag, 0);
    if (check_tag && block.tag != Tag)
        bad_pool_caller(BAD_POOL_CALLER_FREE_WRONG_TAG,
                        "pool block freed with the wrong tag (allocated as '%s', freed as '%s')", P,
                        block.tag, Tag);
    if (block.cached)
        bad_pool_caller(BAD_POOL_CALLER_FREE_ALREADY_FREE,
                        "free of a pool block that sits in a lookaside list (tag '%s')", P, block.tag, 0);
    QVK_POOL_TAG_USAGE &u = *block.usage;
    u.LiveCount -= 1;
    u.LiveBytes -= block.size;
    u.Frees += 1;
    remember_freed(s, P, block);
    // Freed under the lock, so the address cannot be handed out again (and
    // recorded as live) before it is remembered as freed.
    std::free(P);
}

} // namespace

namespace qvk
{

bool pool_take_injected_failure(ULONG Tag)
{
    Pool &p = pool();
    if (!take_failure(p, Tag))
        return false;
    count_failure(p, Tag);
    return true;
}

void pool_set_cached(PVOID Block, ULONG Tag, bool Cached)
{
    Shard &s = shard_of(pool(), Block);
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.blocks.find(Block);
    if (it == s.blocks.end() || it->second.freed || it->second.tag != Tag)
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_ADDRESS,
                        "lookaside entry that is not a pool block of the list's tag '%s'", Block, Tag, 0);
    if (Cached && it->second.cached)
        bad_pool_caller(BAD_POOL_CALLER_FREE_ALREADY_FREE, "double free into a lookaside list (tag '%s')",
                        Block, Tag, 0);
    it->second.cached = Cached;
}

} // namespace qvk

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    if (PoolType != NonPagedPool && PoolType != PagedPool && PoolType != NonPagedPoolNx)
        bad_pool_caller(BAD_POOL_CALLER_BAD_POOL_TYPE, "allocation from an unsupported pool type (tag '%s')",
                        NULL, Tag, 0);
    KIRQL irql = qvk::current_irql();
    if (irql > DISPATCH_LEVEL)
        bad_pool_caller(BAD_POOL_CALLER_ALLOCATE_BAD_IRQL, "pool allocated above DISPATCH_LEVEL (tag '%s')",
                        NULL, Tag, 0);
    if (PoolType == PagedPool && irql == DISPATCH_LEVEL)
        bad_pool_caller(BAD_POOL_CALLER_ALLOCATE_BAD_IRQL,
                        "paged pool allocated at DISPATCH_LEVEL (tag '%s')", NULL, Tag, 0);
    Pool &p = pool();
    if (take_failure(p, Tag)) {
        count_failure(p, Tag);
        return NULL;
    }
    // glibc's allocator returns 16-byte aligned blocks.
    void *block = std::malloc(NumberOfBytes != 0 ? NumberOfBytes : 1);
    if (block == nullptr) {
        count_failure(p, Tag);
        return NULL;
    }
    ULONGLONG epoch = p.epoch.load(std::memory_order_acquire);
    Shard &s = shard_of(p, block);
    std::lock_guard<std::mutex> guard(s.lock);
    QVK_POOL_TAG_USAGE &u = usage_of(s, Tag);
    // A remembered free of the address becomes the block; its place in
    // freed_ring expires harmlessly.
    s.blocks[block] = Block{NumberOfBytes, Tag, PoolType, epoch, false, false, 0, &u};
    u.LiveCount += 1;
    u.LiveBytes += NumberOfBytes;
    u.Allocations += 1;
    return block;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    free_block(P, Tag, true);
}

VOID ExFreePool(PVOID P)
{
    free_block(P, 0, false);
}

std::string QvkTagText(ULONG Tag)
{
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        unsigned char c = (unsigned char)(Tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F)
            text[i] = (char)c;
    }
    return text;
}

std::vector<QVK_POOL_TAG_USAGE> QvkPoolSnapshot()
{
    std::map<ULONG, QVK_POOL_TAG_USAGE> sums;
    for (Shard &s : pool().shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto &[tag, u] : s.usage) {
            QVK_POOL_TAG_USAGE &sum = sums.try_emplace(tag).first->second;
            sum.Tag = tag;
            sum.LiveCount += u.LiveCount;
            sum.LiveBytes += u.LiveBytes;
            sum.Allocations += u.Allocations;
            sum.Frees += u.Frees;
            sum.Failures += u.Failures;
        }
    }
    std::vector<QVK_POOL_TAG_USAGE> result;
    result.reserve(sums.size());
    for (const auto &[tag, u] : sums)
        result.push_back(u);
    return result;
}

ULONGLONG QvkPoolMark()
{
    return pool().epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::string QvkPoolLeakReport(ULONGLONG Mark)
{
    std::map<ULONG, std::pair<ULONGLONG, ULONGLONG>> leaks; // tag -> blocks, bytes
    for (Shard &s : pool().shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto &[address, block] : s.blocks) {
            if (block.freed || block.epoch <= Mark)
                continue;
            auto &entry = leaks[block.tag];
            entry.first += 1;
            entry.second += block.size;
        }
    }
    std::string report;
    for (const auto &[tag, entry] : leaks) {
        char line[128];
        snprintf(line, sizeof(line), "Pool leak: tag '%s' %llu block%s %llu bytes\n", QvkTagText(tag).c_str(),
                 (unsigned long long)entry.first, entry.first == 1 ? "" : "s",
                 (unsigned long long)entry.second);
        report += line;
    }
    return report;
}

ULONGLONG QvkPoolLiveBlocks(ULONGLONG Mark)
{
    ULONGLONG count = 0;
    for (Shard &s : pool().shards) {
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto &[address, block] : s.blocks)
            if (!block.freed && block.epoch > Mark)
                ++count;
    }
    return count;
}

VOID QvkPoolFailNext(ULONG Count)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.fail_lock);
    p.fail_next = Count;
    rearm_locked(p);
}

VOID QvkPoolFailTag(ULONG Tag, ULONG Count)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.fail_lock);
    if (Count == 0)
        p.fail_tag.erase(Tag);
    else
        p.fail_tag[Tag] = Count;
    rearm_locked(p);
}

VOID QvkPoolFailReset()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.fail_lock);
    p.fail_next = 0;
    p.fail_tag.clear();
    rearm_locked(p);
}
