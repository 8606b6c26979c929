// Application fingerprinting's commands to the multipath driver: the
// feature check and the tag index of one disk (see qvsvc_fingerprint.h).
#include "qvsvc_fingerprint.h"

#include "qvsvc_listener.h"
#include "qvsvc_log.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

// Asks the multipath driver, through QvsvcDriver.command, whether fingerprinting can run at all,
// and gives one disk the tag index its array assigns to an application type. The query speaks for
// the host as a whole, while the disk method runs four commands in a chain: device id, table
// header, table data, set index. Each of them needs what an earlier one returned, so the first
// failure is logged and ends the chain with false. Nothing is kept between calls.
bool QvsvcQueryIoTagStatus(void)
{
    MpxAppFpSupport support;
    memset(&support, 0, sizeof support);
    uint32_t status = 0;
    int result =
        QvsvcDriver.command(MPAPI_MODULE_MPX, MP_IOCMD_GET_APP_FP_SUPPORT, &support, sizeof support, &status);
    if (result != 0) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Failed to query Host IO Tag Info. Status %d Error %x",
                 result, (unsigned)status);
        return false;
    }
    if (support.mghait_bQvEnabled && support.mghait_bArrayEnabled)
        return true;
    // When both flags are off, only the host's is reported, since the array's matters only once
    // the host's feature is on.
    if (!support.mghait_bQvEnabled)
        QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_APP_PRINT, " %s    %s", "Feature Disabled", "");
    else
        QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_APP_PRINT, " %s    %s", "Feature Enabled", "Array Not Connected");
    return false;
}

// False covers an expected outcome too, such as a disk the driver does not manage or a type the
// table lacks, so the caller can go on with other disks. True means that the driver accepted the
// index.
bool QvsvcFingerprintDisk(int32_t n, const std::string &appType)
{
    const char *type = appType.c_str();
    OxsDeviceIdInfo device;
    memset(&device, 0, sizeof device);
    device.userDev = static_cast<uint32_t>(n);
    uint32_t status = 0;
    int result =
        QvsvcDriver.command(MPAPI_MODULE_MPIO, OXS_IOCMD_GET_DEVICE_ID, &device, sizeof device, &status);
    if (result != 0) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                 "%s: Could not get internal device ID for harddisk%d. Possibly not managed by Quorvanel. "
                 "Status %d Error %x",
                 type, n, result, (unsigned)status);
        return false;
    }

    MpxPntHeaderRequest header;
    memset(&header, 0, sizeof header);
    // The driver's id, not the disk number, identifies the disk in this and the two later
    // commands; `n` serves only the first command and the log texts.
    header.identity = device.deviceId;
    result =
        QvsvcDriver.command(MPAPI_MODULE_MPX, MP_IOCMD_GET_ARRAY_PNT_HEADER, &header, sizeof header, &status);
    if (result != 0) {
        if (result == -3 && status == QVSVC_STATUS_NO_APP_FP)
            QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "harddisk%d does not support app fingerprinting ",
                     n);
        else
            QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                     "Could not get fingerprint header for harddisk%d. Status %d Error %x", n, result,
                     (unsigned)status);
        return false;
    }
    // Byte 3 of the header: the number of entries.
    uint32_t entries = reinterpret_cast<const uint8_t *>(&header.header)[3];
    // A count of 0 still allocates one entry, because calloc may return null for a zero size and
    // that would be logged as lack of memory. The search then sees no entries and ends at the
    // "does not support" text.
    std::unique_ptr<uint8_t, void (*)(void *)> table(
        static_cast<uint8_t *>(calloc(entries ? entries : 1, MP_PNT_ENTRY_BYTES)), free);
    if (!table) {
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_APP_PRINT,
                 "Set fingerprint index for harddisk%d failed due to insufficient memory", n);
        return false;
    }

    MpxPntDataRequest data;
    memset(&data, 0, sizeof data);
    data.buffer = reinterpret_cast<uint64_t>(table.get());
    data.identity = device.deviceId;
    data.bytes = entries * MP_PNT_ENTRY_BYTES;
    result = QvsvcDriver.command(MPAPI_MODULE_MPX, MP_IOCMD_GET_ARRAY_PNT_DATA, &data, sizeof data, &status);
    if (result != 0) {
        if (result == -3 && status == QVSVC_STATUS_NO_APP_FP)
            QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                     "harddisk%d does not support app fingerprintingStatus %d Error %x", n, result,
                     (unsigned)status);
        else
            QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                     "Could not get fingerprint data for harddisk%d. Status %d Error %x", n, result,
                     (unsigned)status);
        return false;
    }

    // The first entry named exactly like the application type.
    uint8_t index = 0;
    // The extra zero byte ends a name that fills its whole field, so it can be compared as a C
    // string.
    char name[MP_PNT_PROC_NAME_BYTES + 1] = {};
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *entry = table.get() + i * MP_PNT_ENTRY_BYTES;
        char entryName[MP_PNT_PROC_NAME_BYTES + 1] = {};
        memcpy(entryName, entry + 1, MP_PNT_PROC_NAME_BYTES);
        // The comparison is exact and case-sensitive, and a type longer than the name field can
        // never match.
        if (appType == entryName) {
            index = entry[0];
            memcpy(name, entryName, sizeof name);
            break;
        }
    }
    // Index 0 stands for "not found", so a matching entry whose first byte is 0 is refused as well
    // and no tag is set.
    if (index == 0) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "harddisk%d does not support fingerprinting for %s", n,
                 type);
        return false;
    }

    MpxSetIoTagIndex tag;
    memset(&tag, 0, sizeof tag);
    tag.identity = device.deviceId;
    tag.tagIndex = index;
    memcpy(tag.procName, name, MP_PNT_PROC_NAME_BYTES);
    result =
        QvsvcDriver.command(MPAPI_MODULE_MPX, MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, &tag, sizeof tag, &status);
    if (result != 0) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                 "Could not set fingerprint index on harddisk%d Status %d Error %x", n, result,
                 (unsigned)status);
        return false;
    }
    return true;
}
