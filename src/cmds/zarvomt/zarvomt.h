// The spine of zarvomt: the run's error record, the reporter and printer
// every part uses, the display settings from the environment, the array
// class and operating-system codes, the dispatcher and the program entry.
//
// One command per process on one thread: the globals below are written at
// start and by the dispatcher, and read by everything after.
#pragma once

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <stdint.h>
#include <stdio.h>

#define ZARVOMT_ERR_MSG_BYTES 128
#define ZARVOMT_ERR_NAME_BYTES 65

// Where a report was made.
typedef struct OxavLibErrorExtra_t {
    uint64_t errXtrCodeReal;
    char errXtrMsg[ZARVOMT_ERR_MSG_BYTES];
    char errXtrModule[ZARVOMT_ERR_NAME_BYTES]; // source module, without directory or extension
    char errXtrFunc[ZARVOMT_ERR_NAME_BYTES];   // left empty
    int32_t errXtrLine;
} OxavLibErrorExtra_t;

// The run's error record: cleared and filled by whichever part fails.
typedef struct OxavLibError_t {
    int32_t errStatus;
    uint32_t errCode; // library error number or driver status
    char errMsg[ZARVOMT_ERR_MSG_BYTES];
    OxavLibErrorExtra_t pErrExtra;
} OxavLibError_t;

// Clears the record and fills status, number, message (cut to 127
// characters) and the reporting place. A null record is ignored.
void ZarvomtSetError(OxavLibError_t *error, int32_t status, uint32_t code, const char *message,
                     const char *module, int line);
// The same, and the message to standard error as text.
void ZarvomtFailWith(OxavLibError_t *error, int32_t status, uint32_t code, const char *message,
                     const char *module, int line);

// Array class indexes of class= (0 to 13; 14 is no class).
#define ZARVOMT_CLASS_COUNT 14
#define ZARVOMT_CLASS_GENERIC 7
extern const char *const ZarvomtClassKeyword[ZARVOMT_CLASS_COUNT];
int ZarvomtClassIndex(const char *name);
// HPUX 0, ESX 1, SUN 2, AIX 3, WINDOWS 4, LINUX 5, anything else -1.
int ZarvomtOsType(const char *name);

// Display settings read once at start from the environment.
typedef struct ZarvomtDisplaySettings {
    int32_t width; // QV_DISPLAY_WIDTH, 80 to 160
    int32_t timeStamps;
    int32_t verboseTime;
    int32_t showAluaFailoverMode;
    int32_t showVortLunNames;
    int32_t showVortOwningSp;
    int32_t showVortAluNumber;
} ZarvomtDisplaySettings;
extern ZarvomtDisplaySettings zarvomtDisplay;
void ZarvomtReadDisplayEnv(void);

// Run-wide values of the program entry and the dispatcher.
extern int zarvomtOutputXmlMinor;           // minor version of the tool's own XML output
extern char zarvomtProgramName[256];        // program path after its last backslash
extern int zarvomtOsCode;                   // ZarvomtOsType of the library's system name, -1 before
extern char zarvomtOsName[255];             // the library's operating-system name
extern OxavVersionInfo_t zarvomtLibVersion; // the library's version fields
extern int zarvomtForce;                    // force was given
extern int zarvomtDisableXml;               // QVMT_DISABLE_XML: volume information by the private operation
extern int zarvomtDisablePmiXml;            // QVMT_DISABLE_PMIXML
extern char *zarvomtStreamioThreshEnv;      // QVMT_LG_STREAMIO_THRESH, lower-cased; null when unset

// Printf to standard output through a buffer that grows as needed; the
// length printed, or -1 when formatting fails (nothing printed).
int ZarvomtPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Set by a program without a console (the admin server): ZarvomtPrint then
// formats nothing and prints nothing, returning 0.
extern int zarvomtQuietOutput;
// Prints to `stream` (and flushes it) while `variable` is set; *cell caches
// the lookup (0 unknown, 1 on, -1 off).
void ZarvomtDebugPrint(const char *variable, int *cell, FILE *stream, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Debug lines under QVMT_DEBUG, to standard output.
extern int zarvomtDebugCell;
#define ZarvomtTrace(...) OxavUtilTracePrint("QVMT_DEBUG", &zarvomtDebugCell, __VA_ARGS__)
// "%02x " per byte, a line break after every 16th, "\n\n" at the end.
void ZarvomtHexDump(const uint8_t *bytes, uint32_t count);

// The text of a status code and number, in a buffer the next call reuses.
const char *ZarvomtErrorText(int32_t code, uint32_t number);
// 0 for code 0; else prints the report to standard error, fills the record
// and returns 2. `message` may be null.
int ZarvomtReportError(int32_t code, uint32_t number, const char *message, OxavLibError_t *error);

// Sets inBuf->cmd from the command entry at `index`: 0, or 2 after printing
// the general usage for a command without an operation.
int ZarvomtOpForCommand(int index, qvmp_InBuf_t *inBuf);
// Runs the present command: 0, 5 without a command, 2 for failures reported
// here, else the executor's result. `slot` may receive an output text.
int ZarvomtDispatch(OxavLibError_t *error, char **slot);
// Frees every text of the option value block and zeroes it.
void ZarvomtFreeOptions(void);
// The elapsed time between two system times (100 ns since 1601).
void ZarvomtElapsed(uint64_t start, uint64_t end, int64_t *seconds, int64_t *microseconds);
// The program entry: the exit code.
int ZarvomtMain(int argc, char **argv);
