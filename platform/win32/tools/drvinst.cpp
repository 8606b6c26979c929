// The machine's drvinst.exe: started by the PnP manager for a device that
// arrived without a driver; installs the driver store's best package for it.
// Exit 0 installed, else the Windows error (ERROR_NO_COMPAT_DRIVERS: no
// stored package matches).
#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/qvsim.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drvinst INSTANCE-ID\n");
        ExitProcess(87); // ERROR_INVALID_PARAMETER
    }
    if (QvInstallNewDevice(argv[1])) {
        std::printf("drvinst: %s: installed a stored driver package\n", argv[1]);
        ExitProcess(0);
    }
    DWORD error = GetLastError();
    if (error != 0xE0000228) // ERROR_NO_COMPAT_DRIVERS: nothing to say
        std::printf("drvinst: %s: not installed (error 0x%x)\n", argv[1], error);
    ExitProcess(error);
}
