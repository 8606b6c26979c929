/*
 * Drives the kernel handle table through its create, lookup, count, kind and close calls, using a
 * handle kind of its own whose objects are plain local integers. The close routine records its
 * calls in one file-wide variable, so a test that reads that record clears it before creating its
 * handle. The tests follow a handle from creation to the point where its value is refused, and a
 * second close must stop the process.
 */
#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace handle_test
{

namespace
{

// Must differ from QVK_HANDLE_REGISTRY_KEY, or the mismatch lookup below would succeed.
constexpr ULONG kTestKind = QVK_HANDLE_FIRST_FREE + 7;

struct Closed {
    int count = 0;
    PVOID last = nullptr;
} closed;

VOID record_close(PVOID object)
{
    closed.count += 1;
    closed.last = object;
}

TEST(HandleTable, ClosingDispatchesToTheKindsCloseRoutine)
{
    closed = {};
    int payload = 0;
    // Counts are compared with this baseline, so handles already open elsewhere do not matter.
    ULONG before = QvkHandleCount();
    HANDLE handle = NULL;
    ASSERT_EQ(QvkHandleCreate(kTestKind, &payload, record_close, &handle), STATUS_SUCCESS);
    EXPECT_EQ(QvkHandleCount(), before + 1);
    EXPECT_EQ(QvkHandleKind(handle), kTestKind);
    EXPECT_EQ(((ULONG_PTR)handle & 3), 0u);

    PVOID found = NULL;
    EXPECT_EQ(QvkHandleLookup(handle, kTestKind, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, &payload);
    EXPECT_EQ(QvkHandleLookup(handle, QVK_HANDLE_ANY, &found), STATUS_SUCCESS);
    EXPECT_EQ(QvkHandleLookup(handle, QVK_HANDLE_REGISTRY_KEY, &found), STATUS_OBJECT_TYPE_MISMATCH);
    // Even with no object type given, a payload that is a bare int must not be referenced as an
    // object.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, NULL, KernelMode, &found, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);

    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(closed.count, 1);
    EXPECT_EQ(closed.last, &payload);
    EXPECT_EQ(QvkHandleCount(), before);
    EXPECT_EQ(QvkHandleLookup(handle, kTestKind, &found), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QvkHandleKind(handle), (ULONG)QVK_HANDLE_ANY);
}

TEST(HandleTable, AClosedHandleStaysInvalidWhenItsSlotIsReused)
{
    HANDLE first = NULL, second = NULL;
    int a = 0, b = 0;
    ASSERT_EQ(QvkHandleCreate(kTestKind, &a, NULL, &first), STATUS_SUCCESS);
    ZwClose(first);
    ASSERT_EQ(QvkHandleCreate(kTestKind, &b, NULL, &second), STATUS_SUCCESS);
    // The value itself must change, otherwise the stale handle would now find b.
    EXPECT_NE(first, second);
    PVOID found = NULL;
    EXPECT_EQ(QvkHandleLookup(first, kTestKind, &found), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QvkHandleLookup(second, kTestKind, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, &b);
    ZwClose(second);
}

TEST(HandleTable, BadArgumentsAreRefused)
{
    HANDLE handle;
    EXPECT_EQ(QvkHandleCreate(QVK_HANDLE_ANY, NULL, NULL, &handle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QvkHandleCreate(kTestKind, NULL, NULL, NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(NULL), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QvkHandleLookup((HANDLE)0x10, QVK_HANDLE_ANY, NULL), STATUS_INVALID_HANDLE);
}

TEST(HandleTableDeathTest, ClosingTwiceBugChecks)
{
    // The statement runs in a child process, so its handle never shows in this process's count.
    EXPECT_DEATH(
        {
            HANDLE handle;
            int payload;
            QvkHandleCreate(kTestKind, &payload, NULL, &handle);
            ZwClose(handle);
            ZwClose(handle);
        },
        "STOP 0x00000093 \\(INVALID_KERNEL_HANDLE\\).*not open");
}

} // namespace
} // namespace handle_test
