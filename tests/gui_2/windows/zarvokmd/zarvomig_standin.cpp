// Stands in for the migration tool's "info -all": prints what that command
// prints through a pipe (each line end a carriage return and line feed) for
// the case ZARVOMIG_STANDIN names, and exits as it does. "none": no
// migrations; "stopped": the service warning first; "pending": a table of
// one migration; "failed": a read that failed (exit 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "info") != 0 || strcmp(argv[2], "-all") != 0)
        return 3;
    const char *mode = getenv("ZARVOMIG_STANDIN");
    mode = mode ? mode : "none";
    if (strcmp(mode, "stopped") == 0)
        fputs("\r\nWarning: Oxa Quorvanel Migration Service was found not to be running\r\n\r\n", stdout);
    if (strcmp(mode, "none") == 0 || strcmp(mode, "stopped") == 0) {
        fputs("\r\nNo migrations found.\r\n\r\n", stdout);
        return 0;
    }
    if (strcmp(mode, "pending") == 0) {
        fputs("\r\n=====================================================\r\n"
              "Hnd    Source     Target     Tech  State\r\n"
              "=====  =========  =========  ====  =======\r\n"
              "    1  harddisk0  harddisk3  TEST  syncing\r\n\r\n",
              stdout);
        return 0;
    }
    fputs("\r\nNo migrations found.\r\n\r\n", stdout);
    return 1;
}
