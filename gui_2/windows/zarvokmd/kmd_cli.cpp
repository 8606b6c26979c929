// The keyword table, the option-per-command check, help and the dispatcher.
#include "zarvokmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns the command line into one of three commands, remove, display or version, or into help.
// KmdMain fills a local keyword table, lets the parser mark the entries found as present, and then
// reads those marks by index to choose what to run. The table's row order is therefore shared
// knowledge between KmdKeywordsInit and KmdMain. The chosen command's status becomes the exit
// code, after its error text has been printed.
const char *const kmdHelpText = "Usage:\n    zarvokmd help|-h [<operation>]\n\n"
                                "    where <operation> is one of the following:\n"
                                "    display    remove    version\n\n";
const char *const kmdRemoveText = "\nremove - Remove persistent mappings for the devices.\n\n"
                                  "Usage:\n    zarvokmd remove [-device|-dev <device>]\n"
                                  "    [-all] [-noPrompt|-no] [-force]\n\n";

namespace
{

const char *const kDisplayText =
    "\ndisplay - Display mapping for the devices.\n\nUsage:\n    zarvokmd display\n\n";
const char *const kVersionText = "\nversion - Show zarvokmd version.\n\nUsage:\n    zarvokmd version\n\n";

// Whole-name, case-insensitive: the command entry `token` names, or -1.
int command_named(const CliKeyword *table, const char *token)
{
    // The kind test keeps option rows and the help row from matching, so "help" gives -1 just as
    // an unknown word does. The loop needs the row with the null name to stop.
    for (int i = 0; table[i].name; ++i)
        if (table[i].kind == CLI_COMMAND && CliTextEquals(table[i].name, token))
            return i;
    return -1;
}

} // namespace

void KmdKeywordsInit(CliKeyword *table, char **deviceSlot)
{
    // KmdMain indexes these rows with the KMD_ constants, so a row may not be moved or inserted
    // without changing them too. The device row keeps the caller's pointer address, which must
    // stay valid while the table is in use.
    const CliKeyword rows[KMD_ENTRIES + 1] = {
        {"-device", "-dev", "Device ID", CLI_STRING_ARG, deviceSlot, " [-device|-dev <device>]", 0, 0, 0},
        {"-all", "", "All Devices", CLI_FLAG, nullptr, " [-all]", 0, 0, 1},
        {"-noprompt", "-no", "No Prompt", CLI_FLAG, nullptr, " [-noPrompt|-no]", 0, 0, 2},
        {"-force", "", "Ignore migrations", CLI_FLAG, nullptr, " [-force]", 0, 0, 3},
        {"remove", "", "Remove Command", CLI_COMMAND, nullptr, kmdRemoveText, 0, 1, 4},
        {"display", "", "Display Command", CLI_COMMAND, nullptr, kDisplayText, 0, 2, 5},
        {"version", "", "Version Command", CLI_COMMAND, nullptr, kVersionText, 0, 3, 6},
        {"help", "-h", "Help Command", CLI_HELP, nullptr, kmdHelpText, 0, 4, 7},
        {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
    };
    memcpy(table, rows, sizeof rows);
}

int KmdMain(int argc, char **argv)
{
    // Stays null unless -device is given, and KmdRemove takes null to mean every dead device.
    char *device = nullptr;
    CliKeyword table[KMD_ENTRIES + 1];
    KmdKeywordsInit(table, &device);
    CliUseKeywords(table);

    // Only remove takes options: any option after another command is
    // refused before the parser sees it.
    int command = argc > 1 ? command_named(table, argv[1]) : -1;
    // For example, "display -all" is refused with 2. A first word that names no command gives -1
    // and goes straight to the parser.
    if (command >= 0 && command != KMD_CMD_REMOVE)
        for (int i = 2; i < argc; ++i)
            if (CliFindOption(argv[i]) >= 0) {
                printf("Invalid option for command: \"%s\"\n", argv[i]);
                return 2;
            }

    int parsed = CliParseOptions(argc, argv, table);
    if (parsed != 0)
        return parsed;

    const bool anyCommand =
        table[KMD_CMD_REMOVE].present || table[KMD_CMD_DISPLAY].present || table[KMD_CMD_VERSION].present;
    // "help remove" prints the usage of remove; "help" alone, or no command at all, prints the
    // general text. No command is carried out on this path.
    if (table[KMD_HELP].present || !anyCommand) {
        if (!anyCommand)
            printf("%s", kmdHelpText);
        for (int i = KMD_CMD_REMOVE; i <= KMD_CMD_VERSION; ++i)
            if (table[i].present)
                printf("%s", table[i].usage);
        return 0;
    }

    uint32_t detail = 0;
    int status = 0;
    // When several commands are present just one runs: remove goes before display, and display
    // before version.
    if (table[KMD_CMD_REMOVE].present)
        status = KmdRemove(device, table[KMD_OPT_ALL].present != 0, table[KMD_OPT_NOPROMPT].present != 0,
                           table[KMD_OPT_FORCE].present != 0, &detail);
    else if (table[KMD_CMD_DISPLAY].present)
        status = KmdDisplay(&detail);
    else
        status = KmdVersion(&detail);
    KmdPrintError(status, detail);
    printf("\n");
    free(device);
    return status;
}
