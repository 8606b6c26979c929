// The yes/no question of the command-line tools.
#include "mig_cli.h"

#include <string.h>
#include <strings.h>

namespace
{

const char *offer_of(int kind)
{
    return kind == CLI_PROMPT_DEFAULT_YES  ? "[yes]/no"
           : kind == CLI_PROMPT_DEFAULT_NO ? "yes/[no]"
                                           : "yes/no";
}

// One line without its line end; false at the end of input. A line longer
// than the buffer is read to its end and comes back as `overlong`.
bool read_answer(char *line, size_t size, bool *overlong)
{
    *overlong = false;
    if (!fgets(line, static_cast<int>(size), stdin))
        return false;
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
        line[--length] = '\0';
    } else if (!feof(stdin)) {
        *overlong = true;
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    if (length > 0 && line[length - 1] == '\r')
        line[--length] = '\0';
    return true;
}

} // namespace

int CliPromptYesNo(void *, int kind)
{
    for (;;) {
        printf("%s %s: ", "", offer_of(kind));
        fflush(stdout);
        char line[81];
        bool overlong = false;
        if (!read_answer(line, sizeof line, &overlong))
            return 0;
        if (overlong)
            continue;
        if (line[0] == '\0' && kind == CLI_PROMPT_DEFAULT_YES)
            return 1;
        if (line[0] == '\0' && kind == CLI_PROMPT_DEFAULT_NO)
            return 0;
        if (strcasecmp(line, "yes") == 0 || strcasecmp(line, "y") == 0)
            return 1;
        if (strcasecmp(line, "no") == 0 || strcasecmp(line, "n") == 0)
            return 0;
    }
}
