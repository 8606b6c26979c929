// The platform's base commands: the commands of module "oxav" that the
// portable core leaves to the platform (the kernel/user lock commands), and
// that a multipath control device serves as well. PASSIVE_LEVEL, in the
// requester's thread.
#pragma once

#include <cstdint>

#include "oxav_mpapi/iocmd.h"

// 1024 (take) and 1025 (release) of a kernel/user lock, else
// OXS_STATUS_UNKNOWN_COMMAND.
OxsStatus ZarvoWinPlatformIocmd(uint32_t command, void *data, uint32_t length);
// Take (acquire 1) or release a kernel/user lock for the calling process;
// the record is a 32-byte KuLockName (else OXS_STATUS_BAD_SIZE).
OxsStatus ZxKuLockIocmd(const void *name, uint32_t length, int32_t acquire);
