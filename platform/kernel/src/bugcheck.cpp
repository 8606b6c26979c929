// Bug checks: the stop message, then abort.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <unistd.h>

#include "debuglog.h"
#include "nt/bugcheck.h"

namespace
{

// Ends the process on a fatal kernel error. KeBugCheck and KeBugCheckEx both go through
// QvkBugCheck, which looks the code up in a name table, formats one line, writes it to stderr and
// then to the debug log, adds a backtrace on stderr and aborts. One process-wide flag and one
// per-thread flag decide which caller gets to report. Control does not come back to the caller on
// any path.
struct CodeName {
    ULONG code;
    PCSTR name;
};

// A code missing from this table still stops the process; its line just reads UNKNOWN in place of
// the name.
constexpr CodeName kNames[] = {
    {APC_INDEX_MISMATCH, "APC_INDEX_MISMATCH"},
    {IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {NO_EXCEPTION_HANDLING_SUPPORT, "NO_EXCEPTION_HANDLING_SUPPORT"},
    {MAXIMUM_WAIT_OBJECTS_EXCEEDED, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {MUTEX_LEVEL_NUMBER_VIOLATION, "MUTEX_LEVEL_NUMBER_VIOLATION"},
    {SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED"},
    {SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {THREAD_NOT_MUTEX_OWNER, "THREAD_NOT_MUTEX_OWNER"},
    {INVALID_SOFTWARE_INTERRUPT, "INVALID_SOFTWARE_INTERRUPT"},
    {KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED"},
    {NO_MORE_SYSTEM_PTES, "NO_MORE_SYSTEM_PTES"},
    {PHASE1_INITIALIZATION_FAILED, "PHASE1_INITIALIZATION_FAILED"},
    {NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS"},
    {MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {CANCEL_STATE_IN_COMPLETED_IRP, "CANCEL_STATE_IN_COMPLETED_IRP"},
    {INSUFFICIENT_SYSTEM_MAP_REGS, "INSUFFICIENT_SYSTEM_MAP_REGS"},
    {PFN_LIST_CORRUPT, "PFN_LIST_CORRUPT"},
    {PAGE_FAULT_IN_NONPAGED_AREA, "PAGE_FAULT_IN_NONPAGED_AREA"},
    {INACCESSIBLE_BOOT_DEVICE, "INACCESSIBLE_BOOT_DEVICE"},
    {SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED"},
    {UNEXPECTED_KERNEL_MODE_TRAP, "UNEXPECTED_KERNEL_MODE_TRAP"},
    {INVALID_KERNEL_HANDLE, "INVALID_KERNEL_HANDLE"},
    {DRIVER_POWER_STATE_FAILURE, "DRIVER_POWER_STATE_FAILURE"},
    {INVALID_WORK_QUEUE_ITEM, "INVALID_WORK_QUEUE_ITEM"},
    {MUTEX_ALREADY_OWNED, "MUTEX_ALREADY_OWNED"},
    {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {DRIVER_VERIFIER_DETECTED_VIOLATION, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {DRIVER_CORRUPTED_EXPOOL, "DRIVER_CORRUPTED_EXPOOL"},
    {IRQL_UNEXPECTED_VALUE, "IRQL_UNEXPECTED_VALUE"},
    {DRIVER_VERIFIER_IOMANAGER_VIOLATION, "DRIVER_VERIFIER_IOMANAGER_VIOLATION"},
    {PNP_DETECTED_FATAL_ERROR, "PNP_DETECTED_FATAL_ERROR"},
    {DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, "DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS"},
    {DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
     "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"},
    {DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
    {WORKER_THREAD_RETURNED_AT_BAD_IRQL, "WORKER_THREAD_RETURNED_AT_BAD_IRQL"},
    {MANUALLY_INITIATED_CRASH, "MANUALLY_INITIATED_CRASH"},
    {DRIVER_RETURNED_STATUS_REPARSE_FOR_VOLUME_OPEN, "DRIVER_RETURNED_STATUS_REPARSE_FOR_VOLUME_OPEN"},
    {KERNEL_SECURITY_CHECK_FAILURE, "KERNEL_SECURITY_CHECK_FAILURE"},
    {BAD_OBJECT_HEADER, "BAD_OBJECT_HEADER"},
};

std::atomic<bool> stopping{false};
// Per thread, so a nested bug check can be told from one on a second thread. With the shared flag
// alone, a nested one would wait forever for itself.
thread_local bool stopping_here = false;

} // namespace

PCSTR QvkBugCheckName(ULONG BugCheckCode)
{
    // The result is a string literal and not NULL, so it can go straight into the %s of the stop
    // line.
    for (const CodeName &entry : kNames)
        if (entry.code == BugCheckCode)
            return entry.name;
    return "UNKNOWN";
}

VOID QvkBugCheck(ULONG BugCheckCode, PCSTR Reason, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    // A bug check inside a bug check (a fault in the reporting itself) stops at
    // once; a second thread stopping meanwhile waits for the first to finish.
    if (stopping_here)
        std::abort();
    stopping_here = true;
    // The exchange returns the old value atomically, so exactly one thread sees false and goes on
    // to report.
    if (stopping.exchange(true)) {
        // pause() returns after a handled signal, hence the loop; the reporting thread's abort
        // ends this one too.
        for (;;)
            pause();
    }
    char message[768];
    // With a NULL Reason both trailing strings are empty and the line ends after the fourth
    // parameter.
    int n = snprintf(message, sizeof(message),
                     "*** STOP 0x%08X (%s) (0x%016" PRIX64 ", 0x%016" PRIX64 ", 0x%016" PRIX64
                     ", 0x%016" PRIX64 ")%s%s\n",
                     (unsigned)BugCheckCode, QvkBugCheckName(BugCheckCode), (uint64_t)P1, (uint64_t)P2,
                     (uint64_t)P3, (uint64_t)P4, Reason != NULL ? ": " : "", Reason != NULL ? Reason : "");
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted. A 900-byte line gives n = 900, cut to 767 here, so
    // neither the terminator nor bytes past the buffer are written.
    if ((size_t)n >= sizeof(message))
        n = sizeof(message) - 1;
    // stderr comes first because the log write below is skipped when another holder has the log's
    // lock.
    ssize_t ignored = ::write(STDERR_FILENO, message, (size_t)n);
    (void)ignored;
    qvk::debug_log_write_emergency(std::string_view(message, (size_t)n));
    void *frames[64];
    int depth = backtrace(frames, 64);
    // Writes straight to the descriptor, where backtrace_symbols would need malloc, which may be
    // unusable by now.
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    std::abort();
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    QvkBugCheck(BugCheckCode, NULL, P1, P2, P3, P4);
}

VOID KeBugCheck(ULONG BugCheckCode)
{
    QvkBugCheck(BugCheckCode, NULL, 0, 0, 0, 0);
}
