// The start of the multipath engine and its Windows platform, the decision
// whether a device MPIO reports becomes a multipath path, how it stops being
// one, the shutdown, and the small platform hooks of no other piece.
//
// The engine is started once (MpxInit, from driver entry) and stopped once
// (MpxShutdown). Recognition and unrecognition hold "pMpxRWSema" exclusively,
// so they never overlap each other or the engine's configuration work.
#pragma once

#include <cstdint>

#include "extension.h"

struct DsmZarvoDev;
struct DsmPirp;
struct MpxDevice;
struct MpxVol;
struct ZarvoSCSIStatus_t;
struct ZarvoDaemon;

#define MPX_EXTENSION_NAME "Mpx"
#define MPX_EXTENSION_LABEL "mpx"
#define MPX_EXTENSION_LEVEL 1
// The product's fixed prefix of every host reservation key (top 16 bits).
#define MPX_RESERVATION_KEY_PREFIX 0x5156u // "QV"
#define MPX_HOST_REG_NAME 32
#define MPX_HOST_REG_UUID 36
#define MPX_HOST_REG_BYTES 8600u
#define MPX_DIRECTED_IO32_BYTES 380u
#define MPX_DIRECTED_IO_BYTES 392u

// The Mpx extension's descriptor (level 1): init MpxInit, uninstall
// MpxShutdown; requests and commands reach the engine through the DSM.
extern ExtensionDescriptor mpxExtensionDescriptor;

// Engine state the start sets.
struct MpxEngineState {
    uint32_t started;
    uint32_t testsFromPeriodicCallout; // new paths are tested by the periodic pass
    uint32_t refuseIoToUnreadyVolume;  // 0 on Windows
    uint32_t destroyVolumesAtTeardown; // 0 on Windows
    uint32_t periodicInterval;         // seconds
    uint32_t liveTestInterval;         // seconds
    uint32_t deadTestInterval;         // seconds
    uint32_t busTestInterval;          // seconds
    uint32_t regInterval;              // seconds between reservation registrations
    uint32_t keepWhileBusy = 1;        // unrecognise answers the device while the path is busy
    uint32_t hostId;
    uint64_t reservationKey;
    uint32_t pathCount;           // recognised paths ("mpxLock")
    void *hostRegInfo;            // MPX_HOST_REG_BYTES, zeroed
    ZarvoSema hostRegInfoSema;    // "mpxHostRegInfoSema"
    ZarvoSpinLock timeoutIdsLock; // "TimeoutIdsLock": the delay objects
    ZarvoRWSema *swapAllSema;     // "pRWSemaForSwapAll"
    ZarvoDaemon *periodicDaemon;  // "MpxPeriodicCallbackDaemon"
    ZarvoDaemon *winDaemon;       // "MpxWinDaemon"
};
extern MpxEngineState mpxEngine;

// Engine entry points of later pieces, reached through these slots (empty:
// skipped): the first periodic pass, which arms the periodic timer; the
// test of a path (kind 2: a verification); the cancel of the pending
// periodic time-out (nonzero when cancelled); the release of the delay
// objects; the directed-I/O command on a native block.
struct MpxEngineHooks {
    void (*firstPeriodicPass)(void);
    int32_t (*testPath)(MpxDevice *path, int32_t kind);
    int32_t (*cancelPeriodic)(void);
    void (*releaseDelays)(void);
    uint32_t (*directedIo)(void *block, uint32_t size);
    void (*stopPerformanceMonitoring)(void);
};
extern MpxEngineHooks mpxEngineHooks;

// 0 started, 1 a daemon could not be created.
int32_t MpxInit(void);
int32_t MpxWinPlatformInit(void);
// The device when it became (or already is) a multipath path, else null.
DsmZarvoDev *MpxRecognize(DsmZarvoDev *device);
// Null when the device stopped being a path; the device while the path is
// still in use (the caller tries again later).
DsmZarvoDev *MpxUnrecognize(DsmZarvoDev *device);
int32_t MpxShutdown(void);
int32_t MpxWinTeardown(void);
// The driver's unload routine, at its turn in the machine's shutdown: gives
// back what driver entry and the engine hold (MpxWinReleaseDriver) when no
// DSM registration took them, which MPIO's DsmUnload of the last one gives
// back otherwise.
void MpxWinUnload(DRIVER_OBJECT *driver);
// The first 32 bytes of the stored host name and the 36-character host UUID.
void MpxGetHostRegInfo(char *identity, char *hostName);
// Writes a SCSI command result (command status, SCSI status, sense) into the
// request of a pirp and sets its IRP status.
void MpxWinCompleteScsiPirp(DsmPirp *pirp, const ZarvoSCSIStatus_t *result);
// The directed-I/O command of a 32-bit caller's 380-byte block.
uint32_t MpxWinDirectedIo32(void *block, uint32_t size);
// Volume and path platform parts, and the names the engine formats.
void MpxDsmWinOpenVolume(MpxVol *volume);
void MpxDsmWinCloseVolume(MpxVol *volume);
void MpxDsmWinOpenPath(MpxDevice *path);
void MpxDsmWinClosePath(MpxDevice *path);
void MpxFormatVolName(const char *name, char *text, size_t size);
void MpxFormatInt(int64_t value, char *text, size_t size);
void MpxClearStSysRegistration(void *stsys);
