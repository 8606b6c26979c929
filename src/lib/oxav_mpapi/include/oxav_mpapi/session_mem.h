// Session memory: every object the library hands to a caller lives in one
// block of its session's memory list (list node, header, data). The caller
// gets the data address and holds one reference, released through table
// slot 16; the session destroys whatever is left when it is refreshed or
// closed. Nothing here locks: callers hold the client lock.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/oxav_list.h"

// 0x4D656D4D676D7400: the bytes 00 74 6D 67 4D 6D 65 4D in memory.
#define QVMP_MEM_MAGIC 0x4D656D4D676D7400ull
#define QVMP_MEM_MODULE_ID 0x1008u
// The first handle number of a process is drawn from this seed.
#define QVMP_SESSION_HANDLE_SEED 19u

// Object types.
#define QVMP_OBJ_VOL_LIST 0x1000u
#define QVMP_OBJ_PATH_LIST 0x1001u
#define QVMP_OBJ_HBA_LIST 0x1002u
#define QVMP_OBJ_ARRAY_LIST 0x1003u
#define QVMP_OBJ_VERSION 0x1004u
#define QVMP_OBJ_SNAP_VOLUMES 0x1005u
#define QVMP_OBJ_SNAP_ARRAYS 0x1006u
#define QVMP_OBJ_SNAP_HBAS 0x1007u
#define QVMP_OBJ_XML_REPLY 0x1008u

typedef void (*qvmp_ObjDestructor)(void *data);

typedef struct qvmp_MemHeader_t {
    uint64_t mb_magic; // QVMP_MEM_MAGIC while the header is valid
    uint64_t mb_bytes;
    uint32_t mb_type;
    const char *mb_module; // creator's file name after its last backslash (or slash)
    uint16_t mb_line;
    qvmp_ConfigId_t mb_configId;
    uint32_t mb_refCount;
    struct qvmp_Session_t *mb_sessionHandle;
    uint8_t *mb_DataStartAddr;
    uint8_t *mb_DataEndAddr; // last byte: start + mb_bytes - 1
    qvmp_ObjDestructor mb_destructor;
} qvmp_MemHeader_t;

typedef struct qvmp_Session_t {
    OxavList *memList; // items: qvmp_MemHeader_t; null until the session is complete
    uint32_t handle;   // 16-bit, never 0, unique among open sessions
} qvmp_Session_t;

qvmp_Session_t *qvmp_SessionMemListNew(void);
uint32_t qvmp_SessionValidate(qvmp_Session_t *session);
// Kind 1: *out receives the session of `handle`; kind 0: *out receives the
// handle number of `session`.
int qvmp_SessionLookup(int32_t kind, uint32_t handle, qvmp_Session_t *session, void *out,
                       qvmp_StatusMsg_t *status);
void *qvmp_SessionObjNew(qvmp_Session_t *session, uint64_t nBytes, uint32_t type,
                         qvmp_ObjDestructor destructor, const qvmp_ConfigId_t *configId, const char *file,
                         uint32_t line);
int qvmp_SessionObjAddRef(qvmp_Session_t *session, const void *address, qvmp_StatusMsg_t *status);
int qvmp_SessionObjRelease(qvmp_Session_t *session, const void *address, qvmp_StatusMsg_t *status);
int qvmp_SessionObjDel(qvmp_Session_t *session, const void *dataStart, qvmp_StatusMsg_t *status);
void *qvmp_SessionObjFindByAddress(qvmp_Session_t *session, const void *address);
void *qvmp_SessionObjFindByType(qvmp_Session_t *session, uint32_t type);
void qvmp_SessionObjDefaultDestructor(void *data);
// Destructor and compare callbacks of every memory list, and a debug dump.
void qvmp_SessionListObjDel(void *header);
int qvmp_MemHeaderCompare(void *a, void *b);
void qvmp_MemHeaderDump(const qvmp_MemHeader_t *header);
// Removes every object of the session's memory (each destructor runs);
// the list itself stays.
void qvmp_SessionMemFlush(qvmp_Session_t *session);
// Removes the session from the session list and frees it with its memory.
void qvmp_SessionMemListDelete(qvmp_Session_t *session);
