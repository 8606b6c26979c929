// The keyword table, the dispatcher and the get, set and check commands.
#include "oxavhostid.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// Shows, sets and compares the 32-bit host ids of one or more machines. HostIdMain has a keyword
// table built whose value slots point into its own HostIdArgs, lets the parser fill both, and runs
// one command. The commands read, compute and write ids through helpers that return a status and
// an error number, which HostIdPrintStatus reports. Each command's status becomes the program's
// result. Ids are widened before printing to fit the %llX format.
unsigned long long wide(uint32_t id)
{
    return id;
}

} // namespace

// The table keeps pointers into `args`, so `args` must outlive it. The caller must supply
// HOSTID_ENTRIES + 1 elements.
void HostIdKeywordsInit(CliKeyword *table, HostIdArgs *args)
{
    // The loop below fills only HOSTID_ENTRIES rows, so the extra one stays all zero. The parser
    // is given no count, so that row has to mark the end.
    memset(table, 0, sizeof(CliKeyword) * (HOSTID_ENTRIES + 1));
    struct Row {
        const char *name, *alias;
        uint32_t kind;
        void *slot;
        int32_t command, bit;
    };
    // The row order must match the HOSTID_GET, HOSTID_SET and similar indexes with which
    // HostIdMain looks up the table. Commands are numbered from 1, and plain options carry 0.
    const Row rows[HOSTID_ENTRIES] = {
        {"get", "", CLI_COMMAND, nullptr, 1, HOSTID_BIT_GET},
        {"set", "", CLI_COMMAND, nullptr, 2, HOSTID_BIT_SET},
        {"-id", "", CLI_STRING_ARG, &args->id, 0, HOSTID_BIT_ID},
        {"-host", "", CLI_WORDS_ARG, &args->host, 0, HOSTID_BIT_HOST},
        {"check", "", CLI_COMMAND, nullptr, 3, HOSTID_BIT_CHECK},
        {"help", "", CLI_COMMAND, nullptr, 4, HOSTID_BIT_HELP},
        {"-no_prompt", "-no", CLI_FLAG, nullptr, 0, HOSTID_BIT_NO_PROMPT},
    };
    for (int i = 0; i < HOSTID_ENTRIES; ++i) {
        table[i].name = rows[i].name;
        table[i].alias = rows[i].alias;
        table[i].description = "";
        table[i].kind = rows[i].kind;
        table[i].value = rows[i].slot;
        table[i].usage = "";
        table[i].commandId = rows[i].command;
        table[i].optionId = rows[i].bit;
    }
}

void HostIdUsage(const char *program)
{
    // Only a backslash counts as a separator, so "C:\tools\oxavhostid.exe" is shown as
    // "oxavhostid.exe". A null program falls back to the fixed name.
    const char *slash = program ? strrchr(program, '\\') : nullptr;
    const char *name = slash ? slash + 1 : program ? program : "oxavhostid";
    printf("usage:\n");
    printf("%s set [-id <Id>] [-host <HostName>] [-no_prompt]\n", name);
    printf("%s get [-host <HostName>]\n", name);
    printf("%s check -host <HostName1> <HostName2>   <HostNameN>\n", name);
    printf("%s help\n", name);
}

// *id is written only on success. Null text is treated as empty and so rejected.
int HostIdParse(const char *text, uint32_t *id)
{
    const char *digits = text ? text : "";
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    // The length is taken after the prefix is removed: "0x0012ABCD" and "0012ABCD" both give
    // 0x12ABCD, while "0x123456" has eight characters but only six digits and is refused.
    bool eight = strlen(digits) == 8;
    // Each character is checked because strtoul alone would accept leading blanks or a sign. The
    // cast is needed since isxdigit is undefined for negative char values.
    for (int i = 0; eight && i < 8; ++i)
        eight = isxdigit(static_cast<unsigned char>(digits[i])) != 0;
    if (!eight) {
        printf("HostId must be a eight-digit hexadecimal number with or without the 0x prefix.\n");
        return HOSTID_INVALID_ARGUMENTS;
    }
    char *end = nullptr;
    unsigned long value = strtoul(digits, &end, 16);
    if (!end || *end != '\0' || value > 0xFFFFFFFFul) {
        printf("HostId is not a valid hexadecimal number.\n");
        return HOSTID_INVALID_ARGUMENTS;
    }
    *id = static_cast<uint32_t>(value);
    return HOSTID_OK;
}

// Returns 1 for yes and 0 for no. Only the first character of a line decides, so "yes" works like
// "y", and end of input counts as no.
int HostIdConfirm(void)
{
    for (;;) {
        // The prompt does not end in a newline, so it is flushed to make it visible before getchar
        // blocks.
        fflush(stdout);
        int c = getchar();
        if (c == EOF || c == 'n')
            return 0;
        if (c == 'Y' || c == 'y')
            return 1;
        printf("Please enter 'y' for \"yes\" and 'n' for \"no\":");
        // The rest of the line was part of the same answer.
        while (c != '\n' && c != EOF)
            c = getchar();
        if (c == EOF)
            return 0;
    }
}

int HostIdGet(const char *host)
{
    uint32_t id = 0, error = 0;
    int status = HostIdRead(host, &id, &error);
    if (status != HOSTID_OK) {
        HostIdPrintStatus(status, error);
        return status;
    }
    printf("HostId is: 0x%llX\n", wide(id));
    uint32_t defaultId = 0;
    // The comparison is an extra: if the default id cannot be computed, nothing is said and the
    // command still succeeds.
    if (HostIdDefault(host, &defaultId, &error) == HOSTID_OK && defaultId != id)
        printf("WARNING: Existing hostId 0x%llX is different than hostId 0x%llX generated using default "
               "algorithm !\n",
               wide(id), wide(defaultId));
    return HOSTID_OK;
}

// An id given as text is parsed, and otherwise the host's default is computed. Nothing is written
// until the id is known and any needed confirmation has been given.
int HostIdSet(const char *idText, const char *host, bool noPrompt)
{
    uint32_t id = 0, error = 0;
    int status = HOSTID_OK;
    if (idText) {
        status = HostIdParse(idText, &id);
        if (status != HOSTID_OK)
            return status;
    } else if ((status = HostIdDefault(host, &id, &error)) != HOSTID_OK) {
        HostIdPrintStatus(status, error);
        return status;
    }
    uint32_t current = 0;
    // A failed read is taken to mean that there is no id to protect, so the write goes ahead
    // without a question.
    if (HostIdRead(host, &current, &error) == HOSTID_OK) {
        // An id that already matches is neither confirmed nor written again.
        if (current == id)
            return HOSTID_OK;
        if (!noPrompt) {
            printf("Resetting existing hostId 0x%llX as 0x%llX\nAre you sure ?(Y/N):", wide(current),
                   wide(id));
            // A refusal also returns HOSTID_OK, so the caller cannot tell it from a completed
            // change.
            if (!HostIdConfirm())
                return HOSTID_OK;
        }
    }
    status = HostIdWrite(id, host, &error);
    if (status != HOSTID_OK)
        HostIdPrintStatus(status, error);
    return status;
}

// Takes the hosts as one string separated by spaces. The result is HOSTID_OK even if hosts could
// not be read or share an id; those findings are only printed.
int HostIdCheck(const char *hosts)
{
    struct Read {
        std::string host;
        uint32_t id;
    };
    std::vector<Read> read;
    std::string list = hosts ? hosts : "";
    for (size_t at = 0; at < list.size();) {
        // For "nodeA  nodeB" with two spaces, the pieces are "nodeA", an empty one from position
        // 6, and "nodeB" from position 7. The last piece finds no space and moves `at` to the end,
        // which stops the loop.
        size_t end = list.find(' ', at);
        std::string host = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? list.size() : end + 1;
        // This drops the empty pieces left by repeated spaces, along with one-character names.
        if (host.size() < 2)
            continue;
        uint32_t id = 0, error = 0;
        int status = HostIdRead(host.c_str(), &id, &error);
        if (status != HOSTID_OK) {
            printf("Host: %s - Unable to get HostId\n", host.c_str());
            HostIdPrintStatus(status, error);
            // A host that cannot be read is left out of the comparison, and the remaining hosts
            // are still checked.
            continue;
        }
        printf("Host: %s - HostId: 0x%llX\n", host.c_str(), wide(id));
        read.push_back({host, id});
    }
    // Groups of one id, in the order their first member was read.
    std::vector<bool> grouped(read.size(), false);
    bool any = false;
    // With ids A=1, B=2, C=1 and D=1, the first pass prints "Hosts A, C, D" and marks C and D as
    // grouped, so they do not start groups of their own. B finds no partner and prints nothing.
    for (size_t i = 0; i < read.size(); ++i) {
        if (grouped[i])
            continue;
        std::string others;
        for (size_t j = i + 1; j < read.size(); ++j)
            if (!grouped[j] && read[j].id == read[i].id) {
                grouped[j] = true;
                others += ", " + read[j].host;
            }
        if (others.empty())
            continue;
        any = true;
        printf("Hosts %s%s have the same HostId 0x%llX.\n", read[i].host.c_str(), others.c_str(),
               wide(read[i].id));
    }
    if (any)
        printf("This can create problems in cluster systems using SCSI-2 Reserve commands\nand should be "
               "fixed.\n");
    return HOSTID_OK;
}

int HostIdMain(int argc, char **argv)
{
    // Options that are not given stay null, which the commands take as "not specified" and free
    // ignores.
    HostIdArgs args = {nullptr, nullptr};
    CliKeyword table[HOSTID_ENTRIES + 1];
    HostIdKeywordsInit(table, &args);
    int parsed = CliParseOptions(argc, argv, table);
    if (parsed != 0)
        return parsed;
    const char *program = argc > 0 ? argv[0] : nullptr;
    // This is the result when no command was named. If several were, the order of the tests
    // decides: help, get, set, then check.
    int status = -1;
    // In help mode the parser took no values: every command then shows the
    // usage instead of acting on options it did not read.
    if (table[HOSTID_HELP].present)
        status = (HostIdUsage(program), 0);
    else if (table[HOSTID_GET].present)
        status = HostIdGet(args.host);
    else if (table[HOSTID_SET].present)
        status = HostIdSet(args.id, args.host, table[HOSTID_NO_PROMPT].present != 0);
    else if (table[HOSTID_CHECK].present)
        status = HostIdCheck(args.host);
    else
        HostIdUsage(program);
    // The commands only borrow these strings, so they are released after the chosen one has
    // returned.
    free(args.id);
    free(args.host);
    return status;
}
