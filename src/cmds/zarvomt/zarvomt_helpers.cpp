// The shared helpers: library error texts, class display names and the
// read-only file mapping.
#include "zarvomt_helpers.h"

#include "oxav_mpapi/mpapi_status.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Turns codes and keywords into the forms the programs show or report, and maps whole files into
// memory. The class table pairs a keyword prefix with its display name, and
// ZarvomtClassDisplayName scans it. MapFileReadOnly opens, sizes and maps in that order, passing
// each system failure through error_number, and gives the caller a record that owns the open file
// and the view.
struct ClassName {
    const char *keyword;
    const char *name;
};
// No keyword here is the beginning of another, so the order doesn't matter; a new row that breaks
// this must stand before the shorter one. Names must fit in 15 characters.
const ClassName kClassNames[] = {
    {"kald", "Kalderion"},  {"vortagen", "Vortagen"},
    {"hitachi", "Hitachi"}, {"netapp", "NetApp"},
    {"hpxp", "HP xp"},      {"ess", "Ess"},
    {"hphsx", "HP HSx"},    {"malvine", "Malvine"},
    {"dorva", "DORVA"},     {"zep", "ZEP"},
    {"quend", "QUEND"},     {"generic", "Generic"},
    {"fenquil", "Fenquil"}, {"bv", "BV"},
};

// The library error number of a system error.
uint32_t error_number(DWORD error)
{
    // No case gives 0, so callers can take any nonzero result as failure, even for an unlisted
    // system error.
    switch (error) {
    case ERROR_INVALID_FUNCTION:
        return 0x0EBAD001;
    case ERROR_FILE_NOT_FOUND:
        return 0x0EBAD002;
    case ERROR_ACCESS_DENIED:
        return 0x0EBAD00D;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return 0x0EBAD003;
    case ERROR_BAD_UNIT:
        return 0x0EBAD005;
    case ERROR_NOT_READY:
        return 0x0EBAD01A;
    case ERROR_LOCK_VIOLATION:
        return 0x0EBAD01D;
    case ERROR_NOT_SUPPORTED:
        return 0x0EBAD00C;
    case ERROR_FILE_EXISTS:
        return 0x0EBAD00E;
    case ERROR_OPEN_FAILED:
        return 0x0EBAD008;
    case ERROR_DIR_NOT_EMPTY:
        return 0x0EBAD019;
    case ERROR_BUSY:
        return 0x0EBAD009;
    case ERROR_WAIT_TIMEOUT:
        return 0x0EBAD011;
    case ERROR_IO_DEVICE:
        return 0x0EBAD00B;
    case ERROR_HOST_UNREACHABLE:
        return 0x0EBAD022;
    default:
        return 0x0EBAD000;
    }
}

} // namespace

// The match is by prefix and case-sensitive: "hpxp_1" gives "HP xp", "HPXP" is copied as it is. A
// null keyword counts as empty text and returns 1 with an empty name.
int ZarvomtClassDisplayName(const char *keyword, char *name)
{
    if (!name)
        return 1;
    const char *text = keyword ? keyword : "";
    for (const ClassName &c : kClassNames)
        if (strncmp(text, c.keyword, strlen(c.keyword)) == 0) {
            snprintf(name, ZARVOMT_CLASS_NAME_BYTES, "%s", c.name);
            return 0;
        }
    snprintf(name, ZARVOMT_CLASS_NAME_BYTES, "%s", text);
    return 1;
}

uint32_t MapFileReadOnly(const char *path, QvFileMapping **mapping, void **base, uint32_t *length)
{
    // Each output given is cleared before the arguments are checked, so a refused call leaves no
    // stale pointer.
    if (mapping)
        *mapping = nullptr;
    if (base)
        *base = nullptr;
    if (length)
        *length = 0;
    if (!path || !mapping || !base || !length)
        return MPAPI_ERR_INVALID_ARG;
    auto *record = static_cast<QvFileMapping *>(calloc(1, sizeof(QvFileMapping)));
    if (!record)
        return MPAPI_ERR_NO_MEMORY;
    uint32_t result = 0;
    // Share mode 0 makes the open fail while another handle has the file open, and keeps others
    // out until the caller closes the handle.
    HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE section = nullptr;
    void *view = nullptr;
    DWORD size = 0;
    if (file == INVALID_HANDLE_VALUE) {
        // GetLastError must be read before any other system call can replace it.
        result = error_number(GetLastError());
    } else if ((size = GetFileSize(file, nullptr)) == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        result = error_number(GetLastError());
    } else if (size == 0) {
        // An empty file can't be mapped, so it gets its own error before the attempt.
        result = MPAPI_ERR_NOT_ALLOWED;
    } else if (!(section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr))) {
        result = error_number(GetLastError());
    } else {
        view = MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 0);
        if (!view)
            result = error_number(GetLastError());
        // The view keeps what it maps; the mapping object is not needed.
        CloseHandle(section);
    }
    // By now the section is closed or was never created and no view exists, so only the file and
    // the record are left to release.
    if (result != 0) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        free(record);
        return result;
    }
    record->file = file;
    record->base = view;
    record->length = size;
    *mapping = record;
    *base = view;
    *length = size;
    return 0;
}
