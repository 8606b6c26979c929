// BSTR: [pad][uint32 byte length][units][NUL]. The string pointer follows the
// length; the pad keeps the units 8-byte aligned.
//
// Freed strings of up to kCachedUnits units are kept for the next strings of
// their size class: a call that returns thousands of strings frees them and
// the next allocates as many again, and memory the allocator had given back
// to the system costs a page fault per page when it is touched again, more
// than the strings' copy. A string's size class follows from its length, so
// a cached block fits every string of its class. Each thread keeps a
// magazine of blocks per class and trades whole magazines with a shared
// depot (at most kDepotBytes), so that a thread that frees what another
// allocated (a reply's strings) takes the lock once every kMagazine strings.
#include "bstr_alloc.h"

#include "qvcom/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVCOM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QVCOM_ASAN 1
#endif
#ifdef QVCOM_ASAN
#include <sanitizer/asan_interface.h>
#define QVCOM_POISON(at, n) ASAN_POISON_MEMORY_REGION(at, n)
#define QVCOM_UNPOISON(at, n) ASAN_UNPOISON_MEMORY_REGION(at, n)
#else
#define QVCOM_POISON(at, n) ((void)(at), (void)(n))
#define QVCOM_UNPOISON(at, n) ((void)(at), (void)(n))
#endif

namespace
{

constexpr size_t kHeader = 8;
// Keeps the byte length (and header plus terminator) within 32 bits.
constexpr uint32_t kMaxUnits = (UINT32_MAX - kHeader - sizeof(OLECHAR)) / sizeof(OLECHAR) / 2;

constexpr size_t kClassBytes = 64;
constexpr uint32_t kCachedUnits = 1024;
constexpr size_t kClasses =
    (kHeader + kCachedUnits * sizeof(OLECHAR) + sizeof(OLECHAR) + kClassBytes - 1) / kClassBytes + 1;
constexpr size_t kMagazine = 64;
constexpr size_t kDepotBytes = 16u << 20;

// Up to kMagazine free blocks of one class.
struct Magazine {
    Magazine *next; // in the depot's list of its class
    size_t count;
    void *blocks[kMagazine];
};

// Guarded by `lock`: each class's magazines and the bytes their blocks hold.
struct Depot {
    std::mutex lock;
    Magazine *classes[kClasses] = {};
    size_t bytes = 0;
};

Depot *g_depot;

void lock_for_fork()
{
    g_depot->lock.lock();
}

void unlock_after_fork()
{
    g_depot->lock.unlock();
}

Depot &depot()
{
    // Never destroyed: strings are freed by static destructors too. A fork
    // waits until no thread holds the lock, so that the child's first
    // string does not wait for a thread it does not have.
    static Depot *d = [] {
        g_depot = new Depot;
        pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
        return g_depot;
    }();
    return *d;
}

// A thread's loaded magazine of each class; given to the depot when the
// thread ends. Strings freed while a thread ends go to the allocator.
struct ThreadMagazines {
    Magazine *loaded[kClasses] = {};
    ~ThreadMagazines();
};
thread_local bool t_ended = false;

size_t block_bytes(size_t index)
{
    return index * kClassBytes;
}

void free_magazine(Magazine *m, size_t index)
{
    for (size_t i = 0; i < m->count; ++i) {
        QVCOM_UNPOISON(m->blocks[i], block_bytes(index));
        std::free(m->blocks[i]);
    }
    std::free(m);
}

// Gives `m` to the depot, or frees it with its blocks when the depot holds
// enough.
void give_to_depot(Magazine *m, size_t index)
{
    size_t bytes = m->count * block_bytes(index);
    if (m->count != 0) {
        Depot &d = depot();
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.bytes + bytes <= kDepotBytes) {
            m->next = d.classes[index];
            d.classes[index] = m;
            d.bytes += bytes;
            return;
        }
    }
    free_magazine(m, index);
}

ThreadMagazines::~ThreadMagazines()
{
    t_ended = true;
    for (size_t i = 0; i < kClasses; ++i)
        if (loaded[i] != nullptr)
            give_to_depot(loaded[i], i);
}

ThreadMagazines *magazines()
{
    if (t_ended)
        return nullptr;
    thread_local ThreadMagazines t;
    return &t;
}

// The size class of a string of `units`, or kClasses for one never cached;
// `blockBytes` what its block holds.
size_t class_of(uint32_t units, size_t &blockBytes)
{
    size_t needed = kHeader + size_t{units} * sizeof(OLECHAR) + sizeof(OLECHAR);
    if (units > kCachedUnits) {
        blockBytes = needed;
        return kClasses;
    }
    size_t index = (needed + kClassBytes - 1) / kClassBytes;
    blockBytes = block_bytes(index);
    return index;
}

unsigned char *block_of(BSTR text)
{
    return reinterpret_cast<unsigned char *>(text) - kHeader;
}

unsigned char *take_block(uint32_t units)
{
    size_t blockBytes = 0;
    size_t index = class_of(units, blockBytes);
    ThreadMagazines *t = index < kClasses ? magazines() : nullptr;
    if (t != nullptr) {
        Magazine *&m = t->loaded[index];
        if (m == nullptr || m->count == 0) {
            // An empty magazine is traded for a full one of the depot's.
            Depot &d = depot();
            std::unique_lock<std::mutex> hold(d.lock);
            if (Magazine *full = d.classes[index]) {
                d.classes[index] = full->next;
                d.bytes -= full->count * blockBytes;
                hold.unlock();
                std::free(m);
                m = full;
            }
        }
        if (m != nullptr && m->count != 0) {
            void *block = m->blocks[--m->count];
            QVCOM_UNPOISON(block, blockBytes);
            return static_cast<unsigned char *>(block);
        }
    }
    return static_cast<unsigned char *>(std::malloc(blockBytes));
}

// Keeps the block of a freed string of `units`, or frees it.
void keep_block(unsigned char *block, uint32_t units)
{
    size_t blockBytes = 0;
    size_t index = class_of(units, blockBytes);
    ThreadMagazines *t = index < kClasses ? magazines() : nullptr;
    if (t != nullptr) {
        Magazine *&m = t->loaded[index];
        if (m != nullptr && m->count == kMagazine) {
            give_to_depot(m, index);
            m = nullptr;
        }
        if (m == nullptr) {
            m = static_cast<Magazine *>(std::malloc(sizeof(Magazine)));
            if (m != nullptr)
                m->count = 0;
        }
        if (m != nullptr) {
            QVCOM_POISON(block, blockBytes);
            m->blocks[m->count++] = block;
            return;
        }
    }
    std::free(block);
}

BSTR alloc_units(uint32_t length)
{
    if (length > kMaxUnits)
        return nullptr;
    unsigned char *block = take_block(length);
    if (block == nullptr)
        return nullptr;
    uint32_t byteLength = static_cast<uint32_t>(size_t{length} * sizeof(OLECHAR));
    std::memcpy(block + kHeader - sizeof byteLength, &byteLength, sizeof byteLength);
    auto *units = reinterpret_cast<OLECHAR *>(block + kHeader);
    units[length] = 0;
    return units;
}

} // namespace

namespace qvcom::detail
{

BSTR alloc_string_unset(uint32_t length)
{
    return alloc_units(length);
}

} // namespace qvcom::detail

BSTR SysAllocStringLen(const OLECHAR *text, uint32_t length)
{
    BSTR units = alloc_units(length);
    if (units == nullptr)
        return nullptr;
    size_t bytes = size_t{length} * sizeof(OLECHAR);
    if (text != nullptr)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    return units;
}

BSTR SysAllocString(const OLECHAR *text)
{
    if (text == nullptr)
        return nullptr;
    uint32_t length = 0;
    while (text[length] != 0)
        ++length;
    return SysAllocStringLen(text, length);
}

uint32_t SysStringLen(BSTR text)
{
    if (text == nullptr)
        return 0;
    uint32_t byteLength = 0;
    std::memcpy(&byteLength, block_of(text) + kHeader - sizeof byteLength, sizeof byteLength);
    return byteLength / sizeof(OLECHAR);
}

void SysFreeString(BSTR text)
{
    if (text != nullptr)
        keep_block(block_of(text), SysStringLen(text));
}
