// A second process of the KMD tests: `kmd_client PROPERTY NAME VALUE FIELD
// [hold]` sets one record ("v" = FIELD) and flushes it; with "hold" it keeps
// the change pending (and the kernel/user lock held), writes "ready" and
// waits to be killed. The machine comes from QV_MACHINE.
#include "kmd.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    if (Kmd_Open(&kmd, &error) != 0)
        return 3;
    KmdPair key = {argv[2], argv[3]};
    KmdPair field = {const_cast<char *>("v"), argv[4]};
    if (Kmd_SetRecord(kmd, argv[1], &key, 0, &field, 1, &error) != 0)
        return 4;
    if (argc > 5 && strcmp(argv[5], "hold") == 0) {
        printf("ready\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    return Kmd_Close(kmd, &error) == 0 ? 0 : 5;
}
