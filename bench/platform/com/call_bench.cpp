// What a COM call costs over a connection, as ratios measured in the same run:
// an empty call to the socket round trip of 64 bytes, and a call whose one
// out value is 8,192 strings of 300 characters (a SAFEARRAY of VARIANTs) to
// sending those strings' bytes once over a socket. Each ratio is the median
// of rounds that time the call and its floor in turns, printed with the
// rounds' spread: the floor measured once before the calls moved with the
// load of a shared machine between the two (1.4 one run, 1.6 the next).
#include "floor.h"
#include "timed_windows.h"

#include "qvcom/connection.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "qv/socket_reader.h"

namespace
{

constexpr int32_t kStrings = 8192;
constexpr uint32_t kChars = 300;
constexpr int kRounds = 20;

struct Server final : IDispatch {
    VARIANT strings;
    Server()
    {
        VariantInit(&strings);
        strings.vt = VT_ARRAY | VT_VARIANT;
        strings.parray = SafeArrayCreateVector(VT_VARIANT, 0, kStrings);
        std::u16string text(kChars, u'q');
        for (int32_t i = 0; i < kStrings; ++i) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocStringLen(text.data(), kChars);
            SafeArrayPutElement(strings.parray, &i, &v);
            VariantClear(&v);
        }
    }
    ~Server() { VariantClear(&strings); }
    HRESULT QueryInterface(REFIID, void **object) override
    {
        *object = static_cast<IDispatch *>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo **) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, uint32_t, LCID, DISPID *) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *result, EXCEPINFO *,
                   uint32_t *) override
    {
        return member == 2 ? VariantCopy(result, &strings) : S_OK;
    }
};

// Nanoseconds per step of `perRound` steps of `f`; 0 when a step failed.
template <typename F> double round_ns(int perRound, F &&f)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < perRound; ++i)
        if (!f())
            return 0;
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / perRound;
}

// The strings' bytes written once to a reader thread, which answers one byte
// when it has them all.
class BytesOnce
{
public:
    explicit BytesOnce(size_t bytes) : m_data(bytes, 'q')
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0)
            m_fds[0] = m_fds[1] = -1;
        m_reader = std::thread([this, bytes] {
            std::vector<char> in(bytes);
            for (;;) {
                if (!qv::read_all(m_fds[1], in.data(), in.size()))
                    return;
                char ack = 1;
                if (!qv::write_all(m_fds[1], &ack, 1))
                    return;
            }
        });
    }
    ~BytesOnce()
    {
        ::shutdown(m_fds[0], SHUT_RDWR);
        m_reader.join();
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    bool send()
    {
        char ack;
        return qv::write_all(m_fds[0], m_data.data(), m_data.size()) && qv::read_all(m_fds[0], &ack, 1);
    }

private:
    std::vector<char> m_data;
    int m_fds[2];
    std::thread m_reader;
};

// Rounds that time a case and its floor in turns (ABBA), so that the load
// of a shared machine weighs on both alike; the median of the rounds'
// ratios with their spread.
template <typename Case, typename Floor> qvbench::Spread paired(int rounds, Case &&onCase, Floor &&onFloor)
{
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        bool caseFirst = round % 4 == 0 || round % 4 == 3;
        double first = caseFirst ? onCase() : onFloor();
        double second = caseFirst ? onFloor() : onCase();
        double c = caseFirst ? first : second, f = caseFirst ? second : first;
        if (c <= 0 || f <= 0)
            return {};
        ratios.push_back(c / f);
    }
    return qvbench::SpreadOf(ratios);
}

} // namespace

int main()
{
    qvbench::Floor floor;
    if (!qvbench::MeasureFloor(&floor))
        return 1;
    Server server;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 1;
    auto serving = qvcom::ComConnection::start(fds[0], &server);
    auto client = qvcom::ComConnection::start(fds[1]);
    IDispatch *proxy = client->proxy(1);
    auto empty = [&] {
        return proxy->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr) == S_OK;
    };
    auto strings = [&] {
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = proxy->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr);
        bool ok = hr == S_OK && result.vt == (VT_ARRAY | VT_VARIANT);
        VariantClear(&result);
        return ok;
    };
    qvbench::EchoSocket echo(64);
    BytesOnce once(size_t{kStrings} * kChars * sizeof(OLECHAR));
    // Warm-up: connections, threads and the strings' memory, not counted.
    round_ns(2000, empty);
    round_ns(3, strings);
    round_ns(3, [&] { return once.send(); });
    std::vector<double> emptyNs, tripNs, stringsNs, onceNs;
    qvbench::Spread emptyRatio = paired(
        kRounds, [&] { return emptyNs.emplace_back(round_ns(1000, empty)); },
        [&] { return tripNs.emplace_back(round_ns(1000, [&] { return echo.RoundTrip(); })); });
    qvbench::Spread stringsRatio = paired(
        kRounds, [&] { return stringsNs.emplace_back(round_ns(4, strings)); },
        [&] { return onceNs.emplace_back(round_ns(4, [&] { return once.send(); })); });
    proxy->Release();
    qvbench::PrintFloor(floor);
    if (emptyRatio.median == 0 || stringsRatio.median == 0) {
        std::fprintf(stderr, "a call or its floor failed\n");
        return 1;
    }
    std::printf("com: empty call %.0f ns, %.2f x the 64-byte socket round trip (%.0f ns; at most 1.5), "
                "median of %d paired rounds; middle half %.2f-%.2f, all %.2f-%.2f\n",
                qvbench::Median(emptyNs), emptyRatio.median, qvbench::Median(tripNs), kRounds,
                emptyRatio.lowQuarter, emptyRatio.highQuarter, emptyRatio.min, emptyRatio.max);
    std::printf("com: 8192 strings of 300 characters as one out value %.0f ns, %.2f x their bytes sent once "
                "(%.0f ns; at most 2), median of %d paired rounds; middle half %.2f-%.2f, all %.2f-%.2f\n",
                qvbench::Median(stringsNs), stringsRatio.median, qvbench::Median(onceNs), kRounds,
                stringsRatio.lowQuarter, stringsRatio.highQuarter, stringsRatio.min, stringsRatio.max);
    return 0;
}
