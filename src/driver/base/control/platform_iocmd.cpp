// The kernel/user lock commands.
#include "platform_iocmd.h"

#include <cstring>

#include "kmd_lock.h"

#include "oxav_mpapi/base_iocmd.h"

OxsStatus ZxKuLockIocmd(const void *name, uint32_t length, int32_t acquire)
{
    if (!name || length != sizeof(KuLockName))
        return OXS_STATUS_BAD_SIZE;
    // The name is compared on its first 31 characters; an unterminated
    // record is read no further than its 32 bytes.
    KuLockName lock;
    memcpy(&lock, name, sizeof lock);
    lock.name[sizeof lock.name - 1] = '\0';
    return acquire ? ZxKuLockTake(lock.name) : ZxKuLockRelease(lock.name);
}

OxsStatus ZarvoWinPlatformIocmd(uint32_t command, void *data, uint32_t length)
{
    switch (command) {
    case OXS_IOCMD_KULOCK_ACQUIRE:
        return ZxKuLockIocmd(data, length, 1);
    case OXS_IOCMD_KULOCK_RELEASE:
        return ZxKuLockIocmd(data, length, 0);
    default:
        return OXS_STATUS_UNKNOWN_COMMAND;
    }
}
