// A program of the machine that ends with ExitProcess(N), N its argument,
// after printing its environment variables named by the other arguments
// ("NAME=value", "NAME unset").
#include "qvwin/processthreadsapi.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        const char *value = std::getenv(argv[i]);
        if (value)
            std::printf("%s=%s\n", argv[i], value);
        else
            std::printf("%s unset\n", argv[i]);
    }
    ExitProcess(argc > 1 ? static_cast<UINT>(std::strtoul(argv[1], nullptr, 0)) : 0);
}
