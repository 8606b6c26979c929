// Calls both ways over one stream socket.
//
// Threads: one thread at a time reads the connection (the reader role). A
// thread that reads a call hands the role to an idle thread of the
// connection's pool (or a new one) and serves the call itself, so that a
// call waits for no other thread while the connection is still read for
// the replies and callbacks that call may wait for. A reply wakes the
// caller waiting on its call id (which watches for it a moment before it
// sleeps). Writers take m_writeLock so frames never interleave.
#include "qvcom/connection.h"

#include "builtin_stubs.h"

#include "qvcom/comobject.h"
#include "qvcom/objbase.h"
#include "qvcom/proxy.h"
#include "qvcom/wire.h"

#include "qv/ksock.h"
#include "qv/socket_reader.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvcom
{

class DispatchProxy;

// A caller watches for its reply for up to twice the time replies have
// lately taken on its connection, never longer than kReplyWatch: a short
// call's reply then comes while it watches, and a long call's caller
// sleeps at once.
constexpr int64_t kReplyWatchNs = 200000;
constexpr size_t kReadRoom = 256 * 1024;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

class ComConnectionImpl : public std::enable_shared_from_this<ComConnectionImpl>
{
public:
    ComConnectionImpl(int fd, bool denyCalls, bool peerAdministrator)
        : m_fd(fd), m_peerAdministrator(peerAdministrator), m_denyCalls(denyCalls)
    {
    }
    ~ComConnectionImpl();

    void run_thread();
    uint64_t export_object(IUnknown *object);
    IUnknown *import_object(uint64_t id);
    HRESULT call(uint64_t object, REFIID iid, DISPID member, DISPPARAMS *params, VARIANT *result,
                 EXCEPINFO *exception);
    void proxy_released(uint64_t id, uint32_t imports);
    void close();
    size_t exported() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_exports.size();
    }
    bool closed() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_closed;
    }
    wire::ObjectMapper mapper();

private:
    struct Export {
        IUnknown *object; // one reference, held while the peer has any
        uint64_t count;   // times sent to the peer and not yet released by it
    };
    struct Waiter {
        bool done = false;
        std::atomic<bool> ready{false}; // done, for a caller that watches without the lock
        HRESULT hr = S_OK;
        BSTR text = nullptr;
        std::vector<VARIANT> outs;
    };

    bool send(const std::string &frame);
    // Writes the frame that `write(fd, buffer)` streams, whole, before any
    // other; a frame cut short ends the connection, since the peer would
    // read what follows as its rest.
    template <typename Write> wire::Sent send_frame(Write &&write);
    void serve_call(std::string payload, uint64_t callId);
    // Reads frames with the reader role, taking in replies and releases,
    // until a call (true, its frame in `payload`) or the connection's end.
    bool read_until_call(std::string &payload, uint64_t &callId);
    void release_export(uint64_t id, uint64_t count);
    void finish();

    int m_fd;
    const bool m_peerAdministrator; // what a call from the peer reports of its caller
    const bool m_denyCalls;
    std::mutex m_writeLock;  // frames are written whole, one at a time
    std::string m_outBuffer; // a frame's small pieces; m_writeLock's
    // Guards everything below.
    mutable std::mutex m_lock;
    std::condition_variable m_replied;
    bool m_closed = false;
    uint64_t m_nextCall = 1;
    uint64_t m_nextExport = 2; // 1 is the root
    std::map<uint64_t, Export> m_exports;
    std::map<IUnknown *, uint64_t> m_exportIds;
    std::map<uint64_t, Waiter *> m_waiters;
    std::map<uint64_t, DispatchProxy *> m_proxies;
    size_t m_serving = 0; // calls being served
    // The reader role: free for an idle thread to take, or held. Idle
    // threads wait on m_roleFree; all end once the connection has finished.
    bool m_roleFree = false;
    bool m_ended = false;
    size_t m_idleThreads = 0;
    std::condition_variable m_roleChanged;
    std::condition_variable m_served;
    std::unique_ptr<qv::SocketReader> m_in; // used by the reader role's holder only
    std::atomic<int64_t> m_replyNs{50000};  // how long replies have lately taken
    std::thread m_reader;                   // the connection's first thread

    friend class ComConnection;
};

// The peer's object as an IDispatch here.
class DispatchProxy final : public IDispatch
{
public:
    DispatchProxy(std::shared_ptr<ComConnectionImpl> connection, uint64_t id)
        : m_connection(std::move(connection)), m_id(id)
    {
    }
    // IUnknown and IDispatch are this proxy's own; any other interface is
    // asked of the object, and then served by this process's proxy of it.
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *object = static_cast<IDispatch *>(this);
            AddRef();
            return S_OK;
        }
        if (!proxy_known(iid))
            return E_NOINTERFACE;
        HRESULT hr = m_connection->call(m_id, iid, kQueryInterfaceCall, nullptr, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        return create_proxy(this, iid, object);
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override
    {
        uint32_t left = --m_refs;
        if (left == 0) {
            m_connection->proxy_released(m_id, m_imports.load());
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo **) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, uint32_t, LCID, DISPID *) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    // `iid` (reserved in IDispatch) names the interface a typed proxy calls
    // as; null calls go to the object's IDispatch.
    HRESULT Invoke(DISPID member, REFIID iid, LCID, uint16_t, DISPPARAMS *params, VARIANT *result,
                   EXCEPINFO *exception, uint32_t *) override
    {
        return m_connection->call(m_id, IsEqualIID(iid, GUID_NULL) ? IID_IDispatch : iid, member, params,
                                  result, exception);
    }
    void imported() { ++m_imports; }

private:
    std::shared_ptr<ComConnectionImpl> m_connection;
    uint64_t m_id;
    std::atomic<uint32_t> m_refs{0};
    std::atomic<uint32_t> m_imports{0};
};

ComConnectionImpl::~ComConnectionImpl()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

wire::ObjectMapper ComConnectionImpl::mapper()
{
    return {[this](IUnknown *object, uint64_t &id) {
                id = export_object(object);
                return id != 0;
            },
            [this](uint64_t id) { return import_object(id); }};
}

uint64_t ComConnectionImpl::export_object(IUnknown *object)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed)
        return 0;
    auto found = m_exportIds.find(object);
    if (found != m_exportIds.end()) {
        ++m_exports[found->second].count;
        return found->second;
    }
    uint64_t id = m_nextExport++;
    object->AddRef();
    m_exports[id] = {object, 1};
    m_exportIds[object] = id;
    return id;
}

IUnknown *ComConnectionImpl::import_object(uint64_t id)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_proxies.find(id);
    DispatchProxy *proxy = nullptr;
    if (found != m_proxies.end()) {
        proxy = found->second;
    } else {
        proxy = new (std::nothrow) DispatchProxy(shared_from_this(), id);
        if (proxy == nullptr)
            return nullptr;
        m_proxies[id] = proxy;
    }
    proxy->AddRef();
    proxy->imported();
    return proxy;
}

void ComConnectionImpl::proxy_released(uint64_t id, uint32_t imports)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_proxies.erase(id);
        if (m_closed)
            return;
    }
    std::string payload(reinterpret_cast<const char *>(&id), sizeof id);
    payload.append(reinterpret_cast<const char *>(&imports), sizeof imports);
    wire::FrameHeader header{static_cast<uint32_t>(payload.size()), wire::kRelease, 0};
    send(std::string(reinterpret_cast<const char *>(&header), sizeof header) + payload);
}

void ComConnectionImpl::release_export(uint64_t id, uint64_t count)
{
    IUnknown *object = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_exports.find(id);
        if (found == m_exports.end())
            return;
        Export &e = found->second;
        e.count = count >= e.count ? 0 : e.count - count;
        // The root stays while the connection does: the peer may reach it again.
        if (e.count != 0 || id == 1)
            return;
        object = e.object;
        m_exportIds.erase(object);
        m_exports.erase(found);
    }
    object->Release();
}

bool ComConnectionImpl::send(const std::string &frame)
{
    std::lock_guard<std::mutex> hold(m_writeLock);
    return qv::write_all(m_fd, frame.data(), frame.size());
}

template <typename Write> wire::Sent ComConnectionImpl::send_frame(Write &&write)
{
    std::lock_guard<std::mutex> hold(m_writeLock);
    wire::Sent sent = write(m_fd, m_outBuffer);
    if (sent == wire::Sent::Broken)
        close();
    return sent;
}

HRESULT ComConnectionImpl::call(uint64_t object, REFIID iid, DISPID member, DISPPARAMS *params,
                                VARIANT *result, EXCEPINFO *exception)
{
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (params == nullptr)
        params = &none;
    if (params->cNamedArgs != 0)
        return DISP_E_NONAMEDARGS;
    Waiter waiter;
    uint64_t callId;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_closed)
            return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        callId = m_nextCall++;
        m_waiters[callId] = &waiter;
    }
    wire::ObjectMapper map = mapper();
    wire::Sent outcome = send_frame([&](int fd, std::string &buffer) {
        return wire::send_call(fd, buffer, callId, wire::Call{object, iid, member}, params->rgvarg,
                               params->cArgs, map);
    });
    if (outcome != wire::Sent::Done) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_waiters.erase(callId);
        return outcome == wire::Sent::Refused ? DISP_E_BADVARTYPE : HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
    }
    auto sent = std::chrono::steady_clock::now();
    int64_t lately = m_replyNs.load(std::memory_order_relaxed);
    if (lately <= kReplyWatchNs) {
        auto until = sent + std::chrono::nanoseconds(std::min(2 * lately, kReplyWatchNs));
        while (!waiter.ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            relax();
    }
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_replied.wait(hold, [&] { return waiter.done; });
    }
    int64_t took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent).count();
    m_replyNs.store((3 * lately + took) / 4, std::memory_order_relaxed);
    // Out values: the result first, then each reference in rgvarg order.
    size_t next = 0;
    if (waiter.outs.size() >= 1) {
        if (result != nullptr) {
            VariantClear(result);
            *result = waiter.outs[0];
        } else {
            VariantClear(&waiter.outs[0]);
        }
        next = 1;
    }
    for (uint32_t i = 0; i < params->cArgs; ++i) {
        VARIANT &arg = params->rgvarg[i];
        if (!(arg.vt & VT_BYREF))
            continue;
        if (next >= waiter.outs.size())
            break;
        VARIANT &out = waiter.outs[next++];
        VARTYPE base = arg.vt & ~VARTYPE{VT_BYREF};
        if (base == VT_VARIANT) {
            VariantClear(arg.pvarVal);
            *arg.pvarVal = out;
        } else if (out.vt == base) {
            // An in/out string or array is replaced: the old one is the
            // caller's, which COM's rules hand to the callee to free.
            if (base == VT_BSTR)
                SysFreeString(*arg.pbstrVal);
            if (base & VT_ARRAY)
                SafeArrayDestroy(*arg.pparray);
            std::memcpy(arg.byref, &out.lVal, wire::value_bytes(base));
        } else {
            VariantClear(&out); // left unset by the callee: the caller's value stays
        }
    }
    for (size_t i = next; i < waiter.outs.size(); ++i)
        VariantClear(&waiter.outs[i]);
    if (waiter.text != nullptr) {
        if (exception != nullptr) {
            *exception = EXCEPINFO{};
            exception->bstrDescription = waiter.text;
            exception->scode = waiter.hr;
        } else {
            SysFreeString(waiter.text);
        }
    }
    return waiter.hr;
}

namespace
{

HRESULT query_only(IUnknown *object, REFIID iid)
{
    IUnknown *asked = nullptr;
    HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void **>(&asked));
    if (SUCCEEDED(hr))
        asked->Release();
    return hr;
}

// A call of a dispatch interface: the object's pointer for `iid` is that
// interface's IDispatch (a dual interface derives from it), so each of an
// object's interfaces answers its own DISPIDs.
HRESULT invoke_as(IUnknown *object, REFIID iid, DISPID member, DISPPARAMS *params, VARIANT *result,
                  EXCEPINFO *exception)
{
    IDispatch *dispatch = nullptr;
    if (FAILED(object->QueryInterface(iid, reinterpret_cast<void **>(&dispatch))))
        return E_NOINTERFACE;
    HRESULT hr = dispatch->Invoke(member, GUID_NULL, 0, DISPATCH_METHOD, params, result, exception, nullptr);
    dispatch->Release();
    return hr;
}

} // namespace

namespace
{

// The caller of the call this thread serves: 0 none (the thread's own
// process is the caller), 1 an administrator, 2 another user. A call that
// calls back out and is called again keeps its own value on return.
thread_local int t_caller = 0;

class CallerScope
{
public:
    explicit CallerScope(bool administrator) : m_previous(t_caller) { t_caller = administrator ? 1 : 2; }
    ~CallerScope() { t_caller = m_previous; }
    CallerScope(const CallerScope &) = delete;
    CallerScope &operator=(const CallerScope &) = delete;

private:
    int m_previous;
};

} // namespace

void ComConnectionImpl::serve_call(std::string payload, uint64_t callId)
{
    CallerScope caller(m_peerAdministrator);
    wire::ObjectMapper map = mapper();
    wire::Call call;
    HRESULT hr = S_OK;
    auto reply = [&](HRESULT answer, BSTR text, const std::vector<const VARIANT *> &outs) {
        return send_frame([&](int fd, std::string &buffer) {
            return wire::send_reply(fd, buffer, callId, answer, text, outs, map);
        });
    };
    if (m_denyCalls) {
        // Nothing of the frame is read: its objects would otherwise be
        // imported for a peer that may not call.
        reply(E_ACCESSDENIED, nullptr, {});
    } else {
        wire::CallArgs args;
        if (!wire::decode_call(payload, call, args, map)) {
            close(); // a malformed frame ends this connection only
        } else {
            IUnknown *object = nullptr;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                auto found = m_exports.find(call.object);
                if (found != m_exports.end()) {
                    object = found->second.object;
                    object->AddRef();
                }
            }
            VARIANT result;
            VariantInit(&result);
            EXCEPINFO exception{};
            DISPPARAMS params = args.params();
            if (object == nullptr)
                hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
            else if (call.dispid == kQueryInterfaceCall)
                hr = query_only(object, call.iid);
            else if (!serve_builtin(object, call.iid, call.dispid, &params, &result, hr))
                hr = invoke_as(object, call.iid, call.dispid, &params, &result, &exception);
            if (object != nullptr)
                object->Release();
            std::vector<const VARIANT *> outs = args.out_values();
            outs.insert(outs.begin(), &result);
            if (reply(hr, exception.bstrDescription, outs) == wire::Sent::Refused) {
                VARIANT empty;
                VariantInit(&empty);
                reply(DISP_E_BADVARTYPE, nullptr, {&empty});
            }
            VariantClear(&result);
            SysFreeString(exception.bstrDescription);
            SysFreeString(exception.bstrSource);
            SysFreeString(exception.bstrHelpFile);
        }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    --m_serving;
    m_served.notify_all();
}

void ComConnectionImpl::run_thread()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        ++m_idleThreads;
        m_roleChanged.wait(hold, [&] { return m_roleFree || m_ended; });
        --m_idleThreads;
        if (!m_roleFree)
            break; // the connection has finished
        m_roleFree = false;
        hold.unlock();
        std::string payload;
        uint64_t callId = 0;
        if (!read_until_call(payload, callId)) {
            finish();
            hold.lock();
            m_ended = true;
            m_roleChanged.notify_all();
            break;
        }
        hold.lock();
        ++m_serving;
        m_roleFree = true;
        if (m_idleThreads == 0)
            std::thread([self = shared_from_this()] { self->run_thread(); }).detach();
        else
            m_roleChanged.notify_one();
        hold.unlock();
        serve_call(std::move(payload), callId);
        hold.lock();
    }
    hold.unlock();
    CoUninitialize();
}

bool ComConnectionImpl::read_until_call(std::string &payload, uint64_t &callId)
{
    qv::SocketReader &reader = *m_in;
    for (;;) {
        wire::FrameHeader header{};
        if (!reader.read(&header, sizeof header) || header.length > wire::kMaxFrame)
            return false;
        if (header.kind == wire::kReply) {
            // Decoded in place: the out values are read from the socket
            // into the caller's values.
            std::unique_lock<std::mutex> hold(m_lock);
            auto found = m_waiters.find(header.callId);
            if (found == m_waiters.end())
                return false; // a reply nobody asked for: malformed
            Waiter *waiter = found->second;
            m_waiters.erase(found);
            hold.unlock();
            wire::ObjectMapper map = mapper();
            wire::Reader in(reader, header.length);
            bool whole = true;
            if (!wire::decode_reply(in, waiter->hr, waiter->text, waiter->outs, map)) {
                waiter->hr = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
                whole = in.skip_rest();
            }
            hold.lock();
            waiter->done = true;
            waiter->ready.store(true, std::memory_order_release);
            m_replied.notify_all();
            if (!whole)
                return false;
            continue;
        }
        payload.assign(header.length, '\0');
        if (!reader.read(payload.data(), payload.size()))
            return false;
        if (header.kind == wire::kCall) {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_closed)
                return false;
            callId = header.callId;
            return true;
        } else if (header.kind == wire::kRelease && payload.size() == 12) {
            uint64_t id;
            uint32_t count;
            std::memcpy(&id, payload.data(), 8);
            std::memcpy(&count, payload.data() + 8, 4);
            release_export(id, count);
        } else {
            return false;
        }
    }
}

// The connection has ended: fail the waiting calls, release what the peer
// held once the calls being served are done.
void ComConnectionImpl::finish()
{
    std::map<uint64_t, Export> exports;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_closed = true;
        ::shutdown(m_fd, SHUT_RDWR);
        for (auto &[id, waiter] : m_waiters) {
            waiter->hr = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
            waiter->done = true;
            waiter->ready.store(true, std::memory_order_release);
        }
        m_waiters.clear();
        m_replied.notify_all();
        m_served.wait(hold, [&] { return m_serving == 0; });
        exports.swap(m_exports);
        m_exportIds.clear();
    }
    for (auto &[id, e] : exports)
        e.object->Release();
}

void ComConnectionImpl::close()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
    ::shutdown(m_fd, SHUT_RDWR); // the reader role's holder wakes and finishes
}

ComConnection::ComConnection(std::shared_ptr<ComConnectionImpl> impl) : m_impl(std::move(impl)) {}

ComConnection::~ComConnection()
{
    m_impl->close();
    // Dropped from a call the reader made (an object's release): the reader
    // finishes on its own.
    if (m_impl->m_reader.get_id() == std::this_thread::get_id())
        m_impl->m_reader.detach();
    else if (m_impl->m_reader.joinable())
        m_impl->m_reader.join();
}

std::shared_ptr<ComConnection> ComConnection::start(int fd, IUnknown *root, bool denyCalls,
                                                    bool peerAdministrator)
{
    auto impl = std::make_shared<ComConnectionImpl>(fd, denyCalls, peerAdministrator);
    if (root != nullptr) {
        root->AddRef();
        impl->m_exports[1] = {root, 1};
        impl->m_exportIds[root] = 1;
    }
    // Room for what a socket holds at once: a large reply is taken in a
    // read or two per socket's worth rather than one per 64 KiB.
    impl->m_in = std::make_unique<qv::SocketReader>(fd, kReadRoom);
    impl->m_roleFree = true;
    impl->m_reader = std::thread([impl] { impl->run_thread(); });
    return std::shared_ptr<ComConnection>(new ComConnection(impl));
}

std::shared_ptr<ComConnection> ComConnection::connect(const std::string &path, HRESULT &hr)
{
    hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    int fd = qv::ksock::connect_unix(path); // also a path longer than a socket address holds
    if (fd < 0)
        return nullptr;
    hr = S_OK;
    return start(fd);
}

IDispatch *ComConnection::proxy(uint64_t id)
{
    return static_cast<IDispatch *>(m_impl->import_object(id));
}

bool ComConnection::holds_proxy(IUnknown *object) const
{
    IDispatch *dispatch = nullptr;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&dispatch))))
        return false;
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(m_impl->m_lock);
        for (const auto &[id, proxy] : m_impl->m_proxies)
            found = found || static_cast<IDispatch *>(proxy) == dispatch;
    }
    dispatch->Release();
    return found;
}

size_t ComConnection::exported() const
{
    return m_impl->exported();
}

bool ComConnection::closed() const
{
    return m_impl->closed();
}

void ComConnection::close()
{
    m_impl->close();
}

std::unique_ptr<ComListener> ComListener::listen(const std::string &path, IUnknown *root, HRESULT &hr,
                                                 bool admitUsers)
{
    hr = E_INVALIDARG;
    sockaddr_un address{};
    if (root == nullptr || path.size() >= sizeof address.sun_path)
        return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    hr = E_FAIL;
    if (fd < 0)
        return nullptr;
    ::unlink(path.c_str());
    // Any local user may connect: the access rule answers, per call.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return nullptr;
    }
    hr = S_OK;
    return std::unique_ptr<ComListener>(new ComListener(fd, path, root, admitUsers));
}

ComListener::ComListener(int fd, std::string path, IUnknown *root, bool admitUsers)
    : m_fd(fd), m_path(std::move(path)), m_root(root), m_admitUsers(admitUsers)
{
    m_root->AddRef();
    m_acceptor = std::thread([this] { run(); });
}

ComListener::~ComListener()
{
    ::shutdown(m_fd, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_fd);
    ::unlink(m_path.c_str());
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_connections.clear();
    }
    m_root->Release();
}

void ComListener::run()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        bool admitted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == 0;
        auto connection = ComConnection::start(fd, m_root, !admitted && !m_admitUsers, admitted);
        std::lock_guard<std::mutex> hold(m_lock);
        // Connections whose peers have gone are dropped as new ones come.
        std::erase_if(m_connections, [](const std::shared_ptr<ComConnection> &c) { return c->closed(); });
        m_connections.push_back(std::move(connection));
    }
}

size_t ComListener::connections() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connections.size();
}

} // namespace qvcom

bool QvComCallerIsAdministrator()
{
    return qvcom::t_caller == 0 ? ::geteuid() == 0 : qvcom::t_caller == 1;
}
