/*
 * Checks system threads: creation, identity, termination, exit status, priority, and references
 * obtained through their handles. Most tests pass a record to a common start routine, which notes
 * what it sees from inside the new thread; the creator reads the record after waiting on the
 * thread object. A handle serves only to get a reference to the object, and the reference is what
 * keeps exit status and id readable once the thread has ended. Threads not made by
 * PsCreateSystemThread, such as the one running the tests, serve as the counterexample.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace thread_test
{

namespace
{

// The last three fields steer the thread or catch an error, and the first three are its report.
// Their start values cannot come from a correct run, so a routine that never ran is noticed.
struct Start {
    std::atomic<int> irql{-1};
    std::atomic<bool> system{false};
    std::atomic<HANDLE> id{nullptr};
    NTSTATUS exit_status = STATUS_SUCCESS;
    bool terminate = false;
    bool after_terminate = false; // must stay false: termination does not return
};

VOID start_routine(PVOID context)
{
    auto *s = static_cast<Start *>(context);
    s->irql = KeGetCurrentIrql();
    s->system = PsIsSystemThread(PsGetCurrentThread());
    s->id = PsGetCurrentThreadId();
    // Without terminate the routine simply returns and exit_status is not used.
    if (s->terminate) {
        PsTerminateSystemThread(s->exit_status);
        s->after_terminate = true;
    }
}

// Creates a thread, waits for it through its object and returns its exit status.
NTSTATUS run_and_wait(Start &start)
{
    HANDLE handle = NULL;
    CLIENT_ID client{};
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, &client, start_routine, &start);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // EXPECT only records a failure, so this return is needed to keep the rest from using a handle
    // that was not created.
    if (!NT_SUCCESS(status))
        return status;
    PVOID object = NULL;
    // The reference must be taken before the handle is closed, since afterwards nothing here would
    // lead to the object.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, NULL),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    EXPECT_EQ(client.UniqueThread, PsGetThreadId(static_cast<PETHREAD>(object)));
    EXPECT_EQ(client.UniqueThread, start.id.load());
    // Only valid to rely on after the wait; a thread still running reports STATUS_PENDING. The
    // reference is dropped last, once nothing more is read from the object.
    NTSTATUS exit_status = PsGetThreadExitStatus(static_cast<PETHREAD>(object));
    ObDereferenceObject(object);
    return exit_status;
}

TEST(SystemThreads, TerminatedThreadIsWaitedOnThroughItsObject)
{
    Start start;
    start.terminate = true;
    start.exit_status = (NTSTATUS)0x12345;
    EXPECT_EQ(run_and_wait(start), (NTSTATUS)0x12345);
    EXPECT_FALSE(start.after_terminate);
    EXPECT_EQ(start.irql.load(), PASSIVE_LEVEL);
    EXPECT_TRUE(start.system.load());
}

TEST(SystemThreads, ReturningFromTheStartRoutineEndsWithSuccess)
{
    Start start;
    EXPECT_EQ(run_and_wait(start), STATUS_SUCCESS);
}

TEST(SystemThreads, RunningThreadReportsPendingStatus)
{
    // The event keeps the new thread running until the test has looked at it. It lives on this
    // stack, so the test must wait for the thread to end before returning.
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, 0, NULL, NULL, NULL,
                  [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, NULL); }, &go),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, NULL, KernelMode, &thread, NULL), STATUS_SUCCESS);
    EXPECT_EQ(PsGetThreadExitStatus(static_cast<PETHREAD>(thread)), STATUS_PENDING);
    // A timeout of zero polls: the call returns at once with STATUS_TIMEOUT, as the thread is not
    // signalled before it ends.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    ZwClose(handle);
}

TEST(SystemThreads, HostThreadsAreNotSystemThreads)
{
    EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
    // On a thread that is not a system thread the call returns with an error instead of ending it,
    // or the test program would lose its own thread.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
    EXPECT_EQ((PVOID)KeGetCurrentThread(), (PVOID)PsGetCurrentThread());
    HANDLE mine = PsGetCurrentThreadId();
    HANDLE other = NULL;
    std::thread([&] { other = PsGetCurrentThreadId(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(PsGetCurrentProcessId(), (HANDLE)4);
}

TEST(SystemThreads, CreationFailureCanBeInjected)
{
    // Only the next creation fails; the run at the end proves that later ones work again.
    QvkThreadFailNext(1);
    HANDLE handle = NULL;
    EXPECT_EQ(PsCreateSystemThread(
                  &handle, 0, NULL, NULL, NULL, [](PVOID) {}, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
    Start start;
    EXPECT_EQ(run_and_wait(start), STATUS_SUCCESS);
}

TEST(SystemThreads, BadArgumentsAreRefused)
{
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(
                  NULL, 0, NULL, NULL, NULL, [](PVOID) {}, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, NULL, NULL, NULL, NULL, NULL), STATUS_INVALID_PARAMETER);
    // The process handle 0x44 names nothing, so the call is refused instead of ignoring the
    // argument.
    EXPECT_EQ(PsCreateSystemThread(
                  &handle, 0, NULL, (HANDLE)0x44, NULL, [](PVOID) {}, NULL),
              STATUS_INVALID_HANDLE);
}

TEST(SystemThreads, PriorityIsKeptPerThread)
{
    PKTHREAD me = KeGetCurrentThread();
    KPRIORITY original = KeQueryPriorityThread(me);
    EXPECT_EQ(KeSetPriorityThread(me, LOW_REALTIME_PRIORITY), original);
    EXPECT_EQ(KeQueryPriorityThread(me), LOW_REALTIME_PRIORITY);
    // Setting returns the previous priority. The original is put back because later tests run on
    // this same thread.
    EXPECT_EQ(KeSetPriorityThread(me, original), LOW_REALTIME_PRIORITY);
}

TEST(ThreadHandles, ReferenceByHandleChecksModeTypeAndHandle)
{
    Start start;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, NULL, NULL, NULL, start_routine, &start), STATUS_SUCCESS);
    // A non-null start value, so the check below proves that a failed call clears the output
    // pointer.
    PVOID object = (PVOID)1;
    // A handle made for kernel use is not accepted on behalf of user mode.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, &object, NULL),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    OBJECT_TYPE other_type = {"Other", NULL};
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, &other_type, KernelMode, &object, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)0x1234, 0, *PsThreadType, KernelMode, &object, NULL),
              STATUS_INVALID_HANDLE);
    OBJECT_HANDLE_INFORMATION info{};
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, &info),
              STATUS_SUCCESS);
    // The access reported is the one asked for in this call, although the thread was created with
    // an access of 0.
    EXPECT_EQ(info.GrantedAccess, (ACCESS_MASK)SYNCHRONIZE);
    ZwClose(handle);
    // The reference keeps the object after its handle is gone.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    // The ended thread drops its own reference just after signalling.
    EXPECT_TRUE(kex_test::poll_until([&] { return QvkObjectReferenceCount(object) == 1; }));
    ObDereferenceObject(object);
}

TEST(SystemThreadsDeathTest, BadPriorityBugChecks)
{
    // Thread priorities run from 0 to 31, so 40 is out of range.
    EXPECT_DEATH(KeSetPriorityThread(KeGetCurrentThread(), 40),
                 "KeSetPriorityThread with a priority outside");
}

} // namespace
} // namespace thread_test
