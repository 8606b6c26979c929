// zarvokmd: shows and removes the persistent device mappings of the KMD
// store ("dev_conf" records binding a device identity to its pseudo device
// across reboots), asking the base driver which devices are still there and
// the migration tool whether migrations are pending.
//
// Statuses (returned by every operation, printed by KmdPrintError, the
// tool's exit code): 0 success; 101 the tool's own refusal with detail
// KMD_DETAIL_*; 1 or -2 with a library error number; -1 with a system
// error; -3 with a driver status; -4 with a driver extension error.
#pragma once

#include "cli_parse.h"
#include "kmd.h"
#include "oxav_mpapi/device_id.h"

#include <stddef.h>
#include <stdint.h>

#define KMD_STATUS_TOOL 101
#define KMD_DETAIL_NOT_FOUND 3 // no mapping has the device id
#define KMD_DETAIL_ALIVE 4     // the device still has its pseudo device
#define KMD_DETAIL_PENDING 5   // migrations are pending

#define KMD_DID_CHARS 80
#define KMD_LOGICAL_ID_CHARS 80
#define KMD_NAME_BYTES 256
#define KMD_DEAD_NAME "harddisk??"
#define KMD_LOG_MODULE "zarvokmd"
#define KMD_LOG_CATEGORY "KMDCLI"

// One mapping as the commands show and remove it.
typedef struct KmdDevice {
    char did[KMD_DID_CHARS + 1];              // the "did" value: the identity union as hex
    char logicalId[KMD_LOGICAL_ID_CHARS + 1]; // empty when its kind cannot be shown
    char pseudoName[KMD_NAME_BYTES];
    uint32_t hasTopDevice; // command 101's answer
    int32_t status;        // 0: every query answered
    uint32_t detail;
    // The driver said the identity has no top device (command 101 answered
    // flag 0, or does not know it): only such a mapping is removed as dead.
    uint32_t dead;
} KmdDevice;

// The keyword table (entry number = option id) and its entries.
enum {
    KMD_OPT_DEVICE = 0,
    KMD_OPT_ALL = 1,
    KMD_OPT_NOPROMPT = 2,
    KMD_OPT_FORCE = 3,
    KMD_CMD_REMOVE = 4,
    KMD_CMD_DISPLAY = 5,
    KMD_CMD_VERSION = 6,
    KMD_HELP = 7,
    KMD_ENTRIES = 8,
};
extern const char *const kmdHelpText;   // text H
extern const char *const kmdRemoveText; // text R
// Fresh copy of the table for one run; the device slot receives -device's
// value.
void KmdKeywordsInit(CliKeyword *table, char **deviceSlot);

// The tool: its arguments in, its exit code out.
int KmdMain(int argc, char **argv);

// Decodes 80 hex digits (two a byte, high nibble first; digits and letters
// of either case, not checked further) into the 40-byte union and builds
// the 64-byte identity: u32 0, owner "oxav", u32 1, the union. 1 when the
// text is shorter than 80 characters.
int KmdDidToIdentity(const char *did, OxsDevIdUnion *identity);
// The logical id text of an identity by its kind (2: 8 bytes as hex, 5 and
// 9: 16 bytes, 6: 28 characters, 7: 32 characters, 8: 28 bytes as hex);
// 1 with 0x0EBAD002 for another kind.
int KmdLogicalIdText(const OxsDevIdUnion *identity, char *text, uint32_t *detail);

// Every mapping of the store with what the driver says of it; *devices is
// freed with free(). The control device is opened for the list and closed
// at its end.
int KmdListDevices(KmdContext *context, KmdDevice **devices, uint32_t *count, uint32_t *detail);
// The mappings to remove: `device` names one by its logical id (exact
// match), null all dead ones. Marks them in `remove` (one flag a device).
// 0 (nothing to remove is not an error with null `device`), 101 with
// detail 3 or 4, or the status of a named device whose queries failed.
int KmdSelectRemovals(const KmdDevice *devices, uint32_t count, const char *device, uint8_t *remove,
                      uint32_t *detail);
// Removes the mapping of `device` ("all": of every dead device) from the
// store; the caller's Kmd_Close commits.
int KmdRemoveMapping(KmdContext *context, const char *device, uint32_t *detail);
// Whether "zarvomig.exe info -all" of the install directory reports
// migrations; a child that cannot be run or read counts as pending.
bool KmdMigrationsPending(void);
// Whether the first bytes of that answer say no migration is set up.
bool KmdAnswerSaysNone(const char *answer, size_t length);
// The product version text ("6.4 (build 220)"), malloc'ed; null when it
// cannot be built.
char *KmdVersionText(void);
// Prints a non-zero status to standard error.
void KmdPrintError(int32_t status, uint32_t detail);
// The text KmdPrintError prints (without the surrounding line ends).
void KmdFormatError(int32_t status, uint32_t detail, char *text, size_t size);

// The commands: their status and detail.
int KmdDisplay(uint32_t *detail);
int KmdRemove(const char *device, bool all, bool noPrompt, bool force, uint32_t *detail);
int KmdVersion(uint32_t *detail);
