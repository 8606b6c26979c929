// Prints its arguments but the last, one a line, and ends with the last as
// its exit code.
#include "qvwin/processthreadsapi.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        std::printf("%s\n", argv[i]);
    std::fflush(stdout);
    ExitProcess(argc > 1 ? static_cast<UINT>(std::atoi(argv[argc - 1])) : 0);
}
