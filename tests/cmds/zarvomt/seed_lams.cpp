// zarvomt_seed_lams: writes the module list files of the machine the
// process belongs to from its multipath driver, as a management method
// would. `make demo` runs it after boot, until the product service does.
#include "oxav_mpapi/lam.h"

#include <stdio.h>

int main()
{
    unsigned result = LamSaveLamsFile();
    if (result != 0)
        fprintf(stderr, "zarvomt_seed_lams: the module list was not written (0x%x)\n", result);
    return result == 0 ? 0 : 1;
}
