// Counter providers over the process's counter file.
//
// The process keeps one mapping of its file (created with its first provider,
// removed with its last) and, beside it, an index of the instance names in
// use per set, so that a create need not scan the file. `g.lock` guards the
// mapping, the index and the provider list; values are stored into the
// mapping under it too, so a reader of the file sees whole 64-bit values.
#include "qvwin/perflib.h"

#include "qv/machine.h"
#include "qv/perf_file.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace qv::perf
{

// Keeps the counters of this process's providers in a memory-mapped file and reads such files
// back. The first PerfStartProviderEx maps the file through open_file; PerfSetCounterSetInfo then
// claims a set slot, PerfCreateInstance claims an instance slot tied to it, and the value setters
// write into that slot, whose address is the instance pointer itself. These calls share one State
// and hold its lock. PerfStopProvider clears the provider's slots, and the last one to stop also
// removes the file. read_all works from the files alone, without State, so any process can call
// it.
std::string guid_text(const GUID &g)
{
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

std::string counter_dir()
{
    return qv::machine_path("run/perf");
}

namespace
{

bool process_alive(pid_t pid)
{
    // Signal 0 only tests for existence, and EPERM means the process exists but belongs to someone
    // else. The test for a positive pid matters because kill gives 0 and negative numbers a
    // meaning for process groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the files of processes that have ended.
void sweep_dead(const std::string &dir)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // Six characters is the shortest possible name, one digit plus ".perf"; other files in the
        // directory are left alone.
        if (name.size() < 6 || name.substr(name.size() - 5) != ".perf")
            continue;
        // atoi stops at the dot, so "412.perf" gives 412. A name that does not start with a number
        // gives 0, which counts as ended, and the file is removed.
        pid_t pid = static_cast<pid_t>(atoi(name.c_str()));
        if (!process_alive(pid))
            std::filesystem::remove(entry.path(), ec);
    }
}

// Converts UTF-16 to UTF-8 for the file; a null name gives an empty string.
std::string utf8_of(PCWSTR name)
{
    std::string out;
    for (size_t i = 0; name && name[i]; i++) {
        uint32_t c = name[i];
        // Looking at the next unit stays within the string, since at worst it is the terminating
        // zero, which is no low surrogate.
        if (c >= 0xD800 && c <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            // A surrogate pair carries 10 bits in each half above 0x10000: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            i++;
        }
        // The code point's size picks one to four bytes, the first marking the length and the rest
        // holding six bits each: 0x20AC becomes E2 82 AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Its address serves as the provider's handle; the GUID ties it to the sets it registers.
struct Provider {
    GUID guid;
};

// The process-wide bookkeeping. While any provider is listed, `file` is mapped, so a function that
// has found its provider may use the mapping without a null check.
struct State {
    std::mutex lock;
    FileHeader *file = nullptr;
    std::string path;
    std::vector<std::unique_ptr<Provider>> providers;
    std::set<std::string> names; // "set index|id|name" of the instances in use
    // Slots below instanceSlots that were deleted and can be used again.
    std::vector<uint32_t> freeSlots;
};

State &state()
{
    // Built on first use, which makes it available even to a provider started from another static
    // initialiser.
    static State s;
    return s;
}

// Set and id are plain digits, so the first two bars always separate the parts, even if the name
// contains bars itself. Set 2, id 7 and name "a|b" give "2|7|a|b".
std::string name_key(uint32_t set, ULONG id, const std::string &name)
{
    return std::to_string(set) + "|" + std::to_string(id) + "|" + name;
}

// Maps the process's file; the caller holds the lock.
ULONG open_file(State &s)
{
    // A child forked from a provider process starts a file of its own: the
    // parent's providers and mapping are not its.
    if (s.file && s.file->pid != static_cast<uint32_t>(getpid())) {
        // This drops only the child's view of the mapping. The file is not removed, because it is
        // still the parent's.
        munmap(s.file, sizeof(FileHeader));
        s.file = nullptr;
        s.providers.clear();
        s.names.clear();
        s.freeSlots.clear();
    }
    // Later providers of the process share the mapping the first one made.
    if (s.file)
        return ERROR_SUCCESS;
    std::string dir = counter_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Ended processes are swept here too, so files do not pile up on a machine where nobody reads
    // the counters.
    sweep_dead(dir);
    s.path = dir + "/" + std::to_string(getpid()) + ".perf";
    // O_TRUNC discards a file left by an earlier process that had the same pid.
    int fd = open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    // Growing the empty file fills it with zeros, which is already the valid start state: no set
    // or instance in use and instanceSlots at 0.
    if (ftruncate(fd, sizeof(FileHeader)) != 0) {
        close(fd);
        return ERROR_DISK_FULL;
    }
    void *map = mmap(nullptr, sizeof(FileHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED)
        return ERROR_NOT_ENOUGH_MEMORY;
    s.file = static_cast<FileHeader *>(map);
    s.file->pid = static_cast<uint32_t>(getpid());
    // read_all ignores a file without the magic, so it goes in after the pid.
    memcpy(s.file->magic, kMagic, sizeof kMagic);
    return ERROR_SUCCESS;
}

// Unmaps and deletes the file; every instance pointer handed out becomes invalid. The names and
// free slots describe that mapping, so they must go with it or the next file would start with
// stale entries.
void close_file(State &s)
{
    if (!s.file)
        return;
    munmap(s.file, sizeof(FileHeader));
    s.file = nullptr;
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    s.names.clear();
    s.freeSlots.clear();
}

// Compares the handle with the known records instead of dereferencing it, so a stale or foreign
// handle is simply not found.
Provider *find_provider(State &s, HANDLE handle)
{
    for (auto &p : s.providers)
        if (p.get() == handle)
            return p.get();
    return nullptr;
}

// Looks through the sets of all the process's providers, not just one; -1 if the GUID is not
// registered. The file must be mapped.
int find_set(State &s, const GUID &guid)
{
    for (uint32_t i = 0; i < kMaxSets; i++)
        if (s.file->sets[i].used && memcmp(&s.file->sets[i].guid, &guid, sizeof guid) == 0)
            return static_cast<int>(i);
    return -1;
}

FileInstance *instance_of(State &s, PPERF_COUNTERSET_INSTANCE instance)
{
    if (!s.file || !instance)
        return nullptr;
    // The header is the first member of FileInstance, so the caller's pointer is also the address
    // of its slot.
    auto *slot = reinterpret_cast<FileInstance *>(instance);
    FileInstance *first = s.file->instances;
    // The range is checked before `used` is read, so a pointer from outside the array is not
    // followed. A deleted slot is zeroed and fails on `used`.
    if (slot < first || slot >= first + kMaxInstances || !slot->used)
        return nullptr;
    return slot;
}

// The key is built from the slot's own fields, so the name has to be erased before the slot is
// cleared.
void delete_slot(State &s, FileInstance *slot)
{
    s.names.erase(name_key(slot->set, slot->header.InstanceId, slot->name));
    memset(slot, 0, sizeof *slot);
    s.freeSlots.push_back(static_cast<uint32_t>(slot - s.file->instances));
}

// Common to both setters; `size` is the width the caller writes, 4 or 8, and must match the
// registered one. Values are stored as 64 bits either way.
ULONG set_value(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance, ULONG counterId, ULONGLONG value,
                uint32_t size)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    FileInstance *slot = find_provider(s, provider) ? instance_of(s, instance) : nullptr;
    if (!slot)
        return ERROR_INVALID_PARAMETER;
    const FileSet &set = s.file->sets[slot->set];
    for (uint32_t i = 0; i < set.counterCount; i++) {
        if (set.counters[i].id != counterId)
            continue;
        if (set.counters[i].size != size)
            return ERROR_INVALID_PARAMETER;
        // A counter's position in its set is also the index of its value in each instance,
        // whatever its id is.
        slot->values[i] = value;
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
}

} // namespace

std::vector<ProcessView> read_all()
{
    std::vector<ProcessView> out;
    std::string dir = counter_dir();
    // Sweeping first keeps ended processes out of the result.
    sweep_dead(dir);
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".perf")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &path : files) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Only this mapping is needed to read; the writer's lock belongs to another process and is
        // not taken.
        void *map = mmap(nullptr, sizeof(FileHeader), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            continue;
        const auto *file = static_cast<const FileHeader *>(map);
        if (memcmp(file->magic, kMagic, sizeof kMagic) == 0) {
            ProcessView process{file->pid, {}};
            // Maps a set's slot in the file to its place in process.sets, which leaves out unused
            // slots: with slots 0 and 2 in use, entry 0 is 0, entry 2 is 1 and the rest stay -1.
            std::vector<int> setIndex(kMaxSets, -1);
            for (uint32_t i = 0; i < kMaxSets; i++) {
                const FileSet &set = file->sets[i];
                if (!set.used)
                    continue;
                setIndex[i] = static_cast<int>(process.sets.size());
                process.sets.push_back({guid_text(set.guid), guid_text(set.provider), set.counterCount, {}});
            }
            // The count comes from the file, so it is capped at the array's size before it is used
            // as a loop bound; the set index and the counter count are bounded for the same
            // reason.
            uint32_t slots = std::min(file->instanceSlots, kMaxInstances);
            for (uint32_t i = 0; i < slots; i++) {
                const FileInstance &inst = file->instances[i];
                if (!inst.used || inst.set >= kMaxSets || setIndex[inst.set] < 0)
                    continue;
                // strnlen stops at the end of the field if the name has no terminator.
                InstanceView view{
                    inst.header.InstanceId, std::string(inst.name, strnlen(inst.name, kNameBytes)), {}};
                const FileSet &set = file->sets[inst.set];
                for (uint32_t c = 0; c < set.counterCount && c < kMaxCounters; c++)
                    view.values.emplace_back(set.counters[c].id, inst.values[c]);
                process.sets[setIndex[inst.set]].instances.push_back(std::move(view));
            }
            out.push_back(std::move(process));
        }
        munmap(map, sizeof(FileHeader));
    }
    return out;
}

} // namespace qv::perf

using namespace qv::perf;

extern "C" ULONG PerfStartProviderEx(LPGUID providerGuid, PPERF_PROVIDER_CONTEXT context, HANDLE *provider)
{
    // The context is optional; if given, its declared size must be that of the structure.
    if (!providerGuid || !provider || (context && context->ContextSize != sizeof(PERF_PROVIDER_CONTEXT)))
        return ERROR_INVALID_PARAMETER;
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Only this call maps the file, and it does so before a provider is recorded, so a failure
    // leaves no provider behind and *provider unset.
    ULONG opened = open_file(s);
    if (opened != ERROR_SUCCESS)
        return opened;
    // The record is allocated on its own because its address becomes the handle: the provider list
    // can grow and move its elements without changing it.
    auto record = std::make_unique<Provider>();
    record->guid = *providerGuid;
    *provider = reinterpret_cast<HANDLE>(record.get());
    s.providers.push_back(std::move(record));
    return ERROR_SUCCESS;
}

extern "C" ULONG PerfSetCounterSetInfo(HANDLE provider, PPERF_COUNTERSET_INFO info, ULONG size)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Provider *p = find_provider(s, provider);
    // The size must match the count exactly: three counters need 40 + 3 * 32 = 136 bytes. Capping
    // the count at kMaxCounters keeps the copy below inside the set's array.
    if (!p || !info || info->NumCounters == 0 || info->NumCounters > kMaxCounters ||
        size != sizeof(PERF_COUNTERSET_INFO) + info->NumCounters * sizeof(PERF_COUNTER_INFO))
        return ERROR_INVALID_PARAMETER;
    const auto *counters = reinterpret_cast<const PERF_COUNTER_INFO *>(info + 1);
    for (ULONG i = 0; i < info->NumCounters; i++) {
        if (counters[i].Size != 4 && counters[i].Size != 8)
            return ERROR_INVALID_PARAMETER;
        // Ids must be distinct because set_value stops at the first match, so a second counter
        // with the same id could never be set.
        for (ULONG j = 0; j < i; j++)
            if (counters[j].CounterId == counters[i].CounterId)
                return ERROR_INVALID_PARAMETER;
    }
    if (find_set(s, info->CounterSetGuid) >= 0)
        return ERROR_ALREADY_EXISTS;
    for (uint32_t i = 0; i < kMaxSets; i++) {
        FileSet &set = s.file->sets[i];
        if (set.used)
            continue;
        set.guid = info->CounterSetGuid;
        set.provider = p->guid;
        set.counterCount = info->NumCounters;
        for (ULONG c = 0; c < info->NumCounters; c++)
            set.counters[c] = {counters[c].CounterId, counters[c].Type, counters[c].Size, 0};
        // Marked as used only after the fields are filled in, because read_all goes by this flag.
        set.used = 1;
        return ERROR_SUCCESS;
    }
    // All kMaxSets slots of this process are taken.
    return ERROR_NOT_ENOUGH_MEMORY;
}

extern "C" PPERF_COUNTERSET_INSTANCE PerfCreateInstance(HANDLE provider, LPCGUID counterSetGuid, PCWSTR name,
                                                        ULONG id)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!find_provider(s, provider) || !counterSetGuid || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int set = find_set(s, *counterSetGuid);
    if (set < 0) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    std::string text = utf8_of(name);
    // The limit is in UTF-8 bytes with room for the terminator: 255 bytes fit in kNameBytes, 256
    // do not.
    if (text.size() >= kNameBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key = name_key(static_cast<uint32_t>(set), id, text);
    // The same name may be used again with another id or in another set; only all three together
    // must be unique.
    if (s.names.count(key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    uint32_t index;
    // Freed slots are used before new ones, which keeps instanceSlots, and with it the range the
    // readers scan, from growing.
    if (!s.freeSlots.empty()) {
        index = s.freeSlots.back();
        s.freeSlots.pop_back();
    } else if (s.file->instanceSlots < kMaxInstances) {
        index = s.file->instanceSlots++;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    FileInstance *slot = &s.file->instances[index];
    memset(slot, 0, sizeof *slot);
    slot->header.CounterSetGuid = *counterSetGuid;
    slot->header.dwSize = sizeof(FileInstance);
    slot->header.InstanceId = id;
    // The offset counts from the start of the header: 32 bytes of header and two 4-byte fields put
    // the name at 40. The size below it includes the terminator.
    slot->header.InstanceNameOffset = offsetof(FileInstance, name);
    slot->header.InstanceNameSize = static_cast<ULONG>(text.size() + 1);
    slot->set = static_cast<uint32_t>(set);
    memcpy(slot->name, text.c_str(), text.size() + 1);
    slot->used = 1;
    s.names.insert(key);
    // The pointer leads straight into the mapping and is valid until the instance is deleted, its
    // provider stops or the file is closed.
    return &slot->header;
}

extern "C" ULONG PerfSetULongCounterValue(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance,
                                          ULONG counterId, ULONG value)
{
    return set_value(provider, instance, counterId, value, 4);
}

extern "C" ULONG PerfSetULongLongCounterValue(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance,
                                              ULONG counterId, ULONGLONG value)
{
    return set_value(provider, instance, counterId, value, 8);
}

// The slot is cleared and kept for reuse, so the pointer must not be used afterwards: a later
// instance may occupy the same address.
extern "C" ULONG PerfDeleteInstance(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    FileInstance *slot = find_provider(s, provider) ? instance_of(s, instance) : nullptr;
    if (!slot)
        return ERROR_INVALID_PARAMETER;
    delete_slot(s, slot);
    return ERROR_SUCCESS;
}

extern "C" ULONG PerfStopProvider(HANDLE provider)
{
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Provider *p = find_provider(s, provider);
    if (!p)
        return ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < kMaxSets; i++) {
        FileSet &set = s.file->sets[i];
        // Sets are matched by the GUID of the provider that registered them.
        if (!set.used || memcmp(&set.provider, &p->guid, sizeof p->guid) != 0)
            continue;
        // instanceSlots also covers deleted slots, hence the test of `used`. The instances go
        // before the set, since its slot may be registered anew and leftovers would then show up
        // under the new set.
        for (uint32_t k = 0; k < s.file->instanceSlots; k++)
            if (s.file->instances[k].used && s.file->instances[k].set == i)
                delete_slot(s, &s.file->instances[k]);
        memset(&set, 0, sizeof set);
    }
    // This frees the record, so p must not be used from here on.
    s.providers.erase(std::find_if(s.providers.begin(), s.providers.end(),
                                   [p](const std::unique_ptr<Provider> &q) { return q.get() == p; }));
    if (s.providers.empty())
        close_file(s);
    return ERROR_SUCCESS;
}
