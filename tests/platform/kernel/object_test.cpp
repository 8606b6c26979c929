/*
 * Checks how long a kernel object lives: it goes when its last reference goes, whether that was a
 * pointer reference or one held by a handle. The delete routines leave their evidence in namespace
 * globals, which each test that reads them resets before it creates its object. One test drops the
 * last reference at DISPATCH_LEVEL and polls until a worker has run the delete routine. The death
 * test expects a bug check for memory that was not created as an object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace object_test
{

namespace
{

struct Widget {
    int value;
};

int deleted_value = 0;
VOID delete_widget(PVOID object)
{
    deleted_value = static_cast<Widget *>(object)->value;
}
OBJECT_TYPE widget_type = {"Widget", delete_widget};

TEST(Objects, LastDereferenceDeletesTheObject)
{
    deleted_value = 0;
    PVOID object = NULL;
    ASSERT_EQ(QvkObjectCreate(&widget_type, sizeof(Widget), &object), STATUS_SUCCESS);
    EXPECT_EQ(((ULONG_PTR)object & 15), 0u);
    EXPECT_EQ(static_cast<Widget *>(object)->value, 0); // zeroed
    static_cast<Widget *>(object)->value = 77;
    EXPECT_EQ(QvkObjectType(object), &widget_type);
    EXPECT_EQ(ObReferenceObject(object), 2);
    EXPECT_EQ(ObDereferenceObject(object), 1);
    EXPECT_EQ(deleted_value, 0);
    // The delete routine has run by the time this returns: the next line reads the 77 it copied
    // out, with no wait in between.
    EXPECT_EQ(ObDereferenceObject(object), 0);
    EXPECT_EQ(deleted_value, 77);
}

TEST(Objects, AHandleHoldsAReference)
{
    deleted_value = 0;
    PVOID object = NULL;
    ASSERT_EQ(QvkObjectCreate(&widget_type, sizeof(Widget), &object), STATUS_SUCCESS);
    static_cast<Widget *>(object)->value = 5;
    HANDLE handle;
    ASSERT_EQ(QvkObjectCreateHandle(object, &handle), STATUS_SUCCESS);
    EXPECT_EQ(QvkObjectReferenceCount(object), 2);
    // Gives up the creator's reference, so the count falls from 2 to 1 and the handle alone keeps
    // the object alive.
    ObDereferenceObject(object);
    PVOID again = NULL;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, &widget_type, KernelMode, &again, NULL), STATUS_SUCCESS);
    EXPECT_EQ(again, object);
    ObDereferenceObject(again);
    EXPECT_EQ(deleted_value, 0);
    ZwClose(handle);
    EXPECT_EQ(deleted_value, 5);
}

// -1 means not deleted yet. It must differ from PASSIVE_LEVEL, which is 0 and the value expected
// in the end.
std::atomic<int> deleted_irql{-1};
std::atomic<bool> deleted_on_test_thread{false};
std::thread::id test_thread;
VOID delete_and_note_irql(PVOID)
{
    deleted_on_test_thread = std::this_thread::get_id() == test_thread;
    // Stored last, since the test polls this value: once it is no longer -1, the thread flag above
    // is already valid.
    deleted_irql = KeGetCurrentIrql();
}
OBJECT_TYPE noted_type = {"Noted", delete_and_note_irql};

TEST(Objects, LastDereferenceAbovePassiveLevelDeletesOnAWorkerThread)
{
    deleted_irql = -1;
    test_thread = std::this_thread::get_id();
    PVOID object = NULL;
    ASSERT_EQ(QvkObjectCreate(&noted_type, 16, &object), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ObDereferenceObject(object), 0);
    KeLowerIrql(old);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (deleted_irql.load() == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(deleted_irql.load(), PASSIVE_LEVEL);
    // Not here at DISPATCH_LEVEL: the worker may have run before the level
    // was lowered, so the thread tells, not the timing.
    EXPECT_FALSE(deleted_on_test_thread.load());
}

TEST(ObjectsDeathTest, ReferencingSomethingElseBugChecks)
{
    EXPECT_DEATH(
        {
            alignas(16) static unsigned char not_an_object[64] = {};
            ObReferenceObject(not_an_object + 32);
        },
        "BAD_OBJECT_HEADER.*not a live object");
}

} // namespace
} // namespace object_test
