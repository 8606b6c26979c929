// The machine's rundll32.exe: runs an entry of a system library by
// "library,entry" with the rest of the command line. The entries it knows:
// setupapi's InstallHinfSection.
#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/setupapi.h"

#include <cstdio>
#include <string>
#include <strings.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rundll32 library,entry [arguments]\n");
        ExitProcess(87); // ERROR_INVALID_PARAMETER
    }
    std::string target = argv[1], rest;
    for (int i = 2; i < argc; ++i)
        rest += (i > 2 ? " " : "") + std::string(argv[i]);
    if (strcasecmp(target.c_str(), "setupapi,InstallHinfSection") == 0 ||
        strcasecmp(target.c_str(), "setupapi.dll,InstallHinfSection") == 0) {
        InstallHinfSectionA(nullptr, nullptr, rest.c_str(), 0);
        ExitProcess(GetLastError());
    }
    std::fprintf(stderr, "rundll32: %s is not an entry of this machine's libraries\n", target.c_str());
    ExitProcess(126); // ERROR_MOD_NOT_FOUND
}
