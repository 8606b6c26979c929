// zarvomigcl: the migration resources of a failover cluster's groups.
#include "zarvomigcl.h"

int main(int argc, char **argv)
{
    return MigCl_Main(argc, argv);
}
