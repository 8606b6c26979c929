// Bounded allocation of command buffers.
#include "command_buffer.h"

#include "zarvo_sync.h"

#include "nt/kernel.h"

void *ZarvoAllocateCommandBuffer(size_t bytes, uint32_t flags)
{
    for (int attempt = 1;; attempt++) {
        void *block = ZarvoPlatformMalloc(bytes, flags & ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
        if (block || attempt >= ZARVO_COMMAND_ALLOC_ATTEMPTS)
            return block;
        LARGE_INTEGER second;
        second.QuadPart = -10 * 1000 * 1000;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
}
