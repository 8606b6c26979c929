// zarvomig: drives migrations from the command line.
#include "mig_cli.h"

int main(int argc, char **argv)
{
    MigCli_UseTextStdout();
    int code = MigCli_Main(argc, argv);
    fflush(stdout);
    return code;
}
