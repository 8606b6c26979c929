// Reference counts, QueryInterface by table, the module lock and the class
// factory.
#include "qvcom/comobject.h"

#include "qvcom/oaidl.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace comobject_test
{

using qvcom::ComClassFactory;
using qvcom::ComInterfaceEntry;
using qvcom::ComModule;
using qvcom::ComObjectBase;

// Only the last byte tells these ids apart, so matching has to compare whole ids.
const IID IID_ISum = {0x3C1D2E10, 0x7A55, 0x4F0E, {0x91, 0x1B, 0x2D, 0x70, 0x64, 0x0A, 0x11, 0x01}};
const IID IID_IOther = {0x3C1D2E10, 0x7A55, 0x4F0E, {0x91, 0x1B, 0x2D, 0x70, 0x64, 0x0A, 0x11, 0x02}};

struct ISum : IUnknown {
    virtual HRESULT Sum(int32_t a, int32_t b, int32_t *result) = 0;

protected:
    // Protected, so nobody can delete an object through an ISum pointer; its life is governed by
    // Release.
    ~ISum() = default;
};

// Summer cannot be aggregated, SharedSummer can.
template <bool Shareable> class BasicSummer final : public ISum, public ComObjectBase
{
public:
    explicit BasicSummer(ComModule &module) : ComObjectBase(&module) {}
    // Exists only for the shareable variant. Summer has no constructor that takes an outer object,
    // and its factory refuses one.
    BasicSummer(ComModule &module, IUnknown *outer) requires Shareable : ComObjectBase(&module, outer) {}
    // ISum leaves the three IUnknown methods pure and this class writes none of them, so the macro
    // has to supply them.
    QV_COM_IUNKNOWN
    HRESULT Sum(int32_t a, int32_t b, int32_t *result) override
    {
        *result = a + b;
        return S_OK;
    }

private:
    std::span<const ComInterfaceEntry> interfaces() override
    {
        // Static because the returned span only points at the table, which must outlive the call.
        // IUnknown is not listed, yet it is answered as well.
        static const ComInterfaceEntry table[] = {qvcom::com_entry<BasicSummer, ISum>(IID_ISum)};
        return table;
    }
};
using Summer = BasicSummer<false>;
using SharedSummer = BasicSummer<true>;

TEST(ComObject, AnswersItsTableAndIUnknownOnly)
{
    ComModule module;
    ComClassFactory<Summer> factory(module);
    struct Case {
        const IID *iid;
        HRESULT hr;
    } cases[] = {{&IID_ISum, S_OK},
                 {&IID_IUnknown, S_OK},
                 {&IID_IOther, E_NOINTERFACE},
                 {&IID_IDispatch, E_NOINTERFACE}};
    for (const Case &c : cases) {
        // A non-null marker, so the null expected after a refusal must have been written by
        // CreateInstance.
        void *object = reinterpret_cast<void *>(1);
        EXPECT_EQ(factory.CreateInstance(nullptr, *c.iid, &object), c.hr);
        if (c.hr == S_OK) {
            // Either interface asked for successfully gives a pointer usable as IUnknown, since
            // ISum derives from it alone. This is the reference released last.
            auto *unknown = static_cast<IUnknown *>(object);
            void *sum = nullptr;
            ASSERT_EQ(unknown->QueryInterface(IID_ISum, &sum), S_OK);
            int32_t result = 0;
            EXPECT_EQ(static_cast<ISum *>(sum)->Sum(2, 40, &result), S_OK);
            EXPECT_EQ(result, 42);
            // One identity: IUnknown of either pointer is the same.
            void *identity = nullptr;
            ASSERT_EQ(static_cast<ISum *>(sum)->QueryInterface(IID_IUnknown, &identity), S_OK);
            // COM compares objects by their IUnknown pointer, so it must be the same whichever
            // interface is asked.
            EXPECT_EQ(identity, static_cast<IUnknown *>(static_cast<ISum *>(sum)));
            static_cast<IUnknown *>(identity)->Release();
            static_cast<ISum *>(sum)->Release();
            // Two of the three references are gone here, but the object still exists. The module
            // counts objects, not references.
            EXPECT_EQ(module.count(), 1);
            unknown->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Holds on both paths: the last release destroyed the object, and a refused request left
        // none behind.
        EXPECT_EQ(module.count(), 0);
    }
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_ISum, nullptr), E_POINTER);
}

TEST(ComObject, RefusesAggregation)
{
    ComModule module;
    ComClassFactory<Summer> factory(module);
    void *object = nullptr;
    // Any non-null IUnknown serves as the outer object here, so the factory passes itself.
    EXPECT_EQ(factory.CreateInstance(&factory, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module.count(), 0);
}

// The aggregating object: its identity answers IUnknown and IOther itself
// and ISum through the inner object.
struct Outer final : IUnknown {
    std::atomic<uint32_t> refs{1};
    // Set after the inner object is created. QueryInterface forwards to it, so until then only
    // IUnknown and IOther may be asked for.
    IUnknown *inner = nullptr;
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (iid == IID_IUnknown || iid == IID_IOther) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, object);
    }
    uint32_t AddRef() override { return ++refs; }
    // Only counts and deletes nothing, because the object lives on the test's stack.
    uint32_t Release() override { return --refs; }
};

TEST(ComObject, AnAggregatedObjectIsPartOfItsOuterObject)
{
    ComModule module;
    ComClassFactory<SharedSummer> factory(module);
    Outer outer;
    void *object = nullptr;
    // An aggregated object must be created as IUnknown: the outer object needs the inner one's own
    // unknown to control its life, and an ISum pointer would count on the outer object instead.
    EXPECT_EQ(factory.CreateInstance(&outer, IID_ISum, &object), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory.CreateInstance(&outer, IID_IUnknown, &object), S_OK);
    outer.inner = static_cast<IUnknown *>(object);
    EXPECT_EQ(module.count(), 1);

    // The inner unknown is its own identity; the interfaces are the outer's.
    void *again = nullptr;
    // Asking the inner unknown for IUnknown adds to the inner object's own count, so the release
    // goes to the inner object too.
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, outer.inner);
    outer.inner->Release();
    ISum *sum = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ISum, reinterpret_cast<void **>(&sum)), S_OK);
    // The request was forwarded to the inner object, but the reference landed on the outer one: 1
    // became 2.
    EXPECT_EQ(outer.refs.load(), 2u);
    int32_t total = 0;
    EXPECT_EQ(sum->Sum(40, 2, &total), S_OK);
    EXPECT_EQ(total, 42);
    IUnknown *identity = nullptr;
    // ISum has no entry for IOther. Its QueryInterface goes to the outer object, which answers
    // with itself.
    ASSERT_EQ(sum->QueryInterface(IID_IOther, reinterpret_cast<void **>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer);
    identity->Release();
    sum->Release();
    EXPECT_EQ(outer.refs.load(), 1u);

    // A class that cannot be aggregated refuses any outer object.
    ComClassFactory<Summer> plain(module);
    EXPECT_EQ(plain.CreateInstance(&outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    // The inner unknown has its own count, and this is its last reference. The object goes and the
    // module's count falls to 0, while the outer object's count is untouched.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(module.count(), 0);
}

TEST(ComObject, ModuleGoesIdleAfterTheLastObjectAndServerLock)
{
    ComModule module;
    int idle = 0;
    module.set_on_idle([&] { ++idle; });
    ComClassFactory<Summer> factory(module);
    void *object = nullptr;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_ISum, &object), S_OK);
    // The object and the lock each hold the module, so its count is 2. Releasing the object leaves
    // 1 and no idle call; unlocking reaches 0 and calls the handler once.
    EXPECT_EQ(factory.LockServer(1), S_OK);
    static_cast<ISum *>(object)->Release();
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(module.count(), 1);
    EXPECT_EQ(factory.LockServer(0), S_OK);
    EXPECT_EQ(idle, 1);
}

TEST(ComObject, CountsAreSafeAcrossThreads)
{
    ComModule module;
    ComClassFactory<Summer> factory(module);
    void *object = nullptr;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_ISum, &object), S_OK);
    auto *sum = static_cast<ISum *>(object);
    std::vector<std::thread> threads;
    // Four threads each make 10,000 balanced pairs, while the test's own reference keeps the
    // object alive throughout. A lost update would leave the final count wrong or destroy the
    // object early.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([sum] {
            for (int i = 0; i < 10000; ++i) {
                sum->AddRef();
                sum->Release();
            }
        });
    for (std::thread &t : threads)
        t.join();
    // Release returns the remaining count, so 0 means that all 40,000 pairs cancelled out exactly.
    EXPECT_EQ(sum->Release(), 0u);
    EXPECT_EQ(module.count(), 0);
}

} // namespace comobject_test
