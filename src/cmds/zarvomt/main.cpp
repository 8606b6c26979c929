// zarvomt: the administration command line of Quorvanel.
#include "zarvomt.h"

int main(int argc, char **argv)
{
    return ZarvomtMain(argc, argv);
}
