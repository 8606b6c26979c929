// Bounded allocation of command buffers.
#include "command_buffer.h"

#include "zarvo_sync.h"

void *ZarvoAllocateAttempts(size_t bytes, uint32_t flags, int32_t attempts)
{
    flags &= ZARVO_MALLOC_ZERO | ZARVO_MALLOC_PAGED;
    for (int32_t attempt = 1;; attempt++) {
        void *block = ZarvoPlatformMalloc(bytes, flags, ZARVO_TAG_A);
        // The test follows the allocation, so a count of zero or less still gets one try, and no
        // delay follows the last: 6 attempts wait 5 times at most.
        if (block || attempt >= attempts)
            return block;
        ZarvoDelayOneSecond();
    }
}

void *ZarvoAllocateCommandBuffer(size_t bytes, uint32_t flags)
{
    return ZarvoAllocateAttempts(bytes, flags & ZARVO_MALLOC_ZERO, ZARVO_COMMAND_ALLOC_ATTEMPTS);
}
