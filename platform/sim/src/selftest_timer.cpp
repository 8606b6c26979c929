// The timer step of selftest: KeSetTimer with a DPC that sets a KEVENT.
#include "selftest.h"

#include "nt/kernel.h"

namespace simctl
{
namespace
{

// Arms a one-shot timer and blocks on an event that the DPC sets, with a much longer timeout so
// that a DPC that never runs fails the step. The DPC leaves its IRQL and firing time in a shared
// TimerCheck; the waiter reads them only after the event and then checks IRQL, delay and timer
// state in turn.
constexpr LONGLONG kDueMs = 50;
constexpr LONGLONG kWaitSeconds = 10;
constexpr LONGLONG kUnitsPerMs = 10000; // 100 ns units

struct TimerCheck {
    KEVENT done;
    KIRQL irql_in_dpc;
    ULONGLONG fired_at;
    int runs;
};

VOID selftest_dpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    TimerCheck *check = static_cast<TimerCheck *>(DeferredContext);
    check->irql_in_dpc = KeGetCurrentIrql();
    check->fired_at = KeQueryInterruptTime();
    ++check->runs;
    // Set last, so the fields above are filled in before the waiter wakes.
    KeSetEvent(&check->done, 0, FALSE);
}

} // namespace

bool selftest_timer(std::string &detail)
{
    // Static: the DPC and timer must outlive a wait that times out, since the
    // timer may still fire after this function has returned.
    static KTIMER timer;
    static KDPC dpc;
    static TimerCheck check;
    // Statics keep their values between calls, hence the reset. Starting from PASSIVE_LEVEL, the
    // later IRQL check can pass only on what the DPC wrote.
    check.irql_in_dpc = PASSIVE_LEVEL;
    check.fired_at = 0;
    check.runs = 0;
    KeInitializeEvent(&check.done, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc, selftest_dpc, &check);
    KeInitializeTimer(&timer);

    // Read before arming, so the measured delay cannot come out shorter than the real one.
    ULONGLONG armed_at = KeQueryInterruptTime();
    LARGE_INTEGER due;
    // A negative due time is relative to now: -50 * 10000 = -500000 units.
    due.QuadPart = -kDueMs * kUnitsPerMs;
    KeSetTimer(&timer, due, &dpc);

    LARGE_INTEGER timeout;
    timeout.QuadPart = -kWaitSeconds * 1000 * kUnitsPerMs;
    NTSTATUS status = KeWaitForSingleObject(&check.done, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        KeCancelTimer(&timer);
        detail = "the DPC did not run within " + std::to_string(kWaitSeconds) + " s of a " +
                 std::to_string(kDueMs) + " ms timer";
        return false;
    }
    if (status != STATUS_SUCCESS) {
        KeCancelTimer(&timer);
        detail = "waiting for the DPC's event returned status " + std::to_string(status);
        return false;
    }
    ULONGLONG elapsed_ms = (check.fired_at - armed_at) / kUnitsPerMs;
    detail = "KeSetTimer " + std::to_string(kDueMs) + " ms with a DPC; the DPC ran at IRQL " +
             std::to_string(check.irql_in_dpc) + " after " + std::to_string(elapsed_ms) +
             " ms and set the event";
    if (check.irql_in_dpc != DISPATCH_LEVEL) {
        detail += ", not at DISPATCH_LEVEL";
        return false;
    }
    // Compares raw units, since elapsed_ms is rounded down: 509999 units print as 50 ms.
    if (check.fired_at - armed_at < static_cast<ULONGLONG>(kDueMs * kUnitsPerMs)) {
        detail += ", before its due time";
        return false;
    }
    if (!KeReadStateTimer(&timer)) {
        detail += ", but the timer is not signalled";
        return false;
    }
    // TRUE means the timer was still queued, which a one-shot timer no longer is once it has
    // expired.
    if (KeCancelTimer(&timer)) {
        detail += ", but the timer was still queued";
        return false;
    }
    return true;
}

} // namespace simctl
