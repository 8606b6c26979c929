// Tagged pool over the host allocator, with per-tag accounting, leak reports
// and failure injection. Every live block is recorded, so a free can be checked
// (its tag, double frees, addresses that are not blocks) without trusting
// memory in front of the block.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "current.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/ex.h"
#include "nt/qvk.h"
#include "pool.h"

namespace
{

// How many freed addresses are remembered to tell a double free from a wild one.
constexpr size_t kRememberedFrees = 16384;

struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    ULONGLONG sequence;
    bool cached; // sitting in a lookaside list's cache
};

struct Pool {
    std::mutex lock; // guards everything below
    std::unordered_map<void *, Block> live;
    std::unordered_set<void *> freed;
    std::deque<void *> freed_order;
    std::map<ULONG, QVK_POOL_TAG_USAGE> usage;
    ULONGLONG sequence = 0;
    ULONG fail_next = 0;
    std::map<ULONG, ULONG> fail_tag;
};

Pool &pool()
{
    return qvk::immortal<Pool>();
}

QVK_POOL_TAG_USAGE &usage_of(Pool &p, ULONG tag)
{
    auto [it, inserted] = p.usage.try_emplace(tag);
    if (inserted)
        it->second.Tag = tag;
    return it->second;
}

// Called with the lock held.
bool take_failure_locked(Pool &p, ULONG tag)
{
    auto it = p.fail_tag.find(tag);
    if (it != p.fail_tag.end()) {
        if (--it->second == 0)
            p.fail_tag.erase(it);
        return true;
    }
    if (p.fail_next > 0) {
        p.fail_next -= 1;
        return true;
    }
    return false;
}

void remember_freed(Pool &p, void *block)
{
    if (p.freed.insert(block).second) {
        p.freed_order.push_back(block);
        if (p.freed_order.size() > kRememberedFrees) {
            p.freed.erase(p.freed_order.front());
            p.freed_order.pop_front();
        }
    }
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
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.live.find(P);
    if (it == p.live.end()) {
        if (p.freed.count(P) != 0)
            bad_pool_caller(BAD_POOL_CALLER_FREE_ALREADY_FREE, "double free of a pool block (tag '%s')", P,
                            Tag, 0);
        bad_pool_caller(BAD_POOL_CALLER_FREE_BAD_ADDRESS,
                        "free of an address that is not a pool block (tag '%s')", P, Tag, 0);
    }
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
    QVK_POOL_TAG_USAGE &u = usage_of(p, block.tag);
    u.LiveCount -= 1;
    u.LiveBytes -= block.size;
    u.Frees += 1;
    p.live.erase(it);
    remember_freed(p, P);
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
    std::lock_guard<std::mutex> guard(p.lock);
    if (!take_failure_locked(p, Tag))
        return false;
    usage_of(p, Tag).Failures += 1;
    return true;
}

void pool_set_cached(PVOID Block, ULONG Tag, bool Cached)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.live.find(Block);
    if (it == p.live.end() || it->second.tag != Tag)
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
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (take_failure_locked(p, Tag)) {
            usage_of(p, Tag).Failures += 1;
            return NULL;
        }
    }
    // glibc's allocator returns 16-byte aligned blocks.
    void *block = std::malloc(NumberOfBytes != 0 ? NumberOfBytes : 1);
    std::lock_guard<std::mutex> guard(p.lock);
    QVK_POOL_TAG_USAGE &u = usage_of(p, Tag);
    if (block == nullptr) {
        u.Failures += 1;
        return NULL;
    }
    p.live[block] = Block{NumberOfBytes, Tag, PoolType, ++p.sequence, false};
    // The address is live again; its entry in freed_order expires harmlessly.
    p.freed.erase(block);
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
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    std::vector<QVK_POOL_TAG_USAGE> result;
    result.reserve(p.usage.size());
    for (const auto &[tag, u] : p.usage)
        result.push_back(u);
    return result;
}

ULONGLONG QvkPoolMark()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.sequence;
}

std::string QvkPoolLeakReport(ULONGLONG Mark)
{
    std::map<ULONG, std::pair<ULONGLONG, ULONGLONG>> leaks; // tag -> blocks, bytes
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> guard(p.lock);
        for (const auto &[address, block] : p.live) {
            if (block.sequence <= Mark)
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
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    ULONGLONG count = 0;
    for (const auto &[address, block] : p.live)
        if (block.sequence > Mark)
            ++count;
    return count;
}

VOID QvkPoolFailNext(ULONG Count)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.fail_next = Count;
}

VOID QvkPoolFailTag(ULONG Tag, ULONG Count)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    if (Count == 0)
        p.fail_tag.erase(Tag);
    else
        p.fail_tag[Tag] = Count;
}

VOID QvkPoolFailReset()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.fail_next = 0;
    p.fail_tag.clear();
}
