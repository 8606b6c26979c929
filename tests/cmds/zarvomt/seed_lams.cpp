// zarvomt_seed_lams: writes the module list files of the machine the
// process belongs to from its multipath driver, as a management method
// would. `make demo` runs it after boot, until the product service does.
#if __has_include("oxav_mpapi/lam.h")
#include "oxav_mpapi/lam.h"
#define SEED_CAN_WRITE 1
#endif

#include <stdio.h>

int main()
{
#ifdef SEED_CAN_WRITE
    unsigned result = LamSaveLamsFile();
    if (result != 0)
        fprintf(stderr, "zarvomt_seed_lams: the module list was not written (0x%x)\n", result);
    return result == 0 ? 0 : 1;
#else
    fprintf(stderr, "zarvomt_seed_lams: this build has no array identification to write the module list\n");
    return 2;
#endif
}
