// Pseudo-device names and the checks on names that callers pass in.
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <string.h>

namespace
{

// A valid identity of a managed device: a non-empty owner, version 1, kind
// 2 or 5 to 9.
bool managed_identity(const OxsDevIdUnion &id)
{
    return id.owner[0] != '\0' && id.version == 1 && (id.kind == 2 || (id.kind >= 5 && id.kind <= 9));
}

// The lookup has to succeed and the identity has to pass managed_identity; a device that is found
// but has another version or kind counts as unmanaged.
bool lookup_managed(const char *name)
{
    OxsDevIdUnion id;
    memset(&id, 0, sizeof id);
    uint32_t status = 0;
    return DsmLookupDevice(name, &id, &status) == 0 && managed_identity(id);
}

// Reads a field of a driver record by offset (the records arrive as bytes
// from the driver).
template <typename T> T field_at(const void *record, size_t offset)
{
    // Copied bytewise because the offset need not be aligned for T.
    T value;
    memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
    return value;
}

} // namespace

// May rewrite name in place: "3" becomes "harddisk3". The buffer must therefore hold 20 bytes,
// enough for "harddisk", a sign, ten digits and the terminator. The rewritten text stays even when
// the result is -1.
int MpapiValidateDevName(char *name, qvmp_StatusMsg_t *status)
{
    if (!name) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The name is tried as given first, so a managed device whose name is a plain number is not
    // renamed.
    if (lookup_managed(name))
        return 0;
    // A bare device number names the disk "harddisk<number>".
    int32_t number = 0;
    if (OxavUtilStrToInt(name, &number) == OXAV_STRTOINT_OK) {
        char rewritten[32];
        snprintf(rewritten, sizeof rewritten, "harddisk%d", number);
        strcpy(name, rewritten);
    }
    if (lookup_managed(name))
        return 0;
    MpapiStatusSet(status, -2, MPAPI_ERR_NO_SUCH_DEVICE);
    return -1;
}

int MpapiDevNumToName(char *buffer, int32_t number, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!buffer) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // -1 stands for an unknown device. Here the placeholder name counts as success;
    // MpapiRecordDevName writes the same text but returns -1 with an error number.
    if (number == -1) {
        strcpy(buffer, "harddisk??");
        return 0;
    }
    status->errNo = 0;
    int result = OxavDevNumToName(number, buffer, &status->errNo);
    status->errStatus = result;
    return result == 0 ? 0 : -1;
}

int MpapiRecordDevName(const void *volumeRecord, char *buffer, qvmp_StatusMsg_t *status)
{
    if (!buffer || !status || !volumeRecord)
        return -1;
    int32_t number = field_at<int32_t>(volumeRecord, MPX_VOLINFO_DEVICE_NUMBER_OFFSET);
    if (number == -1) {
        strcpy(buffer, "harddisk??");
        status->errNo = MPAPI_ERR_NO_SUCH_DEVICE;
        return -1;
    }
    return OxavDevNumToName(number, buffer, &status->errNo) == 0 ? 0 : -1;
}

// Returns 0 for a match. sscanf ignores what follows the third number, so "c0t1d2s0" passes as
// well.
uint32_t OxavIsCtdName(const char *name)
{
    if (!name)
        return MPAPI_ERR_INVALID_ARG;
    int c, t, d;
    return sscanf(name, "c%dt%dd%d", &c, &t, &d) == 3 ? 0 : MPAPI_ERR_CANNOT_OPEN;
}

// Returns 0 when the three numbers equal the record's bus, target and lun: "c1t0d5" needs bus 1,
// target 0, lun 5.
uint32_t OxavCtdNameMatchesPath(const char *name, const void *pathRecord)
{
    if (!name || !pathRecord)
        return MPAPI_ERR_INVALID_ARG;
    int c, t, d;
    if (sscanf(name, "c%dt%dd%d", &c, &t, &d) != 3)
        return MPAPI_ERR_CANNOT_OPEN;
    uint32_t bus = field_at<uint32_t>(pathRecord, MPX_PATHINFO_BUS_OFFSET);
    uint64_t target = field_at<uint64_t>(pathRecord, MPX_PATHINFO_TARGET_OFFSET);
    uint64_t lun = field_at<uint64_t>(pathRecord, MPX_PATHINFO_LUN_OFFSET);
    // Negative numbers are refused before the casts, which would turn -1 into a huge unsigned
    // value that a record could hold.
    if (c < 0 || t < 0 || d < 0 || static_cast<uint32_t>(c) != bus || static_cast<uint64_t>(t) != target ||
        static_cast<uint64_t>(d) != lun)
        return MPAPI_ERR_CANNOT_OPEN;
    return 0;
}

uint32_t OxavStrMatch(const void *context, const char *a, const char *b)
{
    if (!context || !a || !b)
        return MPAPI_ERR_INVALID_ARG;
    return strcmp(a, b) == 0 ? 0 : MPAPI_ERR_CANNOT_OPEN;
}
