// The requester frames of the commands running now: a short list (one frame
// per command in progress) guarded by zarvoLock.
#include "requester.h"

#include "zarvo_sync.h"

static OxsRequesterFrame *requesterFrames;

void OxsRequesterEnter(OxsRequesterFrame *frame, void *requester)
{
    frame->thread = ZarvoCurrentThreadId();
    frame->requester = requester;
    ZarvoPlatformLock(&zarvoLock);
    frame->next = requesterFrames;
    requesterFrames = frame;
    ZarvoPlatformUnlock(&zarvoLock);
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

void *OxsCurrentRequester(void)
{
    int64_t thread = ZarvoCurrentThreadId();
    void *requester = nullptr;
    ZarvoPlatformLock(&zarvoLock);
    // Newest first: a nested command of the same thread is the inner frame.
    for (OxsRequesterFrame *frame = requesterFrames; frame; frame = frame->next) {
        if (frame->thread == thread) {
            requester = frame->requester;
            break;
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
    return requester;
}
