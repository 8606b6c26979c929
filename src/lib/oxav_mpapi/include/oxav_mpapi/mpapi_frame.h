// The management library's frame: start and end, management sessions, the
// client lock, the status record every operation fills, the library state,
// and the list kinds of the configuration snapshot.
//
// Every operation returns 0 on success and -1 on failure with the status
// record filled, except where noted. The library holds no lock of its own:
// clients bracket every call by qvmp_Lock 1 and 2.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/oxav_list.h"

#define MPAPI_STATE_MARKER 0x12345678u
#define MPAPI_OPERATING_SYSTEM "WINDOWS"

// Library message texts: the event-log entries and status texts of the
// library come from this table.
typedef enum MpapiMessage {
    MPAPI_MSG_INIT_ERROR = 0, // "Initialization error occured."
    MPAPI_MSG_INTERNAL,       // "Internal error occured."
    MPAPI_MSG_NO_MEMORY,      // "Out of memory."
    MPAPI_MSG_BUFFER_SIZE,    // "Wrong buffer size."
    MPAPI_MSG_IO,             // "I/o error."
    MPAPI_MSG_INVALID_ARGS,   // "Invalid arguments passed to API."
    MPAPI_MSG_SOCKET_INIT,    // "Socket initilization error occured."
    MPAPI_MSG_SOCKET_ARGS,    // "Invalid arguments passed to socket API."
    MPAPI_MSG_SOCKET_OPEN,    // "Unable to open socket."
    MPAPI_MSG_SOCKET_RESOLVE, // "Socket: unable to resolve hostname."
    MPAPI_MSG_SOCKET_CONNECT, // "Socket: unable to connect."
    MPAPI_MSG_SOCKET_IO,      // "Socket i/o error occured."
    MPAPI_MSG_AUDIT,          // "Audit Msg"
    MPAPI_MSG_DEVICE_BUSY,    // "Device is busy."
    MPAPI_MSG_COUNT
} MpapiMessage;
extern const char *const MpapiMessageText[MPAPI_MSG_COUNT];
// Message numbers that go with them in the event log.
#define MPAPI_MSGNUM_INTERNAL 15001u
#define MPAPI_MSGNUM_NO_MEMORY 15002u
#define MPAPI_MSGNUM_INVALID_ARGS 15005u
#define MPAPI_MSGNUM_DEVICE_BUSY 15013u
// The library's Error entry with a message of the table.
void MpapiLogMessage(MpapiMessage message);

// Policy display names for the version data.
#define MPAPI_POLICY_DISPLAY_COUNT 7
extern const char *const MpapiPolicyDisplayName[MPAPI_POLICY_DISPLAY_COUNT];

// The text the library writes with one of its error numbers, or null for
// a number it writes no text with.
const char *MpapiErrorText(uint32_t errNo);

// Clears the record, writes the library version and "WINDOWS".
void MpapiStatusReset(qvmp_StatusMsg_t *status);
// errStatus and errNo of a failure.
void MpapiStatusSet(qvmp_StatusMsg_t *status, int32_t errStatus, uint32_t errNo);
// The same with a message in data (cut to 79 characters).
void MpapiStatusSetText(qvmp_StatusMsg_t *status, int32_t errStatus, uint32_t errNo, const char *text);

// ---- the configuration snapshot's list kinds ----------------------------------------------

#define MPAPI_ARRAY_CLASS_COUNT 5 // "Mp", "Mpc", "Mpaa", "Mpap", "Mpx"
extern const char *const MpapiArrayClassName[MPAPI_ARRAY_CLASS_COUNT];

#define MPAPI_PATH_RECORD_BYTES 1472u
#define MPAPI_ARRAY_INFO_BYTES 1248u
#define MPAPI_SNAP_NAME_BYTES 256u

// One volume of a snapshot, from the driver's volume record (command 1 of
// "Mpx"): the fields the library reads by name, and the driver's fields
// between them as they came.
typedef struct MpapiSnapVolume {
    uint64_t instance;                    // 0
    uint32_t arrayClass;                  // 8: index into MpapiArrayClassName
    OxsDevIdUnion volumeId;               // 12: owner is the array-class module
    uint8_t volumeFields[60];             // 76: answer bytes 88..147 (MPAPI_SNAP_VOL_*)
    uint32_t arraySpecific;               // 136: answer byte 148
    uint32_t volumeDead;                  // 140: 152; set to 1 when every path is dead
    uint32_t nPaths;                      // 144: 156
    int32_t devNum;                       // 148: 168, user device number of the pseudo disk
    uint8_t moreFields[68];               // 152: answer bytes 172..239
    char names[2][MPAPI_SNAP_NAME_BYTES]; // 220: the LUN's and the array's nice names
    uint32_t lunUnbound;                  // 732: answer byte 372
    uint32_t reserved;                    // 736, then 4 bytes of alignment
    uint8_t *pathRecords;                 // 744: nPaths records of MPAPI_PATH_RECORD_BYTES
    uint8_t *arrayInfo;                   // 752: MPAPI_ARRAY_INFO_BYTES, or null
    uint8_t spare[40];                    // 760
} MpapiSnapVolume;

#define MPAPI_SNAP_ARRAY_KEY_BYTES 20
#define MPAPI_SNAP_ARRAY_PORTS 32
#define MPAPI_SNAP_PORT_NAME_BYTES 255

typedef struct MpapiSnapArray {
    uint8_t key[MPAPI_SNAP_ARRAY_KEY_BYTES]; // serial (16) and the u32 after it
    char terminator;
    char portNames[MPAPI_SNAP_ARRAY_PORTS][MPAPI_SNAP_PORT_NAME_BYTES];
    uint8_t reserved[3];
    uint32_t portCount; // 8184
} MpapiSnapArray;

typedef struct MpapiSnapHba {
    char portName[256];
    uint32_t busId;
} MpapiSnapHba;

// Offsets in volumeFields of the words the show operations read.
#define MPAPI_SNAP_VOL_POLICY 4u    // answer byte 92
#define MPAPI_SNAP_VOL_THROTTLE 16u // answer byte 104
#define MPAPI_SNAP_VOL_STREAM 24u   // answer byte 112

// A volume list holder: the list and the four counts.
typedef struct MpapiSnapshot {
    OxavList *volumes;
    uint32_t volumeCount;
    uint32_t pathCount;
    uint32_t hbaCount;
    uint32_t arrayCount;
} MpapiSnapshot;

// An array or HBA list holder.
#ifdef __cplusplus
static_assert(sizeof(MpapiSnapVolume) == 800, "MpapiSnapVolume is 800 bytes");
static_assert(sizeof(MpapiSnapArray) == 8188, "MpapiSnapArray is 8188 bytes");
static_assert(sizeof(MpapiSnapHba) == 260, "MpapiSnapHba is 260 bytes");
#endif

typedef struct MpapiListHolder {
    OxavList *list;
    uint64_t count;
} MpapiListHolder;

// Item operations of the three lists.
void MpapiSnapVolumeFree(void *item);
void MpapiSnapVolumePrint(void *item);
int MpapiSnapArrayCompare(void *item, void *key);
void MpapiSnapArrayPrint(void *item);
int MpapiSnapHbaCompare(void *item, void *key);
void MpapiSnapHbaPrint(void *item);
// New empty lists with those operations.
OxavList *MpapiSnapVolumeListNew(void);
OxavList *MpapiSnapArrayListNew(void);
OxavList *MpapiSnapHbaListNew(void);

// ---- library state ----------------------------------------------------------------------------

typedef struct MpapiLibraryState {
    uint32_t stateMarker;       // MPAPI_STATE_MARKER while initialised
    uint32_t sessionListMarker; // MPAPI_STATE_MARKER once the session list exists
    OxavList *sessions;         // items: qvmp_Session_t
    uint32_t simulator;         // 1 once an initialisation in simulator mode ran; never cleared
    MpapiSimulatorConfig simConfig;
    DsmHandle driver;
    MpapiTransportFn transport;
    MpapiSnapshot *volumes;
    MpapiListHolder *arrays;
    MpapiListHolder *hbas;
    qvmp_ConfigId_t configId;
    int (*rescan)(void);
    pthread_mutex_t clientMutex;
} MpapiLibraryState;

// The one state of the process.
MpapiLibraryState *MpapiState(void);

// ---- operations -------------------------------------------------------------------------------

typedef struct qvmp_Session_t qvmp_Session_t;

#define QVMP_INIT_SIMULATOR 0x1u
#define QVMP_SESSION_NO_SNAPSHOT 1u

int qvmp_Initialize(uint32_t flags, const MpapiSimulatorConfig *simulator, qvmp_StatusMsg_t *status);
int qvmp_CleanUp(uint64_t, uint64_t, qvmp_StatusMsg_t *status);
// Flags 1 opens the session without loading its snapshot.
int qvmp_SessionOpen(uint64_t, qvmp_Session_t **session, uint64_t flags, uint64_t, qvmp_StatusMsg_t *status);
// 0; -1 for an unknown session; the number 0x0EBAD001 for a session without
// a memory list and 0x0EBAD000 when its memory cannot be destroyed, each also
// reported in the status record (errStatus -2, errNo).
int qvmp_SessionClose(qvmp_Session_t *session, uint64_t, uint64_t, qvmp_StatusMsg_t *status);
// 0 initialises the client mutex, 1 locks it, 2 unlocks it, 3 does nothing.
int qvmp_Lock(int32_t operation, qvmp_StatusMsg_t *status);
// Empties the session's memory (every object's destructor runs) and loads a
// fresh snapshot into it.
int qvmp_SessionRefresh(qvmp_Session_t *session, qvmp_StatusMsg_t *status);
