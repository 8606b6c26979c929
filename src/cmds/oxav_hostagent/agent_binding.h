// How the host agent binds the product's libraries and the process-wide
// state its threads share: the three statically made mutexes, the common
// directory, the performance-counter provider's entry points and the
// interface version the agent writes its documents in.
#pragma once

#include "oxav_mpapi/qvmp_perf.h"
#include "qvwin/wintypes.h"

#include <pthread.h>
#include <stdint.h>

#define AGENT_PRODUCT_KEY "SOFTWARE\\OXA\\Quorvanel"
#define AGENT_MPAPI_LIBRARY "liboxav_mpapi_rtl.dll"
#define AGENT_APPLICATION_NAME "HostAgent"
#define AGENT_PATH_CHARS 260
#define AGENT_COMMON_DIR_CHARS 1024

// Held around every use of the XML library and of management-library
// sessions by the agent (report, alert, option and performance documents,
// request parsing).
extern pthread_mutex_t AgentXmlMutex;
// Makes the management library's start run once (InitMpapiOnce).
extern pthread_mutex_t MpapiInitMutex;
// Held around each write and read of the performance report file.
extern pthread_mutex_t PerfFileMutex;
// The agent's report-file mutex: held around each write and read of the
// summary and detail files, inside AgentXmlMutex.
extern pthread_mutex_t AgentReportFileMutex;

// Holds a pthread mutex for a scope.
class AgentMutexHold
{
public:
    explicit AgentMutexHold(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~AgentMutexHold() { pthread_mutex_unlock(&mutex_); }
    AgentMutexHold(const AgentMutexHold &) = delete;
    AgentMutexHold &operator=(const AgentMutexHold &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// The common directory (ReadZarvoCommonDir); it ends with a separator and
// file names are appended directly. Empty until read.
extern char AgentCommonDir[AGENT_COMMON_DIR_CHARS];
// Copies the product key's ZarvoCommonDir (REG_SZ or REG_EXPAND_SZ, not
// expanded) into AgentCommonDir; a missing key or value, or one of another
// type, leaves the buffer as it was.
void ReadZarvoCommonDir(void);

// The product key's value named `fileName` when it holds an absolute drive
// path: true (the key opened) with *path a heap text (free); true with
// *path null when the value is missing or not absolute; false when the key
// cannot be opened. A library is never looked up by its bare name: the
// loader's search path would let a planted file run as the service.
bool ProductLibraryPath(const char *fileName, char **path);
// Loads the library the product key names for `fileName`: false with the
// handle and *status 0; true with *status 0x0EBAD001 for null arguments or
// 0x0EBAD008 when no absolute path is known or the load fails.
bool LoadProductLibrary(const char *fileName, HMODULE *module, uint32_t *status);

// Loads the management library and runs the client's start with the
// capability negotiation as "HostAgent", once per process, under
// MpapiInitMutex: true once it has succeeded; on failure the direct entry
// "MPAPI init error=%d." and false (the next call tries again).
bool InitMpapiOnce(void);

// A direct event-log entry of the agent: source
// "OxaQuorvanelManagementComponent", module text "Oxa Quorvanel Remote
// Management component" (or `module` when given), type 1 error, 2 warning,
// 3 information, 4 debug (not written).
void AgentDirectEntry(int type, const char *module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define AGENT_DIRECT_MODULE "Oxa Quorvanel Remote Management component"

// The performance-counter provider's entry points, null when not found.
typedef void (*AgentPerfUpdateFn)(const PMIConsolidatedPerfData *sample);
typedef void (*AgentPerfCleanupFn)(void);
extern AgentPerfUpdateFn AgentPerfUpdate;
extern AgentPerfCleanupFn AgentPerfCleanup;

// The interface version agreed with the remote console, which every
// report and alert document is written in: 0.4 until a console negotiates.
void AgentDocumentVersion(uint32_t *major, uint32_t *minor);
void AgentSetDocumentVersion(uint32_t major, uint32_t minor);
// Sets the XML writer's stream version to the agreed one (hold
// AgentXmlMutex).
void AgentUseDocumentVersion(void);
