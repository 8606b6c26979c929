// What activation refuses before it reaches any machine, and proxy
// blankets on objects that are not proxies.
#include "qvcom/activation.h"

#include "counted_object.h"
#include "testsrv/test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace activation_test
{

using namespace qvcomtest;

TEST(Activation, RequestsThatCannotBeServedAreRefused)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CountedObject outer;
    struct Case {
        const char *what;
        IUnknown *outer;
        uint32_t context;
        const IID *iid;
        HRESULT expected;
    };
    // Each row departs from an ordinary request in one respect only (outer object, context or
    // interface), so the result shows which check refused it.
    const Case cases[] = {
        {"an outer object", &outer, CLSCTX_LOCAL_SERVER, &IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"in-process only", nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"an interface without a proxy", nullptr, CLSCTX_LOCAL_SERVER, &IID_IUndeclared, REGDB_E_IIDNOTREG},
    };
    for (const Case &c : cases) {
        // Starts non-null, so the null expected afterwards proves that a refused call clears the
        // caller's pointer.
        void *object = &outer;
        EXPECT_EQ(CoCreateInstance(CLSID_TestServer, c.outer, c.context, *c.iid, &object), c.expected)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    // The array pointer is valid and only the count is 0, so it is the empty request that is
    // refused.
    MULTI_QI none{&IID_IUnknown, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 0, &none),
              E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, nullptr),
              E_POINTER);
    CoUninitialize();
}

TEST(Activation, AThreadThatNeverInitialisedIsRefused)
{
    HRESULT hr = S_OK;
    // Apartments belong to threads, so a new thread is outside one whatever other tests did. The
    // join makes hr readable afterwards.
    std::thread([&] {
        void *object = nullptr;
        hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object);
    }).join();
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
}

TEST(Activation, AnObjectOfThisProcessHasNoBlanket)
{
    CountedObject object;
    EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_INVALIDARG);
    // 9 lies above the highest authentication level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY (6). The object
    // is no proxy either, yet the answer is E_INVALIDARG, so arguments are checked first.
    EXPECT_EQ(CoSetProxyBlanket(&object, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, 9,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_INVALIDARG);
    // With valid arguments the refusal comes from the object itself, which is not a proxy and so
    // has no blanket to set.
    EXPECT_EQ(CoSetProxyBlanket(&object, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);
}

} // namespace activation_test
