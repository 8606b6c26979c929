// Threads: system threads on real pthreads, the thread objects that represent
// them (waitable, signalled at exit), the current-thread queries, priorities
// and alerts.
#include <atomic>
#include <csetjmp>
#include <pthread.h>

#include "dispatcher.h"
#include "nt/bugcheck.h"
#include "nt/ps.h"
#include "nt/qvk.h"

namespace
{

// The process id every thread reports: all run in the system process.
constexpr ULONG_PTR kSystemProcessId = 4;

void end_thread(KTHREAD *thread, NTSTATUS status);

// The running thread's exit state; its thread object is
// qvk::current_thread_object.
struct CurrentThread {
    bool adopted = false; // a thread the executive did not start
    // Where PsTerminateSystemThread leaves the start routine. The thread ends
    // without unwinding the driver's frames: the driver image may be unloaded
    // as soon as the thread object is signalled, and an unwinder walking its
    // frames afterwards would read unmapped unwind tables. No destructors run
    // in driver frames, as on Windows.
    std::jmp_buf exitJump;
    NTSTATUS exitStatus = STATUS_SUCCESS;
};

thread_local CurrentThread current;

// Ends an adopted thread's object when the thread ends. Only adoption touches
// it, so the hot reads of the current thread and IRQL never pay for the
// destructor's registration.
struct AdoptedThreadEnd {
    bool armed = false;
    ~AdoptedThreadEnd()
    {
        KTHREAD *thread = qvk::current_thread_object;
        if (armed && current.adopted && thread != nullptr)
            end_thread(thread, STATUS_SUCCESS);
    }
};

thread_local AdoptedThreadEnd adopted_end;
std::atomic<ULONG_PTR> next_thread_id{0x100};
std::atomic<ULONG> creation_failures{0};

VOID delete_thread(PVOID Object)
{
    static_cast<ETHREAD *>(Object)->~ETHREAD();
}

OBJECT_TYPE thread_type = {"Thread", delete_thread};
POBJECT_TYPE thread_type_pointer = &thread_type;

ETHREAD *new_thread_object(bool system)
{
    PVOID body;
    if (!NT_SUCCESS(QvkObjectCreate(&thread_type, sizeof(ETHREAD), &body)))
        return nullptr;
    ETHREAD *thread = ::new (body) ETHREAD();
    qvk::init_dispatcher_header(&thread->Tcb.Header, ThreadObject, 0);
    thread->Tcb.ThreadId = next_thread_id.fetch_add(4);
    thread->Tcb.SystemThread = system;
    return thread;
}

// Records the exit, releases the thread's waiters and drops the reference the
// running thread held on its own object.
void end_thread(KTHREAD *thread, NTSTATUS status)
{
    {
        std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
        thread->ExitStatus = status;
        thread->Header.SignalState = 1;
        qvk::wake_waiters(&thread->Header);
    }
    qvk::current_thread_object = nullptr;
    current.adopted = false;
    ObDereferenceObject(thread);
}

void *thread_main(void *argument)
{
    KTHREAD *thread = &static_cast<ETHREAD *>(argument)->Tcb;
    qvk::current_thread_object = thread;
    current.adopted = false;
    current.exitStatus = STATUS_SUCCESS;
    if (setjmp(current.exitJump) == 0)
        thread->StartRoutine(thread->StartContext);
    end_thread(thread, current.exitStatus);
    return nullptr;
}

bool take_injected_failure()
{
    ULONG n = creation_failures.load();
    while (n > 0)
        if (creation_failures.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

// Creates the object and starts the thread. The object starts with the running
// thread's reference; Handle, when given, gets a handle holding another.
NTSTATUS create_thread(PKSTART_ROUTINE routine, PVOID context, bool service, PHANDLE handle, ETHREAD **out)
{
    ETHREAD *thread = new_thread_object(true);
    if (thread == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    thread->Tcb.ServiceThread = service;
    thread->Tcb.StartRoutine = routine;
    thread->Tcb.StartContext = context;
    if (handle != nullptr) {
        NTSTATUS status = QvkObjectCreateHandle(thread, handle);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(thread);
            return status;
        }
    }
    if (out != nullptr) {
        ObReferenceObject(thread);
        *out = thread;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int error = pthread_create(&id, &attributes, thread_main, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        if (handle != nullptr)
            ZwClose(*handle);
        if (out != nullptr)
            ObDereferenceObject(thread);
        ObDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

} // namespace

POBJECT_TYPE *PsThreadType = &thread_type_pointer;

namespace qvk
{

thread_local constinit KTHREAD *current_thread_object = nullptr;

KTHREAD *adopt_current_thread()
{
    ETHREAD *thread = new_thread_object(false);
    if (thread == nullptr)
        QvkBugCheck(NO_MORE_SYSTEM_PTES, "no memory for the thread object of a host thread", 0, 0, 0, 0);
    current_thread_object = &thread->Tcb;
    current.adopted = true;
    // The first use registers the end of the object with the thread's exit.
    adopted_end.armed = true;
    return current_thread_object;
}

NTSTATUS start_service_thread(PKSTART_ROUTINE StartRoutine, PVOID StartContext, PETHREAD *Thread)
{
    return create_thread(StartRoutine, StartContext, true, nullptr, Thread);
}

} // namespace qvk

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    (void)DesiredAccess;
    (void)ObjectAttributes;
    if (ThreadHandle == NULL || StartRoutine == NULL)
        return STATUS_INVALID_PARAMETER;
    if (ProcessHandle != NULL)
        return STATUS_INVALID_HANDLE;
    if (take_injected_failure())
        return STATUS_INSUFFICIENT_RESOURCES;
    ETHREAD *thread = nullptr;
    NTSTATUS status = create_thread(StartRoutine, StartContext, false, ThreadHandle, &thread);
    if (!NT_SUCCESS(status))
        return status;
    if (ClientId != NULL) {
        ClientId->UniqueProcess = (HANDLE)kSystemProcessId;
        ClientId->UniqueThread = (HANDLE)thread->Tcb.ThreadId;
    }
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    KTHREAD *thread = qvk::current_thread_object;
    if (thread == nullptr || current.adopted || !thread->SystemThread)
        return STATUS_INVALID_PARAMETER;
    if (thread->ServiceThread)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "PsTerminateSystemThread called from a DPC or work item",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)thread, 0, 0);
    current.exitStatus = ExitStatus;
    std::longjmp(current.exitJump, 1);
}

PKTHREAD KeGetCurrentThread(VOID)
{
    return qvk::current_thread();
}

PETHREAD PsGetCurrentThread(VOID)
{
    return reinterpret_cast<PETHREAD>(qvk::current_thread());
}

HANDLE PsGetCurrentThreadId(VOID)
{
    return (HANDLE)qvk::current_thread()->ThreadId;
}

// Every thread runs in the system process until processes exist; the process
// manager, once linked in, replaces this with the requester's process id.
__attribute__((weak)) HANDLE PsGetCurrentProcessId(VOID)
{
    return (HANDLE)kSystemProcessId;
}

HANDLE PsGetThreadId(PETHREAD Thread)
{
    return (HANDLE)Thread->Tcb.ThreadId;
}

BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    return Thread->Tcb.SystemThread ? TRUE : FALSE;
}

NTSTATUS PsGetThreadExitStatus(PETHREAD Thread)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    return Thread->Tcb.ExitStatus;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "KeSetPriorityThread with a priority outside 0..31",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Thread,
                    (ULONG_PTR)(LONG_PTR)Priority, 0);
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    return Thread->Priority;
}

BOOLEAN KeAlertThread(PKTHREAD Thread, KPROCESSOR_MODE AlertMode)
{
    if (AlertMode != KernelMode && AlertMode != UserMode)
        return FALSE;
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    BOOLEAN previous = Thread->Alerted[qvk::mode_index(AlertMode)];
    if (!previous) {
        if (Thread->Waiting && Thread->Alertable && AlertMode <= Thread->WaitMode) {
            qvk::end_wait(Thread, STATUS_ALERTED);
        } else {
            Thread->Alerted[qvk::mode_index(AlertMode)] = TRUE;
        }
    }
    return previous;
}

VOID QvkThreadFailNext(ULONG Count)
{
    creation_failures.store(Count);
}
