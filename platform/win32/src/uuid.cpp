/*
 * Fills a UUID with 16 random bytes from the kernel, then stamps the version and variant bits over
 * them.
 */
#include "qvwin/rpcdce.h"

#include <sys/random.h>

#include <string.h>

RPC_STATUS UuidCreate(UUID *uuid)
{
    if (!uuid)
        return RPC_S_OK;
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    // Data3 is stored low byte first, so its top nibble sits in byte 7: 0xA7 becomes 0x47.
    bytes[7] = static_cast<unsigned char>((bytes[7] & 0x0F) | 0x40); // version 4 in Data3's high nibble
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // the variant
    memcpy(uuid, bytes, sizeof bytes);
    return RPC_S_OK;
}
