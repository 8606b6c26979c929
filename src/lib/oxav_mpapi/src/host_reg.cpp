// Private slot 7: the host registration record, collected from the host's
// facts, stored in the multipath driver when it changed, and read back.
#include "oxav_mpapi/mpapi_hostreg.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/host_info.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/oxav_util.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Builds the host registration record and exchanges it with the driver through the library's
// transport. qvmp_PvtGetSetHostRegInfo checks the session and both buffers, then either reads the
// driver's record or starts an update. An update collects fresh facts, compares them byte for byte
// with the caller's current record and sends them when something differs. Records cross the driver
// boundary through copy_fields, which rebuilds them in zeroed memory, and the comparison depends
// on those zeros.
int g_traceCell; // OXAVMPAPI_TRACE

// A command of module "Mpx" through the library's transport: errStatus the
// transport's result, errNo the driver's status.
int send_mpx(uint32_t command, void *data, uint32_t length, qvmp_StatusMsg_t *status)
{
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = MPAPI_ERR_NOT_INITIALIZED;
    int result = -2;
    // Without a transport the command fails with -2 and MPAPI_ERR_NOT_INITIALIZED. On success
    // status is not touched.
    if (state->transport)
        result = state->transport(&state->driver, MPAPI_MODULE_MPX, command, data, length, &driverStatus);
    if (result != 0) {
        status->errStatus = result;
        status->errNo = driverStatus;
    }
    return result;
}

void copy_text(char *to, const char *from, size_t most)
{
    // No terminator is written; the text ends properly because copy_fields has zeroed the
    // destination.
    memcpy(to, from, strnlen(from, most));
}

// The copy that crosses to and from the driver: every text at most one
// short of its field (so it stays terminated), the reserved block and the
// cluster part as they stand.
void copy_fields(qvmp_pvtHostRegInfo_t *to, const qvmp_pvtHostRegInfo_t *from)
{
    memset(to, 0, sizeof *to);
    copy_text(to->hostName, from->hostName, 256);
    copy_text(to->canonName, from->canonName, 256);
    const size_t first = offsetof(qvmp_pvtHostRegInfo_t, ipAddress);
    const size_t end = offsetof(qvmp_pvtHostRegInfo_t, reserved1218);
    // Walks the fields from ipAddress up to reserved1218 as equal 64-byte slots. A field of
    // another size added in that range would shift every later copy.
    for (size_t at = first; at < end; at += 64)
        copy_text(reinterpret_cast<char *>(to) + at, reinterpret_cast<const char *>(from) + at, 63);
    memcpy(to->reserved1218, from->reserved1218, sizeof to->reserved1218);
    // One copy covers both cluster fields, so clusterNodeName must directly follow clusterName.
    memcpy(to->clusterName, from->clusterName, sizeof to->clusterName + sizeof to->clusterNodeName);
}

bool library_session_valid(qvmp_Session_t *session)
{
    // The marker is tested first, so the session is not examined while the library state is not
    // set up.
    return MpapiState()->stateMarker == MPAPI_STATE_MARKER && qvmp_SessionValidate(session) == 0;
}

// "Windows Server 2019" becomes "Windows 2019": the word and the character
// after it go.
void os_version_of(const char *name, char *out)
{
    char taken[60];
    snprintf(taken, sizeof taken, "%.59s", name);
    char *server = strstr(taken, "Server");
    if (!server) {
        snprintf(out, 64, "%s", taken);
        return;
    }
    // The tail is located before the cut. "Windows Server 2008 R2" splits into "Windows " and
    // "2008 R2"; a name that ends in "Server" has an empty tail, and the test keeps the step from
    // passing the terminator.
    const char *rest = server + 6;
    if (*rest)
        ++rest;
    *server = '\0';
    snprintf(out, 64, "%s%s", taken, rest);
}

// A cached WMI fact into a 64-character field: the query runs while the
// cache is empty, so a host outside a cluster asks again every time.
void from_cache(char *field, const char *(*cache)(void), int (*query)(void))
{
    // The query result is ignored: if it fails, the field is simply empty. One query fills two
    // caches, so the second field of a pair normally finds its text ready.
    if (cache()[0] == '\0')
        query();
    snprintf(field, 64, "%s", cache());
}

} // namespace

// The record must come in zeroed, because a fact that cannot be found leaves its field untouched.
// Missing facts do not fail the call; -1 is returned only for a null argument.
int qvmp_CollectHostRegInfo(qvmp_pvtHostRegInfo_t *record, qvmp_StatusMsg_t *status)
{
    if (!record || !status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);

    OxavHostAddrInfo addresses;
    memset(&addresses, 0, sizeof addresses);
    // Whatever the routine found counts, also when some of it is missing.
    OxavUtilGetHostAddresses(&addresses);
    if (addresses.shortName)
        snprintf(record->hostName, 257, "%.256s", addresses.shortName);
    if (addresses.canonicalName)
        snprintf(record->canonName, 257, "%.256s", addresses.canonicalName);
    // One address is registered, and IPv4 is preferred when both are present.
    const char *address = addresses.ipv4 ? addresses.ipv4 : addresses.ipv6;
    if (address)
        snprintf(record->ipAddress, 64, "%.63s", address);
    // Comes after the last use of the addresses, since address points into this record.
    OxavUtilFreeHostAddrInfo(&addresses);

    OxavUtilSystemInfo *info = nullptr;
    uint32_t errNo = 0;
    if (OxavUtilGetSystemInfo(&info, &errNo) == 0 && info) {
        snprintf(record->osVendorVer, 64, "%s %s %s", info->osName, info->osEdition, info->osBuild);
        // The build is added only while both texts together stay below 31 characters: "Standard"
        // and "Build 17763" make 19 and are joined, while "Small Business Server Premium" with the
        // same build makes 40 and stands alone.
        if (strlen(info->osEdition) + strlen(info->osBuild) < 31)
            snprintf(record->osRevision, 64, "%s %s", info->osEdition, info->osBuild);
        else
            snprintf(record->osRevision, 64, "%s", info->osEdition);
        // Hexadecimal without padding, so an id that could not be determined shows as 0x0.
        snprintf(record->hostId, 64, "0x%llX", static_cast<unsigned long long>(info->hostId));
        os_version_of(info->osName, record->osVersion);
        free(info);
    }

    from_cache(record->hostUUID, OxavUtilSystemUuid, OxavUtilGetComputerSystemProduct);
    from_cache(record->hwVendor, OxavUtilSystemVendor, OxavUtilGetComputerSystemProduct);
    from_cache(record->clusterName, OxavUtilClusterNameCache, OxavUtilGetClusterName);
    from_cache(record->clusterNodeName, OxavUtilClusterServerCache, OxavUtilGetClusterName);

    char *product = nullptr;
    uint32_t versionStatus = 0;
    if (OxavGetVersionString(nullptr, &product, &versionStatus) == 0 && product) {
        snprintf(record->driverVersion, 64, "Quorvanel Version %s", product);
        free(product);
    }
    snprintf(record->quorvanelVersion1, 64, "%d.%d.%d", MPAPI_VERSION_MAJOR, MPAPI_VERSION_MINOR,
             MPAPI_VERSION_PATCH);
    // The build number is padded to three digits, so build 7 reads "00.00-007".
    snprintf(record->quorvanelVersion2, 64, "%02d.%02d-%03d", 0, 0, MPAPI_VERSION_BUILD);
    return 0;
}

int qvmp_PvtGetHostRegInfo(qvmp_pvtHostRegInfo_t *result, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    if (!result) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The driver fills a separate zeroed buffer, so a failed command leaves the caller's result as
    // it was.
    auto *driver = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    if (!driver) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    if (send_mpx(MP_IOCMD_GET_HOST_REG_INFO, driver, sizeof *driver, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        free(driver);
        return -1;
    }
    copy_fields(result, driver);
    free(driver);
    return 0;
}

int qvmp_PvtUpdateHostRegInfo(const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                              qvmp_StatusMsg_t *status)
{
    if (!current || !result || !status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    // One allocation holds two records, the collected one and the copy to send, so freeing
    // collected releases both.
    auto *collected = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(2, sizeof(qvmp_pvtHostRegInfo_t)));
    if (!collected) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    qvmp_pvtHostRegInfo_t *sent = collected + 1;
    if (qvmp_CollectHostRegInfo(collected, status) != 0) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_EVENT_MODULE, 0, 0,
                           "Collecting host info failed with error=%d", status->errStatus);
        free(collected);
        return -1;
    }
    // An unchanged host is not registered again.
    if (memcmp(collected, current, sizeof *collected) == 0) {
        free(collected);
        return -1;
    }
    copy_fields(sent, collected);
    if (send_mpx(MP_IOCMD_SET_HOST_REG_INFO, sent, sizeof *sent, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        free(collected);
        return -1;
    }
    // The result comes from the collected record, not from the buffer handed to the transport. It
    // is written last, after current was compared, so both arguments may be the same buffer.
    memcpy(result, collected, sizeof *result);
    free(collected);
    return 0;
}

int qvmp_PvtGetSetHostRegInfo(qvmp_Session_t *session, uint32_t currentLength, uint32_t *mode,
                              const qvmp_pvtHostRegInfo_t *current, qvmp_pvtHostRegInfo_t *result,
                              uint32_t resultLength, qvmp_StatusMsg_t *status)
{
    // The trace comes before the checks, so refused calls are traced too.
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Call GetSetHostRegInfo\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!library_session_valid(session)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Both buffers are read or written whole: a shorter one is refused
    // before anything touches it.
    if (!result || !current || !mode || currentLength < QVMP_HOST_REG_BYTES ||
        resultLength < QVMP_HOST_REG_BYTES ||
        (*mode != QVMP_HOSTREG_MODE_READ && *mode != QVMP_HOSTREG_MODE_UPDATE)) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Reading does not use current, although the check above requires it in both modes.
    if (*mode == QVMP_HOSTREG_MODE_READ)
        return qvmp_PvtGetHostRegInfo(result, status);
    return qvmp_PvtUpdateHostRegInfo(current, result, status);
}
