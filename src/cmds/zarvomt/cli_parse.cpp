// The shared keyword parser: one walk over the arguments against the tool's
// table, marking what it finds and storing values in the entries' slots.
#include "cli_parse.h"

#include "oxav_mpapi/oxav_util.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns a command line into marks and values in a keyword table. CliUseKeywords or CliParseOptions
// sets g_table; CliParseKeywords then compares the arguments with its entries, sets `present` and
// stores converted or copied values through the slots. CliFindOption and the word joiner read the
// same table to tell a value from the next keyword. CliOptionPresent and CliPresentCommand answer
// from the flags, so they are of use only after the parse. Errors in the arguments pass through
// parse_error, which prints or records the message and returns the code to hand on.
CliParseErrorRecord CliParseError;
int cliPrintErrors = 1;

namespace
{

// Borrowed, not copied: the table has to outlive every call that reads it. Null until
// CliUseKeywords is called.
CliKeyword *g_table;

char fold(char c)
{
    // Unlike tolower, this does not depend on the locale, and bytes outside "A" to "Z" stay as
    // they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first `length` characters of `a` against the whole of `b`.
bool equals_counted(const char *a, size_t length, const char *b)
{
    // The length test keeps the loop inside `b`, while `a` may run on: for "size=5" with length 4
    // only "size" is compared.
    if (!a || !b || strlen(b) != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool begins_with(const char *text, const char *prefix)
{
    size_t n = strlen(prefix);
    // Without the test for 0, an empty prefix would match every text.
    if (n == 0 || strlen(text) < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (fold(text[i]) != fold(prefix[i]))
            return false;
    return true;
}

bool has_alias(const CliKeyword *e)
{
    return e->alias && *e->alias;
}

bool takes_assignment(uint32_t kind)
{
    return kind == CLI_VALUE || kind == CLI_INT_VALUE || kind == CLI_OPTIONAL_VALUE;
}

bool matches(const CliKeyword *e, const char *arg)
{
    if (CliTextEquals(arg, e->name) || (has_alias(e) && CliTextEquals(arg, e->alias)))
        return true;
    if (!takes_assignment(e->kind))
        return false;
    // Only the first "=" splits the token: "out=a=b" is compared as "out", and its value is "a=b".
    // A token without "=" is compared whole, so a keyword lacking its value still matches and gets
    // its own error later.
    const char *eq = strchr(arg, '=');
    size_t n = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
    return equals_counted(arg, n, e->name) || (has_alias(e) && equals_counted(arg, n, e->alias));
}

// "-" alone or followed by a non-digit; "-5" is a value.
bool is_dash_option(const char *text)
{
    // The cast matters because isdigit is undefined for negative values, which a plain char above
    // 127 can have.
    return text[0] == '-' && (text[1] == '\0' || !isdigit(static_cast<unsigned char>(text[1])));
}

// Whether `text` names any keyword, as the word joiner stops at one.
bool names_keyword(const char *text)
{
    // Unlike CliFindOption, this walk goes through the whole table, so command words end a joined
    // value too.
    for (const CliKeyword *e = g_table; e && e->name; ++e) {
        if (CliTextEquals(text, e->name) || (has_alias(e) && CliTextEquals(text, e->alias)))
            return true;
        // The range test relies on the codes 6 to 8 being adjacent. A prefix is enough here: with
        // a keyword "id" of such a kind, both "id=3" and "idle" end the joined words.
        if (e->kind >= CLI_VALUE && e->kind <= CLI_OPTIONAL_VALUE &&
            (begins_with(text, e->name) || (has_alias(e) && begins_with(text, e->alias))))
            return true;
    }
    return false;
}

// Prints or records one message, cut to 511 characters either way, and
// hands back the code.
__attribute__((format(printf, 2, 3))) int parse_error(int code, const char *format, ...)
{
    char text[CLI_ERROR_TEXT_BYTES];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // In quiet mode the first message stays and later ones are dropped. Both paths fall through to
    // the same return, so a caller can report and leave in one statement.
    if (cliPrintErrors) {
        fputs(text, stderr);
    } else if (!CliParseError.recorded) {
        memcpy(CliParseError.message, text, sizeof text);
        CliParseError.recorded = 1;
    }
    return code;
}

int duplicate_error(const CliKeyword *e)
{
    if (!has_alias(e))
        return parse_error(CLI_ERR_DUPLICATE, "ERROR: %s [%s] is used multiple times\n", e->description,
                           e->name);
    return parse_error(CLI_ERR_DUPLICATE, "ERROR: %s [%s | %s] is used multiple times\n", e->description,
                       e->name, e->alias);
}

void store_text(CliKeyword *e, char *text)
{
    // Takes ownership of `text`: it goes to the slot, whose reader then holds a heap text, or is
    // freed when the entry has no slot.
    if (e->value)
        *static_cast<char **>(e->value) = text;
    else
        free(text);
}

} // namespace

void CliUseKeywords(CliKeyword *table)
{
    g_table = table;
}

CliKeyword *CliKeywords(void)
{
    return g_table;
}

int CliTextEquals(const char *a, const char *b)
{
    // A null text equals nothing, not even another null; CliStrICmp by contrast gives 0 for two
    // nulls.
    return a && b && equals_counted(a, strlen(a), b);
}

int CliStrNICmp(const char *a, const char *b, size_t n)
{
    if (a == b || n == 0)
        return 0;
    if (!b)
        return 1;
    if (!a)
        return -1;
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned characters, so bytes above 127 sort after ASCII. "Abc" against
        // "abd" gives -1 for n = 3 and 0 for n = 2.
        int d = static_cast<unsigned char>(fold(a[i])) - static_cast<unsigned char>(fold(b[i]));
        // Testing `a` alone for the end is enough: with d at 0, `b` ends at the same place.
        if (d != 0 || a[i] == '\0')
            return d;
    }
    return 0;
}

int CliStrICmp(const char *a, const char *b)
{
    return CliStrNICmp(a, b, SIZE_MAX);
}

int CliMatchOption(const char *token, int index)
{
    // There is no upper check, so `index` must not lie beyond the table's end entry.
    return g_table && index >= 0 && token && matches(&g_table[index], token);
}

int CliParseOptions(int count, char **tokens, CliKeyword *table)
{
    if (table)
        CliUseKeywords(table);
    return CliParseKeywords(count, tokens);
}

int CliParseKeywords(int argc, char **argv)
{
    if (!g_table || !argv)
        return CLI_ERR_UNRESOLVED;
    bool help = false;
    // Help anywhere on the line changes the whole walk: keywords are only marked, no value is
    // taken, and repeated or unknown arguments raise no error.
    for (int i = 0; i < argc; ++i)
        if (argv[i] && (CliTextEquals(argv[i], "help") || CliTextEquals(argv[i], "-h")))
            help = true;
    if (argc < 2)
        return 0;
    int command = -1;
    for (int pos = 1; pos < argc; ++pos) {
        if (!argv[pos]) {
            if (help)
                continue;
            return parse_error(CLI_ERR_UNRESOLVED, "ERROR: Invalid option \"%s\" - cannot resolve \n", "");
        }
        bool matched = false;
        bool nextArgument = false;
        for (int j = 0; g_table[j].name && !nextArgument && pos < argc; ++j) {
            CliKeyword *e = &g_table[j];
            const char *arg = argv[pos];
            if (!matches(e, arg))
                continue;
            matched = true;
            if (help) {
                e->present = 1;
                nextArgument = true;
                continue;
            }
            // Name and alias share one entry, so giving both counts as a repeat. The check comes
            // before any store, so a text already in the slot is not overwritten. The walk does
            // not clear `present`, so the table must arrive with the flags at 0.
            if (e->present)
                return duplicate_error(e);
            uint32_t kind = e->kind;
            const char *eq = strchr(arg, '=');
            // An optional value without "=" is treated as a flag, and its slot keeps what it held.
            if (kind == CLI_FLAG || (kind == CLI_OPTIONAL_VALUE && !eq)) {
                e->present = 1;
                nextArgument = true;
                continue;
            }
            if (kind == CLI_OPTIONAL_ARG) {
                if (pos + 1 < argc && argv[pos + 1] && !is_dash_option(argv[pos + 1])) {
                    // The new kind is written to the table as well and remains there after the
                    // parse. "-5" is taken as the value here, while "-x" leaves the keyword
                    // standing alone.
                    e->kind = kind = CLI_STRING_ARG;
                } else {
                    e->present = 1;
                    nextArgument = true;
                    continue;
                }
            }
            if (kind == CLI_INT_ARG || kind == CLI_STRING_ARG || kind == CLI_WORDS_ARG) {
                // This also ensures that argv[pos + 1] exists and is not null for the cases below.
                // CliFindOption compares whole tokens, so "size=5" is accepted as a value even if
                // "size" is an option.
                if (pos + 1 >= argc || !argv[pos + 1] || CliFindOption(argv[pos + 1]) >= 0)
                    return parse_error(CLI_ERR_NO_VALUE, "ERROR: <%s> without a value. Should be: %s\n", arg,
                                       e->usage ? e->usage : "");
            }
            switch (kind) {
            case CLI_COMMAND:
                if (command >= 0)
                    return parse_error(CLI_ERR_TWO_COMMANDS,
                                       "ERROR: Multiple commands specified :  <%s> and <%s>.\n", e->name,
                                       g_table[command].name);
                command = j;
                e->present = 1;
                break;
            case CLI_INT_ARG: {
                int32_t number = 0;
                // The conversion runs even when the entry has no slot, so a bad number is reported
                // either way; on failure neither slot nor flag changes.
                if (OxavUtilStrToInt(argv[pos + 1], &number) != OXAV_STRTOINT_OK)
                    return parse_error(CLI_ERR_NOT_INTEGER,
                                       "ERROR: Non integer value (%s) supplied with %s\n", argv[pos + 1],
                                       arg);
                if (e->value)
                    *static_cast<int32_t *>(e->value) = number;
                e->present = 1;
                ++pos;
                break;
            }
            case CLI_STRING_ARG: {
                char *copy = strdup(argv[pos + 1]);
                if (!copy)
                    return parse_error(CLI_ERR_NO_STRING, "ERROR: Non string value (%s) supplied with %s.\n",
                                       argv[pos + 1], arg);
                store_text(e, copy);
                e->present = 1;
                ++pos;
                break;
            }
            case CLI_WORDS_ARG: {
                char *joined = nullptr;
                int last = pos;
                // With "-m two words -x" and "-m" at position 1, the joined text is "two words"
                // and `last` is 3, so the outer loop goes on at "-x".
                if (CliJoinValueWords(argv, argc, pos + 1, &joined, &last) != 0)
                    return parse_error(CLI_ERR_NO_STRING, "ERROR: Non string value (%s) supplied with %s.\n",
                                       argv[pos + 1], arg);
                store_text(e, joined);
                e->present = 1;
                // A first token the list cannot join is matched as itself.
                if (joined && joined[0])
                    pos = last;
                break;
            }
            case CLI_VALUE:
            case CLI_INT_VALUE:
            case CLI_OPTIONAL_VALUE:
                // CLI_OPTIONAL_VALUE without "=" was handled above, so this error concerns only
                // the other two kinds.
                if (!eq)
                    return parse_error(CLI_ERR_NEEDS_VALUE,
                                       "ERROR: No value specified with %s.  %s=<value> required.\n", arg,
                                       arg);
                if (kind == CLI_INT_VALUE) {
                    int32_t number = 0;
                    if (OxavUtilStrToInt(eq + 1, &number) != OXAV_STRTOINT_OK)
                        return parse_error(CLI_ERR_BAD_VALUE, "ERROR: Invalid value specified with %s \n",
                                           arg);
                    if (e->value)
                        *static_cast<int32_t *>(e->value) = number;
                    e->present = 1;
                } else {
                    if (!eq[1]) {
                        // Leaves out the closing "=": "name=" has length 5, so 4 characters are
                        // shown, with 127 as the upper limit.
                        int shown = static_cast<int>(strlen(arg)) - 1;
                        return parse_error(CLI_ERR_EMPTY_VALUE, "ERROR: \"%.*s\" value is not valid.\n",
                                           shown > 127 ? 127 : shown, arg);
                    }
                    // Without memory the option is left out and parsing goes on.
                    char *copy = strdup(eq + 1);
                    if (copy) {
                        store_text(e, copy);
                        e->present = 1;
                    }
                }
                break;
            // Reached by kinds without a case of their own, CLI_HELP among them.
            default:
                e->present = 1;
                nextArgument = true;
                break;
            }
        }
        if (!matched && !help)
            return parse_error(CLI_ERR_UNRESOLVED, "ERROR: Invalid option \"%s\" - cannot resolve \n",
                               argv[pos]);
    }
    // A line without a command word is accepted too; CliPresentCommand then returns -1.
    return 0;
}

int CliFindOption(const char *text)
{
    if (!g_table || !text)
        return -1;
    for (int i = 0; g_table[i].name && g_table[i].kind != CLI_COMMAND; ++i) {
        const CliKeyword *e = &g_table[i];
        if (CliTextEquals(text, e->name) || (has_alias(e) && CliTextEquals(text, e->alias)))
            return i;
    }
    return -1;
}

int CliOptionPresent(int32_t optionId)
{
    // Command and help entries are skipped so that whatever their optionId holds cannot be taken
    // for an option's.
    for (const CliKeyword *e = g_table; e && e->name; ++e)
        if (e->kind != CLI_COMMAND && e->kind != CLI_HELP && e->optionId == optionId)
            return e->present == 1;
    return 0;
}

int CliPresentCommand(void)
{
    // A help run can mark several commands, in which case table order decides, not the order on
    // the command line.
    for (int i = 0; g_table && g_table[i].name; ++i)
        if (g_table[i].kind == CLI_COMMAND && g_table[i].present == 1)
            return i;
    return -1;
}

int CliJoinValueWords(char **tokens, int count, int start, char **slot, int *last)
{
    int taken = start - 1;
    int status = CliJoinArgs(tokens, count, start, slot, &taken);
    // CliJoinArgs reports `start` - 1 when it takes no word; for `start` 5 that 4 becomes 5. On
    // failure `last` is not written.
    if (status == 0 && last)
        *last = taken < start ? start : taken;
    return status;
}

int CliJoinArgs(char **arguments, int count, int first, char **slot, int *last)
{
    size_t bytes = 1;
    int end = first;
    // Any leading "-" ends the words, so "-5" does too, although is_dash_option lets it pass as a
    // value.
    while (end < count && arguments[end] && arguments[end][0] != '-' && !names_keyword(arguments[end])) {
        // One byte per word for the space and one for the terminator: "ab" and "cd" reserve 7
        // bytes, and "ab cd" needs 6.
        bytes += strlen(arguments[end]) + 1;
        ++end;
    }
    char *joined = static_cast<char *>(malloc(bytes));
    if (!joined)
        return 4;
    // strcat needs a terminated text to start from, and this is also the result when no word was
    // taken.
    joined[0] = '\0';
    for (int i = first; i < end; ++i) {
        if (i > first)
            strcat(joined, " ");
        strcat(joined, arguments[i]);
    }
    *slot = joined;
    if (last)
        *last = end - 1;
    return 0;
}

int CliParseAgingPeriod(const char *text, int32_t *hours)
{
    if (!text || !*text || !hours)
        return 9;
    bool inHours = false;
    for (const char *p = text; *p; ++p) {
        // A minus sign passes only in first place, so that "-3" reaches the range check and gives
        // 13 instead of 9.
        if (*p == 'h' || *p == 'H')
            inHours = true;
        else if (!isdigit(static_cast<unsigned char>(*p)) && !(*p == '-' && p == text))
            return 9;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older ERANGE would be mistaken
    // for a new one.
    errno = 0;
    long value = strtol(text, &end, 10);
    // Catches texts without a leading number, such as "h" or "-".
    if (end == text)
        return 9;
    if (errno == ERANGE || value < 0)
        return 13;
    if (inHours) {
        if (value > 596519)
            return 13;
        *hours = static_cast<int32_t>(value);
    } else {
        // Checked before multiplying: 24854 days become 596496 hours, which fits the 32-bit
        // result. "3" gives 72, while "3h" gives 3.
        if (value > 24854)
            return 13;
        *hours = static_cast<int32_t>(value * 24);
    }
    return 0;
}
