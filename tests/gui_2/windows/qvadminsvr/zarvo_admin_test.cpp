// Instances in this process (no machine: the worker each first instance
// starts ends at once, its library not found): the interfaces, the late-bound
// table, and the client count as instances enter and leave the table.
#include "zarvo_admin.h"

#include <gtest/gtest.h>

#include <thread>

namespace zarvo_admin_test
{

using namespace qvadmin;

// Owns one object together with the module it was created in. The destructor's body runs before
// the members are destroyed, so the object is released while its module still exists. A failed
// creation leaves `object` null and nothing to release.
struct Instance {
    qvcom::ComModule module;
    CZarvoAdmin *object = nullptr;
    Instance() { EXPECT_EQ(CZarvoAdmin::create(module, nullptr, &object), S_OK); }
    ~Instance()
    {
        if (object != nullptr)
            object->Release();
    }
};

// Reads the count through a temporary instance. While another client is in the table the temporary
// is not counted, because it never calls OnLoad. With an empty table it would itself be the first
// client and be counted, so this cannot show a count of 0.
int32_t clients()
{
    int32_t period = 0, count = -1;
    EXPECT_EQ(static_cast<IZarvoAdmin *>(Instance().object)->GetDriverPollTime(&period, &count), S_OK);
    return count;
}

TEST(CZarvoAdmin, AnswersItsInterfacesAndItsTable)
{
    Instance first;
    IZarvoAdmin *admin = first.object;
    IProvideClassInfo2 *info = nullptr;
    ASSERT_EQ(admin->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void **>(&info)), S_OK);
    GUID source{};
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(IsEqualGUID(source, DIID__IZarvoAdminEvents));
    info->Release();
    // Each successful query adds a reference, which must be released here or the object would
    // outlive its Instance.
    for (const IID *iid : {&IID_IZarvoAdminANN, &IID_IZarvoAdminArray, &IID_IZarvoAdmin431,
                           &IID_IConnectionPointContainer, &IID_IProvideClassInfo, &IID_IDispatch}) {
        IUnknown *answer = nullptr;
        EXPECT_EQ(admin->QueryInterface(*iid, reinterpret_cast<void **>(&answer)), S_OK);
        if (answer != nullptr)
            answer->Release();
    }
    // A string object and not a literal, because LPOLESTR points to writable characters.
    std::u16string name = u"SetDriverPollTime";
    LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(name.data())};
    DISPID id = 0;
    EXPECT_EQ(admin->GetIDsOfNames(IID_IZarvoAdmin, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 12);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    struct Case {
        const IID *iid;
        DISPID member;
        HRESULT expected;
    };
    // All cases are invoked with an empty argument list. Reserved slots answer E_NOTIMPL, while
    // slots that need arguments stop at the count check. The interface id picks the table in which
    // the member is looked up.
    const Case cases[] = {
        {&IID_IZarvoAdmin, dispid_of_slot(10), E_NOTIMPL},                 // Reserved4
        {&IID_IZarvoAdmin, dispid_of_slot(29), E_NOTIMPL},                 // Reserved23
        {&IID_IZarvoAdminArray, dispid_of_slot(11), DISP_E_BADPARAMCOUNT}, // ManageDevice needs its device
        {&IID_IZarvoAdmin431, dispid_of_slot(8), DISP_E_BADPARAMCOUNT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(admin->Invoke(c.member, *c.iid, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
                  c.expected)
            << c.member;
    BSTR state = nullptr;
    EXPECT_EQ(admin->GetDriverState(&state), S_OK);
    EXPECT_EQ(std::u16string(state, SysStringLen(state)), u"This is your state.");
    SysFreeString(state);
    BSTR lib = nullptr;
    // One missing output pointer fails the whole call, and the other output stays null, so there
    // is no string to free.
    EXPECT_EQ(admin->GetVersion(&lib, nullptr), E_POINTER);
    EXPECT_EQ(lib, nullptr);
    // Values on both sides of the range are refused: 0 and -1 below it, 3601 above it.
    EXPECT_EQ(admin->SetDriverPollTime(0), E_INVALIDARG);
    EXPECT_EQ(admin->SetDriverPollTime(3601), E_INVALIDARG);
    EXPECT_EQ(admin->SetDriverPollTime(-1), E_INVALIDARG);
}

TEST(CZarvoAdmin, AnInstanceIsCountedOnceHoweverOftenItLoadsOrUnloads)
{
    Instance owner;
    EXPECT_EQ(clients(), 1);
    EXPECT_EQ(owner.object->OnLoad(), S_OK); // counted at construction
    EXPECT_EQ(clients(), 1);
    {
        Instance second;
        EXPECT_EQ(second.object->OnLoad(), S_OK);
        // The first OnLoad enters the instance and the second changes nothing, so the count is 2
        // and not 3.
        EXPECT_EQ(second.object->OnLoad(), S_OK);
        EXPECT_EQ(clients(), 2);
        int32_t left = -1;
        // The remaining count is filled in although the result is E_FAIL. The first call takes the
        // count from 2 to 1. The repeated call finds the instance already out and leaves it at 1.
        EXPECT_EQ(second.object->OnUnload(&left), E_FAIL);
        EXPECT_EQ(left, 1);
        EXPECT_EQ(second.object->OnUnload(&left), E_FAIL);
        EXPECT_EQ(left, 1);
    }
    {
        Instance unloadsNever;
        EXPECT_EQ(unloadsNever.object->OnLoad(), S_OK);
        EXPECT_EQ(clients(), 2);
    }
    EXPECT_EQ(clients(), 1); // its release took it out
    int32_t left = -1;
    EXPECT_EQ(owner.object->OnUnload(&left), E_FAIL);
    EXPECT_EQ(left, 0);
    // The next first instance starts a worker of its own and counts again.
    Instance next;
    // `owner` still exists here but has left the table, so `next` counts as a first client at its
    // construction.
    EXPECT_EQ(clients(), 1);
    EXPECT_EQ(next.object->OnUnload(&left), E_FAIL);
    EXPECT_EQ(left, 0);
}

TEST(CZarvoAdmin, TwoFirstClientsAtOnceStartOneWorker)
{
    // The race between the two constructors can fall either way, so it is run repeatedly, and each
    // round must end with the same counts.
    for (int round = 0; round < 20; ++round) {
        Instance *a = nullptr, *b = nullptr;
        std::thread first([&] { a = new Instance; });
        std::thread second([&] { b = new Instance; });
        first.join();
        second.join();
        // One of them took the first client's road, the other joins by OnLoad.
        EXPECT_EQ(clients(), 1) << round;
        delete a;
        delete b;
        // Read directly, since clients() would create an instance and so change an empty table.
        EXPECT_EQ(server().instanceCount.load(), 0) << round;
    }
}

} // namespace zarvo_admin_test
