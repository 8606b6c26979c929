// A second process of the removal tests. `removal_client inuse HEX N` runs
// the in-use test of the identity (128 hexadecimal digits) N times and
// prints "<status> <in use>" for each; `removal_client openmutex` opens the
// removal test's mutex and prints the Win32 error (0 when it opened). The
// machine comes from QV_MACHINE.
#include "oxav_removal.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "inuse") == 0 && strlen(argv[2]) == 128) {
        OxsDevIdUnion identity;
        auto *bytes = reinterpret_cast<unsigned char *>(&identity);
        for (int i = 0; i < 64; ++i) {
            char digits[3] = {argv[2][2 * i], argv[2][2 * i + 1], 0};
            bytes[i] = static_cast<unsigned char>(strtoul(digits, nullptr, 16));
        }
        for (int n = atoi(argv[3]); n > 0; --n) {
            int32_t inUse = -1;
            uint32_t error = 0;
            int status = platf_OxavCoreDeviceInUse(&identity, &inUse, &error);
            printf("%d %d\n", status, inUse);
        }
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "openmutex") == 0) {
        HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, OXAV_DEV_IN_USE_LOCK_NAME);
        printf("%u\n", mutex ? 0u : static_cast<unsigned>(GetLastError()));
        return 0;
    }
    return 2;
}
