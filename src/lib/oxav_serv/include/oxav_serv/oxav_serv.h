// Exports of the serviceability data library oxav_serv_rtl: a fixed set of
// host facts (product version and policies, processor, operating system, the
// storage toolkit's version and the arrays' microcode, native multipathing,
// failover modes and operating-environment versions, Fibre Channel
// adapters) as one XML document of value and description pairs.
//
// No lock is taken: the output files have fixed names under the install
// directory, and one collection runs at a time.
#pragma once

#include <stdint.h>

// The caller's status record (84 bytes): set to 84 bytes of '0' on entry to
// oxav_serv_GetData; on failure the code and its message.
typedef struct oxav_serv_Status_t {
    int32_t code;
    char message[80];
} oxav_serv_Status_t;

// Codes, as the result of oxav_serv_GetData and in the status record.
#define OXAV_SERV_ERROR 0
#define OXAV_SERV_SUCCESS 1
#define OXAV_SERV_NOT_SUPPORTED 2
#define OXAV_SERV_NO_MEMORY 3
#define OXAV_SERV_NOT_INITIALIZED 4
#define OXAV_SERV_MISSING_SCRIPT 5
#define OXAV_SERV_NO_PERMISSION 6
#define OXAV_SERV_SCRIPT_ERROR 7
#define OXAV_SERV_XML_WRITE 8
#define OXAV_SERV_FILE_OPEN 9
#define OXAV_SERV_SYSTEM_FAILED 10
#define OXAV_SERV_VERSION_FAILED 11
#define OXAV_SERV_POLICY_FILE 12
#define OXAV_SERV_MICROCODE_FILE 14
#define OXAV_SERV_TOLVANE_FILE 15
#define OXAV_SERV_FAILOVER_FILE 16
#define OXAV_SERV_NO_INSTALL_DIR 17
#define OXAV_SERV_CREATE_PROCESS 18
#define OXAV_SERV_TOOLKIT_FAILED 19

// The message of a code ("" for a code without one).
const char *oxav_serv_Message(int code);

typedef struct oxav_serv_ExportedFuncs_t {
    int (*Init)(int);
    int (*GetData)(char **text, oxav_serv_Status_t **status);
    int (*Fini)(char **text);
    int (*GetSupportData)(void);
} oxav_serv_ExportedFuncs_t;

#ifdef __cplusplus
extern "C" {
#endif

// 1; nothing else.
int oxav_serv_Init(int);
// 1: serviceability is supported here.
int oxav_serv_GetSupportData(void);
// Collects the facts: 1 with the document in *text (the caller's until
// oxav_serv_Fini), or a code with *text unchanged (4 for a null argument,
// the record then untouched).
int oxav_serv_GetData(char **text, oxav_serv_Status_t **status);
// Frees *text when set (without clearing it); 1.
int oxav_serv_Fini(char **text);

extern const oxav_serv_ExportedFuncs_t oxav_serv_ExportedFuncs;

#ifdef __cplusplus
}
#endif
