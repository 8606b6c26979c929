// What the monitor's tests share: a machine of their own (the monitor's
// resource library in its folder, the product service's settings key, the
// machine's version), a stand-in for the product service on its endpoint
// whose counts a test sets, short periods, and the process's tray and boxes
// read through the user-interface driver.
#pragma once

#include "qvsvc_rpc.h"
#include "zarmon.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvui/client.h"
#include "qvwin/ui_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace monitorfix
{

// Runs the monitor inside the test process against a temporary machine and an RPC server that
// plays the product service. A test sets counts with Service::set, which also releases the
// monitor's pending wait so that it can ask for the new counts. MonitorRun runs MonitorMain on
// another thread, and the test watches the outcome by polling the driver's text listing, which the
// parsing helpers at the end take apart. The machine, the service and the monitor's periods are
// shared by all tests of a process, so a test that changes counts or settings leaves them changed
// for the next.
constexpr const char *kFolder = "C:\\Program Files\\OXA\\ZarvoCommon";
constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv";

// The machine, made once a process (below).
inline const std::string &machine();

// The product service as the monitor sees it: counts, the data-change wait
// and its release; a count query that fails when asked to.
struct Service {
    std::mutex lock;
    std::condition_variable changed;
    LONG working = 10, failed = 0;
    bool failCounts = false;
    // Stays set until a wait takes it, so a change made while no wait is pending is not lost;
    // several such changes release one wait only.
    bool signalled = false;
    bool listening = false;

    static Service &get()
    {
        static Service s;
        return s;
    }
    void set(LONG w, LONG f, bool fail = false)
    {
        std::lock_guard<std::mutex> hold(lock);
        working = w;
        failed = f;
        failCounts = fail;
        signalled = true;
        changed.notify_all();
    }
    static RPC_STATUS counts(const RpcCallInfo *, const uint8_t *, uint32_t, uint8_t *out,
                             uint32_t *outLength)
    {
        Service &s = get();
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.failCounts)
            return RPC_S_CALL_FAILED;
        // The reply is a byte of 1 followed by the two counts without padding: with four-byte
        // LONGs they lie at offsets 1 and 5, and the length is 9. The offsets are unaligned, hence
        // memcpy.
        out[0] = 1;
        memcpy(out + 1, &s.working, sizeof(LONG));
        memcpy(out + 1 + sizeof(LONG), &s.failed, sizeof(LONG));
        *outLength = 1 + 2 * sizeof(LONG);
        return RPC_S_OK;
    }
    static RPC_STATUS wait(const RpcCallInfo *, const uint8_t *, uint32_t, uint8_t *out, uint32_t *outLength)
    {
        Service &s = get();
        std::unique_lock<std::mutex> hold(s.lock);
        // Blocks the server thread that runs this call until set or release raises the flag; the
        // lock is free meanwhile, so counts can still answer.
        s.changed.wait(hold, [&] { return s.signalled; });
        s.signalled = false;
        out[0] = 1;
        *outLength = 1;
        return RPC_S_OK;
    }
    static RPC_STATUS release(const RpcCallInfo *, const uint8_t *, uint32_t, uint8_t *out,
                              uint32_t *outLength)
    {
        Service &s = get();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            // Ends a wait without touching the counts.
            s.signalled = true;
        }
        s.changed.notify_all();
        out[0] = 1;
        *outLength = 1;
        return RPC_S_OK;
    }
    void start()
    {
        // Made first for the sake of the exit order: exit handlers run in reverse, so the server
        // stops before the machine's handler removes the directory.
        machine();
        // Tests share one server; a second start would register the endpoint and the interface
        // again.
        if (listening)
            return;
        // The description holds the routines by position alone, so their order is part of the
        // interface and the count below has to match. Both are static because the server uses them
        // long after start returns.
        static const RpcServerRoutine routines[] = {counts, wait, release};
        static RpcInterfaceDesc iface = [] {
            RpcInterfaceDesc d{};
            RpcUuidFromText(QVSVC_RPC_UUID, d.uuid);
            d.versionMajor = QVSVC_RPC_VERSION_MAJOR;
            d.versionMinor = QVSVC_RPC_VERSION_MINOR;
            d.routines = routines;
            d.routineCount = 3;
            return d;
        }();
        ASSERT_EQ(RpcServerUseProtseqEpA(
                      reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_PROTSEQ)), 20,
                      reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_ENDPOINT)), nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIf(&iface, nullptr, nullptr), RPC_S_OK);
        // Serves until the process ends, and stops before the run time's
        // own objects go.
        static std::thread listener;
        // RpcServerListen blocks until it is told to stop, so it needs its own thread. It allows
        // 20 calls at once, as a pending wait occupies one while counts are asked for.
        listener = std::thread([] { RpcServerListen(1, 20, FALSE); });
        // Registered after the static thread was constructed, so it runs before that thread's
        // destructor, which would terminate the process if the thread were still joinable.
        atexit([] {
            RpcMgmtStopServerListening(nullptr);
            Service::get().set(0, 0); // a blocked wait returns
            listener.join();
        });
        listening = true;
        RPC_CSTR text = nullptr;
        RPC_BINDING_HANDLE binding = nullptr;
        RpcStringBindingComposeA(nullptr, reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_PROTSEQ)),
                                 nullptr, reinterpret_cast<RPC_CSTR>(const_cast<char *>(QVSVC_RPC_ENDPOINT)),
                                 nullptr, &text);
        RpcBindingFromStringBindingA(text, &binding);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The listener thread may not have got as far as listening yet; a monitor started now
        // could find no service. Polls every 5 ms for at most ten seconds.
        while (RpcMgmtIsServerListening(binding) != RPC_S_OK && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RpcBindingFree(&binding);
        RpcStringFreeA(&text);
    }
};

// The machine, made once a process.
inline const std::string &machine()
{
    static std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-zarmon-XXXXXX").string();
        std::string made = mkdtemp(pattern.data());
        std::filesystem::create_directories(made + "/run");
        std::filesystem::create_directories(made + "/fs/C/Program Files/OXA/ZarvoCommon");
        // A folder without the resource library, for the test that starts the monitor there.
        std::filesystem::create_directories(made + "/fs/C/Empty");
        std::filesystem::copy_file(OXAZARRES_PATH, made + "/fs/C/Program Files/OXA/ZarvoCommon/oxazarres.so");
        std::shared_ptr<qv::reg::Registry> r;
        qv::reg::Registry::open(made, r);
        const char *version = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        r->create_key_path(version);
        r->set_dword(version, "CurrentMajorVersionNumber", 6);
        r->set_dword(version, "CurrentMinorVersionNumber", 1);
        r->set_string(version, "CurrentBuildNumber", "7601");
        r->create_key_path(kSettings);
        r->flush();
        qv::set_machine_dir(made);
        // Periods a test can wait for: the ratios between them as the
        // monitor's own.
        g_monitorTiming.statusPeriodMs = 200;
        g_monitorTiming.blinkPeriodMs = 100;
        g_monitorTiming.startDelayMs = 100;
        g_monitorTiming.serviceFirstWaitMs = 20;
        g_monitorTiming.serviceNextWaitMs = 20;
        // The wait for a missing service is the first wait, then one between checks: 20 + 2 * 20 =
        // 60 ms, besides the calls themselves.
        g_monitorTiming.serviceChecks = 3;
        g_monitorTiming.idleWaitMs = 100;
        g_monitorTiming.rebootFirstMs = 300;
        g_monitorTiming.rebootPeriodMs = 500;
        // Registered while dir is still being initialised, so it runs after dir is destroyed; that
        // is why it asks qv::machine_dir() for the path.
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(qv::machine_dir(), ignored);
        });
        return made;
    }();
    return dir;
}

// Opens, writes and flushes on each call, so a monitor already running can pick up the value at
// its next read.
inline void setting(const char *name, DWORD value)
{
    std::shared_ptr<qv::reg::Registry> r;
    qv::reg::Registry::open(machine(), r);
    r->set_dword(kSettings, name, value);
    r->flush();
}

// The monitor's main on a thread of its own (as the program's main thread).
struct MonitorRun {
    std::future<int> code;
    explicit MonitorRun(std::vector<std::string> args, const char *folder = kFolder)
    {
        machine();
        // The arguments are captured by value, since the thread outlives the constructor, and argv
        // points into that copy. The folder is captured as a bare pointer and has to outlive the
        // run, as a literal does.
        code = std::async(std::launch::async, [args, folder] {
            std::vector<char *> argv{const_cast<char *>("OxaZarMon")};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            return MonitorMain(static_cast<int>(argv.size()), argv.data(), folder);
        });
    }
    bool ended(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // After get() the future is no longer valid and may not be waited on; that counts as
        // ended.
        return !code.valid() || code.wait_for(limit) == std::future_status::ready;
    }
    // A test that failed half-way still ends its monitor: open boxes and
    // menus are answered and the hidden window is closed.
    ~MonitorRun()
    {
        auto c = qvui::Client::connect(qv::machine_dir(), getpid(), std::chrono::seconds(2));
        // The future of std::async blocks in its destructor until the monitor returns, so the
        // monitor has to be brought to its end here. Each round waits up to 50 ms, about ten
        // seconds in all, and one that has already ended skips the loop.
        for (int i = 0; i < 200 && !ended(std::chrono::milliseconds(50)); ++i) {
            if (!c)
                continue;
            qvui::Snapshot s = c->list();
            if (s.of_kind("box"))
                c->answer_box(0);
            if (s.of_kind("menu"))
                c->answer_menu(0);
            for (const qvui::Window &w : s.windows)
                if (w.kind == "window")
                    PostMessageA(reinterpret_cast<HWND>(w.hwnd), WM_CLOSE, 0, 0);
        }
    }
};

// One icon of the area: its window, picture, tip and balloon.
struct Tray {
    std::string window, icon, tip, balloonTitle, balloon;
};

inline std::vector<Tray> trays(const std::string &listing)
{
    std::vector<Tray> out;
    size_t at = 0;
    while ((at = listing.find("tray\t", at)) != std::string::npos) {
        // The text may also occur inside another record; only one at the start of a line is an
        // icon.
        if (at != 0 && listing[at - 1] != '\n') {
            ++at;
            continue;
        }
        size_t end = listing.find('\n', at);
        std::vector<std::string> f = qvwin::ui_protocol::fields_of(listing.substr(at, end - at));
        // Index 6 is the highest one read, so a shorter record is skipped.
        if (f.size() >= 7)
            out.push_back(Tray{f[1], f[3], f[4], f[5], f[6]});
        at = end;
    }
    return out;
}

// The monitor runs in this very process, hence getpid(). The result can be null, which the tests
// assert on.
inline std::unique_ptr<qvui::Client> client()
{
    return qvui::Client::connect(machine(), getpid());
}

// Lists until `done` holds on the raw listing, or the limit.
inline bool wait_listing(qvui::Client &c, const std::function<bool(const std::string &)> &done,
                         std::string *last, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    for (;;) {
        data.clear();
        c.request({"list"}, &data);
        // The condition is tried before the clock, so it is checked at least once, and again on
        // return; it should have no side effects.
        if (done(data) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (last)
        *last = data;
    return done(data);
}

inline bool tip_is(const std::string &data, const std::string &tip)
{
    for (const Tray &t : trays(data))
        if (t.tip == tip)
            return true;
    return false;
}

inline int beeps(const std::string &data)
{
    size_t at = data.find("\nbeeps\t");
    // -1 means no record, as opposed to a count of 0. The 7 is the length of the searched text,
    // and atoi stops at the tab after the number: "\nbeeps\t2\t48" gives 2.
    return at == std::string::npos ? -1 : atoi(data.c_str() + at + 7);
}

// The icons the area showed, in order, from its log.
inline std::vector<std::string> icon_log(const std::string &data)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = data.find("\nlog\t", at)) != std::string::npos) {
        size_t end = data.find('\n', at + 1);
        std::vector<std::string> f = qvwin::ui_protocol::fields_of(data.substr(at + 1, end - at - 1));
        if (f.size() >= 4 && f[2] == "icon")
            out.push_back(f[3]);
        // Only icons shown since the area was last made anew are kept.
        if (f.size() >= 3 && f[2] == "restart")
            out.clear();
        // Stays on the line break, which the search needs as the start of the next record.
        at = end;
    }
    return out;
}

} // namespace monitorfix
