// What the serviceability library's sources share: the collected items and
// the running of programs into output files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SERV_ITEMS 10
#define SERV_VALUE_BYTES 100
#define SERV_DESCRIPTION_BYTES 512
#define SERV_LINE_BYTES 256
#define SERV_PATH_BYTES 520

typedef struct ServItem {
    const char *element;
    char value[SERV_VALUE_BYTES + 1];
    char description[SERV_DESCRIPTION_BYTES + 1];
    // The adapter item's texts, without the fields' limits (heap, or null).
    char *longValue;
    char *longDescription;
} ServItem;

typedef struct ServCollection {
    ServItem items[SERV_ITEMS];
    // Read at the first item that needs it, forgotten when the collection
    // ends: the install directory without its trailing backslash.
    char installDir[SERV_PATH_BYTES];
    int haveInstallDir;
} ServCollection;

// Item positions, in document order.
enum {
    SERV_VERSION,
    SERV_POLICY,
    SERV_ARCHITECTURE,
    SERV_OS_NAME,
    SERV_KALAPI,
    SERV_MICROCODE,
    SERV_NATIVE_MP,
    SERV_TOLVANE,
    SERV_FAILOVER,
    SERV_HBA,
};

// Collects every item: OXAV_SERV_SUCCESS, or the code that ended it.
int ServCollect(ServCollection *c);
void ServFreeCollection(ServCollection *c);

// Logs the message at the error type under the library's source.
void ServLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs `commandLine` (no shell) with its standard output and error into
// `outputPath`, which it creates anew, and waits for it: 0 when it ran and
// exited 0; OXAV_SERV_CREATE_PROCESS or OXAV_SERV_TOOLKIT_FAILED (logged)
// otherwise, or OXAV_SERV_FILE_OPEN when the output file cannot be created.
int ServRunToFile(const char *commandLine, const char *outputPath, uint32_t *exitCode);

// Reads `path` line by line (lines up to 255 characters) into `onLine`;
// -1 when the file cannot be opened, else the lines read.
int ServReadLines(const char *path, void (*onLine)(const char *line, void *context), void *context);
// Deletes the file when it exists.
void ServDeleteFile(const char *path);

// A text value of HKEY_LOCAL_MACHINE: 0 found, 1 key absent, 2 value absent.
int ServRegistryText(const char *key, const char *name, char *out, size_t size);
