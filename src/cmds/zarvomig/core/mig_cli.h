// Console helpers of the migration tools' command lines: the yes/no question
// and the table heading.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The offers of CliPromptYesNo.
#define CLI_PROMPT_NO_DEFAULT 0  // "yes/no"
#define CLI_PROMPT_DEFAULT_YES 1 // "[yes]/no"
#define CLI_PROMPT_DEFAULT_NO 2  // "yes/[no]"

// Asks after the caller's question: prints " <offer>: " and reads a line of
// standard input (79 characters at most; a longer line asks again). "yes"
// or "y" gives 1, "no" or "n" 0 (any case); an empty line the default of
// kinds 1 and 2; anything else asks again. The end of standard input answers
// no, so a run without a console never waits for an answer that cannot come.
int CliPromptYesNo(void *unused, int kind);

// Prints a table heading to `out`. Before the first "%" of `format`, '^' asks
// for a line of '=' over the whole width and '_' for one under each column;
// any other character there is printed as it is. Each "%-*s" (left-aligned)
// or "%*s" (right-aligned) takes a width and a text and prints one column,
// with two blanks between columns; what follows the last conversion (the
// line end) ends the heading line. Returns the heading's width.
int CliPrintHeaderTo(FILE *out, const char *format, ...);
// The same on standard output.
int CliPrintHeader(const char *format, ...);
#define Oxav_PrintTableHeading CliPrintHeader

#ifdef __cplusplus
}
#endif
