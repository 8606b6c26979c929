// Volume ownership on arrays of two storage processors (SP A index 0, SP B
// index 1): the current and default owner, the trespass of a volume to the
// other processor when its owner's paths fail, following what the array
// did by itself, the restore to the default owner, the move of every volume
// of a storage system when one processor hangs, and the arrays' nice names.
//
// Trespasses of one volume are serialised by its platform semaphore
// (exclusive). Module operations run with the volume lock released and a
// busy count held on the path they go through. The hang work holds
// "pRWSemaForSwapAll" exclusively, so no test or trespass runs beside it.
#pragma once

#include <cstdint>

struct MpxDevice;
struct MpxVol;
struct MpxStsys;

#define MPX_TRESPASS_DONE 0u
#define MPX_TRESPASS_NOT_DONE 1u
#define MPX_TRESPASS_FAILED 2u
#define MPX_TRESPASS_MANUAL 3u

#define MPX_STATUS_NO_NICE_NAME 0x8150u

// 0 or 1 makes that processor the known owner; anything else makes the
// owner undefined from now. volLock held.
void MpxSetVolumeOwner(MpxVol *volume, int32_t sp);
// "A", "B" or "Undefined".
const char *MpxSpName(int32_t sp);
// Restores the volume of the path to its default owner, or follows it:
// 1 when it ended on its default owner or was trespassed.
int32_t MpxTrespassVolume(MpxDevice *path);
// Daemon jobs: the automatic restore through a path (holds a busy count of
// the path), the scheduled trespass of a volume (holds a job count of the
// volume), the move of every volume away from a hung processor (a path of
// it, with a busy count).
void MpxRestoreJob(void *path);
void MpxTrespassJob(void *volume);
void MpxAssignAllVolumes(void *path);
// The arrays' nice names of a storage system's volumes: 0 or 0x8150.
uint32_t OxaRefreshNNInfo(MpxStsys *stsys);
uint32_t MpxRefreshNNInfoByArray(MpxStsys *stsys);
uint32_t MpxRefreshNNInfoByVolume(MpxStsys *stsys);
