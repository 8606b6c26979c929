// A second process of the engine's machine tests: `wolt_client OPERATION
// HANDLE` runs one operation (sync, abort, cleanup, recover) on the
// migration of HANDLE, `wolt_client setup SOURCE TARGET` sets a TEST
// migration up; each prints "result code" and exits with 0 on success. The
// machine comes from QV_MACHINE.
#include "wolt_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    uint32_t handle = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)), code = 0, result = 0;
    if (strcmp(argv[1], "setup") == 0 && argc > 3) {
        MigCliSetupParams params = {};
        result = WoltApi_Setup(WOLT_TECH_TEST, argv[2], argv[3], &params, &handle, &code);
    } else if (strcmp(argv[1], "sync") == 0)
        result = WoltApi_Sync(&handle, &code);
    else if (strcmp(argv[1], "abort") == 0)
        result = WoltApi_Abort(&handle, &code);
    else if (strcmp(argv[1], "cleanup") == 0)
        result = WoltApi_Cleanup(&handle, 0, 0, &code);
    else if (strcmp(argv[1], "recover") == 0)
        result = WoltApi_Recover(&handle, &code);
    else
        return 2;
    printf("%u %u\n", result, code);
    return result == 0 ? 0 : 1;
}
