// Apartment membership per thread and the process's one security setting.
#include "qvcom/objbase.h"

#include <gtest/gtest.h>

#include <thread>

namespace apartment_test
{

// Runs `body` on a fresh thread, which starts outside any apartment.
template <typename Body> void on_new_thread(Body body)
{
    // Joining before returning keeps the steps in order and lets a body use its caller's locals.
    std::thread(body).join();
}

TEST(Apartment, CountsInitialisationsAndRefusesTheOtherModel)
{
    on_new_thread([] {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        // If this call drove the count below zero, the first CoInitializeEx after it would not
        // behave as a first one.
        CoUninitialize(); // nothing held: no effect
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE still counts as an initialisation and needs its own CoUninitialize.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // Refused calls do not count. Two calls succeeded, and two CoUninitialize calls below are
        // enough to leave the apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
        ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK); // one still held
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitialize(nullptr), S_OK); // a new model once all are undone
        ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        CoUninitialize();
        // The thread is outside any apartment again, so the refusal is about the flag value and
        // not a change of model. Nothing was counted, so nothing has to be undone.
        EXPECT_EQ(CoInitializeEx(nullptr, 0x8), E_INVALIDARG);
    });
}

TEST(Apartment, EachThreadHasItsOwn)
{
    on_new_thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The outer thread stays in its apartment meanwhile, because on_new_thread waits. The
        // inner thread is still uninitialised, so one thread's multithreaded apartment does not
        // take in the others.
        on_new_thread([] {
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
            // Accepted although the outer thread chose the other model: the choice binds a thread,
            // not the process.
            EXPECT_EQ(CoInitialize(nullptr), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
    });
}

// The only test in this program that sets the process's security.
TEST(Apartment, SecurityIsSetOnceAfterInitialisation)
{
    on_new_thread([] {
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // 7 is one above the highest level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY. A refused call does not
        // use up the one setting, as the next call still succeeds.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 7, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                                       EOAC_NONE, nullptr),
                  E_INVALIDARG);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        // The arguments are the same as before, so even repeating the setting in force is refused.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    });
}

} // namespace apartment_test
