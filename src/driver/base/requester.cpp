// The requester frames of the commands running now: a short list (one frame
// per command in progress) guarded by zarvoLock, with the waits registered
// for each. A pass that ends waits marks them under the lock and runs their
// wakes outside it (a wake takes the waiter's own lock); `waking` keeps a
// wait registered until its wake has run, so that its end may free it.
#include "requester.h"

#include "zarvo_sync.h"

static OxsRequesterFrame *requesterFrames;

void OxsRequesterEnterFor(OxsRequesterFrame *frame, void *requester, void *request)
{
    frame->thread = ZarvoCurrentThreadId();
    frame->requester = requester;
    frame->request = request;
    frame->waits = nullptr;
    frame->gone = 0;
    frame->ended = 0;
    frame->cancelSeen = 0;
    ZarvoPlatformLock(&zarvoLock);
    frame->next = requesterFrames;
    requesterFrames = frame;
    ZarvoPlatformUnlock(&zarvoLock);
}

void OxsRequesterEnter(OxsRequesterFrame *frame, void *requester)
{
    OxsRequesterEnterFor(frame, requester, nullptr);
}

void OxsRequesterLeave(OxsRequesterFrame *frame)
{
    ZarvoPlatformLock(&zarvoLock);
    for (OxsRequesterFrame **at = &requesterFrames; *at; at = &(*at)->next) {
        if (*at == frame) {
            *at = frame->next;
            break;
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
}

// The calling thread's innermost frame; zarvoLock held.
static OxsRequesterFrame *CurrentFrameLocked(void)
{
    int64_t thread = ZarvoCurrentThreadId();
    // Newest first: a nested command of the same thread is the inner frame.
    for (OxsRequesterFrame *frame = requesterFrames; frame; frame = frame->next)
        if (frame->thread == thread)
            return frame;
    return nullptr;
}

void *OxsCurrentRequester(void)
{
    ZarvoPlatformLock(&zarvoLock);
    OxsRequesterFrame *frame = CurrentFrameLocked();
    void *requester = frame ? frame->requester : nullptr;
    ZarvoPlatformUnlock(&zarvoLock);
    return requester;
}

// ---- callers going away ------------------------------------------------------------------------

typedef int32_t (*FrameMatch)(const OxsRequesterFrame *frame, const void *key);

static int32_t RequestIs(const OxsRequesterFrame *frame, const void *key)
{
    return frame->request != nullptr && frame->request == key;
}

static int32_t RequesterIs(const OxsRequesterFrame *frame, const void *key)
{
    return frame->requester != nullptr && frame->requester == key;
}

// Marks the matching frames and their waits gone, runs the waits' wakes
// outside the lock and, for a cancel, tells the frames' entries it is done.
static void EndCallers(FrameMatch matches, const void *key, int32_t cancel)
{
    OxsCallerWait *woken = nullptr;
    ZarvoPlatformLock(&zarvoLock);
    for (OxsRequesterFrame *frame = requesterFrames; frame; frame = frame->next) {
        if (!matches(frame, key))
            continue;
        frame->gone = 1;
        for (OxsCallerWait *wait = frame->waits; wait; wait = wait->next) {
            if (wait->gone)
                continue;
            wait->gone = 1;
            wait->waking = 1;
            wait->nextWoken = woken;
            woken = wait;
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
    for (OxsCallerWait *wait = woken; wait; wait = wait->nextWoken)
        wait->wake(wait->argument);
    ZarvoPlatformLock(&zarvoLock);
    while (woken) {
        OxsCallerWait *wait = woken;
        woken = wait->nextWoken; // before the wait may go
        wait->waking = 0;
    }
    // The entry of a cancelled request waits for this before it completes
    // the request, so its frame is still listed.
    if (cancel)
        for (OxsRequesterFrame *frame = requesterFrames; frame; frame = frame->next)
            if (matches(frame, key))
                frame->cancelSeen = 1;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
}

void OxsRequestCancelled(void *request)
{
    EndCallers(RequestIs, request, 1);
}

void OxsRequesterGone(void *requester)
{
    EndCallers(RequesterIs, requester, 0);
}

void OxsRequesterAwaitCancel(OxsRequesterFrame *frame)
{
    ZarvoPlatformLock(&zarvoLock);
    while (!frame->cancelSeen)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    ZarvoPlatformUnlock(&zarvoLock);
}

int32_t OxsRequesterEnded(OxsRequesterFrame *frame)
{
    ZarvoPlatformLock(&zarvoLock);
    int32_t ended = frame->ended;
    ZarvoPlatformUnlock(&zarvoLock);
    return ended;
}

// ---- waits -------------------------------------------------------------------------------------

int32_t OxsCallerWaitBegin(OxsCallerWait *wait, void (*wake)(void *argument), void *argument)
{
    wait->wake = wake;
    wait->argument = argument;
    wait->next = nullptr;
    wait->nextWoken = nullptr;
    wait->gone = 0;
    wait->waking = 0;
    ZarvoPlatformLock(&zarvoLock);
    OxsRequesterFrame *frame = CurrentFrameLocked();
    wait->frame = frame;
    if (frame != nullptr && frame->gone) {
        wait->gone = 1;
    } else if (frame != nullptr) {
        wait->next = frame->waits;
        frame->waits = wait;
    }
    ZarvoPlatformUnlock(&zarvoLock);
    return wait->gone ? 0 : 1;
}

int32_t OxsCallerWaitGone(const OxsCallerWait *wait)
{
    return wait->gone;
}

void OxsCallerWaitEnd(OxsCallerWait *wait, int32_t gaveUp)
{
    OxsRequesterFrame *frame = wait->frame;
    if (frame == nullptr)
        return;
    ZarvoPlatformLock(&zarvoLock);
    for (OxsCallerWait **at = &frame->waits; *at; at = &(*at)->next) {
        if (*at == wait) {
            *at = wait->next;
            break;
        }
    }
    while (wait->waking)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    if (gaveUp && wait->gone)
        frame->ended = 1;
    ZarvoPlatformUnlock(&zarvoLock);
}
