// The commands that move data: one read or write of a device (119), the
// block copy of an extent from a source to a target (120), and the steps of
// a SAN-copy run (130), during which the copy window keeps the cloned writes
// of the source in order with the copy.
//
// Block copies run with the manager semaphore released, counted on the
// source device (blockCopies, under the device lock); commands that must not
// run beside a copy wait for the count to reach 0 on the device condition.
#include <cstring>

#include "dm.h"
#include "platform_services.h"
#include "timeout.h"
#include "zarvo_log.h"
#include "zx_services.h"

namespace
{

const uint64_t kSector = 512;
// Serves as the default and largest chunk, and as the length of the copy window of a run.
const uint64_t kDefaultChunk = DM_MAX_RW_BYTES;
// Counts the tries after the first, so a chunk is attempted at most four times.
const int32_t kRwRetries = 3;
const int32_t kPaceSliceTicks = 5;

void LogError(const char *text)
{
    OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr, "%s", text);
}

// Zero passes. The sign test refuses values from 2^63 up, which would turn negative in signed
// fields such as skippedOffset.
bool Aligned(uint64_t value)
{
    return value % kSector == 0 && (int64_t)value >= 0;
}

bool IsZero(const uint8_t *buffer, uint64_t length)
{
    for (uint64_t i = 0; i < length; i++)
        if (buffer[i] != 0)
            return false;
    return true;
}

uint64_t NowMs()
{
    // Interrupt time counts 100 ns units, 10000 to the millisecond, and does not jump when the
    // wall clock is set.
    return KeQueryInterruptTime() / 10000;
}

int64_t MsToTicks(uint64_t ms)
{
    uint64_t increment = KeQueryTimeIncrement(); // 100 ns units per tick
    if (increment == 0)
        increment = 1;
    // Rounds up, so a short wait never becomes zero ticks: with 156250 units per tick, 20 ms gives
    // 2 ticks and 1 ms gives 1.
    return (int64_t)((ms * 10000 + increment - 1) / increment);
}

// ---- skipped-copy run of a thin target ---------------------------------------------------

void FlushSkipped(DmDeviceArea *area, uint64_t key)
{
    // A negative offset means no skipped stretch is pending, so callers may flush without checking
    // first.
    if (area->skippedOffset < 0)
        return;
    OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_SKIPPED_COPY, nullptr,
                 "Skipped copy: key %p offset %p (%d) len %p (%d).", (void *)(uintptr_t)key,
                 (void *)(uintptr_t)area->skippedOffset, (int)area->skippedOffset,
                 (void *)(uintptr_t)area->skippedLength, (int)area->skippedLength);
    area->skippedOffset = -1;
    area->skippedLength = 0;
}

// Joins neighbouring chunks into one log entry: 65536 bytes at 0 and then at 65536 become one
// stretch of 131072. A gap logs the old stretch and opens a new one.
void AddSkipped(DmDeviceArea *area, uint64_t key, uint64_t offset, uint64_t length)
{
    if (area->skippedOffset >= 0 && (uint64_t)area->skippedOffset + area->skippedLength == offset) {
        area->skippedLength += length;
        return;
    }
    FlushSkipped(area, key);
    area->skippedOffset = (int64_t)offset;
    area->skippedLength = length;
}

// ---- pacing ------------------------------------------------------------------------------

struct Pace {
    uint64_t started; // ms
    // Time spent pacing, kept apart so that the copy's unthrottled speed can be worked out.
    uint64_t sleptMs;
    // I/Os per second; multiplied by the chunk size it becomes a byte rate. Here and in
    // percentage, 0 sets no limit.
    uint64_t ioLimit;
    uint64_t chunk;
    uint32_t percentage;
};

uint64_t ThrottleShare()
{
    // Rate and count are read under one lock hold so that the share is worked out from a matching
    // pair.
    ZarvoPlatformLock(&dmDriver.throttleLock);
    int64_t rate = dmDriver.throttleRate;
    int32_t count = dmDriver.throttleCount;
    ZarvoPlatformUnlock(&dmDriver.throttleLock);
    // 0 tells DmPaceDelayMs that there is no global limit.
    if (rate <= 0)
        return 0;
    return (uint64_t)rate / (uint64_t)(count > 0 ? count : 1);
}

uint64_t SliceMs()
{
    uint64_t ms = (uint64_t)kPaceSliceTicks * KeQueryTimeIncrement() / 10000;
    // At least 1 ms, or PaceSlice would take steps of zero and its delay would not shrink. Five
    // ticks of 156250 units make 78 ms.
    return ms != 0 ? ms : 1;
}

// After each chunk the copy sleeps, in slices of 5 ticks, until its bytes
// over the time taken keep within the limits: a copy never runs ahead of
// its rate by more than a chunk, and an aborted run ends it within a slice.
void PaceSlice(Pace *pace, uint64_t bytes, const uint32_t *aborted)
{
    uint64_t now = NowMs();
    uint64_t elapsed = now - pace->started;
    // Busy time leaves out the earlier sleeps; otherwise a percentage limit would measure its own
    // slowdown and keep lowering the rate. With 10,000,000 bytes in 1000 ms, 500 of them slept,
    // the unthrottled rate is 20,000,000 bytes per second.
    uint64_t busy = elapsed > pace->sleptMs ? elapsed - pace->sleptMs : 1;
    uint64_t unthrottled = bytes * 1000 / (busy ? busy : 1);
    uint64_t delay = DmPaceDelayMs(bytes, elapsed, ThrottleShare(), pace->ioLimit, pace->chunk,
                                   pace->percentage, unthrottled);
    // The abort flag is looked at before each slice; it is null for a copy outside a run, which
    // sleeps its full delay.
    while (delay > 0 && !(aborted != nullptr && *aborted)) {
        uint64_t step = delay < SliceMs() ? delay : SliceMs();
        uint64_t before = NowMs();
        ZxSnooze(MsToTicks(step));
        // The time really slept is measured, since a snooze can last longer than asked; an
        // overshoot ends the delay instead of wrapping below zero.
        uint64_t slept = NowMs() - before;
        pace->sleptMs += slept;
        delay = delay > slept ? delay - slept : 0;
    }
}

// ---- SAN-copy run ------------------------------------------------------------------------

bool RunExists(const DmDeviceArea *area)
{
    // A nonzero length is the only mark of a run. It outlasts an abort or an expiry, until
    // ClearRun resets it.
    return area->runLength != 0;
}

// The abort flag goes up first, so that DmWindowMoved finds the run inactive and releases every
// held write to both devices. The lock is dropped in between because DmWindowMoved takes it
// itself. The run's other fields stay for ClearRun.
void AbortRun(DmDeviceArea *area)
{
    ZarvoPlatformLock(&area->lock);
    area->runAborted = 1;
    ZarvoPlatformUnlock(&area->lock);
    DmWindowMoved(area);
    ZarvoPlatformLock(&area->lock);
    area->runFinished = 1;
    ZarvoWakeup(&area->condition);
    ZarvoPlatformUnlock(&area->lock);
}

void RunExpired(void *arg)
{
    auto *area = static_cast<DmDeviceArea *>(arg);
    ZarvoPlatformLock(&area->lock);
    // The timer has fired, so its id is dropped before the abort and CancelTimer will not cancel
    // it later.
    area->runTimer = -1;
    ZarvoPlatformUnlock(&area->lock);
    AbortRun(area);
}

void CancelTimer(DmDeviceArea *area)
{
    ZarvoPlatformLock(&area->lock);
    // The id is taken and reset under the lock, so two callers cannot cancel the same timer. The
    // cancel runs with the lock released, as RunExpired needs that lock too.
    int64_t timer = area->runTimer;
    area->runTimer = -1;
    ZarvoPlatformUnlock(&area->lock);
    if (timer >= 0)
        ZarvoTimeoutCancel(timer);
}

// Call this only once blockCopies is 0: it resets runAborted, and a copy still looping would no
// longer see that it has to stop. The last DmWindowMoved sends on any write still queued.
void ClearRun(DmDeviceArea *area)
{
    FlushSkipped(area, area->key);
    ZarvoPlatformLock(&area->lock);
    area->runLength = 0;
    area->runStart = 0;
    area->sessionLength = 0;
    area->copiedUpTo = 0;
    area->windowLength = 0;
    area->runMode = 0;
    area->runAborted = 0;
    area->runFinished = 0;
    ZarvoPlatformUnlock(&area->lock);
    DmWindowMoved(area);
}

// A copy chunk done during a run: the window moves past it.
void RunAdvance(DmDeviceArea *area, uint64_t end)
{
    // The mark only rises, so copying an earlier extent again does not pull the window back over
    // finished ground. Held writes are released after the unlock, since DmWindowMoved takes the
    // lock itself.
    ZarvoPlatformLock(&area->lock);
    if (end > area->copiedUpTo)
        area->copiedUpTo = end;
    ZarvoPlatformUnlock(&area->lock);
    DmWindowMoved(area);
}

OxsStatus CheckCopy(const DmCopyExtentBlock &b)
{
    // Boundary -1 means none and 0 means the chunk size; a positive one must be a multiple of 512.
    bool boundaryOk = b.boundary == -1 || (b.boundary >= 0 && (uint64_t)b.boundary % kSector == 0);
    // A chunk size of 0 is allowed and selects the default. Result and reserved fields must arrive
    // as zero.
    if (b.key == 0 || !Aligned(b.start) || !Aligned(b.chunkSize) || b.length < kSector ||
        !Aligned(b.length) || b.chunkSize > kDefaultChunk || !boundaryOk || (int32_t)b.ioPerSecond < 0 ||
        b.percentage >= 100 || b.thinTarget > 1 || b.resume > 1 || b.bytesCopied != 0 || b.reserved != 0 ||
        b.reserved2 != 0 || b.checkConflicts > 1)
        return OXS_STATUS_INVALID_ARGUMENT;
    return 0;
}

// The bytes of the next chunk at `offset`: the chunk size, cut at the end
// and at the next boundary.
uint64_t ChunkAt(uint64_t offset, uint64_t end, uint64_t chunk, uint64_t boundary)
{
    uint64_t n = end - offset < chunk ? end - offset : chunk;
    if (boundary != 0) {
        // With chunk and boundary both 65536, a copy starting at 4096 first takes 61440 bytes and
        // then runs in whole, aligned chunks.
        uint64_t next = (offset / boundary + 1) * boundary;
        if (offset + n > next)
            n = next - offset;
    }
    return n;
}

struct CopyRun {
    GpxDeviceContext *source;
    GpxDeviceContext *target;
    DmDeviceArea *area;
    uint8_t *buffer;
    // Second buffer for reading the target or rereading the source; null unless thinTarget or
    // checkConflicts is set.
    uint8_t *check;
    bool duringRun;
};

// The copy loop, with the manager semaphore released.
OxsStatus CopyLoop(CopyRun *run, const DmCopyExtentBlock &b, uint64_t *copied)
{
    uint64_t chunk = b.chunkSize != 0 ? b.chunkSize : kDefaultChunk;
    uint64_t boundary = b.boundary == -1 ? 0 : b.boundary == 0 ? chunk : (uint64_t)b.boundary;
    uint64_t end = b.start + b.length;
    Pace pace = {NowMs(), 0, b.ioPerSecond, chunk, b.percentage};
    uint64_t offset = b.start;
    // The size of the next try: halved after a conflict, back to the full chunk after a success,
    // and never above it, so the buffers suffice.
    uint64_t size = chunk;
    while (offset < end) {
        if (run->duringRun) {
            // Tested before each chunk, so an abort or expiry lets the I/O in progress finish and
            // then ends the copy.
            if (run->area->runAborted)
                return OXS_STATUS_WAITED;
            if (run->area->firstWriteError != 0)
                return OXS_STATUS_FAILED;
        }
        uint64_t n = ChunkAt(offset, end, size, boundary);
        if (DmRwWithRetries(run->source, offset, run->buffer, n, 1, kRwRetries) != 0) {
            LogError("DM_IOCMD_COPY_EXTENT: Read error.");
            return OXS_STATUS_FAILED;
        }
        // Writing zeros could make a thin target allocate space, so a zero chunk is written only
        // where the target does not already read as zeros. The target is read into the check
        // buffer, which keeps the source data ready for that write.
        if (b.thinTarget && IsZero(run->buffer, n)) {
            if (DmRwWithRetries(run->target, offset, run->check, n, 1, kRwRetries) != 0) {
                LogError("DM_IOCMD_COPY_EXTENT: Thin target read error.");
                return OXS_STATUS_FAILED;
            }
            if (IsZero(run->check, n)) {
                AddSkipped(run->area, b.key, offset, n);
                // Skipped bytes count as copied: the offset, the result and the window all move as
                // after a write.
                offset += n;
                *copied += n;
                if (run->duringRun)
                    RunAdvance(run->area, offset);
                PaceSlice(&pace, *copied, run->duringRun ? &run->area->runAborted : nullptr);
                continue;
            }
        }
        // A chunk about to be written ends the pending skipped stretch, so that is logged first.
        FlushSkipped(run->area, b.key);
        if (DmRwWithRetries(run->target, offset, run->buffer, n, 0, kRwRetries) != 0) {
            LogError("DM_IOCMD_COPY_EXTENT: Write error.");
            return OXS_STATUS_FAILED;
        }
        // The source is read again after the write; a difference means the target may have
        // received old data.
        if (b.checkConflicts) {
            if (DmRwWithRetries(run->source, offset, run->check, n, 1, kRwRetries) != 0) {
                LogError("DM_IOCMD_COPY_EXTENT: Check conflict read error.");
                return OXS_STATUS_FAILED;
            }
            if (memcmp(run->buffer, run->check, n) != 0) {
                // A write reached the source meanwhile: again, in smaller
                // pieces, so that the next try races less.
                size = n / 2 >= kSector ? (n / 2) / kSector * kSector : kSector;
                // Offset and *copied stay put, so the same place is read and written again: 65536
                // bytes, then 32768, down to 512.
                continue;
            }
        }
        offset += n;
        *copied += n;
        size = chunk;
        if (run->duringRun)
            RunAdvance(run->area, offset);
        // Pacing works on the total since the copy began, not on this chunk, so time lost or
        // gained earlier evens out.
        PaceSlice(&pace, *copied, run->duringRun ? &run->area->runAborted : nullptr);
    }
    FlushSkipped(run->area, b.key);
    return 0;
}

} // namespace

// Gives 0 only for a full transfer; a short one counts as a failure, and the whole range is
// repeated from its start. With retries at 3 there are up to four attempts, then -1.
int32_t DmRwWithRetries(GpxDeviceContext *context, uint64_t offset, void *buffer, uint64_t length,
                        int32_t isRead, int32_t retries)
{
    for (int32_t attempt = 0;; attempt++) {
        uint64_t done = 0;
        if (GpxCdbRw(context, offset, buffer, 0, length, isRead, &done) == 0 && done == length)
            return 0;
        OxavLogEvent(DM_LOG_WARNING, DM_MODULE_NAME, DM_EVENT_IO, nullptr, "DmRwWithRetries io error.");
        if (attempt >= retries) {
            OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_IO, nullptr, "DmRwWithRetries failed.");
            return -1;
        }
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr, "DmRwWithRetries retry.");
    }
}

// The lowest nonzero limit decides, and the delay is the time the bytes should have taken less the
// time they took. For 10,000,000 bytes in 400 ms, a throttle of 20,000,000 and 100 I/Os of 65536,
// the limit is 6,553,600 bytes per second, 1525 ms are needed and the delay is 1125 ms.
uint64_t DmPaceDelayMs(uint64_t bytes, uint64_t elapsedMs, uint64_t throttleRate, uint64_t ioLimit,
                       uint64_t chunk, uint32_t percentage, uint64_t unthrottledRate)
{
    uint64_t limit = 0;
    auto lower = [&limit](uint64_t rate) {
        if (rate != 0 && (limit == 0 || rate < limit))
            limit = rate;
    };
    lower(throttleRate);
    lower(ioLimit * chunk);
    // A share that rounds down to 0 is raised to 1, because 0 would read as no limit.
    if (percentage != 0)
        lower(unthrottledRate * percentage / 100 ? unthrottledRate * percentage / 100 : 1);
    // No limit applies; this also keeps the division below from a zero divisor.
    if (limit == 0)
        return 0;
    uint64_t needed = bytes * 1000 / limit;
    return needed > elapsedMs ? needed - elapsedMs : 0;
}

// The caller holds the manager semaphore and holds it again on return. It is given up only when
// there is something to wait for, so other commands can run during the wait.
void DmWaitForBlockCopies(DmDeviceArea *area)
{
    ZarvoPlatformLock(&area->lock);
    if (area->blockCopies == 0) {
        ZarvoPlatformUnlock(&area->lock);
        return;
    }
    GpxPutManagerSema(&DmManagerNode);
    // The condition is shared with writes waiting on the window and with the end of a run, so a
    // wakeup does not prove that the count is 0 and it is tested again.
    while (area->blockCopies > 0) {
        area->runWaiterCount++;
        ZarvoSleep(&area->condition, &area->lock);
        area->runWaiterCount--;
    }
    // The device lock is let go before the semaphore is taken, so this thread does not block on
    // the semaphore while holding it.
    ZarvoPlatformUnlock(&area->lock);
    GpxGetManagerSema(&DmManagerNode);
}

// The order matters: the timer goes first so that it does not expire into a cleared run, the abort
// makes a running copy stop at its next chunk or pacing slice, and the fields are cleared only
// after the last copy has left.
void DmEndSanCopyRun(DmDeviceArea *area)
{
    if (!RunExists(area))
        return;
    CancelTimer(area);
    AbortRun(area);
    DmWaitForBlockCopies(area);
    ClearRun(area);
}

OxsStatus DmIocmdRw(void *data, uint32_t length)
{
    DmLogName("DM_IOCMD_RW.");
    DmRwBlock b;
    // A 32-bit caller's block is widened here, so that the rest works on one layout; the same
    // length test picks the layout for the answer.
    if (length == sizeof(DmRwBlock32)) {
        auto narrow = DmBlock<DmRwBlock32>(data);
        b = {narrow.device, narrow.direction, 0, narrow.buffer, narrow.offset, narrow.length, narrow.done};
    } else {
        b = DmBlock<DmRwBlock>(data);
    }
    if (!Aligned(b.offset) || b.length == 0 || b.length % kSector != 0 || b.length > DM_MAX_RW_BYTES ||
        b.done != 0 || b.reserved != 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    // The buffer address is the caller's: the data passes through a kernel
    // buffer, never through the address itself.
    void *user = reinterpret_cast<void *>((uintptr_t)b.buffer);
    // Direction 1 reads; any other value writes.
    int32_t isRead = b.direction == 1;
    OxsStatus status = 0;
    void *buffer = ZarvoPlatformMalloc(b.length, ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
    if (buffer == nullptr || user == nullptr)
        status = OXS_STATUS_COPY_IN_FAILED;
    else if (!isRead && OxsPlatformCopyIn(user, buffer, (int32_t)b.length) != 0)
        status = OXS_STATUS_COPY_IN_FAILED;
    uint64_t done = 0;
    // One attempt, without retries. A short transfer is no error here: the caller learns its size
    // from done.
    if (status == 0 && GpxCdbRw(context, b.offset, buffer, 0, b.length, isRead, &done) != 0)
        status = OXS_STATUS_FAILED;
    // Only the bytes really read go back to the caller.
    if (status == 0 && isRead && OxsPlatformCopyOut(buffer, user, (int32_t)done) != 0)
        status = OXS_STATUS_COPY_OUT_FAILED;
    if (buffer != nullptr)
        ZarvoPlatformFree(buffer);
    GpxDeviceClose(context);
    // A failed request leaves the caller's block as it came.
    if (status != 0)
        return status;
    b.done = done;
    if (length == sizeof(DmRwBlock32)) {
        // The block is taken afresh in its narrow layout, and only done changes in it.
        auto narrow = DmBlock<DmRwBlock32>(data);
        narrow.done = done;
        memcpy(data, &narrow, sizeof narrow);
    } else {
        memcpy(data, &b, sizeof b);
    }
    return 0;
}

OxsStatus DmIocmdCopyExtent(void *data)
{
    DmLogName("DM_IOCMD_COPY_EXTENT.");
    auto b = DmBlock<DmCopyExtentBlock>(data);
    OxsStatus status = CheckCopy(b);
    if (status != 0)
        return status;
    GpxDeviceContext *source = DmOpen(&b.source);
    if (source == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DmDeviceArea *area = DmAreaOf(source);
    CopyRun run = {source, nullptr, area, nullptr, nullptr, false};
    // Key 0 means the device is not held under a key; a different key belongs to another holder.
    if (area->key != 0 && area->key != b.key) {
        GpxDeviceClose(source);
        return OXS_STATUS_BUSY;
    }
    if (RunExists(area)) {
        // Starting above the copied part would leave a hole that the advancing window passes over,
        // so it needs resume. With 1 MiB copied, a start at 1 MiB is accepted and one at 2 MiB is
        // refused.
        if (b.start > area->copiedUpTo && !b.resume) {
            GpxDeviceClose(source);
            return OXS_STATUS_WRONG_STATE;
        }
        run.duringRun = true;
        run.target = area->cloneTarget;
        // During a run the target is the clone's and the one in the block is not used. The hold
        // matches the close at the end, which is the same for a target opened here.
        DmHold(run.target);
    } else {
        run.target = DmOpen(&b.target);
        if (run.target == nullptr) {
            GpxDeviceClose(source);
            return OXS_STATUS_NOT_FOUND;
        }
        uint64_t targetKey = DmAreaOf(run.target)->key;
        if (targetKey != 0 && targetKey != b.key) {
            GpxDeviceClose(run.target);
            GpxDeviceClose(source);
            return OXS_STATUS_BUSY;
        }
    }

    ZarvoPlatformLock(&area->lock);
    // Counted before the semaphore is released; otherwise the next command could see 0 and run
    // beside this copy.
    area->blockCopies++;
    ZarvoPlatformUnlock(&area->lock);
    GpxPutManagerSema(&DmManagerNode);

    uint64_t chunk = b.chunkSize != 0 ? b.chunkSize : kDefaultChunk;
    run.buffer = static_cast<uint8_t *>(ZarvoPlatformMalloc(chunk, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    // Allocated only for the two options that compare data. One chunk is enough, since no step is
    // longer.
    if (b.checkConflicts || b.thinTarget)
        run.check = static_cast<uint8_t *>(ZarvoPlatformMalloc(chunk, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    uint64_t copied = 0;
    status = CopyLoop(&run, b, &copied);
    ZarvoPlatformFree(run.buffer);
    if (run.check != nullptr)
        ZarvoPlatformFree(run.check);

    ZarvoPlatformLock(&area->lock);
    // The count drops only when the loop and its buffers are done with, and the wakeup lets
    // DmWaitForBlockCopies look again. The contexts are closed with the semaphore held once more.
    area->blockCopies--;
    ZarvoWakeup(&area->condition);
    ZarvoPlatformUnlock(&area->lock);
    GpxGetManagerSema(&DmManagerNode);
    GpxDeviceClose(run.target);
    GpxDeviceClose(source);
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr,
                 "CopyExtent: status %x nBytesCopied 0x%x.", (unsigned)status, (unsigned)copied);
    // Reported after a failure too, so the caller can see how far the copy got.
    b.bytesCopied = copied;
    memcpy(data, &b, sizeof b);
    return status;
}

// A nonzero length starts a run and a zero length ends one. Either way the device must be cloning
// under the same key and not be in a host-managed copy.
OxsStatus DmIocmdSanCopy(void *data)
{
    DmLogName("DM_IOCMD_SAN_COPY.");
    auto b = DmBlock<DmSanCopyBlock>(data);
    if (!Aligned(b.offset) || !Aligned(b.length) || b.key == 0 || b.mode > 1 || b.flag > 1 ||
        (int32_t)b.timeout < 0 || b.reserved != 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DmDeviceArea *area = DmAreaOf(context);
    OxsStatus status = 0;
    if (!area->cloneOn || area->key != b.key || area->hostManagedCopy) {
        status = OXS_STATUS_BUSY;
    } else if (b.length != 0) {
        if (RunExists(area)) {
            status = OXS_STATUS_WRONG_STATE;
        } else {
            // Copies begun before the run do not move its window, so they have to finish first.
            DmWaitForBlockCopies(area);
            int64_t timer = -1;
            // The timeout is in seconds and 0 sets no timer. The timer is armed before the run is
            // recorded, so a failure leaves no run behind.
            if (b.timeout > 0 &&
                (timer = ZarvoTimeout((uint64_t)b.timeout * 1000000, RunExpired, area)) < 0) {
                status = OXS_STATUS_NO_TIMER;
            } else {
                // All fields change in one lock hold, so a write passing the window gate sees
                // either no run or a complete one.
                ZarvoPlatformLock(&area->lock);
                area->runTimer = timer;
                area->runStart = b.offset;
                area->runLength = b.length;
                area->sessionLength = b.length;
                area->runMode = b.mode;
                area->runDeadline = b.timeout > 0 ? (int64_t)(NowMs() + (uint64_t)b.timeout * 1000) : -1;
                area->copiedUpTo = b.offset;
                // The window starts at the run's first byte. Writes touching it wait, those wholly
                // above go to the source only, since the copy will bring them over, and those
                // below go to both devices.
                area->windowLength = kDefaultChunk;
                area->runAborted = 0;
                area->runFinished = 0;
                ZarvoPlatformUnlock(&area->lock);
            }
        }
    } else if (!RunExists(area)) {
        status = OXS_STATUS_WRONG_STATE;
    } else if (b.mode != area->runMode ||
               (b.mode == 0 && (b.offset < area->runStart || b.offset > area->runStart + area->runLength))) {
        // The end must name the mode the run was started with; in mode 0 its offset must also lie
        // within the run, both ends included.
        status = OXS_STATUS_BUSY;
    } else {
        // An end waits for the copies of the run to stop first.
        DmWaitForBlockCopies(area);
        // With the flag set, a run that has copied nothing also counts as reached. A run from 0
        // that has copied 512 KiB and is ended at 1 MiB has not reached its end.
        bool reached = area->copiedUpTo >= b.offset || (b.flag && area->copiedUpTo == area->runStart);
        CancelTimer(area);
        // This only changes the status returned; the run is ended below either way.
        if (!reached)
            status = OXS_STATUS_WAITED;
        AbortRun(area);
        ClearRun(area);
    }
    GpxDeviceClose(context);
    return status;
}
