// simresmon: a resource monitor of one node. It loads the resource libraries
// of the resources the service gives it, drives them through their entry
// tables and reports what they say back to the service.
//
//   simresmon CLUSTER-DIR [RESOURCE]   (QV_MACHINE: the node's machine)
//
// Without RESOURCE it is the node's shared monitor; with one, that resource's
// separate monitor. It ends when the service closes its command channel.
#include "qv/cluster/protocol.h"
#include "qv/cluster/registry.h"
#include "qv/machine.h"
#include "qv/regstring.h"
#include "qv/san/protocol.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{

namespace w = qv::cluster::wire;
namespace san = qv::san::wire;

// These are shared by the serving thread, the watch thread and the library callbacks. main fills
// clusterDir, machine and statusFd before it starts the watch thread and nothing writes them
// later, so they are read without a lock.
std::string clusterDir, machine;
int statusFd = -1;
std::mutex statusMutex; // one report at a time on statusFd
uint64_t statusId = 1;
std::mutex logMutex;

// The address of an entry is the handle its library gets in Open, so an entry must stay where it
// is while open. std::map guarantees that when other entries are inserted or erased.
struct Resource {
    std::string name;
    // What Open returned. Calls into the library pass this, while the library's callbacks pass the
    // entry's address.
    RESID id = nullptr;
    CLRES_FUNCTION_TABLE *table = nullptr;
    HKEY key = nullptr;
    uint32_t looksAliveMs = 0;
    bool online = false; // its library last said online; LooksAlive is asked
    // Meaningful while online is set: report puts it one period ahead, and watch moves it on at
    // each check.
    std::chrono::steady_clock::time_point nextCheck;
};
std::mutex resourcesMutex; // guards resources and libraries
std::map<std::string, Resource> resources;
// load adds entries and nothing removes them, so a table pointer taken under the lock can be used
// after it is released.
std::map<std::string, CLRES_FUNCTION_TABLE *> libraries; // by type

// Sends one frame and blocks until one reply frame is read into reply. The reply's type and id are
// not compared with the request's, so the caller must keep other exchanges off fd meanwhile, and
// must read the result code itself.
bool request(int fd, uint32_t type, uint64_t id, const w::Writer &payload, std::vector<uint8_t> &reply)
{
    san::FrameHeader h;
    if (!san::send_frame(fd, type, id, payload.bytes().data(), payload.bytes().size()) ||
        !san::read_header(fd, h))
        return false;
    reply.resize(h.length);
    return san::read_exact(fd, reply.data(), reply.size());
}

// Connects to the service's socket and introduces the connection with the machine directory. The
// caller owns the descriptor; on -1 nothing is left open.
int connect_member()
{
    int fd = san::connect_unix(clusterDir + "/" + w::kSocketPath);
    std::vector<uint8_t> reply;
    if (fd < 0 || !request(fd, w::kHello, 0, w::Writer().text(machine), reply)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The handle a library reports and logs with is its resource's entry.
std::string name_of(RESOURCE_HANDLE handle)
{
    // A null handle gives an empty name, so a library can log before it has a resource, for
    // example during Startup.
    return handle ? static_cast<Resource *>(handle)->name : std::string();
}

// The lock covers both the send and the wait for the answer, so two reporting threads cannot take
// each other's replies. ERROR_SUCCESS means that a reply arrived; its content is not examined.
DWORD send_status(const std::string &name, uint32_t state)
{
    std::lock_guard lock(statusMutex);
    std::vector<uint8_t> reply;
    return request(statusFd, w::kResourceStatus, statusId++, w::Writer().text(name).u32(state), reply)
               ? ERROR_SUCCESS
               : RPC_S_SERVER_UNAVAILABLE;
}

// The callback through which a library announces a state. It takes resourcesMutex, which is not
// recursive, so a thread already holding that mutex must not come here.
DWORD report(RESOURCE_HANDLE handle, PRESOURCE_STATUS status)
{
    if (!handle || !status)
        return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard lock(resourcesMutex);
        auto *r = static_cast<Resource *>(handle);
        // Any other state stops the LooksAlive checks until the library reports online again.
        r->online = status->ResourceState == ClusterResourceOnline;
        // The first check is due a full period after the report: with 5000 ms, a report at 12.0 s
        // is followed by a check on the first pass from 17.0 s on.
        r->nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(r->looksAliveMs);
    }
    // Sent after the lock is released, because waiting for the service would otherwise block every
    // user of the resource map.
    return send_status(name_of(handle), static_cast<uint32_t>(status->ResourceState));
}

// Formats a log line's inserts: "%n" a wide text, "%n!f!" with f one of u,
// d, x (numbers), s (narrow text), S (wide text). Inserts are numbered from
// 1; an insert it cannot read is printed as it stands.
std::string format(LPCWSTR text, va_list args)
{
    std::u16string f(text ? text : u"");
    // First the kind of each numbered insert, so the arguments are read in order.
    std::map<int, char> kinds;
    // For "%2!u! of %1" this pass yields kind W for 1 and u for 2, so the wide text is read before
    // the number although it is printed after it.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] != u'%' || f[i + 1] < u'1' || f[i + 1] > u'9')
            continue;
        int n = f[i + 1] - u'0';
        char kind = 'W';
        if (i + 4 < f.size() + 1 && i + 2 < f.size() && f[i + 2] == u'!' && i + 4 < f.size() &&
            f[i + 4] == u'!')
            kind = static_cast<char>(f[i + 3]);
        // emplace keeps the first kind seen, so an insert used twice is read from the arguments
        // once and printed in both places.
        kinds.emplace(n, kind);
    }
    std::map<int, std::string> values;
    // A va_list can only be walked forward, with the right type at each step, hence the count up
    // from 1 to the highest insert.
    for (int n = 1; !kinds.empty() && n <= kinds.rbegin()->first; ++n) {
        auto it = kinds.find(n);
        if (it == kinds.end())
            break; // a gap: the later arguments cannot be found
        char buf[32];
        switch (it->second) {
        case 'u':
            std::snprintf(buf, sizeof buf, "%u", va_arg(args, unsigned));
            values[n] = buf;
            break;
        case 'd':
            std::snprintf(buf, sizeof buf, "%d", va_arg(args, int));
            values[n] = buf;
            break;
        case 'x':
            std::snprintf(buf, sizeof buf, "%x", va_arg(args, unsigned));
            values[n] = buf;
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            values[n] = s ? s : "";
            break;
        }
        case 'S':
        case 'W': {
            const char16_t *s = va_arg(args, const char16_t *);
            values[n] = s ? qv::reg::to_utf8(s) : "";
            break;
        }
        // The size of an argument of unknown kind is unknown, so none after it can be read.
        // Inserts have a single digit, so n = 100 ends the loop.
        default:
            it = kinds.end();
            n = 100;
        }
    }
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == u'%' && i + 1 < f.size() && f[i + 1] >= u'1' && f[i + 1] <= u'9') {
            int n = f[i + 1] - u'0';
            // One past the insert: "%1" takes two characters and "%1!u!" five. The loop's own
            // increment is why i is later set to end - 1.
            size_t end = i + 2;
            if (end + 2 < f.size() + 1 && end < f.size() && f[end] == u'!' && end + 2 < f.size() &&
                f[end + 2] == u'!')
                end += 3;
            auto v = values.find(n);
            if (v != values.end()) {
                out += v->second;
                i = end - 1;
                continue;
            }
        }
        // Reached by plain characters and by the percent sign of an insert without a value, whose
        // remaining characters then follow one by one.
        out += qv::reg::to_utf8(std::u16string_view(&f[i], 1));
    }
    // log_line adds its own newline, so one at the end of the message would leave an empty line in
    // the log.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

void log_line(const std::string &level, const std::string &resource, const std::string &text)
{
    std::lock_guard lock(logMutex);
    std::time_t now = std::time(nullptr);
    char when[32];
    // The time is UTC. std::gmtime may return shared static storage, so this too must stay under
    // logMutex.
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", std::gmtime(&now));
    // The temporary stream is flushed and closed at the end of this statement, before the lock is
    // released, so lines of different threads stay whole.
    std::ofstream(machine + "/cluster.log", std::ios::app)
        << when << " " << getpid() << " " << level << " " << resource << " " << text << "\n";
}

void log_event(RESOURCE_HANDLE handle, LOG_LEVEL level, LPCWSTR text, ...)
{
    static const char *const levels[] = {"INFO", "WARN", "ERR", "SEVERE"};
    va_list args;
    va_start(args, text);
    std::string line = format(text, args);
    va_end(args);
    // A level outside 0 to 3 is logged as INFO rather than used as an index.
    log_line(level >= 0 && level <= 3 ? levels[level] : "INFO", name_of(handle), line);
}

// The library of a type, started once.
DWORD load(const std::string &type, const std::string &library, CLRES_FUNCTION_TABLE *&out)
{
    // The caller must hold resourcesMutex. The type alone is the key: a later call that names
    // another library for the same type still gets the first table.
    auto it = libraries.find(type);
    if (it != libraries.end()) {
        out = it->second;
        return ERROR_SUCCESS;
    }
    // The node's cluster folder first, then the system folder.
    HMODULE module = nullptr;
    for (const char *folder : {"C:\\Windows\\Cluster\\", "C:\\Windows\\System32\\"})
        if (!module)
            module = LoadLibraryA((folder + library).c_str());
    // A module that loads but has no Startup ends in the error below; the search beside the
    // monitor is made only if no module loaded.
    auto startup = module ? reinterpret_cast<PSTARTUP_ROUTINE>(GetProcAddress(module, "Startup")) : nullptr;
    // The platform's own libraries ("clusdisk.dll") lie beside the monitor.
    if (!module) {
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        // readlink adds no terminator, so its return value gives the length. If it fails the path
        // is empty and dlopen gets the bare file name.
        std::string here(self, n > 0 ? static_cast<size_t>(n) : 0);
        // Cuts a four-character extension: "clusdisk.dll" becomes "clusdisk", and then
        // "clusdisk.so" in the monitor's own folder.
        std::string base = library.size() > 4 ? library.substr(0, library.size() - 4) : library;
        void *image =
            dlopen((here.substr(0, here.rfind('/') + 1) + base + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
        startup = image ? reinterpret_cast<PSTARTUP_ROUTINE>(dlsym(image, "Startup")) : nullptr;
    }
    if (!startup) {
        log_line("ERR", "", "cannot load " + library + " for type " + type);
        (void)module;
        return ERROR_MOD_NOT_FOUND;
    }
    std::u16string wide = qv::reg::to_utf16(type);
    CLRES_FUNCTION_TABLE *table = nullptr;
    DWORD rc = startup(wide.c_str(), CLRES_VERSION_V1_00, CLRES_VERSION_V1_00, report, log_event, &table);
    // The entries are called through this table's layout, so its version and size must match
    // exactly. A refused table is not stored, and the next request runs Startup again.
    if (rc != ERROR_SUCCESS || !table || table->Version != CLRES_VERSION_V1_00 ||
        table->TableSize != CLRES_V1_FUNCTION_SIZE) {
        log_line("ERR", "", "Startup of " + library + " refused type " + type + ": " + std::to_string(rc));
        // Startup may return success with an unusable table; that must not reach the caller as
        // success, since out is not set.
        return rc != ERROR_SUCCESS ? rc : ERROR_REVISION_MISMATCH;
    }
    libraries[type] = table;
    out = table;
    return ERROR_SUCCESS;
}

DWORD open_resource(const std::string &name, const std::string &type, const std::string &library,
                    uint32_t looksAliveMs)
{
    std::lock_guard lock(resourcesMutex);
    // Opening a name that is already open succeeds and leaves the entry as it is, even if the
    // other arguments differ.
    if (resources.count(name))
        return ERROR_SUCCESS;
    CLRES_FUNCTION_TABLE *table = nullptr;
    DWORD rc = load(type, library, table);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The entry is filled before Open is called, because the library may already log through its
    // handle from there.
    Resource &r = resources[name];
    r.name = name;
    r.table = table;
    r.looksAliveMs = looksAliveMs ? looksAliveMs : 5000;
    qv::cluster::open_registry_key(clusterDir, "Resources\\" + name, true, &r.key);
    std::u16string wide = qv::reg::to_utf16(name);
    // resourcesMutex is held during this call, so the library must not call report from it on this
    // thread.
    r.id = table->V1Functions.Open(wide.c_str(), r.key, &r);
    if (!r.id) {
        // Without this, the next attempt to open the name would take the early success above.
        resources.erase(name);
        return ERROR_RESOURCE_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

// The pointer is used after the lock is gone. That works because the caller, serve, runs on the
// thread that also erases entries.
Resource *find(const std::string &name)
{
    std::lock_guard lock(resourcesMutex);
    auto it = resources.find(name);
    return it == resources.end() ? nullptr : &it->second;
}

void set_online(Resource &r, bool online)
{
    std::lock_guard lock(resourcesMutex);
    r.online = online;
}

// Asks LooksAlive of every online resource at its type's period; FALSE fails
// the resource.
void watch()
{
    for (;;) {
        // Periods are rounded up to these passes: a resource with 120 ms is asked roughly every
        // 150 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> failed;
        {
            // Held while the libraries answer, so no entry can be erased under them. As in Open,
            // they must not call report from these entries on this thread.
            std::lock_guard lock(resourcesMutex);
            auto now = std::chrono::steady_clock::now();
            for (auto &[name, r] : resources) {
                if (!r.online || now < r.nextCheck)
                    continue;
                r.nextCheck = now + std::chrono::milliseconds(r.looksAliveMs);
                if (!r.table->V1Functions.LooksAlive(r.id) ||
                    (r.table->V1Functions.IsAlive && !r.table->V1Functions.IsAlive(r.id))) {
                    // Clearing the flag makes one failure one report; checks resume when the
                    // library says online again.
                    r.online = false;
                    failed.push_back(name);
                }
            }
        }
        // Names were collected instead of pointers because an entry may be closed once the lock is
        // released.
        for (const std::string &name : failed) {
            log_line("ERR", name, "LooksAlive failed the resource");
            send_status(name, ClusterResourceFailed);
        }
    }
}

// A node joined or left: every open resource hears it through its
// ResourceControl, every started library through its ResourceTypeControl,
// with the node's name (terminated UTF-16) as input. Their answers change
// nothing; a library that does not know the code declines it.
void node_change(bool joined, const std::string &node)
{
    std::vector<Resource *> open;
    std::vector<std::pair<std::string, CLRES_FUNCTION_TABLE *>> started;
    {
        // Only this thread opens and closes resources: the entries stay while it calls them.
        std::lock_guard lock(resourcesMutex);
        for (auto &[name, r] : resources)
            open.push_back(&r);
        for (auto &[type, table] : libraries)
            started.emplace_back(type, table);
    }
    std::u16string name = qv::reg::to_utf16(node);
    auto *in = const_cast<char16_t *>(name.c_str());
    // The size is in bytes and includes the terminator: "N1" gives (2 + 1) * 2 = 6.
    auto size = static_cast<DWORD>((name.size() + 1) * sizeof(char16_t));
    DWORD bytes = 0;
    for (Resource *r : open)
        if (r->table->V1Functions.ResourceControl)
            r->table->V1Functions.ResourceControl(
                r->id, joined ? CLUSCTL_RESOURCE_INSTALL_NODE : CLUSCTL_RESOURCE_EVICT_NODE, in, size,
                nullptr, 0, &bytes);
    for (auto &[type, table] : started)
        if (table->V1Functions.ResourceTypeControl) {
            std::u16string wide = qv::reg::to_utf16(type);
            table->V1Functions.ResourceTypeControl(
                wide.c_str(), joined ? CLUSCTL_RESOURCE_TYPE_INSTALL_NODE : CLUSCTL_RESOURCE_TYPE_EVICT_NODE,
                in, size, nullptr, 0, &bytes);
        }
}

// Runs commands strictly one after another, so a slow library entry delays the next command. It
// returns when the channel closes, a frame cannot be handled or a reply cannot be sent, and main
// then ends the process.
void serve(int fd)
{
    for (;;) {
        san::FrameHeader h;
        if (!san::read_header(fd, h))
            return;
        std::vector<uint8_t> payload(h.length);
        if (!san::read_exact(fd, payload.data(), payload.size()))
            return;
        w::Reader in(payload);
        w::Writer out;
        // Handled before the switch because its payload starts with a number, while the other
        // commands start with a name.
        if (h.type == w::kMonNodeChange) {
            uint32_t joined = in.u32();
            std::string node = in.text();
            if (!in.done())
                return;
            node_change(joined != 0, node);
            uint32_t ok = ERROR_SUCCESS;
            if (!san::send_frame(fd, h.type | san::kReplyBit, h.id, &ok, 4))
                return;
            continue;
        }
        std::string name = in.text();
        // A name being opened need not exist yet, and the name in a type control is a type, so
        // neither is looked up.
        Resource *r = h.type == w::kMonOpen || h.type == w::kMonTypeControl ? nullptr : find(name);
        DWORD rc = ERROR_RESOURCE_NOT_FOUND;
        switch (h.type) {
        case w::kMonOpen: {
            std::string type = in.text(), library = in.text();
            uint32_t looksAlive = in.u32();
            rc = open_resource(name, type, library, looksAlive);
            break;
        }
        // Called without resourcesMutex, so the library can call report from inside Online. That
        // report, not this return value, sets the online flag.
        case w::kMonOnline:
            if (r)
                rc = r->table->V1Functions.Online(r->id, nullptr);
            break;
        case w::kMonOffline:
            if (r) {
                // Cleared before Offline so that watch does not take a resource that is stopping
                // for a failed one.
                set_online(*r, false);
                rc = r->table->V1Functions.Offline(r->id);
            }
            break;
        case w::kMonTerminate:
            if (r) {
                set_online(*r, false);
                r->table->V1Functions.Terminate(r->id);
                rc = ERROR_SUCCESS;
            }
            break;
        case w::kMonClose:
            if (r) {
                // The library may use the entry as its handle until Close returns, so the entry is
                // erased last.
                r->table->V1Functions.Close(r->id);
                if (r->key)
                    ClusterRegCloseKey(r->key);
                std::lock_guard lock(resourcesMutex);
                resources.erase(name);
                rc = ERROR_SUCCESS;
            }
            break;
        case w::kMonControl: {
            DWORD code = in.u32();
            std::vector<uint8_t> data = in.data();
            DWORD outSize = in.u32();
            std::vector<uint8_t> buffer(outSize);
            DWORD bytes = 0;
            if (r && r->table->V1Functions.ResourceControl)
                rc = r->table->V1Functions.ResourceControl(
                    r->id, code, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                    buffer.empty() ? nullptr : buffer.data(), outSize, &bytes);
            else if (r)
                rc = ERROR_INVALID_FUNCTION;
            // The byte count goes back even on failure, the data only on success. If the library
            // fails for want of 40 bytes with outSize 16, the reply holds the error, 40 and no
            // data. On success min keeps the span inside the buffer.
            out.u32(rc).u32(bytes).data(
                std::span(buffer.data(), rc == ERROR_SUCCESS ? std::min(bytes, outSize) : 0));
            break;
        }
        case w::kMonTypeControl: {
            // name is the type; its library is started here if no resource of it was opened yet.
            std::string library = in.text();
            DWORD code = in.u32();
            std::vector<uint8_t> data = in.data();
            DWORD outSize = in.u32();
            std::vector<uint8_t> buffer(outSize);
            DWORD bytes = 0;
            CLRES_FUNCTION_TABLE *table = nullptr;
            {
                // Only load needs the lock; the library's entry below runs without it.
                std::lock_guard lock(resourcesMutex);
                rc = load(name, library, table);
            }
            if (rc == ERROR_SUCCESS && table->V1Functions.ResourceTypeControl) {
                std::u16string type = qv::reg::to_utf16(name);
                rc = table->V1Functions.ResourceTypeControl(
                    type.c_str(), code, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                    buffer.empty() ? nullptr : buffer.data(), outSize, &bytes);
            } else if (rc == ERROR_SUCCESS) {
                // A library without the entry leaves every code to the service.
                rc = ERROR_INVALID_FUNCTION;
            }
            out.u32(rc).u32(bytes).data(
                std::span(buffer.data(), rc == ERROR_SUCCESS ? std::min(bytes, outSize) : 0));
            break;
        }
        default:
            return;
        }
        // The control cases have already written their result as the first field; the other
        // commands answer with the result alone.
        if (out.bytes().empty())
            out.u32(rc);
        if (!san::send_frame(fd, h.type | san::kReplyBit, h.id, out.bytes().data(), out.bytes().size()))
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: simresmon CLUSTER-DIR [RESOURCE]\n");
        return 2;
    }
    clusterDir = argv[1];
    std::string key = argc == 3 ? argv[2] : "";
    machine = qv::machine_dir();
    // Two connections are needed: a library may report while a command is still running, and the
    // report's reply must not mix with the command frames.
    statusFd = connect_member();
    int command = connect_member();
    std::vector<uint8_t> reply;
    // The first four bytes of the reply are the result code; all zero is ERROR_SUCCESS.
    if (statusFd < 0 || command < 0 ||
        !request(command, w::kMonitorAttach, 1, w::Writer().text(key), reply) || reply.size() < 4 ||
        reply[0] || reply[1] || reply[2] || reply[3]) {
        std::fprintf(stderr, "simresmon: the cluster's service refused the monitor\n");
        return 1;
    }
    std::thread(watch).detach();
    serve(command);
    // Skips static destructors, since the detached watch thread may still be using the maps and
    // mutexes.
    std::_Exit(0);
}
