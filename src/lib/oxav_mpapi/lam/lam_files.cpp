// The module state files: "mpaa.lams" (the driver's array modules with their
// states, and the vendor and product of every array under the generic
// class) and "mpaa.excluded" (the devices excluded from multipath), each
// with its lock file and its temporary file, in the product's common
// directory; and "ExcludedDeviceList" under the control key.
//
// Invariants: a writer holds the exclusive lock of the file's lock file from
// before it touches the temporary file until the new file has its final
// name; the final name always names a whole file (the old or the new one):
// the new file replaces it in one rename, and any failure before that leaves
// the old one as it was. Readers of the entry lines hold the shared lock; the
// reader of the module keys takes none and relies on the single rename.
#include "lam_internal.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qv_lockfile.h"

#include "qvwin/windows.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QVWIN_CRT_NAMES
#include "qvwin/crtio.h"

#define LAM_PATH_BYTES 260
#define LAM_LINE_BYTES 1024
#define LAM_VERSION_TEXT "6.4.0.0.0.220"
#define LAM_EXCLUDED_KEY "System\\CurrentControlSet\\Control\\OxaQuorvanel"
#define LAM_EXCLUDED_VALUE "ExcludedDeviceList"
#define LAM_CMD_GET_LAM_INFO 61u
#define LAM_CMD_GET_LAM_DEVICE 63u
#define LAM_CMD_GET_EXCLUDED 71u

// ---- paths ------------------------------------------------------------------------------------

namespace
{

struct StatePath {
    const char *name;
    char path[LAM_PATH_BYTES];
};

StatePath gLams = {"mpaa.lams", {0}};
StatePath gExcluded = {"mpaa.excluded", {0}};
StatePath gTmpLams = {"tmp_mpaa.lams", {0}};
StatePath gTmpExcluded = {"tmp_mpaa.excluded", {0}};
StatePath gLamsLock = {"mpaa_lck.lams", {0}};
StatePath gExcludedLock = {"mpaa_lck.excluded", {0}};

// Built on first use and kept for the process.
const char *PathOf(StatePath &p)
{
    if (p.path[0])
        return p.path;
    char dir[LAM_PATH_BYTES];
    if (!OxavGetCommonDir(dir)) {
        DWORD n = ExpandEnvironmentStringsA("%programfiles%\\oxa\\ZarvoCommon\\", dir, sizeof dir);
        if (n == 0 || n > sizeof dir)
            dir[0] = 0;
    }
    snprintf(p.path, sizeof p.path, "%s%s", dir, p.name);
    return p.path;
}

} // namespace

const char *LamLamsFilePath(void)
{
    return PathOf(gLams);
}
const char *LamExcludedFilePath(void)
{
    return PathOf(gExcluded);
}
const char *LamTmpLamsFilePath(void)
{
    return PathOf(gTmpLams);
}
const char *LamTmpExcludedFilePath(void)
{
    return PathOf(gTmpExcluded);
}
const char *LamLamsLockFilePath(void)
{
    return PathOf(gLamsLock);
}
const char *LamExcludedLockFilePath(void)
{
    return PathOf(gExcludedLock);
}

// ---- locks ------------------------------------------------------------------------------------

static int TakeLock(LamLock *lock, const char *name, DWORD flags)
{
    if (!lock)
        return 1;
    memset(lock, 0, sizeof *lock);
    if (!name || !*name)
        return 1;
    QvLockFile file;
    uint32_t error;
    if (QvLockFileOpen(&file, name, &error) != 0)
        return 1;
    lock->name = file.path;
    lock->handle = file.handle;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // Length 0 at offset 0: the whole file; no fail-immediately flag, so the
    // call waits until the lock is granted.
    if (!LockFileEx(file.handle, flags, 0, 0, 0, &at)) {
        CloseHandle(file.handle);
        free(lock->name);
        memset(lock, 0, sizeof *lock);
        return 1;
    }
    return 0;
}

int LamLockShared(LamLock *lock, const char *lockFileName)
{
    return TakeLock(lock, lockFileName, 0);
}

int LamLockExclusive(LamLock *lock, const char *lockFileName)
{
    return TakeLock(lock, lockFileName, LOCKFILE_EXCLUSIVE_LOCK);
}

int LamUnlock(LamLock *lock)
{
    if (!lock || !lock->handle)
        return 1;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    int failed = !UnlockFileEx(lock->handle, 0, 0, 0, &at);
    if (!CloseHandle(lock->handle))
        failed = 1;
    free(lock->name);
    memset(lock, 0, sizeof *lock);
    return failed;
}

// ---- string lists -----------------------------------------------------------------------------

void OxavFreeStringList(OxavStringList *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; list->strings && i < list->count; i++)
        free(list->strings[i]);
    free(list->strings);
    memset(list, 0, sizeof *list);
}

// Appends a copy: 0, or 0x0EBAD003 with the list unchanged.
static uint32_t StringListAppend(OxavStringList *list, const char *text)
{
    if (!list->strings || list->count + 1 >= list->capacity) {
        uint32_t capacity = list->strings ? list->capacity * 2 : 32;
        char **grown = (char **)realloc(list->strings, (capacity + 1) * sizeof *grown);
        if (!grown)
            return MPAPI_ERR_NO_MEMORY;
        list->strings = grown;
        list->capacity = capacity;
    }
    char *copy = strdup(text);
    if (!copy)
        return MPAPI_ERR_NO_MEMORY;
    list->strings[list->count++] = copy;
    list->strings[list->count] = nullptr;
    return 0;
}

// Reads one line of at most LAM_LINE_BYTES - 1 characters; the rest of a
// longer line is skipped, so that its tail is never taken for a line.
static int ReadLine(FILE *f, char *line)
{
    if (!fgets(line, LAM_LINE_BYTES, f))
        return 0;
    size_t n = strlen(line);
    if (n == LAM_LINE_BYTES - 1 && line[n - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n')
            ;
    }
    return 1;
}

// ---- readers ----------------------------------------------------------------------------------

void LamFreeModuleKeys(char **keys, uint32_t count)
{
    for (uint32_t i = 0; keys && i < count; i++)
        free(keys[i]);
    free(keys);
}

uint32_t LamReadModuleList(char ***keysOut, uint32_t *countOut)
{
    if (!keysOut || !countOut)
        return MPAPI_ERR_INVALID_ARG;
    *keysOut = nullptr;
    *countOut = 0;
    FILE *f = fopen(LamLamsFilePath(), "r");
    long size = 0;
    if (f && fseek(f, 0, SEEK_END) == 0) {
        size = ftell(f);
        rewind(f);
    }
    if (!f || size <= 0) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, "LAM", 0, 0,
                           "MPAA_LAMS_FILE fopen failed with error code: %s", strerror(errno));
        if (f)
            fclose(f);
        return MPAPI_ERR_FILE_OPEN;
    }
    char **keys = nullptr;
    uint32_t count = 0, capacity = 0;
    uint32_t result = 0;
    char *line = (char *)malloc(LAM_LINE_BYTES);
    if (!line)
        result = MPAPI_ERR_NO_MEMORY;
    while (result == 0 && ReadLine(f, line)) {
        if (strncmp(line, "managed", 7) != 0 && strncmp(line, "unmanage_incomplete", 19) != 0 &&
            strncmp(line, "manage_incomplete", 17) != 0)
            continue;
        const char *colon = strchr(line, ':');
        if (!colon || colon[1] == 0 || colon[1] == '\n')
            continue;
        const char *key = colon + 1;
        size_t length = strcspn(key, ":\r\n");
        if (length == 0 || length > LAM_MODULE_KEY_BYTES - 1)
            continue;
        if (count == capacity) {
            uint32_t grown = capacity ? capacity * 2 : 16;
            char **larger = (char **)realloc(keys, grown * sizeof *larger);
            if (!larger) {
                result = MPAPI_ERR_NO_MEMORY;
                break;
            }
            keys = larger;
            capacity = grown;
        }
        char *copy = (char *)calloc(1, LAM_MODULE_KEY_BYTES);
        if (!copy) {
            result = MPAPI_ERR_NO_MEMORY;
            break;
        }
        memcpy(copy, key, length);
        keys[count++] = copy;
    }
    free(line);
    fclose(f);
    if (result != 0) {
        LamFreeModuleKeys(keys, count);
        return result;
    }
    *keysOut = keys;
    *countOut = count;
    return 0;
}

uint32_t LamReadLamsFile(OxavStringList *list)
{
    if (!list)
        return MPAPI_ERR_INVALID_ARG;
    LamLock lock;
    if (LamLockShared(&lock, LamLamsLockFilePath()) != 0)
        return MPAPI_ERR_INTERNAL;
    uint32_t result = 0;
    FILE *f = fopen(LamLamsFilePath(), "r");
    char *line = (char *)malloc(LAM_LINE_BYTES);
    if (!f) {
        result = MPAPI_ERR_FILE_OPEN;
    } else if (!line) {
        result = MPAPI_ERR_NO_MEMORY;
    } else {
        OxavFreeStringList(list);
        int first = 1;
        while (result == 0 && ReadLine(f, line)) {
            if (first) {
                first = 0;
                continue;
            }
            line[strcspn(line, "\n")] = 0;
            line[strcspn(line, "\r")] = 0;
            result = StringListAppend(list, line);
        }
    }
    free(line);
    if (f)
        fclose(f);
    if (LamUnlock(&lock) != 0 && result == 0)
        result = MPAPI_ERR_INTERNAL;
    return result;
}

static const char *SkipBlanks(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

uint32_t LamLookupLamsEntryIn(const char *moduleName, char *state, size_t width, uint32_t headerOnly)
{
    if (!moduleName || !state || width == 0)
        return MPAPI_ERR_INVALID_ARG;
    memset(state, 0, width);
    OxavStringList lines;
    memset(&lines, 0, sizeof lines);
    if (LamReadLamsFile(&lines) != 0) {
        OxavFreeStringList(&lines);
        return MPAPI_ERR_INTERNAL;
    }
    if (lines.count == 0) {
        OxavFreeStringList(&lines);
        return headerOnly;
    }
    uint32_t result = MPAPI_ERR_CANNOT_OPEN;
    for (uint32_t i = 0; i < lines.count; i++) {
        const char *line = lines.strings[i];
        const char *colon = strchr(line, ':');
        if (!colon)
            continue;
        const char *field = SkipBlanks(colon + 1);
        size_t length = strcspn(field, ":");
        if (length != strlen(moduleName) || strncmp(field, moduleName, length) != 0)
            continue;
        const char *start = SkipBlanks(line);
        size_t stateLength = strcspn(start, ":");
        if (stateLength > width - 1)
            stateLength = width - 1;
        memcpy(state, start, stateLength);
        result = 0;
        break;
    }
    OxavFreeStringList(&lines);
    return result;
}

uint32_t LamLookupLamsEntry(const char *moduleName, char *state)
{
    return LamLookupLamsEntryIn(moduleName, state, 25, MPAPI_ERR_NOT_INITIALIZED);
}

// ---- writers ----------------------------------------------------------------------------------

// Removes a file whatever its read-only attribute.
static void RemoveFile(const char *path)
{
    _chmod(path, _S_IREAD | _S_IWRITE);
    remove(path);
}

uint32_t LamWriteExcludedDeviceList(const char *const *lines)
{
    // The value lists the lines in the reverse order, each with its NUL,
    // then one final NUL.
    size_t size = 1;
    for (const char *const *l = lines; l && *l; l++)
        if ((*l)[0] != '_')
            size += strlen(*l) + 1;
    char *value = (char *)calloc(1, size);
    if (!value)
        return MPAPI_ERR_NO_MEMORY;
    size_t count = 0;
    for (const char *const *l = lines; l && *l; l++)
        count++;
    char *at = value;
    for (size_t i = count; i-- > 0;) {
        if (lines[i][0] == '_')
            continue;
        size_t n = strlen(lines[i]) + 1;
        memcpy(at, lines[i], n);
        at += n;
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_EXCLUDED_KEY, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegSetValueExA(key, LAM_EXCLUDED_VALUE, 0, REG_MULTI_SZ, (const BYTE *)value, (DWORD)size);
        RegCloseKey(key);
    }
    free(value);
    return 0;
}

// Writes the version line and the lines to `tmp`, then replaces `target`
// with it; `excluded` skips lines beginning with '_' and also writes the
// registry value. The caller holds no lock.
static uint32_t WriteStateFile(const char *target, const char *tmp, const char *lockName,
                               const char *const *lines, int excluded)
{
    LamLock lock;
    if (LamLockExclusive(&lock, lockName) != 0)
        return MPAPI_ERR_INTERNAL;
    // A temporary file a failed writer left behind is only ever cleared
    // under the lock, so that no writer can delete another's new file.
    RemoveFile(tmp);
    uint32_t result = 0;
    FILE *f = fopen(tmp, "w");
    if (!f) {
        result = MPAPI_ERR_FILE_OPEN;
    } else {
        int major = 0, minor = 0, patch = 0;
        sscanf(LAM_VERSION_TEXT, "%d.%d.%d", &major, &minor, &patch);
        char version[64];
        int length = snprintf(version, sizeof version, "global:version:%d.%d.%d", major, minor, patch);
        if (fprintf(f, "%s\n", version) != length + 1)
            result = MPAPI_ERR_FILE_WRITE;
        for (const char *const *l = lines; result == 0 && l && *l; l++) {
            if (excluded && (*l)[0] == '_')
                continue;
            if (fprintf(f, "%s\n", *l) < 0)
                result = MPAPI_ERR_FILE_WRITE;
        }
        if (fclose(f) != 0 && result == 0)
            result = MPAPI_ERR_FILE_WRITE;
    }
    if (result == 0) {
        _chmod(tmp, _S_IREAD);
        // The target stays in place, writable only for the moment until the
        // rename replaces it.
        int hadTarget = GetFileAttributesA(target) != INVALID_FILE_ATTRIBUTES;
        if (hadTarget)
            _chmod(target, _S_IREAD | _S_IWRITE);
        if (!MoveFileExA(tmp, target, MOVEFILE_REPLACE_EXISTING)) {
            result = MPAPI_ERR_FILE_WRITE;
            if (hadTarget)
                _chmod(target, _S_IREAD);
        }
    }
    if (result != 0)
        RemoveFile(tmp);
    if (result == 0 && excluded)
        result = LamWriteExcludedDeviceList(lines);
    if (LamUnlock(&lock) != 0 && result == 0)
        result = MPAPI_ERR_INTERNAL;
    return result;
}

uint32_t LamWriteLamsFile(const char *const *lines)
{
    return WriteStateFile(LamLamsFilePath(), LamTmpLamsFilePath(), LamLamsLockFilePath(), lines, 0);
}

uint32_t LamWriteExcludedFile(const char *const *lines)
{
    return WriteStateFile(LamExcludedFilePath(), LamTmpExcludedFilePath(), LamExcludedLockFilePath(), lines,
                          1);
}

// ---- rebuilding from the driver ---------------------------------------------------------------

// The library's own handle for the commands below, prepared on first use
// and kept for the life of the library. Its heap copy of the device path
// goes with the library (a client may unload it long before its process
// ends); the open file stays with the platform's handle table, which may
// already be gone when this runs at process exit.
static DsmHandle lamHandle;
static int lamHandlePrepared;

__attribute__((destructor)) static void LamDropHandle(void)
{
    free(lamHandle.devicePath);
    lamHandle.devicePath = nullptr;
    lamHandlePrepared = 0;
}

int LamDsmExtensionCommand(const char *extension, uint32_t command, void *buffer, uint32_t length,
                           uint32_t *status)
{
    LAM_STATUS(status);
    DsmHandle &handle = lamHandle;
    int &prepared = lamHandlePrepared;
    if (!prepared) {
        uint32_t openStatus;
        if (DsmOpen(&handle, &openStatus) != 0) {
            *status = openStatus;
            return 0;
        }
        prepared = 1;
    }
    if (handle.marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_NOT_INITIALIZED;
        return 0;
    }
    int r = DsmExtensionCommand(&handle, extension, command, buffer, length, status);
    if (r != 0 && r != -3) {
        // A handle whose device went away (the driver restarted) is opened
        // again once.
        uint32_t closeStatus, closeStatus2;
        DsmClose(&handle, &closeStatus2, &closeStatus);
        prepared = 0;
        uint32_t openStatus;
        if (DsmOpen(&handle, &openStatus) != 0) {
            *status = openStatus;
            return 0;
        }
        prepared = 1;
        r = DsmExtensionCommand(&handle, extension, command, buffer, length, status);
    }
    if (r == 0) {
        *status = 0;
        return 1;
    }
    // -3: the driver answered, with its status in *status.
    return r == -3 ? 1 : 0;
}

// A text field of a driver answer, cut to `size` - 1 bytes and terminated;
// no more than that is read, so the field need not be terminated itself.
static void CopyText(char *to, size_t size, const char *from)
{
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

static const char *const kExtensions[] = {"Mp", "Mpc", "Mpaa", "Mpap"};

uint32_t LamGetExtensionArrayInfo(uint32_t extensionIndex, uint32_t arrayIndex, uint8_t *record)
{
    if (extensionIndex > 3 || !record)
        return MPAPI_ERR_INVALID_ARG;
    uint8_t buffer[120];
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, &arrayIndex, 4);
    memcpy(buffer + 12, &extensionIndex, 4);
    uint32_t status = 0;
    if (!LamDsmExtensionCommand(kExtensions[extensionIndex], LAM_CMD_GET_LAM_INFO, buffer, sizeof buffer,
                                &status))
        return MPAPI_ERR_INTERNAL;
    if (status != 0)
        return MPAPI_ERR_CANNOT_OPEN;
    memcpy(record, buffer + 16, 104);
    return 0;
}

static const char *StateName(uint32_t state)
{
    static const char *const kNames[] = {"managed", "manage_incomplete", "unmanage_incomplete", "unmanaged"};
    return state < 4 ? kNames[state] : "unknown";
}

// The generic module's supported devices as lines; 0 or 0x0EBAD000 (a
// command that did not reach the driver) or 0x0EBAD003.
static uint32_t GenericLines(const char *stateName, const char *moduleName, OxavStringList *lines)
{
    for (uint32_t index = 0;; index++) {
        uint8_t buffer[96];
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer, &index, 4);
        snprintf((char *)buffer + 4, 64, "%s", moduleName);
        uint32_t status = 0;
        if (!LamDsmExtensionCommand("Mpaa", LAM_CMD_GET_LAM_DEVICE, buffer, sizeof buffer, &status))
            return MPAPI_ERR_INTERNAL;
        if (status != 0)
            return 0;
        char vendor[9], product[17];
        CopyText(vendor, sizeof vendor, (const char *)buffer + 68);
        CopyText(product, sizeof product, (const char *)buffer + 77);
        char line[128];
        snprintf(line, sizeof line, "%s:%s:%s:%s", stateName, moduleName, vendor, product);
        uint32_t r = StringListAppend(lines, line);
        if (r != 0)
            return r;
    }
}

uint32_t LamSaveLamsFile(void)
{
    OxavStringList lines;
    memset(&lines, 0, sizeof lines);
    uint32_t modules = 0, result = 0;
    for (uint32_t ext = 0; result == 0 && ext < 4; ext++) {
        for (uint32_t index = 0;; index++) {
            uint8_t record[104];
            uint32_t r = LamGetExtensionArrayInfo(ext, index, record);
            if (r == MPAPI_ERR_CANNOT_OPEN)
                break;
            if (r != 0) {
                result = r;
                break;
            }
            modules++;
            char name[LAM_MODULE_KEY_BYTES];
            CopyText(name, sizeof name, (const char *)record + 4);
            uint32_t state;
            memcpy(&state, record + 68, 4);
            if (strncmp(name, "generic", 7) == 0) {
                result = GenericLines(StateName(state), name, &lines);
            } else {
                char line[128];
                snprintf(line, sizeof line, "%s:%s", StateName(state), name);
                result = StringListAppend(&lines, line);
            }
            if (result != 0)
                break;
        }
    }
    if (result == 0 && modules == 0)
        result = MPAPI_ERR_CANNOT_OPEN;
    if (result == 0) {
        static const char *const kNone[] = {nullptr};
        if (LamWriteLamsFile(lines.strings ? lines.strings : kNone) != 0)
            result = MPAPI_ERR_INTERNAL;
    }
    OxavFreeStringList(&lines);
    return result;
}

uint32_t LamSaveExcludedFile(void)
{
    OxavStringList lines;
    memset(&lines, 0, sizeof lines);
    uint32_t result = 0;
    for (uint32_t index = 0; result == 0; index++) {
        uint8_t buffer[136];
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer, &index, 4);
        uint32_t status = 0;
        if (!LamDsmExtensionCommand("Mpaa", LAM_CMD_GET_EXCLUDED, buffer, sizeof buffer, &status)) {
            result = MPAPI_ERR_INTERNAL;
            break;
        }
        if (status != 0)
            break;
        char name[68], hex[129];
        CopyText(name, sizeof name, (const char *)buffer + 4);
        LamHexText(buffer + 72, 64, hex);
        char line[200];
        snprintf(line, sizeof line, "%s:%s", name, hex);
        result = StringListAppend(&lines, line);
    }
    if (result == 0) {
        static const char *const kNone[] = {nullptr};
        result = LamWriteExcludedFile(lines.strings ? lines.strings : kNone);
    }
    OxavFreeStringList(&lines);
    return result;
}
