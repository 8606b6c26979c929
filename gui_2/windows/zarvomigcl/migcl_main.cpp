// The entry of zarvomigcl: its log, the keyword table and the option check
// per command, usage and help, the cluster-service check, the group
// selection and the dispatch to display, config, unconfig and version.
#include "zarvomigcl.h"

#include "migcl_log.h"

#include "oxav_core.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/host_info.h"

#include "qvwin/clusapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{

std::string g_programName;

// Indexed by command id, like kDescription, so the order must follow the MIGCL_ constants. Option
// rows carry command id 0, which is why the first slot has no text.
const char *const kUsage[] = {
    nullptr,
    "display  (-all | -group <group>{,<group>}) [-verbose]",
    "config   (-all | -group <group>{,<group>}) [-force] [-noprompt] [-offline]",
    "unconfig (-all | -group <group>{,<group>}) [-force] [-noprompt]",
    "help",
    "version",
};
const char *const kDescription[] = {
    nullptr,
    "Display cluster groups status.",
    // clang-format off
    "Configure specified cluster groups.\nCreate DAVO resources for all 'Physical disk' resources in the groups.",
    "Unconfigure specified cluster groups.\nRemove DAVO resources for all 'Physical disk' resources in the groups.",
    // clang-format on
    "",
    "Print version",
};

// Option ids each command takes besides -all, -group and -noprompt.
bool allows(int command, int32_t option)
{
    // The ids are those set in MigClKeywordsInit: 1 is -all, 18 -group and 20 -noprompt.
    if (option == 1 || option == 18 || option == 20)
        return true;
    // Here 17 is -verbose, 24 -force, 32 -copy_dll, 34 -move and 36 -offline. Unconfig thus
    // refuses -offline and display refuses -force, while help and version take any option. An
    // option added to the table has to be added here too, or these three commands reject it.
    switch (command) {
    case MIGCL_DISPLAY:
        return option == 17;
    case MIGCL_CONFIG:
        return option == 24 || option == 32 || option == 34 || option == 36;
    case MIGCL_UNCONFIG:
        return option == 24 || option == 34;
    default:
        return true;
    }
}

const CliKeyword *present(const CliKeyword *table, const char *name)
{
    const CliKeyword *entry = MigClEntry(table, name);
    return entry && entry->present ? entry : nullptr;
}

int version()
{
    char *text = nullptr;
    uint32_t status = 0;
    int rc = OxavGetVersionString(nullptr, &text, &status);
    // A call that succeeds but yields no text is an error as well and is shown as -1. On success
    // the string belongs to this function, which frees it after printing.
    if (rc != 0 || !text) {
        std::printf("ERROR(%d):Unable to print version\n", rc != 0 ? rc : -1);
        return 1;
    }
    std::printf("OXA zarvomigcl: cluster migration configuration of Quorvanel. Version %s\n", text);
    std::free(text);
    return 0;
}

} // namespace

void PrintCommandHelp(const CliKeyword *table, const CliKeyword *command)
{
    std::printf("%s - %s\n\nUsage:\n    zarvomigcl %s\n", command->name, kDescription[command->commandId],
                kUsage[command->commandId]);
    // Lists only the options present on the command line, so "help config -force" describes
    // -force.
    for (int i = 0; table[i].name; ++i) {
        if (table[i].kind == CLI_COMMAND || !table[i].present)
            continue;
        std::printf("%15s|%s - %s\n", table[i].name, table[i].alias ? table[i].alias : "",
                    table[i].usage ? table[i].usage : "");
    }
    std::fflush(stdout);
}

// Encodes 0xE9, for example, as C3 A9. The bytes go out with fwrite and an explicit length, so a
// percent sign in a group or resource name isn't taken for a format.
void WOut(const std::u16string &text)
{
    std::string bytes;
    for (char16_t c : text) {
        if (c < 0x80) {
            bytes += char(c);
        } else if (c < 0x800) {
            bytes += char(0xC0 | (c >> 6));
            bytes += char(0x80 | (c & 0x3F));
        } else {
            bytes += char(0xE0 | (c >> 12));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Fills a table that must have room for MIGCL_ENTRIES + 1 rows; the last row's null name ends
// every loop over it. The rows of -group and -copy_dll point into values, so values must live as
// long as the table is in use.
void MigClKeywordsInit(CliKeyword *table, MigClValues *values)
{
    const CliKeyword rows[MIGCL_ENTRIES + 1] = {
        {"display", "", "", CLI_COMMAND, nullptr, nullptr, 0, MIGCL_DISPLAY, 4},
        {"config", "", "", CLI_COMMAND, nullptr, nullptr, 0, MIGCL_CONFIG, 8},
        {"unconfig", "", "", CLI_COMMAND, nullptr, nullptr, 0, MIGCL_UNCONFIG, 16},
        {"version", "", "", CLI_COMMAND, nullptr, nullptr, 0, MIGCL_VERSION, 33},
        {"-all", "-a", "", CLI_FLAG, nullptr,
         "All available groups will be affected. See '-force' for details.", 0, 0, 1},
        {"-group", "-g", "", CLI_STRING_ARG, &values->groups,
         "Only specified groups will be affected. See '-force' for details.", 0, 0, 18},
        {"-noprompt", "-no", "", CLI_FLAG, nullptr, "Command will be completed without confirmation.", 0, 0,
         20},
        {"-force", "-f", "", CLI_FLAG, nullptr,
         "Without '-force' option only groups with current node owner will be configured\\unconfigured.", 0,
         0, 24},
        {"-offline", "-o", "", CLI_FLAG, nullptr, "Offline cluster groups for configuration.", 0, 0, 36},
        {"-verbose", "-v", "", CLI_FLAG, nullptr, "Display verbose information: resources status.", 0, 0, 17},
        {"-copy_dll", "", "", CLI_STRING_ARG, &values->dllDir, nullptr, 0, 0, 32},
        {"-move", "", "", CLI_FLAG, nullptr, nullptr, 0, 0, 34},
        {"help", "", "", CLI_COMMAND, nullptr, nullptr, 0, MIGCL_HELP, 2},
        {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
    };
    std::memcpy(table, rows, sizeof rows);
}

// Matches the full name exactly and ignores aliases, so callers pass "-all", not "-a". Null means
// there is no such row; whether the option was given is a separate question, answered by its
// present field.
const CliKeyword *MigClEntry(const CliKeyword *table, const char *name)
{
    for (int i = 0; table[i].name; ++i)
        if (std::strcmp(table[i].name, name) == 0)
            return &table[i];
    return nullptr;
}

// Rejects only known options that don't suit the command. Other tokens pass, because they may be
// values such as a group list. For display, "-f" matches the alias of -force, whose id 24 isn't
// allowed, so the result is false.
bool IsOptionAllowed(const CliKeyword *table, int command, const char *token)
{
    for (int i = 0; table[i].name; ++i) {
        const CliKeyword &k = table[i];
        // Many rows have an empty alias; testing its first character keeps those out of the
        // comparison with the token.
        bool named = CliTextEquals(k.name, token) || (k.alias && k.alias[0] && CliTextEquals(k.alias, token));
        if (named && k.kind != CLI_COMMAND)
            return allows(command, k.optionId);
    }
    return true;
}

void SetProgramName(const char *argv0)
{
    g_programName = argv0 ? argv0 : "";
    // Only a backslash separates here: "C:\tools\zarvomigcl.exe" is cut to "zarvomigcl.exe".
    size_t slash = g_programName.find_last_of('\\');
    if (slash != std::string::npos)
        g_programName = g_programName.substr(slash + 1);
}

void PrintUsage()
{
    std::printf("Usage:\n");
    for (int command : {MIGCL_DISPLAY, MIGCL_CONFIG, MIGCL_UNCONFIG, MIGCL_VERSION, MIGCL_HELP}) {
        std::printf("    %s %s\n", g_programName.c_str(), kUsage[command]);
        std::fflush(stdout);
    }
}

// Splits at commas and trims nothing: "A, B" gives "A" and " B", and "A," gives "A" and an empty
// name. Null or empty text gives one empty name, so the list has at least one element.
std::vector<std::u16string> SplitGroupList(const char *text)
{
    std::string list = text ? text : "";
    MigClLog("Splitting string:'", list, "'");
    std::vector<std::u16string> names;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        std::string piece = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        names.push_back(Widen(piece));
        MigClLog("Splitted:", piece);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return names;
}

std::u16string GetCurrentNodeName()
{
    MigClLog("Getting node name:");
    OxavUtilSystemInfo *info = nullptr;
    uint32_t error = 0;
    if (OxavUtilGetSystemInfo(&info, &error) != 0 || !info)
        return u"";
    // The name is copied into a string before the block that holds the pointer is freed.
    std::string name = info->hostName ? info->hostName : "";
    std::free(info);
    MigClLog("Current node name:", name);
    return Widen(name);
}

// Names from the cluster are taken as they are, while a list from the command line is checked
// against it. All missing names are printed before the process ends with code 1, so one misspelt
// group stops the run before any group is touched.
std::vector<std::u16string> GetGroupNames(const Cluster &cluster, const char *groups, bool all)
{
    MigClLog("Getting group names");
    std::vector<std::u16string> names;
    if (all) {
        names = cluster.Enumerate(cluster.handle, CLUSTER_ENUM_GROUP);
    } else {
        names = SplitGroupList(groups);
        std::vector<std::u16string> missing = cluster.FindMissingGroups(names);
        if (!missing.empty()) {
            for (const std::u16string &name : missing)
                WOut(u"Group \"" + name + u"\" not found in cluster\n");
            std::exit(1);
        }
    }
    MigClLog("Got group names", names);
    return names;
}

// The order of the first steps matters: the log opens before the first entry, which would
// otherwise be dropped, and the keyword table is filled and handed over before the parser runs.
// Options are checked against the command before parsing, and the cluster is contacted only once
// the command line is accepted.
int MigCl_Main(int argc, char **argv)
{
    char dir[128] = {};
    // One byte is held back from the call, so the zeroed buffer keeps a terminator. On failure the
    // directory is empty and the log path starts at the root of the current drive.
    if (!OxavGetInstallDir(dir, sizeof dir - 1))
        dir[0] = 0;
    OpenLog(Widen(std::string(dir) + "\\Quorvanel\\Logs\\zarvomigcl.log"));
    MigClLog("zarvomigcl started");
    SetProgramName(argc > 0 ? argv[0] : nullptr);
    MigClValues values;
    CliKeyword table[MIGCL_ENTRIES + 1];
    MigClKeywordsInit(table, &values);
    CliUseKeywords(table);

    if (argc > 1) {
        // Only the first argument is looked up as the command. If it isn't one, no option is
        // checked here and the parser alone judges the line. With "help config -verbose" the
        // command is help, which takes any option.
        for (int i = 0; table[i].name; ++i) {
            if (table[i].kind != CLI_COMMAND || !CliTextEquals(table[i].name, argv[1]))
                continue;
            for (int a = 2; a < argc; ++a)
                if (!IsOptionAllowed(table, table[i].commandId, argv[a])) {
                    std::printf("Invalid option for command: \"%s\"\n", argv[a]);
                    return 1;
                }
            break;
        }
    }
    int parsed = CliParseKeywords(argc, argv);
    if (parsed != 0)
        std::exit(parsed);
    // Help is left out of this search, so "help config" yields config as the command and help
    // separately, which selects the detailed help text below.
    const CliKeyword *command = nullptr;
    for (int i = 0; table[i].name && !command; ++i)
        if (table[i].kind == CLI_COMMAND && table[i].present && table[i].commandId != MIGCL_HELP)
            command = &table[i];
    const CliKeyword *help = present(table, "help");
    if (!command && !help) {
        PrintUsage();
        return -1;
    }
    if (present(table, "-all") && present(table, "-group")) {
        std::printf("ERROR: '-all' and '-group' options could not be used together\n");
        return -1;
    }
    // Answered before the cluster test, so help also works on a machine where the cluster service
    // isn't running.
    if (help) {
        if (!command)
            PrintUsage();
        else
            PrintCommandHelp(table, command);
        return 0;
    }
    DWORD state = 0;
    // The null name asks about the local node. The call can succeed on a node whose service is
    // stopped, so the state has to be tested too.
    if (GetNodeClusterState(nullptr, &state) != ERROR_SUCCESS || state != ClusterStateRunning) {
        std::printf("Error: cluster service not started\n");
        MigClLog("Error: cluster service not started");
        return 1;
    }
    int result = 0;
    // The command can't be null here: without one, either the usage or the help branch has already
    // returned.
    switch (command->commandId) {
    case MIGCL_DISPLAY:
        MigClLog("Display command specified");
        result = RunDisplay(table, values.groups);
        break;
    case MIGCL_CONFIG:
        MigClLog("Config command specified");
        result = RunConfigUnconfig(table, values, true);
        break;
    case MIGCL_UNCONFIG:
        MigClLog("Unconfig command specified");
        result = RunConfigUnconfig(table, values, false);
        break;
    default:
        MigClLog("Version command specified");
        result = version();
        break;
    }
    MigClLog("zarvomigcl finished successfully");
    return result;
}
