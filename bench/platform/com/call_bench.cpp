// What a COM call costs over a connection, as ratios measured in the same run:
// an empty call to the socket round trip of 64 bytes, and a call whose one
// out value is 8,192 strings of 300 characters (a SAFEARRAY of VARIANTs) to
// sending those strings' bytes once over a socket.
#include "floor.h"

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

template <typename F> double median_ns(int rounds, int perRound, F &&f)
{
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            if (!f())
                return 0;
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        samples.push_back(took.count() / perRound);
    }
    return qvbench::Median(samples);
}

// The strings' bytes written once to a reader thread, which answers one byte
// when it has them all.
double bytes_once_ns(size_t bytes)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    std::vector<char> data(bytes, 'q');
    std::thread reader([&] {
        std::vector<char> in(bytes);
        for (;;) {
            if (!qv::read_all(fds[1], in.data(), in.size()))
                return;
            char ack = 1;
            if (!qv::write_all(fds[1], &ack, 1))
                return;
        }
    });
    double ns = median_ns(7, 10, [&] {
        char ack;
        return qv::write_all(fds[0], data.data(), data.size()) && qv::read_all(fds[0], &ack, 1);
    });
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return ns;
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
    double emptyNs = median_ns(7, 2000, [&] {
        return proxy->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr) == S_OK;
    });
    double stringsNs = median_ns(7, 10, [&] {
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = proxy->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr);
        bool ok = hr == S_OK && result.vt == (VT_ARRAY | VT_VARIANT);
        VariantClear(&result);
        return ok;
    });
    proxy->Release();
    double onceNs = bytes_once_ns(size_t{kStrings} * kChars * sizeof(OLECHAR));
    qvbench::PrintFloor(floor);
    std::printf("com: empty call %.0f ns, %.2f x the 64-byte socket round trip (at most 1.5)\n", emptyNs,
                emptyNs / floor.roundTrip64Ns);
    std::printf("com: 8192 strings of 300 characters as one out value %.0f ns, %.2f x their bytes sent once "
                "(%.0f ns; at most 2)\n",
                stringsNs, stringsNs / onceNs, onceNs);
    return 0;
}
