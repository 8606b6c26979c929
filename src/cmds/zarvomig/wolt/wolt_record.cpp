// The migration record's vocabularies, the handle and key, time stamps and
// the engine's result texts.
#include "wolt_record.h"

#include "oxav_log.h"
#include "qvcli_status.h"
#include "qvwin/windows.h"
#include "wolt_tech.h"

#include <db.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The position of a text is its detail code, so entries must not be moved or removed: detail 13
// gives "UMD database not initialized" and detail 66 the max_transfer text. Codes without a
// message of their own keep a filler entry so that the later ones stay in place.
const char *const WoltErrorStrings[WOLT_ERROR_STRING_COUNT] = {
    "Success",
    "Already in the state requested",
    "Invalid argument",
    "Crash point failure",
    "Not in proper state to perform the requested operation",
    "Command/option not supported for this technology",
    "Handle not found",
    "Needs recovery",
    "Already recovered",
    "Out of memory",
    "Target must be a pseudo device",
    "Unknown techType",
    "Unknown device",
    "UMD database not initialized",
    "Devices already involved in a migration",
    "",
    "Internal error",
    "Couldn't read disk label",
    "Couldn't write disk label, be sure target is at least as large as source",
    "Internal error",
    "Source faulted, must abort migration",
    "Source faulted, must commit migration",
    "Target faulted, must abort migration",
    "Open failed for unexpected reason when trying to verify source removal",
    "Host can still access source device",
    "Device is inaccessible",
    "Failed to get disk layout of device",
    "Failed to set disk layout of device",
    "Failed to load EFI support library",
    "Failed to fix disk label of the target device",
    "Unable to scrub the abandoned device",
    "Unable to open target device",
    "Internal error", // 32
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error",
    "Internal error", // 43
    "Daemon failed to create thread",
    "Daemon socket connection failed",
    "Daemon communication error",
    "Daemon semaphore error",
    "Target revision is not valid for pull copy",
    "Unable to scrub the abandoned device.  Device is offline",
    "Unable to scrub the abandoned device. Device is in VxVM error state",
    "Target must be at least as large as the source",
    "Failed to get native geometry of source",
    "Failed to get native geometry of target",
    "Using source VTOC geometry the alternate cylinders will overlap with the data area on the target",
    "Using source native geometry the alternate cylinders will overlap with the data area on the target",
    "Encrypted device not allowed",
    "Failed to validate geometry of target device",
    "Unable to determine encryption state of one of the devices",
    "Target expected to be a kalderion device",
    "Target is not accessible",
    "Encrypted native device not supported",
    "Source and target are the same device",
    "Target device is in use (-force will override)",
    "Source and Target must be from same array",
    "Remote TV environment variable(s) not allowed in setup",
    "Target's max_transfer attribute is too small",
    "Failed to get target size",
    "Failed to transfer the source reservation",
    "Failed to verify swap values, see error log",
    "Source must be a pseudo device",
    "Source is not accessible",
    "Source device is in use (-force will override)",
    "",
    "Cluster open failed, cluster migration must be intiate from a cluster node ",
    "Cluster disk being migrated is not owned by this node",
    "Failed to set a critical cluster migration attribute",
    "Cluster disk being migrated does not appear to be in the proper state",
    "Failed to read a critical cluster migration attribute",
    "Not all nodes have reached the correct state to complete this operation, please try this or the recover "
    "command again later",
    "Unable to optain the online status of the disk being migrated",
    "This node does not appear to be the Migration Node",
    "The source device does not appear to have a dependent DAVO resource instance",
    "Unable to obtain the migration resource status for one of the node",
    "The cluster disk is already involved in a migration",
    "Unable to abort migration on the Migration Node",
    "Cluster migration must be aborted",
    "Unable to obtain the disk number for the source device",
    "Cannot check a migration handle for cluster migration",
    "Source must be a cluster disk",
    "Source is a cluster disk (use -cluster to setup a cluster migration)",
    "Target must be not a cluster disk",
    "Unable to obtain the cluster disk resource name for the source device",
    "Cluster disk being migrated has multiple dependent davo resources",
    "Cluster's migration is not supported for currrent platform",
    "Cluster type is not supported",
    "Unable to format the disk",
    "Unable to create partition using fdisk",
    "Source must be a cluster shared volume",
    "Unable to remove DAVO cluster resource",
    "Unable to create DAVO cluster resource for the source device",
    "Unable to register DAVO cluster resource type",
    "Internal error",
    "CSV being migrated already has DAVO cluster resource",
    "Internal error",
    "Some of cluster nodes are not in 'up' state",
    "Some nodes have old version of Quorvanel installed.",
    "Unable to communicate with some nodes.",
    "Command/option is not supported for this session",
    "Source disk type was changed since migration was created.",
    "Source disk's dependant DAVO resource was changed.",
    "Target device is not attached to some nodes.",
    "Source is a CSV (use '-cluster mscsv' to setup a cluster migration)",
    "Source and target disk should have the same block size",
};

namespace
{

// The longest text is a technology prefix and a toolkit text.
char g_woltErrorText[2048];

} // namespace

// The length a record has in the database: the fixed base and the technology's data. A negative
// technology length counts as 0 and so cannot shrink the base.
size_t Wolt_RecordStoredLength(int32_t techLength)
{
    return WOLT_RECORD_BASE_LENGTH + static_cast<size_t>(techLength > 0 ? techLength : 0);
}

// The memory for a record, which is kept apart from its stored length: eight bytes more than the
// fixed part and the technology data, and never less than the whole structure.
size_t Wolt_RecordAllocLength(int32_t techLength)
{
    size_t length = WOLT_RECORD_FIXED + static_cast<size_t>(techLength > 0 ? techLength : 0) + 8;
    // Without this minimum, a record with little or no technology data could be smaller than its
    // type, and access to its last members would run past the allocation.
    return length < sizeof(WoltMigrationRecord) ? sizeof(WoltMigrationRecord) : length;
}

// The record starts out all zero, so its previous state is 0 until someone sets it. The result is
// null when memory runs out, and the caller releases it with free.
WoltMigrationRecord *Wolt_RecordAlloc(int32_t techLength)
{
    return static_cast<WoltMigrationRecord *>(calloc(1, Wolt_RecordAllocLength(techLength)));
}

// Handles above the cluster base are shown relative to it with a leading c, so the base plus 3
// prints as "c3". The base itself is not above the limit and prints as a plain number.
void Wolt_HandleText(uint32_t handle, char *text, size_t size)
{
    if (handle > WOLT_CLUSTER_HANDLE_BASE)
        snprintf(text, size, "c%d", static_cast<int>(handle - WOLT_CLUSTER_HANDLE_BASE));
    else
        snprintf(text, size, "%d", static_cast<int>(handle));
}

// The handle fills the low 32 bits below a constant upper half, so different handles always give
// different keys.
WoltMigrationKey Wolt_Key(uint32_t handle)
{
    return WOLT_KEY_HIGH << 32 | handle;
}

// Windows counts in steps of 100 nanoseconds from the year 1601, delivered as two 32-bit halves
// that are joined before any arithmetic.
WoltTimeStamp Wolt_Now(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    WoltTimeStamp stamp;
    // The constant is the distance from 1601 to 1970 in those steps, and 10000000 of them make a
    // second. A count of 116444736010000000 therefore becomes second 1.
    stamp.seconds = static_cast<int32_t>((ticks - 116444736000000000ull) / 10000000ull);
    stamp.fraction = static_cast<uint32_t>(ticks % 10000000000ull);
    return stamp;
}

// The state is used directly as the index, so the texts must stand in the order of the state
// numbers.
const char *Wolt_StateText(uint32_t state)
{
    static const char *const texts[] = {"unknown",
                                        "setup",
                                        "syncing",
                                        "sourceSelected",
                                        "targetSelected",
                                        "committed",
                                        "committedAndRedirected",
                                        "cleanup",
                                        "abort",
                                        "needsRecovery"};
    // A number past the end of the table gets the same text as state 0, so the result is never
    // null and can be printed as it is.
    return state < sizeof texts / sizeof texts[0] ? texts[state] : "unknown";
}

// An operation outside this list gives null, unlike the state and technology texts, which fall
// back to "unknown". Callers must test the result before printing it.
const char *Wolt_OpText(uint32_t op)
{
    switch (op) {
    case WOLT_OP_SETUP:
        return "setup";
    case WOLT_OP_SYNC:
        return "sync";
    case WOLT_OP_SELECT_SOURCE:
        return "selectSource";
    case WOLT_OP_SELECT_TARGET:
        return "selectTarget";
    case WOLT_OP_COMMIT:
        return "commit";
    case WOLT_OP_UNDO_REDIRECT:
        return "undoRedirect";
    case WOLT_OP_CLEANUP:
        return "cleanup";
    case WOLT_OP_RECOVER:
        return "recover";
    case WOLT_OP_ABORT:
        return "abort";
    default:
        return nullptr;
    }
}

// Unknown types still get a printable text, so the result needs no null test.
const char *Wolt_TechText(int32_t techType)
{
    switch (techType) {
    case WOLT_TECH_TSL:
        return "TSL";
    case WOLT_TECH_MALV:
        return "MALV";
    case WOLT_TECH_HOSTCOPY:
        return "HostCopy";
    case WOLT_TECH_FABRIMOVE:
        return "Fabrimove";
    case WOLT_TECH_TEST:
        return "TEST";
    case WOLT_TECH_KALCLONE:
        return "KalClone";
    default:
        return "unknown";
    }
}

// Turns a result and its detail into one line of text. The result says which component failed, and
// that decides how the detail is read: as an index into the engine's texts, a database error, a
// driver status or a technology's own code. The text is built in one static buffer, so the next
// call overwrites it and two threads must not call this at once; copy it to keep it.
const char *Wolt_ErrorText(uint32_t result, uint32_t detail)
{
    char *text = g_woltErrorText;
    const size_t size = sizeof g_woltErrorText;
    // Driver-interface results are negative but arrive unsigned: -3 comes in as 0xFFFFFFFD and is
    // matched only after this conversion.
    const int32_t signedResult = static_cast<int32_t>(result);
    int32_t tech = 0;
    const char *prefix = nullptr;
    // Only technology results set a prefix and a technology here. Every other result leaves the
    // prefix null and is sorted out by the chain below.
    switch (result) {
    case WOLT_KALCLONE_ERROR:
        prefix = "DAVO_KALCLONE error(%d): ", tech = WOLT_TECH_KALCLONE;
        break;
    case WOLT_TSL_ERROR:
    // Both kinds of TSL result share one prefix and one table of texts.
    case WOLT_TSL_FEATURE_ERROR:
        prefix = "DAVO_TSL error(%d): ", tech = WOLT_TECH_TSL;
        break;
    case WOLT_MALV_ERROR:
        prefix = "DAVO_MALV error(%d): ", tech = WOLT_TECH_MALV;
        break;
    case WOLT_TEST_ERROR:
        prefix = "DAVO_TEST error(%d): ", tech = WOLT_TECH_TEST;
        break;
    case WOLT_HOSTCOPY_ERROR:
        prefix = "DAVO_HOSTCOPY error(%d): ", tech = WOLT_TECH_HOSTCOPY;
        break;
    case WOLT_FABRIMOVE_ERROR:
        prefix = "DAVO_FABRIMOVE error(%d): ", tech = WOLT_TECH_FABRIMOVE;
        break;
    default:
        break;
    }
    if (result == 0) {
        snprintf(text, size, "%s", "success");
    } else if (signedResult == 1 || (signedResult <= -1 && signedResult >= -5)) {
        // snprintf returns the length the full text would have had, so the addition below is made
        // only if that length fits; otherwise the remaining size would wrap to a huge value.
        int n =
            snprintf(text, size, "DAVO_QV error(0x%x): %s", detail, QvCliStatusText(signedResult, detail));
        if (signedResult == -3 && detail == 0x81A0 && n > 0 && static_cast<size_t>(n) < size)
            snprintf(text + n, size - n, "%s", " (device is unavailable)");
    } else if (result == WOLT_ERROR) {
        // Detail 0 is excluded although the table has an entry for it, because "Success" would be
        // misleading beside an error result. Details past the end also read "Unknown error".
        snprintf(text, size, "DAVO error(%d): %s", static_cast<int>(detail),
                 detail >= 1 && detail < WOLT_ERROR_STRING_COUNT ? WoltErrorStrings[detail]
                                                                 : "Unknown error");
    } else if (result == WOLT_DB_ERROR) {
        snprintf(text, size, "DAVO_DB error(%d): %s", static_cast<int>(detail),
                 db_strerror(static_cast<int>(detail)));
    } else if (prefix) {
        // The prefix is itself the format string, so each one must contain exactly one %d for the
        // detail.
        int n = snprintf(text, size, prefix, static_cast<int>(detail));
        WoltTechOps ops;
        uint32_t ignored = 0;
        // A technology without a table names none: the prefix stands alone
        // (fetching logs that, as the table fetch always does).
        if (n > 0 && static_cast<size_t>(n) < size && WoltTech_GetOps(tech, &ops, &ignored) == 0 &&
            ops.errorText) {
            // The technology's function is given no size, so its texts must fit in 1024 bytes
            // including the terminator. The buffer starts out empty, so a function that writes
            // nothing adds nothing.
            char own[1024] = "";
            ops.errorText(detail, own);
            // The text is passed as an argument and not as the format, so a percent sign in it is
            // printed literally.
            snprintf(text + n, size - n, "%s", own);
        }
    } else {
        snprintf(text, size, "Unknown return code %d; unknown error code %d\n", signedResult,
                 static_cast<int>(detail));
    }
    return text;
}

// Writes a failed call to the log with the result's name, its number and the detail in
// hexadecimal. Nothing is returned or changed, so callers log the driver's status here before they
// replace it with an engine detail.
void Wolt_LogStatus(const char *function, int result, uint32_t detail)
{
    // Results without a name, the technologies' among them, keep this placeholder; the number
    // printed beside it still identifies them.
    const char *name = "????";
    switch (result) {
    case 0:
        name = "OxavStatusSuccess";
        break;
    case 1:
        name = "OxavStatusFailure";
        break;
    case WOLT_ERROR:
        name = "WoltError";
        break;
    case -4:
        name = "OxavStatus_Ext_Err";
        break;
    case -3:
        name = "OxavStatus_Drv_Err";
        break;
    case -2:
        name = "OxavStatus_Lib_Err";
        break;
    case -1:
        name = "OxavStatus_Sys_Err";
        break;
    default:
        break;
    }
    // A null function name is logged as empty text, because a null pointer must not reach %s.
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6000, "in function %s: %s=%d, errCode=0x%0x",
             function ? function : "", name, result, detail);
}
