// The keyword table of zarvomt, in the order the parser tries it.
#include "zarvomt_keywords.h"

#include "zarvomt_usage.h"

#include <stdlib.h>
#include <string.h>

// Describes the whole command-line language as data and gives the rest of the tool access to what
// was typed. Each row of the constant table has a kind, a place for its value, a command id and an
// option id. ZarvomtKeywordsInit copies the table to a writable one and registers that copy;
// parsing then fills this store through the pointers in the rows. Afterwards ZarvomtOpt tells
// whether an option was given and ZarvomtOptText reads its value, both by option id. In each row
// with a value, the array index equals the option id, and new rows must keep to that.
ZarvomtOptionValues zarvomtOptionValues;

// Option usage texts are one-line syntax hints; the tool prints none of them
// (it has no keyword of kinds 0 to 2).
const CliKeyword zarvomtKeywords[] = {
    {"help", "-h", "Help Command", 4, nullptr, ZarvomtGeneralUsage, 0, 1, 0},
    {"verbose", "verbose", "Verbose", 10, nullptr, "    verbose", 0, 0, 12},
    {"xml", "xml", "Xml", 10, nullptr, "    xml", 0, 0, 73},
    {"latency", "latency", "Latency", 10, nullptr, "    latency", 0, 0, 1},
    {"options", "options", "Options", 10, nullptr, "    options", 0, 0, 2},
    {"bus", "paths", "bus", 10, nullptr, ZarvomtDisplayUsage, 0, 0, 3},
    {"ports", "ports", "Ports", 10, nullptr, "    ports", 0, 0, 4},
    {"alua", "alua", "Alua Access State", 10, nullptr, "    alua", 0, 0, 51},
    {"perf", "perf", "Performance Data", 10, nullptr, "    perf", 0, 0, 54},
    {"force", "force", "Force", 10, nullptr, "    force", 0, 0, 5},
    {"lun_names", "lun_names", "Lun Name", 10, nullptr, "    lun_names", 0, 0, 6},
    {"wide", "wide", "Wide", 10, nullptr, "    wide", 0, 0, 7},
    {"device", "dev", "Device", 6, &zarvomtOptionValues.text[8], "    device=<value>", 0, 0, 8},
    {"hba", "", "Hba", 6, &zarvomtOptionValues.text[9], "    hba=<value>", 0, 0, 9},
    {"devfile", "", "Device File", 6, &zarvomtOptionValues.text[10], "    devfile=<value>", 0, 0, 10},
    {"class", "", "Array Type", 6, &zarvomtOptionValues.text[11], "    class=<value>", 0, 0, 11},
    {"host", "", "Host Name", 6, &zarvomtOptionValues.text[13], "    host=<value>", 0, 0, 13},
    {"port", "", "Port Number", 7, &zarvomtOptionValues.number[14], "    port=<value>", 0, 0, 14},
    {"path_latency_monitor", "", "Path Latency Monitor", 6, &zarvomtOptionValues.text[15],
     "    path_latency_monitor=<value>", 0, 0, 15},
    {"path_latency_threshold", "", "Path Latency Threshold", 6, &zarvomtOptionValues.text[16],
     "    path_latency_threshold=<value>", 0, 0, 16},
    {"policy", "", "Policy", 6, &zarvomtOptionValues.text[18], "    policy=<value>", 0, 0, 18},
    {"periodic_autorestore", "", "Periodically Auto Restore", 6, &zarvomtOptionValues.text[19],
     "    periodic_autorestore=<value>", 0, 0, 19},
    {"reactive_autorestore", "", "Reactively Auto Restore", 6, &zarvomtOptionValues.text[66],
     "    reactive_autorestore=<value>", 0, 0, 66},
    {"persist_path_info", "", "Persist Path Info", 6, &zarvomtOptionValues.text[17],
     "    persist_path_info=<value>", 0, 0, 17},
    {"mode", "", "Mode", 6, &zarvomtOptionValues.text[20], "    mode=<value>", 0, 0, 20},
    {"autostandby", "", "autostandby", 8, &zarvomtOptionValues.text[50], "    autostandby[=<value>]", 0, 0,
     50},
    {"trigger", "", "trigger", 6, &zarvomtOptionValues.text[62], "    trigger=<value>", 0, 0, 62},
    {"threshold", "", "threshold", 6, &zarvomtOptionValues.text[90], "    threshold=<value>", 0, 0, 90},
    {"agingperiod", "", "agingperiod", 6, &zarvomtOptionValues.text[64], "    agingperiod=<value>", 0, 0, 64},
    {"iopflimit", "", "iopflimit", 6, &zarvomtOptionValues.text[63], "    iopflimit=<value>", 0, 0, 63},
    {"perfmon", "", "Performance Monitor", 6, &zarvomtOptionValues.text[52], "    perfmon=<value>", 0, 0, 52},
    {"every", "", "Every", 6, &zarvomtOptionValues.text[21], "    every=<value>", 0, 0, 21},
    {"width", "", "Width", 6, &zarvomtOptionValues.text[22], "    width=<value>", 0, 0, 22},
    {"use_lockbox", "", "Use Lockbox", 6, &zarvomtOptionValues.text[44], "    use_lockbox=<value>", 0, 0, 44},
    {"cdb", "", "CDB", 6, &zarvomtOptionValues.text[45], "    cdb=<value>", 0, 0, 45},
    {"buflen", "", "Buffer Length", 6, &zarvomtOptionValues.text[47], "    buflen=<value>", 0, 0, 47},
    {"data", "", "Data File", 6, &zarvomtOptionValues.text[46], "    data=<value>", 0, 0, 46},
    {"status", "", "Status File", 6, &zarvomtOptionValues.text[48], "    status=<value>", 0, 0, 48},
    {"username", "", "Username", 6, &zarvomtOptionValues.text[28], "    username=<value>", 0, 0, 28},
    {"password", "", "Password", 6, &zarvomtOptionValues.text[29], "    password=<value>", 0, 0, 29},
    {"no_password", "", "no_password", 10, nullptr, "    no_password", 0, 0, 49},
    {"host_file", "", "Host File Name", 6, &zarvomtOptionValues.text[30], "    host_file=<value>", 0, 0, 30},
    {"module_name", "", "Module Name", 6, &zarvomtOptionValues.text[31], "    module_name=<value>", 0, 0, 31},
    {"perf_log_enable", "", "Perf Log Enable", 6, &zarvomtOptionValues.text[85],
     "    perf_log_enable=<value>", 0, 0, 85},
    {"mask_index", "", "Log Mask Index", 7, &zarvomtOptionValues.number[32], "    mask_index=<value>", 0, 0,
     32},
    {"log_mask", "", "Log Mask", 6, &zarvomtOptionValues.text[33], "    log_mask=<value>", 0, 0, 33},
    {"notify_mask", "", "Log Notify Mask", 6, &zarvomtOptionValues.text[34], "    notify_mask=<value>", 0, 0,
     34},
    {"log_level", "", "Log Level", 7, &zarvomtOptionValues.number[35], "    log_level=<value>", 0, 0, 35},
    {"EventQueueSize", "", "EventQueueSize", 7, &zarvomtOptionValues.number[75], "    EventQueueSize=<value>",
     0, 0, 75},
    {"passphrase", "", "Passphrase", 6, &zarvomtOptionValues.text[36], "    passphrase=<value>", 0, 0, 36},
    {"new_passphrase", "", "New passphrase", 6, &zarvomtOptionValues.text[37], "    new_passphrase=<value>",
     0, 0, 37},
    {"cim_op", "cim_op", "CIM operation", 6, &zarvomtOptionValues.text[38], "    cim_op=<value>", 0, 0, 38},
    {"cim_ns", "cim_ns", "CIM namespace", 6, &zarvomtOptionValues.text[39], "    cim_ns=<value>", 0, 0, 39},
    {"cim_cn", "cim_cn", "CIM className", 6, &zarvomtOptionValues.text[40], "    cim_cn=<value>", 0, 0, 40},
    {"cim_sessionid", "cim_sessionid", "CIM Session ID", 6, &zarvomtOptionValues.text[41],
     "    cim_sessionid=<value>", 0, 0, 41},
    {"xmlMinor", "", "XML Minor Ver", 6, &zarvomtOptionValues.text[42], "    xmlMinor=<value>", 0, 0, 42},
    {"streamio_threshold", "", "Streamio threshold", 6, &zarvomtOptionValues.text[43],
     "    streamio_threshold=<value>", 0, 0, 43},
    {"reconfig", "reconfig", "Reconfig", 10, nullptr, "    reconfig", 0, 0, 56},
    {"hba_mode", "hba_mode", "HBA mode", 10, nullptr, "    hba_mode", 0, 0, 58},
    {"port_disable", "", "Port Disable", 6, &zarvomtOptionValues.text[59], "    port_disable=<value>", 0, 0,
     59},
    {"unmanaged", "unmanaged", "Unmanaged", 10, nullptr, "    unmanaged", 0, 0, 60},
    {"port_mode", "port_mode", "Port mode", 10, nullptr, "    port_mode", 0, 0, 65},
    {"file", "file", "File", 6, &zarvomtOptionValues.text[68], "    file=<value>", 0, 0, 68},
    {"nonvirtual", "", "Non virtual", 10, nullptr, "    nonvirtual", 0, 0, 69},
    {"interval", "interval", "interval", 6, &zarvomtOptionValues.text[70], "    interval=<value>", 0, 0, 70},
    {"samples", "samples", "samples", 6, &zarvomtOptionValues.text[71], "    samples=<value>", 0, 0, 71},
    {"continuous", "continuous", "continuous", 10, nullptr, "    continuous", 0, 0, 72},
    {"nowait", "", "Do Not Wait For Perf Data", 10, nullptr, "    nowait", 0, 0, 76},
    {"auto_host_registration", "", "Auto Host Registration", 6, &zarvomtOptionValues.text[53],
     "    auto_host_registration=<value>", 0, 0, 53},
    {"host_registration", "", "Update Auto Host Registration", 10, nullptr, "    host_registration", 0, 0,
     92},
    {"port_mode", "port_mode", "Port Mode", 6, &zarvomtOptionValues.text[80], "    port_mode=<value>", 0, 0,
     80},
    {"display", "", "Display Command", 3, nullptr, ZarvomtDisplayUsage, 0, 2, 0},
    {"version", "", "Version Command", 3, nullptr, ZarvomtVersionUsage, 0, 3, 0},
    {"set", "", "Set Command", 3, nullptr, ZarvomtSetUsage, 0, 5, 0},
    {"restore", "", "Restore Command", 3, nullptr, ZarvomtRestoreUsage, 0, 9, 0},
    {"remove", "", "Remove Command", 3, nullptr, ZarvomtRemoveUsage, 0, 10, 0},
    {"check", "", "Check Command", 3, nullptr, ZarvomtCheckUsage, 0, 11, 0},
    {"update", "", "Update Command", 3, nullptr, ZarvomtUpdateUsage, 0, 12, 0},
    {"scsi", "", "SCSI Command", 3, nullptr, ZarvomtScsiUsage, 0, 13, 0},
    {"dump", "", "Dump Command", 3, nullptr, ZarvomtDumpUsage, 0, 17, 0},
    {"load", "", "LOAD_Command", 3, nullptr, ZarvomtLoadUsage, 0, 23, 0},
    {"save", "", "Save Command", 3, nullptr, ZarvomtSaveUsage, 0, 24, 0},
    {"add_generic_array", "", "Add Generic Array Command", 3, nullptr, "", 0, 29, 0},
    {"remove_generic_array", "", "Remove Generic Array Command", 3, nullptr, "", 0, 30, 0},
    {"display_generic_array", "", "Display Generic Array Command", 3, nullptr, "", 0, 31, 0},
    {"pid", "", "Product id", 6, &zarvomtOptionValues.text[77], "    pid=<value>", 0, 0, 77},
    {"vid", "", "Vendor id", 6, &zarvomtOptionValues.text[78], "    vid=<value>", 0, 0, 78},
    {"lbNonRWCmds", "lbNonRWCmds", "Load balnce Non-RW Commands", 6, &zarvomtOptionValues.text[91],
     "    lbNonRWCmds=<value>", 0, 0, 91},
    {"app_finger_printing", "", "Application finger printing", 6, &zarvomtOptionValues.text[94],
     "    app_finger_printing=<value>", 0, 0, 94},
    {"device_perf_to_array_report", "", "Device performance report", 6, &zarvomtOptionValues.text[95],
     "    device_perf_to_array_report=<value>", 0, 0, 95},
    {"dev_inuse_to_array_report", "", "Device in use to array report", 6, &zarvomtOptionValues.text[96],
     "    dev_inuse_to_array_report=<value>", 0, 0, 96},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
};

// Leaves out the closing row with null names, so valid indexes run from 0 to this count less one,
// and the row at the count itself is the terminator that name-driven loops stop at. For an array
// of four rows the result would be 3. It is a signed int because it is compared with indexes that
// can be -1; against an unsigned size, -1 would turn into a huge number.
const int zarvomtKeywordCount = static_cast<int>(sizeof zarvomtKeywords / sizeof zarvomtKeywords[0]) - 1;

namespace
{
// The working copy, which carries the marks of the current run while the constant table keeps its
// initial state. Its size is taken from the constant table, so it grows with each new row and has
// room for the terminator. Before ZarvomtKeywordsInit it is all zeros, so its first row already
// looks like the end of the table.
CliKeyword g_keywords[sizeof zarvomtKeywords / sizeof zarvomtKeywords[0]];
} // namespace

// Puts the parser's table and the option store back to their starting state. It must run before
// CliParseKeywords and before the first question about an option; ZarvomtMain calls it near its
// start. Calling it after parsing would lose everything the command line gave, both the marks and
// the values.
void ZarvomtKeywordsInit(void)
{
    // Both arrays have the same size, so this copies the terminator too. The value pointers stay
    // right in the copy, because they point into zarvomtOptionValues and not into the table
    // itself. Row order is kept as well: help must remain row 0, where ZarvomtMain looks for it.
    memcpy(g_keywords, zarvomtKeywords, sizeof g_keywords);
    // Clears texts and numbers, so an option that isn't given reads as null or 0. It only drops
    // the text pointers and frees nothing; at the end of a run ZarvomtMain calls
    // ZarvomtFreeOptions for that.
    memset(&zarvomtOptionValues, 0, sizeof zarvomtOptionValues);
    // Registers the writable copy, not the constant table, and does so last, when the rows are
    // complete.
    CliUseKeywords(g_keywords);
}

// Returns the stored pointer itself, not a copy, so the text is good only until the options are
// freed. Null doesn't mean the option is absent: force (id 5) has no value slot, so its text is
// null even when it was given. Use ZarvomtOpt to learn whether an option is present, and don't use
// this for rows that store a number, such as port (id 14).
const char *ZarvomtOptText(int optionId)
{
    // Id 0 is refused along with negative ones, since it is what the help and command rows carry
    // and names no option. The upper limit keeps the index inside the text array.
    if (optionId <= 0 || optionId >= ZARVOMT_OPTION_IDS)
        return nullptr;
    return zarvomtOptionValues.text[optionId];
}

// Takes the option id from the last column of a row, not the row's position: file is 68 wherever
// its row stands. The name port_mode has two rows, a plain word with id 65 and a form with a value
// with id 80, so a caller must ask for the id of the form it means. Callers use the result as a
// truth value.
int ZarvomtOpt(int optionId)
{
    return CliOptionPresent(optionId);
}
