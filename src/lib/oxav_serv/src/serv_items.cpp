// The ten items, collected in their fixed order. Each item leaves fallback
// texts when its source fails; only the architecture (code 0), a missing
// install directory (17) and memory (3) end the collection.
//
// The programs run without a shell: zarvomt.exe of the install directory,
// and the toolkit's programs by the path its key names. A path holding a
// quotation mark cannot be passed as one argument, so its item takes its
// failure texts.
#include "oxav_serv/oxav_serv.h"
#include "serv_internal.h"

#include "qvwin/setupapi.h"
#include "qvwin/windows.h"
#include "qvwmi/wbemcli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Fills the collection's items from the registry, SetupAPI, the system's processor data and the
// printed output of command-line programs, with ServCollect calling the helpers one after another.
// For a program, the item builds a quoted command line, has ServRunToFile write the output to a
// file, feeds its lines to a scan callback through ServReadLines, turns the scan's result into
// texts and deletes the file. The install directory is read at first need and kept in the
// collection for the later items.
const char kProductKey[] = "SOFTWARE\\Oxa\\Quorvanel";
const char kToolkitKey[] = "SOFTWARE\\Oxa\\Oxa Travenor";
const char kKalapiKey[] = "SOFTWARE\\Oxa\\KALCLI";
const char kWindowsKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void set(ServItem *item, const char *value, const char *description)
{
    snprintf(item->value, sizeof item->value, "%s", value);
    snprintf(item->description, sizeof item->description, "%s", description);
}

// The value and the description formatted around it.
void set_described(ServItem *item, const char *value, const char *format)
{
    // The description is built from the value as stored, so both show the same text when it was
    // cut at 100 characters; format must hold exactly one %s.
    snprintf(item->value, sizeof item->value, "%s", value);
    snprintf(item->description, sizeof item->description, format, item->value);
}

// The install directory, read once per collection: 0, or 17 (logged).
int install_dir(ServCollection *c)
{
    if (c->haveInstallDir)
        return 0;
    if (ServRegistryText(kProductKey, "InstallDir", c->installDir, sizeof c->installDir) != 0) {
        ServLogError("%s", oxav_serv_Message(OXAV_SERV_NO_INSTALL_DIR));
        return OXAV_SERV_NO_INSTALL_DIR;
    }
    size_t length = strlen(c->installDir);
    // The paths built later add their own backslash: "C:\QV\" is kept as "C:\QV".
    while (length > 0 && c->installDir[length - 1] == '\\')
        c->installDir[--length] = '\0';
    c->haveInstallDir = 1;
    return 0;
}

// "<install dir>\Quorvanel\<name>"; a path that does not fit is cut (and
// then names no file the programs can write, so its item fails).
void output_path(const ServCollection *c, const char *name, char *path)
{
    if (snprintf(path, SERV_PATH_BYTES, "%s\\Quorvanel\\%s", c->installDir, name) < 0)
        path[0] = '\0';
}

// The administration tool's command line: "<install dir>\zarvomt.exe" quoted
// and the arguments; false when the path holds a quotation mark.
bool zarvomt_command(const ServCollection *c, const char *arguments, char *line, size_t size)
{
    if (strchr(c->installDir, '"'))
        return false;
    snprintf(line, size, "\"%s\\zarvomt.exe\" %s", c->installDir, arguments);
    return true;
}

// Distinct tokens in the order of their first appearance, joined with ";"
// into a value of 100 bytes (a list ends at its last whole entry that fits).
struct TokenList {
    // Each token keeps its terminating null, so a scan may set width to 19 at most, and limit to
    // 10 at most.
    char tokens[10][20];
    uint32_t count;
    uint32_t limit;
    uint32_t width;
    void add(const char *token, size_t length)
    {
        if (length == 0 || count >= limit)
            return;
        // Cut before the comparison, so tokens alike in their first width characters count as one:
        // with width 6, "1234567" and "1234568" both become "123456".
        if (length > width)
            length = width;
        char text[20] = {};
        memcpy(text, token, length);
        for (uint32_t i = 0; i < count; i++)
            if (strcmp(tokens[i], text) == 0)
                return;
        memcpy(tokens[count++], text, sizeof text);
    }
    void join(char *out, size_t size) const
    {
        out[0] = '\0';
        for (uint32_t i = 0; i < count; i++) {
            size_t used = strlen(out);
            // Five 19-character tokens take 5*19 + 4 = 99 characters and fit in 100 bytes with the
            // null; a sixth would need 119, so the list stops after five.
            if (used + (i ? 1 : 0) + strlen(tokens[i]) >= size)
                break;
            // The length was checked above, so nothing is cut here.
            if (snprintf(out + used, size - used, "%s%s", i ? ";" : "", tokens[i]) < 0)
                break;
        }
    }
};

// ---- policies and failover modes from "zarvomt display dev=all" -----------------------------

struct DisplayScan {
    TokenList found;
    bool failover; // failover modes, else policies
};

// Adds at most one token of a line to the list; the failover flag decides which word the line must
// contain.
void scan_display(const char *line, void *context)
{
    DisplayScan *scan = static_cast<DisplayScan *>(context);
    if (scan->failover) {
        if (!strstr(line, "failover mode"))
            return;
        const char *colon = strchr(line, ':');
        // The mode is the single character after the colon and one blank: "failover mode: 4" gives
        // "4". Testing left to right keeps a line that ends at the colon from being read past its
        // null.
        if (colon && colon[1] && colon[2] && colon[2] != '\r' && colon[2] != '\n')
            scan->found.add(colon + 2, 1);
        return;
    }
    const char *at = strstr(line, "policy");
    if (!at)
        return;
    at += strlen("policy");
    if (*at == '=')
        at++;
    // The name ends at the next "=", ";" or line end: "policy= Adaptive ;" leaves " Adaptive ",
    // which the loops trim to "Adaptive". A name of blanks shrinks to length 0 and add ignores it.
    size_t length = strcspn(at, "=;\r\n");
    while (length > 0 && at[0] == ' ') {
        at++;
        length--;
    }
    while (length > 0 && at[length - 1] == ' ')
        length--;
    scan->found.add(at, length);
}

// What sets the two display items apart. found takes the joined list at its %s; fileFormat takes
// the message of fileCode and then the tool's exit code, so %s must come before %d.
struct DisplayTexts {
    const char *fileName;
    const char *found, *none, *empty, *failed;
    int fileCode;
    const char *fileFormat;
};

// Runs the display command and picks texts by testing from failure to success: not started, output
// unreadable, no output, nothing recognised, tokens found. Returns 0 for each of these; only a
// missing install directory gives another code.
int display_item(ServCollection *c, ServItem *item, bool failover)
{
    static const DisplayTexts kPolicy = {"qv_pol.txt",
                                         "Quorvanel policies in use are : %s",
                                         "There are no attached devices",
                                         "Quorvanel is uninstalled/uninitialized on the host",
                                         "Getting QV Policy failed",
                                         OXAV_SERV_POLICY_FILE,
                                         "%s, return Code of zarvomt command: %d"};
    static const DisplayTexts kFailover = {"vort_fo.txt",
                                           "Array Failover modes detected are : %s",
                                           "There is no Vortagen/ZEP array attached to the host",
                                           "Quorvanel is uninstalled/uninitialized on the host",
                                           "Getting Vortagen Failover mode failed",
                                           OXAV_SERV_FAILOVER_FILE,
                                           "%s, zarvomt return Code: %d"};
    const DisplayTexts &t = failover ? kFailover : kPolicy;
    int dir = install_dir(c);
    if (dir != 0)
        return dir;
    char path[SERV_PATH_BYTES], line[SERV_PATH_BYTES * 2];
    output_path(c, t.fileName, path);
    if (strchr(path, '"') || !zarvomt_command(c, "display dev=all", line, sizeof line)) {
        set(item, "Not Available", t.failed);
        return 0;
    }
    uint32_t exitCode = 0;
    int ran = ServRunToFile(line, path, &exitCode);
    // At most 5 distinct modes of 1 character, or 10 distinct policies of up to 19.
    DisplayScan scan = {{{}, 0, failover ? 5u : 10u, failover ? 1u : 19u}, failover};
    // Only a program that could not be started skips the reading; after a nonzero exit the output
    // is still scanned. -2 keeps this case apart from the -1 of ServReadLines.
    int lines = ran == OXAV_SERV_CREATE_PROCESS ? -2 : ServReadLines(path, scan_display, &scan);
    if (lines == -2) {
        ServLogError("%s - Command: %s", oxav_serv_Message(OXAV_SERV_SYSTEM_FAILED), line);
        set(item, "Not Available", t.failed);
    } else if (lines < 0) {
        ServLogError(t.fileFormat, oxav_serv_Message(t.fileCode), static_cast<int>(exitCode));
        set(item, "Not Available", t.failed);
    } else if (lines == 0) {
        set(item, "Not Applicable", t.empty);
    } else if (scan.found.count == 0) {
        set(item, "Not Applicable", t.none);
    } else {
        char joined[SERV_VALUE_BYTES];
        scan.found.join(joined, sizeof joined);
        set_described(item, joined, t.found);
    }
    // Deleted after every outcome of the run, as the next collection uses the same name.
    ServDeleteFile(path);
    return 0;
}

// ---- the version -------------------------------------------------------------------------

struct VersionScan {
    char line[SERV_VALUE_BYTES + 1];
    bool found;
};

void scan_version(const char *line, void *context)
{
    VersionScan *scan = static_cast<VersionScan *>(context);
    const char *at = strstr(line, "Version");
    // The first matching line wins; what stands before "Version" in it is dropped.
    if (scan->found || !at)
        return;
    snprintf(scan->line, sizeof scan->line, "%s", at);
    scan->found = true;
}

// Runs the version command and shows what scan_version kept. A quotation mark in the path, a
// program that does not start and output without a match all end in the same "not installed"
// texts.
int version_item(ServCollection *c, ServItem *item)
{
    int dir = install_dir(c);
    if (dir != 0)
        return dir;
    char path[SERV_PATH_BYTES], line[SERV_PATH_BYTES * 2];
    output_path(c, "qv_ver.txt", path);
    VersionScan scan = {{}, false};
    if (!strchr(path, '"') && zarvomt_command(c, "version", line, sizeof line) &&
        ServRunToFile(line, path, nullptr) != OXAV_SERV_CREATE_PROCESS)
        ServReadLines(path, scan_version, &scan);
    ServDeleteFile(path);
    if (!scan.found) {
        ServLogError("%s", oxav_serv_Message(OXAV_SERV_VERSION_FAILED));
        set(item, "Not Applicable", "Quorvanel is not installed on the host");
        return 0;
    }
    set_described(item, scan.line, "Quorvanel version installed is : %s");
    return 0;
}

// ---- the toolkit ---------------------------------------------------------------------------

struct ToolkitScan {
    TokenList found;
    int skip; // lines still to skip
    bool microcode;
};

void scan_toolkit(const char *line, void *context)
{
    ToolkitScan *scan = static_cast<ToolkitScan *>(context);
    // Five lines are passed over in the Tolvane listing, none in the microcode one.
    if (scan->skip > 0) {
        scan->skip--;
        return;
    }
    // With microcode set, "07 Local X1 5876" is read from "Local" and gives "5876"; otherwise "07
    // 1 5977 x" is read from the first blank and gives "5977".
    const char *from = scan->microcode ? strstr(line, "Local") : strchr(line, ' ');
    if (!from)
        return;
    // Tokens split at blanks: the third from "Local" on, or the second
    // after the first blank.
    char copy[SERV_LINE_BYTES];
    // strtok_r writes into the text it splits, so it gets a copy of the const line.
    snprintf(copy, sizeof copy, "%s", from);
    int wanted = scan->microcode ? 3 : 2;
    int n = 0;
    for (char *save = nullptr, *token = strtok_r(copy, " \t\r\n", &save); token;
         token = strtok_r(nullptr, " \t\r\n", &save))
        if (++n == wanted) {
            scan->found.add(token, strlen(token));
            break;
        }
}

// Runs one of the toolkit's two programs and joins the versions it prints. An absent key or
// InstallPath counts as toolkit not installed, and no program is run. When no version is found,
// the microcode item uses the number of lines to tell empty output from output without a match.
int toolkit_item(ServCollection *c, ServItem *item, bool microcode)
{
    char toolkit[SERV_PATH_BYTES];
    const char *failed =
        microcode ? "Getting Kalderion Microcode failed" : "Getting Vortagen/ZEP Tolvane versions failed";
    if (ServRegistryText(kToolkitKey, "InstallPath", toolkit, sizeof toolkit) != 0) {
        set(item, microcode ? "Not Available" : "Not Applicable", "Travenor is not installed in the host");
        return 0;
    }
    int dir = install_dir(c);
    if (dir != 0)
        return dir;
    char path[SERV_PATH_BYTES], line[SERV_PATH_BYTES * 2];
    output_path(c, microcode ? "kald_mcode.txt" : "vorttolvane.txt", path);
    if (strchr(toolkit, '"') || strchr(path, '"')) {
        set(item, "Not Available", failed);
        return 0;
    }
    if (microcode)
        snprintf(line, sizeof line, "\"%sKALCLI\\bin\\kalcfg.exe\" list", toolkit);
    else
        snprintf(line, sizeof line, "\"%s\\KALCLI\\bin\\kalinq\" -cids", toolkit);
    ToolkitScan scan = {{{}, 0, 10, 6}, microcode ? 0 : 5, microcode};
    int ran = ServRunToFile(line, path, nullptr);
    // Stricter than display_item: a nonzero exit also counts as failure and its output is not
    // read. -1 therefore means that the run succeeded but its output could not be opened.
    int lines = ran == 0 ? ServReadLines(path, scan_toolkit, &scan) : -2;
    ServDeleteFile(path);
    if (lines == -1)
        ServLogError("%s", oxav_serv_Message(microcode ? OXAV_SERV_MICROCODE_FILE : OXAV_SERV_TOLVANE_FILE));
    if (lines < 0) {
        set(item, "Not Available", failed);
    } else if (scan.found.count > 0) {
        char joined[SERV_VALUE_BYTES];
        scan.found.join(joined, sizeof joined);
        set_described(item, joined,
                      microcode ? "Kald Microcode versions : %s" : "Vortagen Tolvane versions : %s");
    } else if (!microcode) {
        set(item, "Not Applicable", "There is no Vortagen/ZEP array attached to the host");
    } else if (lines == 0) {
        set(item, "Not Available", "Corrupted KALAPI database file or Kalderion Arrays not present");
    } else {
        set(item, "Not Applicable", "There are no Kalderion arrays on this host");
    }
    return 0;
}

// ---- architecture, system, native multipathing, adapters ------------------------------------

// 0, or 1 for an architecture other than the four.
int architecture_item(ServItem *item)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // These are the PROCESSOR_ARCHITECTURE_ values of Windows. Another architecture needs its own
    // case, because the default's result makes ServCollect stop before the other items.
    switch (info.wProcessorArchitecture) {
    case 0:
        set(item, "Intel x86", "The processor architecture is Intel x86");
        return 0;
    case 5:
        set(item, "ARM", "The processor architecture is ARM");
        return 0;
    case 6:
        set(item, "Intel Itanium-based", "The processor architecture is Intel Itanium-Based");
        return 0;
    case 9:
        set(item, "x64(AMD or Intel)", "The processor architecture is x64(AMD or Intel)");
        return 0;
    default:
        set(item, "Not Available", "Unable to retrieve the machine architecture");
        return 1;
    }
}

// Fills an item from one registry value. An absent key and an absent value get different
// descriptions, and the caller also chooses the value shown for an absent key: "Not Applicable"
// where the key belongs to an optional product, "Not Available" for the OS name.
void text_item(ServItem *item, const char *key, const char *name, const char *format,
               const char *keyAbsentValue, const char *keyAbsent, const char *valueAbsent)
{
    char text[SERV_VALUE_BYTES + 1];
    int found = ServRegistryText(key, name, text, sizeof text);
    if (found == 0)
        set_described(item, text, format);
    else if (found == 1)
        set(item, keyAbsentValue, keyAbsent);
    else
        set(item, "Not Available", valueAbsent);
}

void native_multipath_item(ServItem *item)
{
    static const GUID kScsiAdapters = {
        0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // No DIGCF_PRESENT flag is given, so adapters that are installed but not present are listed
    // too.
    HDEVINFO devices = SetupDiGetClassDevsA(&kScsiAdapters, nullptr, nullptr, 0);
    if (devices == INVALID_DEVINFO_HANDLE_VALUE) {
        set(item, "Not Applicable", "Couldn't obtain native multipathing info");
        return;
    }
    int drivers = 0;
    SP_DEVINFO_DATA device;
    memset(&device, 0, sizeof device);
    // SetupAPI checks cbSize and refuses the structure when it is not set beforehand.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); i++) {
        // The list of compatible drivers has to be built for a device before it can be enumerated,
        // and is destroyed again before the next device. A device without such a list is passed
        // over.
        if (!SetupDiBuildDriverInfoList(devices, &device, SPDIT_COMPATDRIVER))
            continue;
        SP_DRVINFO_DATA_A driver;
        memset(&driver, 0, sizeof driver);
        driver.cbSize = sizeof driver;
        for (DWORD k = 0; SetupDiEnumDriverInfoA(devices, &device, SPDIT_COMPATDRIVER, k, &driver); k++)
            drivers += strcmp(driver.Description, "Microsoft Multi-Path Bus Driver") == 0;
        SetupDiDestroyDriverInfoList(devices, &device, SPDIT_COMPATDRIVER);
    }
    SetupDiDestroyDeviceInfoList(devices);
    if (drivers > 0)
        set(item, "Installed", "Native Multipathing is installed");
    else
        set(item, "Not Installed", "Native Multipathing is not installed");
}

} // namespace

int ServHbaItem(ServItem *item);

// Names the elements, then fills the items in an order that differs from the document's:
// architecture and OS name come before the first use of the install directory. Each item is
// addressed by its enum position, so the order of collection does not change the document. The
// collection must come zeroed, because the directory flag is tested before it is set and the long
// texts are freed even when they were never filled.
int ServCollect(ServCollection *c)
{
    // Must stay in the order of the position enum, which indexes the same items.
    static const char *const kElements[SERV_ITEMS] = {"Quorvanel_Version",      "Quorvanel_Policy",
                                                      "Machine_Architecture",   "Full_OS_Name",
                                                      "KALAPI_Version",         "KALD_Microcode_Version",
                                                      "Native_Multipathing",    "Vortagen_Tolvane_Version",
                                                      "Vortagen_Failover_Mode", "HBA_Information"};
    for (int i = 0; i < SERV_ITEMS; i++)
        c->items[i].element = kElements[i];
    // The architecture's failure is code 0 itself, so it is asked apart.
    if (architecture_item(&c->items[SERV_ARCHITECTURE]) != 0)
        return OXAV_SERV_ERROR;
    int result = 0;
    text_item(&c->items[SERV_OS_NAME], kWindowsKey, "ProductName", "The full OS name of the host is : %s",
              "Not Available", "Couldn't get OS name", "Unable to obtain the full OS name of the host");
    // The first nonzero code ends the chain, so the policies are not asked for once the version
    // has found no install directory.
    if ((result = version_item(c, &c->items[SERV_VERSION])) != 0 ||
        (result = display_item(c, &c->items[SERV_POLICY], false)) != 0)
        return result;
    text_item(&c->items[SERV_KALAPI], kKalapiKey, "CurrentVersion", "KALAPI version is : %s",
              "Not Applicable", "Travenor is not installed in the host",
              "Unable to obtain the KALAPI version value");
    if ((result = toolkit_item(c, &c->items[SERV_MICROCODE], true)) != 0)
        return result;
    native_multipath_item(&c->items[SERV_NATIVE_MP]);
    if ((result = display_item(c, &c->items[SERV_FAILOVER], true)) != 0 ||
        (result = toolkit_item(c, &c->items[SERV_TOLVANE], false)) != 0)
        return result;
    // The items above use 0 for success, but this one returns OXAV_SERV_SUCCESS (1) or
    // OXAV_SERV_NO_MEMORY (3), so its result can be passed on as it is.
    return ServHbaItem(&c->items[SERV_HBA]);
}

// Frees the adapter texts and clears their pointers, so a second call does no harm. Resetting the
// flag makes another collection in the same object read the install directory again.
void ServFreeCollection(ServCollection *c)
{
    for (ServItem &item : c->items) {
        free(item.longValue);
        free(item.longDescription);
        item.longValue = item.longDescription = nullptr;
    }
    c->haveInstallDir = 0;
}
