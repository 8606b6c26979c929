// The keyword parser the command-line tools share. A tool describes every
// keyword it knows in one table of CliKeyword entries (ended by an entry
// with a null name), copies it into writable memory, hands it to
// CliUseKeywords and runs CliParseKeywords once; afterwards it asks the
// table, never the raw arguments, what was given.
//
// Matching ignores the case of "A" to "Z" only. The parser writes the
// `present` flags and the value slots of the table; nothing here locks (a
// tool parses once, on one thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Kinds of a keyword (the parser's own codes).
#define CLI_INT_ARG 0        // keyword, then an argument holding an integer
#define CLI_STRING_ARG 1     // keyword, then an argument holding a text
#define CLI_WORDS_ARG 2      // keyword, then the arguments up to the next keyword, joined
#define CLI_COMMAND 3        // a command word
#define CLI_HELP 4           // the help keyword
#define CLI_VALUE 6          // keyword=text
#define CLI_INT_VALUE 7      // keyword=integer
#define CLI_OPTIONAL_VALUE 8 // keyword alone or keyword=text
#define CLI_OPTIONAL_ARG 9   // keyword, then a text argument unless a dash option follows
#define CLI_FLAG 10          // keyword without a value

typedef struct CliKeyword {
    const char *name;
    const char *alias;       // a second accepted form, or ""
    const char *description; // quoted in the used-multiple-times error
    uint32_t kind;
    void *value;       // char * slot (kinds 1, 2, 6, 8, 9) or int32_t slot (0, 7); unused otherwise
    const char *usage; // command usage; for an option quoted in the without-a-value error
    int32_t present;   // 1 once the keyword was on the command line
    int32_t commandId; // of a command or help entry
    int32_t optionId;  // of an option entry
} CliKeyword;

#ifdef __cplusplus
static_assert(sizeof(CliKeyword) == 64, "a keyword entry is 64 bytes");
#endif

// Results of CliParseKeywords.
#define CLI_ERR_NO_VALUE 10     // a kind 0 to 2 keyword without its argument
#define CLI_ERR_DUPLICATE 11    // a keyword given twice
#define CLI_ERR_UNRESOLVED 12   // an argument that names no keyword
#define CLI_ERR_BAD_VALUE 13    // keyword=value whose value does not convert
#define CLI_ERR_NOT_INTEGER 14  // a kind 0 argument that does not convert
#define CLI_ERR_NO_STRING 15    // a kind 1 or 2 value that cannot be stored
#define CLI_ERR_NEEDS_VALUE 16  // a kind 6 or 7 keyword without "="
#define CLI_ERR_EMPTY_VALUE 18  // keyword= with nothing after "="
#define CLI_ERR_TWO_COMMANDS 19 // a second command word

#define CLI_ERROR_TEXT_BYTES 512

// The error record of quiet mode: written at most once per run.
typedef struct CliParseErrorRecord {
    int32_t recorded;
    char message[CLI_ERROR_TEXT_BYTES];
} CliParseErrorRecord;

extern CliParseErrorRecord CliParseError;
// Set: parse errors are printed to standard error; clear: they are stored in
// CliParseError. Set at start.
extern int cliPrintErrors;

// The table every call below works on.
void CliUseKeywords(CliKeyword *table);
CliKeyword *CliKeywords(void);

// 0 when the arguments were accepted, else one of the CLI_ERR codes. argv[0]
// is the program path.
int CliParseKeywords(int argc, char **argv);
// The same walk; a non-null `table` (one a tool builds at run time) becomes
// the table every call works on first.
#ifdef __cplusplus
int CliParseOptions(int count, char **tokens, CliKeyword *table = nullptr);
#else
int CliParseOptions(int count, char **tokens, CliKeyword *table);
#endif
// Whether `token` names entry `index` of the table: its name or alias, or for
// the name=value kinds the part before "=".
int CliMatchOption(const char *token, int index);
// Index of the first entry before the first command entry whose name or alias
// equals `text`; -1 when none.
int CliFindOption(const char *text);
// 1 when the first entry carrying `optionId` is present.
int CliOptionPresent(int32_t optionId);
// Index of the first present command entry in table order; -1 when none.
int CliPresentCommand(void);
// Joins arguments[first..] up to the next keyword or dash argument into a new
// text stored in *slot; *last receives the index of the last one taken.
// 0, or 4 when the text cannot be allocated.
int CliJoinArgs(char **arguments, int count, int first, char **slot, int *last);
// The same, but *last is `start` when no word was taken (the value is then
// empty).
int CliJoinValueWords(char **tokens, int count, int start, char **slot, int *last);
// A count of days, or of hours with "h"/"H": 0 and the hours; 9 for a
// malformed text, 13 for one out of range.
int CliParseAgingPeriod(const char *text, int32_t *hours);
// The comparison rule of the parser: same length, equal after folding A-Z.
int CliTextEquals(const char *a, const char *b);
// Ordering comparisons folding A-Z only: 0 for the same address, -1 when only
// `a` is absent, 1 when only `b` is, else the difference of the first
// differing folded characters (0 at a common end). CliStrNICmp looks at `n`
// characters at most (0 for n = 0).
int CliStrICmp(const char *a, const char *b);
int CliStrNICmp(const char *a, const char *b, size_t n);
