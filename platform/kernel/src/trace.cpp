// Trace sessions and providers. One mutex guards the session list, the
// provider list and each session's file; a provider's enable word is also
// read without it (a message from a provider no session enables costs one
// load).
#include "nt/qvk_trace.h"

#include "iomgr_private.h"
#include "nt/ntstatus.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Sessions enable providers by control GUID, and each such change merges the enables of all
// sessions into a word kept in the provider. QvkTraceMessage tests that word first, then formats
// one text line and, under the lock, appends it to the file of each session that lists the GUID.
// Stopping a session closes its file and merges again without it. The session calls return these
// codes, while provider registration returns an NTSTATUS.
constexpr ULONG kSuccess = 0, kPathNotFound = 3, kInvalidParameter = 87, kBadPathname = 161,
                kAlreadyExists = 183, kNoSession = 4201;

// Tied to a provider by GUID, not by pointer, so a session can hold an enable for a provider that
// has not registered yet.
struct Enable {
    GUID control;
    ULONG flags;
    ULONG level;
};

struct Session {
    uint64_t handle;
    std::string name, fileName, hostPath;
    FILE *file = nullptr;
    std::vector<Enable> enables;
};

struct Traces {
    std::mutex lock;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<QVK_TRACE_PROVIDER *> providers;
    // Starts at 1 because find() takes a zero handle to mean a search by name.
    uint64_t nextHandle = 1;
};

Traces &traces()
{
    // Allocated once and not deleted, so it stays usable while static objects are destroyed at
    // exit.
    static Traces *t = new Traces;
    return *t;
}

bool same(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// With the lock held: the provider's word from every session's enables.
void recompute(Traces &t, QVK_TRACE_PROVIDER *p)
{
    // Flags are joined and the highest level wins: sessions asking for flags 1 at level 2 and
    // flags 4 at level 5 give flags 5, level 5. With no matching enable both become 0, which turns
    // the provider off.
    uint32_t flags = 0, level = 0;
    for (auto &s : t.sessions)
        for (const Enable &e : s->enables)
            if (same(e.control, p->control)) {
                flags |= e.flags;
                level = level > e.level ? level : e.level;
            }
    p->enableLevel = level;
    __atomic_store_n(&p->enableFlags, flags, __ATOMIC_RELAXED);
}

void recompute_all(Traces &t)
{
    for (QVK_TRACE_PROVIDER *p : t.providers)
        recompute(t, p);
}

// A nonzero handle decides alone and the name is ignored. The result is valid only while the lock
// is held, since stopping a session frees it.
Session *find(Traces &t, uint64_t handle, const char *name)
{
    for (auto &s : t.sessions)
        if ((handle != 0 && s->handle == handle) || (handle == 0 && name && s->name == name))
            return s.get();
    return nullptr;
}

void copy_name(const std::string &text, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    // Cuts the text to leave room for the terminator: "trace" into 4 bytes becomes "tra".
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

uint64_t now_filetime()
{
    using namespace std::chrono;
    constexpr uint64_t kEpochDelta = 116444736000000000ull; // 1601 to 1970 in 100 ns
    // One second after the 1970 epoch is 10000000 units, giving 116444736010000000.
    return kEpochDelta +
           static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() /
                                 100);
}

} // namespace

extern "C" NTSTATUS QvkTraceRegisterProvider(const GUID *control, QVK_TRACE_PROVIDER **provider)
{
    if (!control || !provider)
        return STATUS_INVALID_PARAMETER;
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    // Registering the same GUID again hands back the existing provider, so its callers share one
    // enable word.
    for (QVK_TRACE_PROVIDER *p : t.providers)
        if (same(p->control, *control)) {
            *provider = p;
            return STATUS_SUCCESS;
        }
    auto *p = new (std::nothrow) QVK_TRACE_PROVIDER{*control, 0, 0};
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    t.providers.push_back(p);
    // Picks up enables that sessions made before this provider registered.
    recompute(t, p);
    *provider = p;
    return STATUS_SUCCESS;
}

extern "C" void QvkTraceMessage(QVK_TRACE_PROVIDER *provider, const GUID *message, USHORT number,
                                const char *text)
{
    // A stale nonzero word costs only the formatting, because the sessions' enables are checked
    // again under the lock.
    if (!provider || !message || QvkTraceEnableFlags(provider) == 0)
        return;
    Traces &t = traces();
    // Built before taking the lock, so formatting does not hold up other threads.
    std::string record = std::to_string(now_filetime()) + "\t" + qv::io::guid_text(provider->control) + "\t" +
                         qv::io::guid_text(*message) + "\t" + std::to_string(number) + "\t" +
                         (text ? text : "") + "\n";
    std::lock_guard<std::mutex> hold(t.lock);
    for (auto &s : t.sessions) {
        if (!s->file)
            continue;
        // Only the GUID is compared here; a session's own flags and level do not filter the
        // message.
        for (const Enable &e : s->enables)
            if (same(e.control, provider->control)) {
                std::fputs(record.c_str(), s->file);
                // Flushing each record hands it to the system at once, so it is not lost from the
                // stdio buffer if the process dies.
                std::fflush(s->file);
                break;
            }
    }
}

extern "C" ULONG QvkTraceStartSession(const char *name, const char *fileName, const char *hostPath,
                                      uint64_t *handle)
{
    if (!name || !*name || !fileName || !hostPath || !*hostPath || !handle)
        return kInvalidParameter;
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    if (find(t, 0, name))
        return kAlreadyExists;
    std::error_code ec;
    // Compares paths as text, so "/tmp/a/../t" equals "/tmp/t", but links are not resolved. This
    // must come before fopen, whose "w" mode would empty a file another session is writing.
    std::filesystem::path path = std::filesystem::path(hostPath).lexically_normal();
    for (auto &s : t.sessions)
        if (std::filesystem::path(s->hostPath).lexically_normal() == path)
            return kBadPathname;
    // A bare file name has an empty parent path and is refused here too. Passing `ec` keeps a file
    // system error from throwing.
    if (!std::filesystem::is_directory(path.parent_path(), ec))
        return kPathNotFound;
    FILE *file = std::fopen(hostPath, "w");
    if (!file)
        return kPathNotFound;
    auto s = std::make_unique<Session>();
    s->handle = t.nextHandle++;
    s->name = name;
    s->fileName = fileName;
    s->hostPath = hostPath;
    s->file = file;
    *handle = s->handle;
    t.sessions.push_back(std::move(s));
    return kSuccess;
}

extern "C" ULONG QvkTraceEnableProvider(uint64_t handle, const GUID *control, ULONG flags, ULONG level,
                                        BOOLEAN enable)
{
    if (!control)
        return kInvalidParameter;
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    Session *s = find(t, handle, nullptr);
    if (!s)
        return kNoSession;
    // Any earlier enable goes first, so enabling again replaces flags and level instead of adding
    // to them, and a session holds at most one entry per GUID. Disabling a GUID that was not
    // enabled still succeeds.
    for (auto it = s->enables.begin(); it != s->enables.end(); ++it)
        if (same(it->control, *control)) {
            s->enables.erase(it);
            break;
        }
    if (enable)
        s->enables.push_back(Enable{*control, flags, level});
    recompute_all(t);
    return kSuccess;
}

extern "C" ULONG QvkTraceQuerySession(uint64_t handle, const char *name, char *fileName, size_t size)
{
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    Session *s = find(t, handle, name);
    if (!s)
        return kNoSession;
    // Returns the fileName given at start, not the host path the file was opened under.
    copy_name(s->fileName, fileName, size);
    return kSuccess;
}

extern "C" ULONG QvkTraceStopSession(uint64_t handle, const char *name, char *fileName, size_t size)
{
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    for (auto it = t.sessions.begin(); it != t.sessions.end(); ++it) {
        Session *s = it->get();
        if ((handle != 0 && s->handle == handle) || (handle == 0 && name && s->name == name)) {
            // Copied before the erase below, which destroys the session and its strings.
            copy_name(s->fileName, fileName, size);
            if (s->file)
                std::fclose(s->file);
            t.sessions.erase(it);
            // Must follow the erase, so that the stopped session's enables no longer count.
            recompute_all(t);
            return kSuccess;
        }
    }
    return kNoSession;
}

extern "C" void QvkTraceStopAll(void)
{
    Traces &t = traces();
    std::lock_guard<std::mutex> hold(t.lock);
    for (auto &s : t.sessions)
        if (s->file)
            std::fclose(s->file);
    t.sessions.clear();
    // With no sessions left, every provider's word becomes 0. Providers stay registered, and
    // nextHandle is not reset, so an old handle does not match a later session.
    recompute_all(t);
}
