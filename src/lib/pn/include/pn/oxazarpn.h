// Exports of the pseudo-name library OxaZarPN21: device names parsed and
// formatted, the multipath pseudo devices listed by name, I/O suspended and
// resumed on named devices through the base driver, the product version, and
// the commands of a driver module "Pn" (which no driver of this system
// serves: the base driver forwards the name to the multipath driver, which
// refuses it, so those calls return 1).
//
// Nothing locks: the process-wide handles are prepared without a guard, so a
// client calls the library from one thread at a time.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/device_id.h"

#define OXAV_PN_MODULE "Pn"
#define OXAV_PN_DEV_SET_MAGIC 0x48372615u
// Entries of a qvListVolumes name array.
#define OXAV_PN_VOLUME_NAME_BYTES 33
// The version field qvGetVersion fills.
#define OXAV_PN_VERSION_BYTES 65
#define OXAV_PN_MAX_VOL_ENTRIES 32

// The devices of one suspend or resume: the base driver's identity records,
// the user device number set at 72 and the identity returned at 8.
typedef struct OxavPnDevSet {
    uint32_t count; // records looked up
    uint32_t magic; // OXAV_PN_DEV_SET_MAGIC
    struct OxsDeviceIdInfo devices[1];
} OxavPnDevSet;

// A "Pn" status entry as the caller receives it: flag bits 1, 2, 4 and 8 for
// the reply's four zero words, 0x10 in state for a non-zero state word.
typedef struct OxavPnStatus {
    uint32_t flags;
    uint32_t state;
    uint64_t value;
} OxavPnStatus;

typedef struct OxavPnDevInfo {
    uint32_t device; // in
    uint32_t flags;
    uint32_t state;
    uint32_t reserved;
    uint64_t value;
} OxavPnDevInfo;

typedef struct OxavPnVolInfo {
    uint64_t volume; // in
    uint32_t kind;   // 1 when the reply's word at 8 is not 0, else 2
    uint32_t flags;
    uint32_t state;
    uint32_t reserved;
    uint64_t value;
    uint32_t count; // entries filled, at most OXAV_PN_MAX_VOL_ENTRIES
    uint32_t reserved2;
    OxavPnStatus entries[OXAV_PN_MAX_VOL_ENTRIES];
} OxavPnVolInfo;

#ifdef __cplusplus
extern "C" {
#endif

// One named-module command on "\\.\Zarvo2" through a synchronous handle kept
// for the life of the process: the driver's status, or 1 when the device
// cannot be opened, the ioctl fails or the name does not fit its 32 bytes.
int oxavPnIocmd(const char *module, uint32_t command, void *data, uint32_t length);

// The "Pn" commands 1, 7, 8 and 9, and 5 for a named device: 0 or 1.
int oxavPnSetAccessControl(uint32_t device, uint32_t flags);
int oxavPnFirstOpenPolicy(uint64_t *device, int mode);
int oxavPnGetDevInfo(OxavPnDevInfo *info);
int oxavPnGetVolInfo(OxavPnVolInfo *info);
int oxavPnRemapPseudoDev(const char *name, uint64_t value);
// The path name of the volume's device ("Pn" command 9) into 33 bytes.
int oxavGetPseudoName(uint64_t *volume, char *name);

// "c%dt%dd%d", "harddisk%d" or "\\.\PHYSICALDRIVE%d" (any case) into the base
// driver's user device number: 0, or 1 (a name that is none of them is
// printed to standard error as "Illegal device: %s\n").
int oxavPnDevName2UserDev(const char *name, int *userDevice);
// "c%dt%dd%d" for a negative number, else "\\.\PHYSICALDRIVE%d" without bit
// 14, into at least 33 bytes; 0.
int oxavPnMakePathName(int userDevice, char *name);

// Suspends I/O on the named devices (command 160 with the operation word,
// then 161 with the control word until no device is busy): 0; 2 for no names,
// a bad name or a failed lookup; 1 when the device cannot be prepared, memory
// runs out or a suspension cannot start; 4 when a control step fails or the
// devices stay busy for 60 seconds. The suspensions stand until
// oxavPnResumeIO, or until the process ends (the base driver ends them when
// the handle they came through closes, which this library keeps open).
int oxavPnSuspendIO(int controlWord, int operationWord, uint32_t count, char **names);
int oxavPnSuspendDevs(int controlWord, int operationWord, uint32_t count, char **names);
// Ends the suspensions of the named devices (command 162): 0; 2 for no names,
// a bad name or a failed lookup; 1 when a stop failed (an already ended
// suspension counts as stopped) or the device cannot be prepared.
int oxavPnResumeIO(uint32_t count, char **names);
int oxavPnResumeDevs(uint32_t count, char **names);

// The multipath pseudo devices as path names: *count is the capacity on
// input and the number found on output; 0, or 1 on a driver failure.
int qvListVolumes(int *count, char names[][OXAV_PN_VOLUME_NAME_BYTES]);
// "FullVersion" of HKLM\Software\Oxa\Quorvanel into 65 bytes ("Unknown
// Version." until read): 0, or 211 when it cannot be read.
int qvGetVersion(char *version);

int oxavPnListStorageDevices(void);   // 7
int oxavCreateDiskPseudoDevice(void); // 1

#ifdef __cplusplus
}
#endif
