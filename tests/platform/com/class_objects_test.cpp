// Class-object registration: suspended, resumed, revoked; who may register.
#include "qvcom/class_objects.h"

#include "qvcom/objbase.h"

#include "../unprivileged.h"
#include "counted_object.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <thread>

namespace class_objects_test
{

// The two ids differ only in their last byte, so a lookup that compared less than the whole id
// would confuse them.
const CLSID kClass = {0x2B3C4D5E, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1, 0x01}};
const CLSID kOther = {0x2B3C4D5E, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC1, 0x02}};

// The factory is a member and so outlives the registrations made in a test. It starts with one
// reference, and a count back at 1 shows that the registry has let go of it.
class ClassObjects : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
    qvcomtest::CountedObject factory;
};

TEST_F(ClassObjects, SuspendedObjectsAreNeverHandedOut)
{
    QV_REQUIRE_ROOT("servers register as administrators");
    uint32_t cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    // The registration holds a reference of its own beside the fixture's.
    EXPECT_EQ(factory.refs, 2u);
    IUnknown *got = nullptr;
    // A suspended class gives the same answer as one that was not registered.
    EXPECT_EQ(qvcom::active_class_object(kClass, &got), CO_E_OBJNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    for (int i = 0; i < 2; ++i) { // multiple use: every activation
        ASSERT_EQ(qvcom::active_class_object(kClass, &got), S_OK);
        EXPECT_EQ(got, &factory);
        // Each lookup returns a new reference. Without this release the count after the revocation
        // would not be 1.
        got->Release();
    }
    EXPECT_EQ(qvcom::active_class_object(kOther, &got), CO_E_OBJNOTREG);
    EXPECT_EQ(CoSuspendClassObjects(), S_OK);
    // Suspending hides the class again but keeps its registration, as the cookie can still be
    // revoked.
    EXPECT_EQ(qvcom::active_class_object(kClass, &got), CO_E_OBJNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1u);
    // Revoking ended the cookie, so a second attempt finds nothing and releases nothing.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(ClassObjects, RefusesBadRegistrations)
{
    QV_REQUIRE_ROOT("servers register as administrators");
    uint32_t cookie = 0, again = 0;
    ASSERT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    struct Case {
        const CLSID *clsid;
        uint32_t context, flags;
        HRESULT hr;
    } cases[] = {
        {&kClass, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CO_E_OBJISREG},
        {&kOther, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, E_INVALIDARG},
        {&kOther, CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, E_INVALIDARG},
    };
    // The first row clashes with the class registered above. The others use a class that is free,
    // so only their context or flags can be the reason. A refusal keeps no reference, which the
    // final count of 1 confirms.
    for (const Case &c : cases)
        EXPECT_EQ(CoRegisterClassObject(*c.clsid, &factory, c.context, c.flags, &again), c.hr);
    IUnknown *got = nullptr;
    ASSERT_EQ(qvcom::active_class_object(kClass, &got), S_OK); // single use: once
    got->Release();
    // The first lookup used up the single-use registration. Its entry remains until revoked, so
    // CoRevokeClassObject still succeeds and drops the reference.
    EXPECT_EQ(qvcom::active_class_object(kClass, &got), CO_E_OBJNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1u);
}

TEST_F(ClassObjects, NeedsAnApartmentAndAnAdministrator)
{
    QV_REQUIRE_OTHER_USER();
    // The body reports through its return value: 0 only if the call was refused, the cookie stayed
    // 0 and no reference to the object was kept.
    int status = unprivileged::run([] {
        qvcomtest::CountedObject object;
        uint32_t cookie = 0;
        bool ok = CoRegisterClassObject(kClass, &object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) ==
                  CO_E_WRONG_SERVER_IDENTITY;
        return ok && cookie == 0 && object.refs == 1u ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The fixture put only its own thread into an apartment, so this one has none and is refused
    // for that reason.
    std::thread([this] {
        uint32_t cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                  CO_E_NOTINITIALIZED);
    }).join();
}

} // namespace class_objects_test
