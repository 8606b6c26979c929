/*
 * Exercises registry handles: which operations the access mask given at open permits, what a
 * closed handle answers, and whether several threads can create, write and close at once. Each
 * test runs on its own fixture object, so a new TempMachine exists before the first registry call,
 * and the test makes the keys it needs. Results are judged by status codes, handle values and a
 * final value count.
 */
#include "qvwin/windows.h"

#include "../registry/temp_machine.h"

#include <set>
#include <thread>
#include <vector>

namespace
{

class Win32RegistryHandles : public ::testing::Test
{
protected:
    TempMachine machine;
};

TEST_F(Win32RegistryHandles, GenericRightsMapToKeyRights)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    // Each row pairs the mask asked for with the status that a write and a read through that
    // handle must give. With GENERIC_READ, for example, the set is refused and the query succeeds.
    struct Case {
        REGSAM sam;
        LSTATUS write, read;
    } cases[] = {
        {GENERIC_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {GENERIC_WRITE, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {GENERIC_ALL, ERROR_SUCCESS, ERROR_SUCCESS},
        {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS},
        {KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_SET_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        // The open succeeds for each mask here; a missing right shows only in the later call.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", 0, c.sam, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), c.write)
            << c.sam;
        // The value was stored before the loop, so a row whose write is refused still has
        // something to find.
        EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, nullptr), c.read) << c.sam;
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

TEST_F(Win32RegistryHandles, ClosedHandlesStayInvalidAndAreNotReused)
{
    HKEY first = nullptr, second = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &first), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &second), ERROR_SUCCESS);
    // If a handle number were given out again at once, the stale copy in first would reach the key
    // behind second.
    EXPECT_NE(first, second);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(first, "x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    // Success here also shows that the repeated close of first did not close second.
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

TEST_F(Win32RegistryHandles, ThreadsOpenWriteAndCloseAtOnce)
{
    constexpr int threads = 4, rounds = 25;
    std::vector<std::thread> workers;
    // One slot per thread, allocated before the threads start, so each writes its own element and
    // no lock is needed.
    std::vector<LSTATUS> failures(threads, ERROR_SUCCESS);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; ++i) {
                HKEY key = nullptr;
                LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
                // Names differ by thread and round, from "t0-0" to "t3-24", so no write replaces
                // another's value.
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                DWORD v = DWORD(i);
                if (st == ERROR_SUCCESS)
                    st = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
                if (key)
                    RegCloseKey(key);
                if (st != ERROR_SUCCESS)
                    failures[t] = st;
            }
        });
    // The joins must come before failures is read, or the main thread would race with the workers.
    for (auto &w : workers)
        w.join();
    for (LSTATUS f : failures)
        EXPECT_EQ(f, ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 threads times 25 rounds makes 100 values; a smaller count means a write was lost although
    // its call reported success.
    EXPECT_EQ(values, DWORD(threads * rounds));
    RegCloseKey(key);
}

} // namespace
