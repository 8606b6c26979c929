// The option table of qvinstall, record for record, and its value holders.
#include "qvinstall.h"
#include "qvinstall_usage.h"

#include <stdlib.h>
#include <string.h>

// Holds what the command line can say, as one table of options and commands, and the places where
// option arguments end up. A record's position is its identity: the query functions index the
// table and the text array with the same number, and the table's last column repeats it. Argument
// texts are read through the value function, which answers only for records marked present.
// Resetting clears the marks and the values together, so that a second command line starts from
// nothing. All of this is global state without a lock.
char *qvOptionText[QVO_RECORDS];
// The one numeric argument, in seconds according to its help text. The -timeout record points here
// instead of into the text array, so it has to be read directly: QvInstallOptionValue finds no
// text for it.
int32_t qvOptionTimeout;

// Shown for the help record, the last one before the end mark. It names commands with their
// aliases joined by a bar, such as "deleteservice|delsvc", so a name or alias changed in the table
// has to be changed here by hand too. Like the command texts it starts with a line break and ends
// without one.
const char QvInstallGeneralUsage[] =
    "\nUsage:\n  qvinstall help|-h [<operation>] [<option>]\n\n  where <operation> is one of the "
    "following:\n    preinstall\n    install\n    uninstall\n    reinstall\n    remove\n    restart\n    "
    "enable\n    disable\n    rescan\n    deleteservice|delsvc\n    driverinfo|drvinfo\n    "
    "registersdl|regsdl\n    unregistersdl|unregsdl\n    updatesdl|updsdl\n    displaysdl|dispsdl\n    "
    "waitnopendinginstall|wnpi\n    prepareoxsbusremoval|pobr";

// Each record gives a name, an alias or an empty string, a title, the kind, the address of the
// value, the help text and three numbers. Of these the middle one counts the commands from 0 for
// preinstall to 18 for help and is 19 for all options; the last equals the record's index. A
// record inserted in the middle therefore shifts the indexes after it, the text slots they point
// to and the matching QVO_ constants. An option and its -no form are separate records with
// separate slots and the same help text. The null record ends the table.
CliKeyword QvInstallOptionTable[QVO_RECORDS + 1] = {
    {"-inf", "", "Driver INF-file", CLI_STRING_ARG, &qvOptionText[0],
     "\n    -[no]inf <filename> specifies an INF file with installation information for the device.", 0, 19,
     0},
    {"-noinf", "", "Driver INF-file Exclude", CLI_STRING_ARG, &qvOptionText[1],
     "\n    -[no]inf <filename> specifies an INF file with installation information for the device.", 0, 19,
     1},
    {"-provider", "-prov", "Driver Provider Name", CLI_STRING_ARG, &qvOptionText[2],
     "\n    -[no]provider|-[no]prov <name> specifies a name of the driver package provider.", 0, 19, 2},
    {"-noprovider", "-noprov", "Driver Provider Name Exclude", CLI_STRING_ARG, &qvOptionText[3],
     "\n    -[no]provider|-[no]prov <name> specifies a name of the driver package provider.", 0, 19, 3},
    {"-driverver", "-dv", "Driver Package Version", CLI_STRING_ARG, &qvOptionText[4],
     "\n    -[no]driverver|-[no]dv <version> specifies a version of the driver package.", 0, 19, 4},
    {"-nodriverver", "-nodv", "Driver Package Version Exclude", CLI_STRING_ARG, &qvOptionText[5],
     "\n    -[no]driverver|-[no]dv <version> specifies a version of the driver package.", 0, 19, 5},
    {"-hardwareid", "-hwid", "Device Hardware Id", CLI_STRING_ARG, &qvOptionText[6],
     "\n    -[no]hardwareid|-[no]hwid <id> specifies a hardware ID for the device.", 0, 19, 6},
    {"-nohardwareid", "-nohwid", "Device Hardware Id Exclude", CLI_STRING_ARG, &qvOptionText[7],
     "\n    -[no]hardwareid|-[no]hwid <id> specifies a hardware ID for the device.", 0, 19, 7},
    {"-enumerator", "-enum", "Enumerator Name", CLI_STRING_ARG, &qvOptionText[8],
     "\n    -[no]enumerator|-[no]enum <name> specifies a name of the device enumerator.", 0, 19, 8},
    {"-noenumerator", "-noenum", "Enumerator Name Exclude", CLI_STRING_ARG, &qvOptionText[9],
     "\n    -[no]enumerator|-[no]enum <name> specifies a name of the device enumerator.", 0, 19, 9},
    {"-devinstid", "-did", "Device Instance Id", CLI_STRING_ARG, &qvOptionText[10],
     "\n    -[no]devinstid|-[no]did <id> specifies a device instance ID for the device.", 0, 19, 10},
    {"-nodevinstid", "-nodid", "Device Instance Id Exclude", CLI_STRING_ARG, &qvOptionText[11],
     "\n    -[no]devinstid|-[no]did <id> specifies a device instance ID for the device.", 0, 19, 11},
    {"-service", "-svc", "Service Name", CLI_STRING_ARG, &qvOptionText[12],
     "\n    -[no]service|-[no]svc <name> specifies Windows service name.", 0, 19, 12},
    {"-noservice", "-nosvc", "Service Name Exclude", CLI_STRING_ARG, &qvOptionText[13],
     "\n    -[no]service|-[no]svc <name> specifies Windows service name.", 0, 19, 13},
    {"-devflag", "-df", "Device Flag", CLI_STRING_ARG, &qvOptionText[14],
     "\n    -[no]devflag|-[no]df <flag> specifies device node flags.", 0, 19, 14},
    {"-nodevflag", "-nodf", "Device Flag Exclude", CLI_STRING_ARG, &qvOptionText[15],
     "\n    -[no]devflag|-[no]df <flag> specifies device node flags.", 0, 19, 15},
    {"-rootdevice", "-rd", "Root Device Name", CLI_STRING_ARG, &qvOptionText[16],
     "\n    -rootdevice|-rd <name> specifies a name for the root-enumerated device.", 0, 19, 16},
    {"-devstate", "-ds", "Device State", CLI_STRING_ARG, &qvOptionText[17],
     "\n    -devstate|-ds <present|phantom> specifies whether the device is present or phantom.", 0, 19, 17},
    {"-logfile", "-log", "Log File", CLI_STRING_ARG, &qvOptionText[18],
     "\n    -logfile|-log <filename> specifies a file name.", 0, 19, 18},
    {"-limited", "-lim", "Limited Mode", CLI_FLAG, nullptr,
     "\n    -limited|-lim (un-)install drivers in limited mode.", 0, 19, 19},
    {"-force", "-f", "Force", CLI_FLAG, nullptr, "\n    -force|-f force driver (un-)installation.", 0, 19,
     20},
    {"-timeout", "-t", "Timeout", CLI_INT_ARG, &qvOptionTimeout,
     "\n    -timeout|-t <number> specifies timeout value, in seconds.", 0, 19, 21},
    {"-verbose", "-v", "Verbose Output", CLI_FLAG, nullptr, "\n    -verbose|-v specifies output verbosity.",
     0, 19, 22},
    {"-classguid", "-cg", "Class GUID", CLI_STRING_ARG, &qvOptionText[23],
     "\n    -classguid|-cg <guid> specifies class GUID.", 0, 19, 23},
    {"-sdl", "", "Supported Device List", CLI_STRING_ARG, &qvOptionText[24],
     "\n    -sdl <mpdev|classic> specifies the SDL location in the registry.", 0, 19, 24},
    {"-clean", "-c", "Clean", CLI_FLAG, nullptr,
     "\n    -clean|-c clean files and registry on driver uninstallation.", 0, 19, 25},
    {"-dryrun", "-dr", "Dry Run", CLI_FLAG, nullptr,
     "\n    -dryrun|-dr goes through all the motions of running a command, but makes no actual changes.", 0,
     19, 26},
    {"-silent", "-s", "Silent", CLI_FLAG, nullptr, "\n    -silent|-s do not pop-up any UI to user.", 0, 19,
     27},
    {"-interactive", "", "Interactive Command", CLI_FLAG, nullptr,
     "\n    -interactive|-s enables interaction to user.", 0, 19, 28},
    {"-ndu", "", "Non-Disruptive Upgrade", CLI_FLAG, nullptr,
     "\n    -ndu perform non-disruptive driver update.", 0, 19, 29},
    {"preinstall", "", "Preinstall Command", CLI_COMMAND, nullptr, QV_USAGE_PREINSTALL, 0, 0, 30},
    {"install", "", "Install Command", CLI_COMMAND, nullptr, QV_USAGE_INSTALL, 0, 1, 31},
    {"uninstall", "", "Uninstall Command", CLI_COMMAND, nullptr, QV_USAGE_UNINSTALL, 0, 2, 32},
    {"reinstall", "", "Reinstall Command", CLI_COMMAND, nullptr, QV_USAGE_REINSTALL, 0, 3, 33},
    {"remove", "", "Remove Command", CLI_COMMAND, nullptr, QV_USAGE_REMOVE, 0, 4, 34},
    {"restart", "", "Restart Command", CLI_COMMAND, nullptr, QV_USAGE_RESTART, 0, 5, 35},
    {"enable", "", "Enable Command", CLI_COMMAND, nullptr, QV_USAGE_ENABLE, 0, 6, 36},
    {"disable", "", "Disable Command", CLI_COMMAND, nullptr, QV_USAGE_DISABLE, 0, 7, 37},
    {"rescan", "", "Rescan Command", CLI_COMMAND, nullptr, QV_USAGE_RESCAN, 0, 8, 38},
    {"deleteservice", "delsvc", "Delete Service Command", CLI_COMMAND, nullptr, QV_USAGE_DELETESERVICE, 0, 9,
     39},
    {"driverinfo", "drvinfo", "Driver Info Command", CLI_COMMAND, nullptr, QV_USAGE_DRIVERINFO, 0, 10, 40},
    {"deviceinfo", "devinfo", "Device Info Command", CLI_COMMAND, nullptr, QV_USAGE_DEVICEINFO, 0, 11, 41},
    {"registersdl", "regsdl", "Register SDL Command", CLI_COMMAND, nullptr, QV_USAGE_REGISTERSDL, 0, 12, 42},
    {"unregistersdl", "unregsdl", "Unregister SDL Command", CLI_COMMAND, nullptr, QV_USAGE_UNREGISTERSDL, 0,
     13, 43},
    {"updatesdl", "updsdl", "Update SDL Command", CLI_COMMAND, nullptr, QV_USAGE_UPDATESDL, 0, 14, 44},
    {"displaysdl", "dispsdl", "Display SDL Command", CLI_COMMAND, nullptr, QV_USAGE_DISPLAYSDL, 0, 15, 45},
    {"waitnopendinginstall", "wnpi", "Wait No Install Events", CLI_COMMAND, nullptr,
     QV_USAGE_WAITNOPENDINGINSTALL, 0, 16, 46},
    {"prepareoxsbusremoval", "pobr", "Prepare OXS Bus Removal", CLI_COMMAND, nullptr,
     QV_USAGE_PREPAREOXSBUSREMOVAL, 0, 17, 47},
    {"help", "-h", "Help Command", CLI_HELP, nullptr, QvInstallGeneralUsage, 0, 18, 48},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
};

// Works for commands as well as options, since both are records of the same table.
int QvInstallOption(int record)
{
    // The range test comes first, so a number outside the table gives 0 instead of a read past it.
    // The null end record lies at QVO_RECORDS and is out of range too.
    return record >= 0 && record < QVO_RECORDS && QvInstallOptionTable[record].present;
}

// Gives null when the option was not given, and also for flags and commands, whose records have no
// place for a value. For "-sdl mpdev" the record's slot is qvOptionText[24]. The text still
// belongs to the array: callers must not free it, nor use it after a reset.
const char *QvInstallOptionValue(int record)
{
    return QvInstallOption(record) ? qvOptionText[record] : nullptr;
}

// Forgets the whole command line, commands included. An open log is not affected, because its path
// is read only while opening; QvInstallCloseLog must be called as well if the next command line
// should choose its own log.
void QvInstallResetOptions(void)
{
    for (int i = 0; i < QVO_RECORDS; ++i) {
        QvInstallOptionTable[i].present = 0;
        // The texts must come from malloc or a relative of it. Slots that were not filled are
        // null, which free accepts.
        free(qvOptionText[i]);
        // Without this a second reset would free the same text again.
        qvOptionText[i] = nullptr;
    }
    // Lies outside the text array, so the loop doesn't reach it. Zero is also its value at program
    // start, so the present mark of -timeout is what tells a given 0 from none.
    qvOptionTimeout = 0;
}
