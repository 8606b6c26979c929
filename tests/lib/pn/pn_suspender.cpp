// Suspends I/O on the devices named on its command line through the
// pseudo-name library (control word 0, operation word from QV_PN_LIMIT_MS,
// default 0), prints "suspended <result>", then waits for a line on standard
// input: "resume" resumes the same devices and prints "resumed <result>";
// end of input exits without resuming. The suspend tests' holder of a
// suspension, which they also kill.
#include "pn/oxazarpn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const char *limit = getenv("QV_PN_LIMIT_MS");
    int operation = limit ? atoi(limit) : 0;
    int result = oxavPnSuspendIO(0, operation, static_cast<uint32_t>(argc - 1), argv + 1);
    printf("suspended %d\n", result);
    fflush(stdout);
    char line[64];
    if (fgets(line, sizeof line, stdin) && strncmp(line, "resume", 6) == 0) {
        printf("resumed %d\n", oxavPnResumeIO(static_cast<uint32_t>(argc - 1), argv + 1));
        fflush(stdout);
    }
    return result;
}
