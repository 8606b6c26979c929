// OxaZarSrv: the product service.
#include "qvsvc_shell.h"

int main(int argc, char **argv)
{
    return QvsvcProgramMain(argc, argv);
}
