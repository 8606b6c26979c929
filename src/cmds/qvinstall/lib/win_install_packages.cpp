// The library's package side: finding driver packages that match a query,
// reading what an INF states, installing, preinstalling and uninstalling a
// package (DIFx in normal mode, SetupAPI and newdev in limited mode), the
// driver-version enforcement after an install, and an INF's uninstall
// section.
#include "oxavwininstall.h"

#include "qvwin/crtio.h"
#include "qvwin/difxapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/processenv.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"
#include "qvwin/winsvc.h"
#include "qvwin/winver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Code that OxavWinInstallFindOemInf pairs with OXAVWI_WINDOWS when its scan ends without a match.
// The function sets it itself; it does not come from GetLastError.
#define OXAVWI_NOT_AN_OEM_INF 0x800F023Cu

namespace
{

const char *mode_name()
{
    return OxavWinInstallIsLimitedMode() ? "LIMITED" : "NORMAL";
}

// An all-zero classGuid in a query means no filter on the device class, so passes compares classes
// only when this returns false.
bool zero_guid(const GUID &g)
{
    static const GUID zero = {};
    return memcmp(&g, &zero, sizeof g) == 0;
}

// Copies whole or not at all: "abc" needs a size of 4 with its NUL, and with 3 the function
// returns false and leaves out untouched. Callers turn that into an error instead of working on a
// cut name.
bool copy_text(char *out, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (n + 1 > size)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

// A growing double-NUL list.
struct PathList {
    // Null until the first append succeeds. The struct has no destructor, so its user has to free
    // this buffer or hand it on, as OxavWinInstallEnumerateDriverPackages does.
    char *data = nullptr;
    size_t used = 0, capacity = 0;
    bool append(const char *text)
    {
        size_t n = strlen(text) + 1;
        // The extra byte is for the NUL that ends the list. On an empty list "a.inf" gives n = 6,
        // and 0 + 6 + 1 > 0 grows the buffer to 0 + 6 + 4096 = 4102 bytes. The text fills bytes 0
        // to 5, used becomes 6 and data[6] is the closing NUL.
        if (used + n + 1 > capacity) {
            size_t grown = capacity + n + 4096;
            char *p = static_cast<char *>(realloc(data, grown));
            // When realloc fails the old block stays valid and still belongs to data, so the paths
            // gathered so far are kept.
            if (!p)
                return false;
            data = p;
            capacity = grown;
        }
        memcpy(data + used, text, n);
        used += n;
        // This terminator is not counted in used, so the next append writes over it and the list
        // stays one run of strings with a double NUL at its end.
        data[used] = '\0';
        return true;
    }
};

// Exclusion is tested first and wins over inclusion. A null list puts no condition on the value,
// so with both null everything is admitted.
bool admits(const char *include, const char *exclude, const char *value)
{
    if (exclude && OxavWinInstallListMatches(exclude, value))
        return false;
    return !include || OxavWinInstallListMatches(include, value);
}

// A field of the first line of `key` in [Version]; false when missing.
bool version_field(HINF inf, const char *key, DWORD index, char *out, DWORD size)
{
    INFCONTEXT c;
    return SetupFindFirstLineA(inf, "Version", key, &c) &&
           SetupGetStringFieldA(&c, index, out, size, nullptr);
}

// Whether one INF passes every test of the query; a negative status for an
// error that ends the search.
int passes(const DriverPackageQuery *q, const char *path, uint32_t *code)
{
    // The excluded INF is recognised by its content, not its path, so a copy of it in another
    // folder is left out too. A failed comparison is the one error here that ends the whole
    // search; the tests below turn their failures into "no match".
    if (q->excludedInf) {
        int equal = 0;
        int status = OxavWinInstallCompareInfFiles(path, q->excludedInf, &equal, code);
        if (status != 0)
            return status;
        if (equal)
            return 0;
    }
    GUID cls;
    char className[256];
    // A file whose class cannot be read is treated as not matching, so one unusable INF does not
    // stop the scan of a folder.
    if (!SetupDiGetINFClassA(path, &cls, className, sizeof className, nullptr))
        return 0;
    if (!zero_guid(q->classGuid) && memcmp(&cls, &q->classGuid, sizeof cls) != 0)
        return 0;
    InfVersionInfo info;
    uint32_t ignored = 0;
    // This read fails unless Signature, Class, ClassGUID, Provider and both parts of DriverVer are
    // present. An INF without one of them is therefore never listed, even by a query that sets no
    // filters.
    if (OxavWinInstallGetInfVersionSection(path, &info, &ignored) != 0)
        return 0;
    if (!admits(q->providers, q->excludedProviders, info.provider) ||
        !admits(q->driverVersions, q->excludedDriverVersions, info.driverVersion))
        return 0;
    // An INF whose services do not fit in this buffer makes the call fail, and so counts as not
    // matching.
    char services[8192];
    if (OxavWinInstallGetInfServiceList(path, services, sizeof services, &ignored) != 0)
        return 0;
    if ((q->excludedServices && OxavWinInstallListMatchesAny(q->excludedServices, services)) ||
        (q->services && !OxavWinInstallListMatchesAny(q->services, services)))
        return 0;
    // Only the id on the first line of the models section is tested. A package whose other lines
    // name a wanted device is not found through them.
    char hardwareId[260];
    if (OxavWinInstallGetInfHardwareId(path, hardwareId, sizeof hardwareId, &ignored) != 0)
        return 0;
    return admits(q->hardwareIds, q->excludedHardwareIds, hardwareId) ? 1 : 0;
}

// Appends the full path of each matching INF in folder to found, and calls itself for subfolders
// when the query is recursive. Returns 0 even if nothing matched, since the caller judges that
// from found. On an error it stops, but paths already appended stay in found.
int search(const DriverPackageQuery *q, const char *folder, PathList &found, uint32_t *code)
{
    char pattern[MAX_PATH + 4];
    // A backslash is added only where one is needed: "C:\drv" becomes "C:\drv\*", "C:\" becomes
    // "C:\*", and an empty folder gives "*". snprintf returns the length it wanted, so a result of
    // at least the buffer size means the pattern was cut and the folder is refused.
    if (snprintf(pattern, sizeof pattern, "%s%s*", folder,
                 *folder && folder[strlen(folder) - 1] != '\\' ? "\\" : "") >=
        static_cast<int>(sizeof pattern)) {
        *code = ERROR_FILENAME_EXCED_RANGE;
        return OXAVWI_WINDOWS;
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A folder with no entries gets the library's own not-found code, which the recursive call
        // below can tell from a real failure.
        if (error == ERROR_FILE_NOT_FOUND) {
            *code = OXAVWI_E_NOT_FOUND;
            return OXAVWI_LIBRARY;
        }
        *code = error;
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, error, "Failed to set current directory \"%s\"",
                          folder);
        return OXAVWI_WINDOWS;
    }
    const char *namePattern = q->namePattern ? q->namePattern : "*.inf";
    int result = 0;
    // The loop lists everything with "*" and tests the name pattern separately. Listing with
    // "*.inf" directly would hide subfolders, whose names rarely fit the pattern, and recursion
    // would not reach them.
    do {
        if (strcmp(data.cFileName, ".") == 0 || strcmp(data.cFileName, "..") == 0)
            continue;
        char entry[MAX_PATH + 4];
        // Dropping the last character of pattern removes the "*" and leaves the folder with its
        // backslash, so "C:\drv\*" and "a.inf" give "C:\drv\a.inf".
        snprintf(entry, sizeof entry, "%.*s%s", static_cast<int>(strlen(pattern) - 1), pattern,
                 data.cFileName);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!q->recursive)
                continue;
            // The subfolder reports into its own variable, so an empty one, which is tolerated,
            // does not leave a not-found code in the caller's *code.
            uint32_t sub = 0;
            int status = search(q, entry, found, &sub);
            if (status != 0 && !(status == OXAVWI_LIBRARY && sub == OXAVWI_E_NOT_FOUND)) {
                *code = sub;
                result = status;
                break;
            }
            continue;
        }
        // The name pattern as FindFirstFileA reads one.
        char probe[2 * MAX_PATH + 8];
        snprintf(probe, sizeof probe, "%.*s%s", static_cast<int>(strlen(pattern) - 1), pattern, namePattern);
        WIN32_FIND_DATAA one;
        // Windows itself decides whether the name fits: the pattern is listed in the same folder
        // and the entry has to turn up among the results. This costs a second listing for each
        // file, but wildcards keep exactly the meaning they have for FindFirstFileA.
        HANDLE match = FindFirstFileA(probe, &one);
        bool named = false;
        if (match != INVALID_HANDLE_VALUE) {
            do
                named = strcasecmp(one.cFileName, data.cFileName) == 0;
            while (!named && FindNextFileA(match, &one));
            FindClose(match);
        }
        if (!named)
            continue;
        char full[MAX_PATH];
        if (GetFullPathNameA(entry, sizeof full, full, nullptr) == 0) {
            *code = GetLastError();
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                              "Failed to get full path name of \"%s\"", entry);
            result = OXAVWI_WINDOWS;
            break;
        }
        // The result has three cases: negative ends the search with that status, 0 skips the file,
        // and 1 adds it.
        int status = passes(q, full, code);
        if (status < 0) {
            result = status;
            break;
        }
        if (status == 1 && !found.append(full)) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_NO_MEMORY,
                              "Failed to build INF path list due to insufficient system resources.\n");
            *code = OXAVWI_E_NO_MEMORY;
            result = OXAVWI_LIBRARY;
            break;
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return result;
}

// Runs a command line and waits for it; its exit code, or -1 when it could
// not be started.
long run_and_wait(char *line)
{
    // CREATE_NO_WINDOW keeps a console program from showing a window. The wait has no time limit,
    // so a child that never ends blocks the caller.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    // Preset to a failure, so that if GetExitCodeProcess cannot deliver the code the run is not
    // mistaken for a success.
    DWORD exit = 1;
    GetExitCodeProcess(process.hProcess, &exit);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<long>(exit);
}

// A missing key, a missing value, a type other than REG_DWORD and the value 0 all mean off. Data
// larger than four bytes makes the query fail and also counts as off.
bool enforcement_on()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\OxaQuorvanel", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG status = RegQueryValueExA(key, "_QV_ENFORCE_VERSION_CHECK_LEVEL_", nullptr, &type,
                                   reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && value != 0;
}

} // namespace

// Hands the caller a double-NUL list of full paths in heap memory that came from realloc. The list
// can be set along with a nonzero status, because paths found before an error are still delivered;
// *list is null when there are none. A clean search without matches becomes OXAVWI_E_NOT_FOUND.
int OxavWinInstallEnumerateDriverPackages(const DriverPackageQuery *query, char **list, uint32_t *code)
{
    *list = nullptr;
    *code = 0;
    PathList found;
    char here[MAX_PATH];
    const char *folder = query->directory;
    // A null or empty directory means the current folder, made absolute here before the search
    // builds its patterns from it.
    if (!folder || !*folder) {
        // The current folder, as a drive path.
        if (GetFullPathNameA(".", sizeof here, here, nullptr) == 0) {
            *code = GetLastError();
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                              "Failed to set current directory \"%s\"", ".");
            return OXAVWI_WINDOWS;
        }
        folder = here;
    }
    int status = search(query, folder, found, code);
    if (found.used) {
        *list = found.data;
        return status;
    }
    free(found.data);
    if (status == 0) {
        *code = OXAVWI_E_NOT_FOUND;
        return OXAVWI_LIBRARY;
    }
    return status;
}

// Reads the fields in table order and stops at the first one missing, so after a failure info may
// hold the earlier fields and leaves the rest empty. CatalogFile is the only optional one.
int OxavWinInstallGetInfVersionSection(const char *infPath, InfVersionInfo *info, uint32_t *code)
{
    memset(info, 0, sizeof *info);
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to open INF \"%s\"", infPath);
        return OXAVWI_WINDOWS;
    }
    // The level sets how loudly a missing field is reported: without Signature the file is hardly
    // an INF, so that is an error, while the others are logged as information. All of them make
    // the call fail.
    const struct {
        const char *key;
        DWORD index;
        char *out;
        int level;
        const char *message;
    } fields[] = {
        {"Signature", 1, info->signature, OXAVWI_LOG_ERROR, "Failed to get Signature from INF \"%s\""},
        {"Class", 1, info->className, OXAVWI_LOG_INFO, "Failed to get Class from INF \"%s\""},
        {"ClassGUID", 1, info->classGuid, OXAVWI_LOG_INFO, "Failed to get ClassGuid from INF \"%s\""},
        {"Provider", 1, info->provider, OXAVWI_LOG_INFO, "Failed to get Provider from INF \"%s\""},
        {"DriverVer", 1, info->driverDate, OXAVWI_LOG_INFO, "Failed to get DriverVer from INF \"%s\""},
        {"DriverVer", 2, info->driverVersion, OXAVWI_LOG_INFO, "Failed to get DriverVer from INF \"%s\""},
    };
    for (const auto &f : fields)
        if (!version_field(inf, f.key, f.index, f.out, 257)) {
            *code = GetLastError();
            // The error was stored before this call because logging and closing the INF may change
            // the thread's last error.
            OxavWinInstallLog(f.level, OXAVWI_WINDOWS, *code, f.message, infPath);
            SetupCloseInfFile(inf);
            return OXAVWI_WINDOWS;
        }
    INFCONTEXT c;
    // An INF without a CatalogFile line is accepted and leaves catalogFile empty from the memset
    // above. Only a line that exists but whose value cannot be read is a failure.
    if (SetupFindFirstLineA(inf, "Version", "CatalogFile", &c) &&
        !SetupGetStringFieldA(&c, 1, info->catalogFile, 257, nullptr)) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_INFO, OXAVWI_WINDOWS, *code, "Failed to get CatalogFile from INF \"%s\"",
                          infPath);
        SetupCloseInfFile(inf);
        return OXAVWI_WINDOWS;
    }
    SetupCloseInfFile(inf);
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0, "Version section was successfully read from INF \"%s\"",
                      infPath);
    *code = 0;
    return 0;
}

// Follows the INF from its manufacturer to a device. The first Manufacturer line names the models
// section, and field 2 of that section's first line is the hardware id. In
// "%Dev%=Install,PCI\VEN_1234", field 1 is the install section and field 2 the id. Later
// manufacturers and devices are not looked at.
int OxavWinInstallGetInfHardwareId(const char *infPath, char *out, size_t size, uint32_t *code)
{
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to open INF \"%s\"", infPath);
        return OXAVWI_WINDOWS;
    }
    // Failures are taken as Windows errors unless a branch below says otherwise. A branch that
    // finds the problem itself sets both status and *code, and a non-null failed is what marks the
    // call as failed.
    int status = OXAVWI_WINDOWS;
    const char *failed = nullptr;
    INFCONTEXT c;
    char models[MAX_INF_SECTION_NAME_LENGTH + 16] = {};
    if (!SetupFindFirstLineA(inf, "Manufacturer", nullptr, &c)) {
        failed = "Failed to find Manufacturer section in the INF \"%s\"";
    } else {
        typedef BOOL (*ActualFn)(PINFCONTEXT, PVOID, PSTR, DWORD, PDWORD, PVOID);
        // The function is looked up at run time in the loaded setupapi.dll first, and the linked
        // one is used only when the DLL or the export is not there.
        HMODULE setupapi = LoadLibraryA("setupapi.dll");
        ActualFn actual =
            setupapi ? reinterpret_cast<ActualFn>(GetProcAddress(setupapi, "SetupDiGetActualModelsSectionA"))
                     : nullptr;
        if (!actual)
            actual = SetupDiGetActualModelsSectionA; // this build's own setupapi
        if (!actual(&c, nullptr, models, sizeof models, nullptr, nullptr))
            failed = "Failed to get actual models section name in the INF \"%s\"";
    }
    INFCONTEXT line;
    // Second attempt for when the INF has no section under the name just obtained. With models
    // "Oxa" on AMD64 it looks for "Oxa.NTAMD64"; the case of the suffix does not matter, as INF
    // section names are compared without it.
    if (!failed && !SetupFindFirstLineA(inf, models, nullptr, &line)) {
        // The platform decoration, from the processor's architecture.
        char arch[32];
        DWORD n = GetEnvironmentVariableA("PROCESSOR_ARCHITECTURE", arch, sizeof arch);
        // Three outcomes share this pointer: null when the variable is unset or too long for arch,
        // an empty string for an architecture not in the list, and otherwise the suffix to append.
        // The null test has to come first because the next one dereferences it.
        const char *decoration = n == 0 || n >= sizeof arch       ? nullptr
                                 : strcasecmp(arch, "X86") == 0   ? ".NTX86"
                                 : strcasecmp(arch, "AMD64") == 0 ? ".NTAMD64"
                                 : strcasecmp(arch, "IA64") == 0  ? ".NTIA64"
                                                                  : "";
        if (!decoration) {
            *code = OXAVWI_E_BUFFER;
            status = OXAVWI_LIBRARY;
            // The text serves as a format string, so the doubled signs print as
            // %PROCESSOR_ARCHITECTURE%. It uses no argument, and the infPath passed with it is
            // ignored.
            failed = "Failed to get %%PROCESSOR_ARCHITECTURE%%";
        } else if (!*decoration) {
            failed = "Failed to find models section in the INF \"%s\"";
        } else if (strlen(models) + strlen(decoration) >= sizeof models) {
            *code = OXAVWI_E_BUFFER;
            status = OXAVWI_LIBRARY;
            failed = "Failed to apply platform decoration to models in the INF \"%s\"";
        } else {
            strcat(models, decoration);
            if (!SetupFindFirstLineA(inf, models, nullptr, &line))
                failed = "Failed to find models section in the INF \"%s\"";
        }
    }
    if (!failed && !SetupGetStringFieldA(&line, 2, out, static_cast<DWORD>(size), nullptr))
        failed = "Failed to get Hardware Id from models section in the INF \"%s\"";
    SetupCloseInfFile(inf);
    if (failed) {
        if (status == OXAVWI_WINDOWS)
            *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, status, *code, failed, infPath);
        return status;
    }
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0,
                      "Hardware Id \"%s\" was successfully retrieved from INF \"%s\"", out, infPath);
    *code = 0;
    return 0;
}

// Builds a double-NUL list of service names from AddService lines, looking through the INF's
// sections one by one instead of working out which install section applies to this machine. An INF
// that adds no service succeeds with an empty list.
int OxavWinInstallGetInfServiceList(const char *infPath, char *list, size_t size, uint32_t *code)
{
    HINF inf = SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                          "Failed to get service list from INF \"%s\"", infPath);
        return OXAVWI_WINDOWS;
    }
    // Even an empty list takes two NULs, so a smaller buffer cannot hold a valid answer.
    if (size < 2) {
        SetupCloseInfFile(inf);
        *code = OXAVWI_E_BUFFER;
        return OXAVWI_LIBRARY;
    }
    // The list has to be valid and empty before the first name arrives, because the duplicate
    // check below walks it up to an empty string.
    list[0] = list[1] = '\0';
    size_t used = 0;
    char section[MAX_INF_SECTION_NAME_LENGTH + 1];
    DWORD error = ERROR_SUCCESS;
    for (UINT index = 0;; ++index) {
        if (!SetupEnumInfSectionsA(inf, index, section, sizeof section, nullptr)) {
            error = GetLastError(); // ERROR_NO_MORE_ITEMS at the end of the sections
            break;
        }
        INFCONTEXT c, next;
        BOOL more = SetupFindFirstLineA(inf, section, "AddService", &c);
        for (; more;
             more = SetupFindNextLine(&c, &next) && SetupFindNextMatchLineA(&next, "AddService", &c)) {
            char name[257];
            if (!SetupGetStringFieldA(&c, 1, name, sizeof name, nullptr))
                continue;
            bool listed = false;
            for (const char *e = list; *e && !listed; e += strlen(e) + 1)
                listed = strncasecmp(e, name, strlen(name)) == 0;
            if (listed)
                continue;
            // The 2 covers the name's own NUL and the one closing the list. With size 10 and an
            // empty list, "OxaSvc" needs 0 + 6 + 2 = 8 and fits; used becomes 7, and a second name
            // of six letters would need 15 and ends the call with OXAVWI_E_BUFFER.
            if (used + strlen(name) + 2 > size) {
                OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_BUFFER,
                                  "Failed to copy service \"%s\" due to insufficient buffer.", name);
                SetupCloseInfFile(inf);
                *code = OXAVWI_E_BUFFER;
                return OXAVWI_LIBRARY;
            }
            memcpy(list + used, name, strlen(name) + 1);
            used += strlen(name) + 1;
            list[used] = '\0';
        }
    }
    SetupCloseInfFile(inf);
    // The section loop can only end through a failed enumeration, so running out of sections is
    // the normal end and any other error is a real failure. The list may then be partly filled.
    if (error != ERROR_NO_MORE_ITEMS) {
        *code = error;
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, error,
                          "Failed to get service list from INF \"%s\"", infPath);
        return OXAVWI_WINDOWS;
    }
    OxavWinInstallLog(OXAVWI_LOG_DETAIL, 0, 0, "Service list was successfully retrieved from INF \"%s\"",
                      infPath);
    *code = 0;
    return 0;
}

// Compares the two files byte by byte. Being different is not an error: the status is then 0 and
// *equal stays 0. A nonzero status means that one of them was missing, was a directory or could
// not be read.
int OxavWinInstallCompareInfFiles(const char *path1, const char *path2, int *equal, uint32_t *code)
{
    *equal = 0;
    DWORD a1 = GetFileAttributesA(path1), a2 = GetFileAttributesA(path2);
    if (a1 == INVALID_FILE_ATTRIBUTES || a2 == INVALID_FILE_ATTRIBUTES) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_NOT_FOUND,
                          "Failed to open INF files to compare InfPath1: \"%s\", InfPath2: \"%s\"", path1,
                          path2);
        *code = OXAVWI_E_NOT_FOUND;
        return OXAVWI_LIBRARY;
    }
    // Joining both attribute sets with OR tests the two paths for a directory at once.
    if ((a1 | a2) & FILE_ATTRIBUTE_DIRECTORY) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_BAD_INF_PAIR,
                          "Invalid INF files to compare InfPath1: \"%s\", InfPath2: \"%s\"", path1, path2);
        *code = OXAVWI_E_BAD_INF_PAIR;
        return OXAVWI_LIBRARY;
    }
    FILE *f1 = QvCrtFopen(path1, "rb");
    // The second file is opened only after the first, so a null f1 means path1 is the one to name
    // in the message.
    FILE *f2 = f1 ? QvCrtFopen(path2, "rb") : nullptr;
    if (!f1 || !f2) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_NOT_FOUND,
                          "Failed to open INF file \"%s\"", f1 ? path2 : path1);
        if (f1)
            fclose(f1);
        *code = OXAVWI_E_NOT_FOUND;
        return OXAVWI_LIBRARY;
    }
    int result = 0;
    *code = 0;
    int same = 1;
    for (;;) {
        int c1 = fgetc(f1), c2 = fgetc(f2);
        // fgetc returns EOF for a read error as well as for the end of the file. Without this test
        // two files that both failed to read would pass as equal.
        if ((c1 == EOF && ferror(f1)) || (c2 == EOF && ferror(f2))) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_READ,
                              "Error reading INF file \"%s\"", ferror(f1) ? path1 : path2);
            *code = OXAVWI_E_READ;
            result = OXAVWI_LIBRARY;
            same = 0;
            break;
        }
        // This also catches different lengths: with "AB" and "ABC" the third round compares EOF
        // with 'C'. The files are equal only when both reach EOF in the same round.
        if (c1 != c2) {
            same = 0;
            break;
        }
        if (c1 == EOF)
            break;
    }
    fclose(f1);
    fclose(f2);
    *equal = same;
    return result;
}

// Windows stores an installed third-party INF under a new name such as oem5.inf, so the package is
// found by comparing contents with the files in the INF folder. The first equal file wins. oemName
// has to hold MAX_PATH bytes and receives the bare file name, which is the form
// SetupUninstallOEMInfA takes.
int OxavWinInstallFindOemInf(const char *infPath, char *oemName, uint32_t *code)
{
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Looking for OEM INF for driver package \"%s\"", infPath);
    char windows[MAX_PATH];
    UINT n = GetSystemDirectoryA(windows, sizeof windows);
    // Cutting at the last backslash turns "C:\Windows\System32" into "C:\Windows", and the search
    // pattern becomes "C:\Windows\INF\OEM*.INF".
    char *cut = n ? strrchr(windows, '\\') : nullptr;
    if (!cut) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to get Windows directory");
        return OXAVWI_WINDOWS;
    }
    *cut = '\0'; // the Windows folder holds System32
    char pattern[MAX_PATH + 16];
    snprintf(pattern, sizeof pattern, "%s\\INF\\OEM*.INF", windows);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "No OEM driver packages on this machine");
    } else {
        do {
            char path[3 * MAX_PATH];
            snprintf(path, sizeof path, "%s\\INF\\%s", windows, data.cFileName);
            int equal = 0;
            uint32_t ignored = 0;
            // A candidate that cannot be compared is passed over and its error dropped. If infPath
            // itself cannot be opened, each comparison fails and the call ends with
            // OXAVWI_NOT_AN_OEM_INF.
            if (OxavWinInstallCompareInfFiles(path, infPath, &equal, &ignored) != 0 || !equal)
                continue;
            FindClose(find);
            OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "OEM INF found \"%s\"", path);
            if (!copy_text(oemName, MAX_PATH, data.cFileName)) {
                OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_LIBRARY, OXAVWI_E_BUFFER,
                                  "Failed to copy OEM INF \"%s\" due to insufficient buffer.", path);
                *code = OXAVWI_E_BUFFER;
                return OXAVWI_LIBRARY;
            }
            *code = 0;
            return 0;
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    *code = OXAVWI_NOT_AN_OEM_INF;
    return OXAVWI_WINDOWS;
}

// Combines the service manager's answer with the service's registry key, because a service waiting
// for deletion can still be opened. If the service manager cannot be opened, *state is not
// written.
int OxavWinInstallGetServiceState(const char *service, int *state, uint32_t *code)
{
    *code = 0;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to get service state \"%s\".",
                          service);
        return OXAVWI_WINDOWS;
    }
    SC_HANDLE s = OpenServiceA(manager, service, SERVICE_QUERY_STATUS);
    // Taken at once, since later calls may replace the last error and the choice between not
    // installed and marked depends on it.
    DWORD error = s ? ERROR_SUCCESS : GetLastError();
    int result = 0;
    *state = OXAVWI_SERVICE_INSTALLED;
    if (s) {
        char path[300];
        snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\services\\%s", service);
        HKEY key = nullptr;
        LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
        if (status == ERROR_SUCCESS) {
            DWORD type = 0, flag = 0, size = sizeof flag;
            // The service manager sets DeleteFlag when a service is deleted while it is still in
            // use. A missing or zero value leaves the state at installed.
            if (RegQueryValueExA(key, "DeleteFlag", nullptr, &type, reinterpret_cast<BYTE *>(&flag), &size) ==
                ERROR_SUCCESS) {
                OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0,
                                  "Service \"%s\" has been marked for deletion, DeleteFlag=%d", service,
                                  static_cast<int>(flag));
                if (flag)
                    *state = OXAVWI_SERVICE_MARKED;
            }
            RegCloseKey(key);
        } else if (status == ERROR_FILE_NOT_FOUND) {
            OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Service \"%s\" doesn't exist.", service);
            *state = OXAVWI_SERVICE_MARKED;
        } else {
            *code = static_cast<uint32_t>(status);
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                              "Failed to open service registry key \"%s\".", path);
            result = OXAVWI_WINDOWS;
        }
        CloseServiceHandle(s);
    } else {
        *state = error == ERROR_SERVICE_DOES_NOT_EXIST ? OXAVWI_SERVICE_NOT_INSTALLED : OXAVWI_SERVICE_MARKED;
    }
    CloseServiceHandle(manager);
    return result;
}

// Limited mode copies the INF into the system and, for an install, updates devices by hardware id;
// normal mode leaves both to DIFx. With install 0 the package is only preinstalled and *reboot
// stays 0. Either way a success goes on to the version enforcement below, whose status then
// becomes the result.
int OxavWinInstallSetupDriver(const char *infPath, uint32_t flags, int install, int *reboot, uint32_t *code)
{
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Installing driver package \"%s\", mode: %s", infPath,
                      mode_name());
    *reboot = 0;
    *code = 0;
    if (OxavWinInstallIsLimitedMode()) {
        char oem[MAX_PATH];
        if (!SetupCopyOEMInfA(infPath, nullptr, SPOST_PATH, 0, oem, sizeof oem, nullptr, nullptr)) {
            *code = GetLastError();
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code,
                              "Failed to copy OEM INF for driver package \"%s\"", infPath);
            return OXAVWI_WINDOWS;
        }
        OxavWinInstallLog(OXAVWI_LOG_SUCCESS, 0, 0, "OEM INF \"%s\" has been successfully preinstalled", oem);
        // Only SILENT, FORCE and NDU have an effect in this mode, and only for an install. A
        // failure from here on leaves the INF copied above in the system.
        if (install) {
            char hardwareId[260];
            int status = OxavWinInstallGetInfHardwareId(infPath, hardwareId, 257, code);
            if (status != 0) {
                OxavWinInstallLog(OXAVWI_LOG_ERROR, status, *code,
                                  "Failed to get Hardware Id from INF \"%s\"", infPath);
                return status;
            }
            // The held list has to span the device update and is released whether or not that
            // worked. Without the NDU flag it is null, and the release is called with null.
            QvNduList *held = (flags & OXAVWI_SETUP_NDU) ? OxavWinInstallPrepareNdu(infPath) : nullptr;
            DWORD installFlags = ((flags & OXAVWI_SETUP_SILENT) ? INSTALLFLAG_NONINTERACTIVE : 0) |
                                 ((flags & OXAVWI_SETUP_FORCE) ? INSTALLFLAG_FORCE : 0);
            BOOL restart = FALSE;
            BOOL ok =
                UpdateDriverForPlugAndPlayDevicesA(nullptr, hardwareId, infPath, installFlags, &restart);
            // Saved before the release, which may make calls that overwrite the last error.
            DWORD error = GetLastError();
            OxavWinInstallReleaseNdu(held);
            if (!ok) {
                *code = error;
                OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, error,
                                  "Failed to update driver for the device \"%s\"", hardwareId);
                return OXAVWI_WINDOWS;
            }
            *reboot = restart ? 1 : 0;
            OxavWinInstallLog(OXAVWI_LOG_SUCCESS, 0, 0,
                              "Driver has been successfully updated for the device \"%s\"", hardwareId);
        }
    } else {
        // These bits go to DIFx unchanged, so the OXAVWI_SETUP constants in the mask have to keep
        // the values of their DIFx counterparts. FORCE is translated separately because
        // preinstalling also adds DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT, and NDU is handled here
        // and not passed on.
        DWORD difx = flags & (OXAVWI_SETUP_REPAIR | OXAVWI_SETUP_SILENT | OXAVWI_SETUP_ONLY_IF_PRESENT |
                              OXAVWI_SETUP_LEGACY);
        if (flags & OXAVWI_SETUP_FORCE)
            difx |= install ? DRIVER_PACKAGE_FORCE
                            : (DRIVER_PACKAGE_FORCE | DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT);
        DWORD result;
        if (install) {
            QvNduList *held = (flags & OXAVWI_SETUP_NDU) ? OxavWinInstallPrepareNdu(infPath) : nullptr;
            BOOL restart = FALSE;
            result = DriverPackageInstallA(infPath, difx, nullptr, &restart);
            OxavWinInstallReleaseNdu(held);
            *reboot = restart ? 1 : 0;
        } else {
            result = DriverPackagePreinstallA(infPath, difx);
        }
        if (result != 0) {
            *code = result;
            return OXAVWI_WINDOWS;
        }
    }
    // Reached in both modes, after a preinstall too. An enforcement failure is returned as the
    // failure of the whole call even though the package itself went in.
    if (enforcement_on()) {
        uint32_t enforced = 0;
        int status = OxavWinInstallEnforceDriverVersion(infPath, &enforced);
        OxavWinInstallLog(
            OXAVWI_LOG_INFO, 0, 0,
            "EnforceVersion check present ,                doing version check for %s, staus is %x", infPath,
            static_cast<unsigned>(status));
        *code = enforced;
        return status;
    }
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "EnforceVersion check was not found  for %s", infPath);
    return 0;
}

// Packs a file's version into 32 bits: major, minor and build take eight bits each, then come a
// debug bit and seven bits of revision. Returns 0 when there is no version resource or it cannot
// be read, and callers treat 0 as "no version".
uint32_t OxavWinInstallGetFileVersion(const char *path)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0)
        return 0;
    void *block = calloc(1, size);
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    uint32_t packed = 0;
    if (block && GetFileVersionInfoA(path, handle, size, block) &&
        VerQueryValueA(block, "\\", reinterpret_cast<LPVOID *>(&info), &length) && length >= sizeof *info)
        packed = ((info->dwFileVersionMS >> 16) & 0xFFu) << 24 | (info->dwFileVersionMS & 0xFFu) << 16 |
                 ((info->dwFileVersionLS >> 16) & 0xFFu) << 8 |
                 ((info->dwFileFlags & VS_FF_DEBUG) ? 0x80u : 0u) | (info->dwFileVersionLS & 0x7Fu);
    free(block);
    return packed;
}

// Makes the driver file in System32\Drivers the same version as the package's. The versions are
// only tested for being different, so a newer installed file is replaced by an older one from the
// package as well.
int OxavWinInstallEnforceDriverVersion(const char *infPath, uint32_t *code)
{
    *code = 0;
    char package[MAX_PATH];
    size_t n = strlen(infPath);
    // The length test protects the write at n - 3 below, which would otherwise start before the
    // buffer.
    if (n < 3 || !copy_text(package, sizeof package, infPath)) {
        *code = OXAVWI_E_NO_MATCH;
        return OXAVWI_WINDOWS;
    }
    // Assumes the driver lies beside the INF under the same base name: "C:\drv\oxa.inf" becomes
    // "C:\drv\oxa.sys". Only three characters change, so the copied NUL stays in place.
    memcpy(package + n - 3, "sys", 3);
    uint32_t wanted = OxavWinInstallGetFileVersion(package);
    if (wanted == 0) {
        *code = OXAVWI_E_NO_MATCH;
        return OXAVWI_WINDOWS;
    }
    char system[MAX_PATH];
    if (GetSystemDirectoryA(system, sizeof system) == 0) {
        *code = GetLastError();
        return OXAVWI_WINDOWS;
    }
    const char *name = strrchr(package, '\\');
    name = name ? name + 1 : package;
    char installed[3 * MAX_PATH];
    snprintf(installed, sizeof installed, "%s\\Drivers\\%s", system, name);
    uint32_t have = OxavWinInstallGetFileVersion(installed);
    // No version at the destination is taken as a driver that is not installed. There is nothing
    // to enforce then, and the call succeeds.
    if (have == 0) {
        OxavWinInstallLog(
            OXAVWI_LOG_INFO, 0, 0,
            "\"%s may not be installed on the host ,            skipping driver version enforcement",
            installed);
        return 0;
    }
    if (have == wanted)
        return 0;
    char old[3 * MAX_PATH + 8];
    snprintf(old, sizeof old, "%s.oldqv", installed);
    // Windows lets the file of a loaded driver be renamed but not overwritten, so the old file
    // moves aside before the new one is copied to its name. A .oldqv file left by an earlier run
    // is replaced.
    if (!MoveFileExA(installed, old, MOVEFILE_REPLACE_EXISTING)) {
        *code = GetLastError();
        OxavWinInstallLog(
            OXAVWI_LOG_WARNING, OXAVWI_WINDOWS, *code,
            "Driver version enforcement MoveFile failed files are\"%s, and : \"%s, Error is x%x", installed,
            old, static_cast<unsigned>(*code));
        return OXAVWI_WINDOWS;
    }
    if (!CopyFileExA(package, installed, nullptr, nullptr, nullptr, 0)) {
        *code = GetLastError();
        OxavWinInstallLog(OXAVWI_LOG_WARNING, OXAVWI_WINDOWS, *code,
                          "Driver version enforcementCopyFileEx failed files are\"%s and \"%s,Err is x%x",
                          package, installed, static_cast<unsigned>(*code));
        return OXAVWI_WINDOWS;
    }
    HKEY product = nullptr, cleanup = nullptr;
    // The same key enforcement_on reads, as registry names ignore case. It is opened only with the
    // right to create the subkey.
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\OXAQuorvanel", 0,
                                KEY_CREATE_SUB_KEY, &product);
    if (status != ERROR_SUCCESS)
        OxavWinInstallLog(
            OXAVWI_LOG_WARNING, OXAVWI_WINDOWS, static_cast<uint32_t>(status),
            "Unable to open the Quorvanel hive to process                QV_ENFORCE_DRIVERVERSION %x)",
            static_cast<unsigned>(status));
    if (status == ERROR_SUCCESS)
        status = RegCreateKeyExA(product, "CleanupDrivers", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &cleanup, nullptr);
    // The value's name is the path of the renamed file and its data the path of the driver it came
    // from. The length counts the NUL, as REG_SZ data should.
    if (status == ERROR_SUCCESS)
        status = RegSetValueExA(cleanup, old, 0, REG_SZ, reinterpret_cast<const BYTE *>(installed),
                                static_cast<DWORD>(strlen(installed) + 1));
    // A failure in any of the three registry steps arrives here and is only logged. The driver has
    // already been replaced, so the call still returns 0.
    if (status != ERROR_SUCCESS)
        OxavWinInstallLog(
            OXAVWI_LOG_WARNING, OXAVWI_WINDOWS, static_cast<uint32_t>(status),
            "Driver version enforcementcould not mark files for deletion,following files for\"%s\", and : "
            "\"%s\" ",
            installed, old);
    if (cleanup)
        RegCloseKey(cleanup);
    if (product)
        RegCloseKey(product);
    return 0;
}

// Limited mode has to find the name Windows gave the INF before it can remove it, while DIFx takes
// the package's own path. The silent and ndu arguments matter only in normal mode.
int OxavWinInstallRemoveDriver(const char *infPath, int force, int silent, int ndu, int *reboot,
                               uint32_t *code)
{
    *reboot = 0;
    *code = 0;
    if (OxavWinInstallIsLimitedMode()) {
        char oem[MAX_PATH];
        int status = OxavWinInstallFindOemInf(infPath, oem, code);
        if (status != 0) {
            OxavWinInstallLog(OXAVWI_LOG_ERROR, status, *code,
                              "Failed to find OEM INF for driver package \"%s\"", infPath);
            return status;
        }
        // Without the force flag Windows refuses to remove an INF that a device still uses. A
        // forced removal is followed by a reboot request, since this call does not report whether
        // one is needed.
        if (!SetupUninstallOEMInfA(oem, force ? SUOI_FORCEDELETE : 0, nullptr)) {
            *code = GetLastError();
            OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to uninstall OEM INF \"%s\"",
                              oem);
            return OXAVWI_WINDOWS;
        }
        OxavWinInstallLog(OXAVWI_LOG_SUCCESS, 0, 0, "OEM INF \"%s\" has been successfully uninstalled", oem);
        *reboot = force ? 1 : 0;
        return 0;
    }
    QvNduList *held = ndu ? OxavWinInstallPrepareNdu(infPath) : nullptr;
    BOOL restart = FALSE;
    DWORD result = DriverPackageUninstallA(
        infPath, (silent ? DRIVER_PACKAGE_SILENT : 0) | (force ? DRIVER_PACKAGE_FORCE : 0), nullptr,
        &restart);
    // The release and the reboot result come before the check for failure, so both also happen
    // when the uninstall failed.
    OxavWinInstallReleaseNdu(held);
    *reboot = restart ? 1 : 0;
    if (result != 0) {
        *code = result;
        return OXAVWI_WINDOWS;
    }
    return 0;
}

int OxavWinInstallProcessHinfSection(const char *infPath, uint32_t *code)
{
    // System32's rundll32.exe by its full path, and the INF in quotes: a bare
    // name would be looked up where a planted one could answer, and a path with
    // blanks would split.
    char system[MAX_PATH];
    char line[3 * MAX_PATH];
    UINT n = GetSystemDirectoryA(system, sizeof system);
    // A system path that does not fit, or a command that snprintf had to cut, is refused here, so
    // a shortened command line is never run.
    if (n == 0 || n >= sizeof system ||
        snprintf(line, sizeof line, "\"%s\\rundll32.exe\" setupapi,InstallHinfSection %s 128 \"%s\"", system,
                 "DefaultUninstall", infPath) >= static_cast<int>(sizeof line)) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return OXAVWI_WINDOWS;
    }
    OxavWinInstallLog(OXAVWI_LOG_INFO, 0, 0, "Invoke INF section, command: \"%s\"", line);
    // A child that could not be started and one that ended with a nonzero code look the same to
    // the caller: *code is 1 in both cases, and the real exit code is not passed on.
    if (run_and_wait(line) != 0) {
        *code = 1;
        return OXAVWI_WINDOWS;
    }
    *code = 0;
    return 0;
}

// DeleteService marks the service, and Windows removes it once it has stopped and its open handles
// are closed. Until then OxavWinInstallGetServiceState can report it as marked.
int OxavWinInstallRemoveService(const char *service, uint32_t *code)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = manager ? OpenServiceA(manager, service, DELETE) : nullptr;
    // Each step runs only if the one before it worked, so the error read next belongs to the step
    // that failed. It is read before the handles are closed, as closing may change it.
    BOOL ok = s && DeleteService(s);
    *code = ok ? 0 : GetLastError();
    if (s)
        CloseServiceHandle(s);
    if (manager)
        CloseServiceHandle(manager);
    if (!ok) {
        OxavWinInstallLog(OXAVWI_LOG_ERROR, OXAVWI_WINDOWS, *code, "Failed to delete service \"%s\".",
                          service);
        return OXAVWI_WINDOWS;
    }
    return 0;
}
