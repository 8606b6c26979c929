// The driver commands of the library: SCSI commands by identity and down
// one path, event waits, pseudo-device lookups, and the names and version
// text they use.
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpx_directed_io.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// These functions check their arguments, build a record or packet array, send it to the driver,
// and hand results back. DsmLookupDevice and DsmWaitEvent open and close a handle on each call,
// DsmScsiCmd does so only when given none, and MpxDirectedScsiCmd needs the library's handle to be
// open already. The name functions convert between device names and the packed numbers that
// DsmLookupDevice sends. A null status pointer is replaced by the address of one shared word, so
// codes can be stored without further tests.
uint32_t g_unusedStatus;

uint32_t *status_or_local(uint32_t *status)
{
    return status ? status : &g_unusedStatus;
}

// Data length, data address and direction bits are given together or not
// at all.
bool consistent_data(const ZarvoSCSICdb_t &request)
{
    bool length = request.nExtendedDataBytes != 0, address = request.pExtendedData != 0,
         direction = (request.flags & (ZARVO_CDB_DATA_IN | ZARVO_CDB_DATA_OUT)) != 0;
    // All three must agree: 512 bytes with an address but no direction bit gives true, true, false
    // and is refused, while a command with none of them passes.
    return length == address && address == direction;
}

// Parses one decimal number of a name; false for none or one out of range.
bool parse_part(const char *&p, long max, long &out)
{
    if (*p < '0' || *p > '9')
        return false;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Checked after each digit, so the value never grows far past the limit: with max 255,
        // "256" goes 2, 25, 256 and fails. `out` is written only on success, and parsing stops at
        // the first non-digit, which the caller has to check.
        if (n > max)
            return false;
        ++p;
    }
    out = n;
    return true;
}

} // namespace

int OxavDevNameToNum(const char *name, int32_t *number, uint32_t *status)
{
    status = status_or_local(status);
    if (!name || !number) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    const char *p = name;
    long c, t, d;
    // "c%dt%dd%d": each part must fit the bit field it goes into (c 15 bits,
    // t and d 8 bits); a larger part would spill into its neighbour and name
    // another device.
    if (*p == 'c') {
        ++p;
        // On success the parts are packed under a set top bit: "c1t2d3" gives 0x80010203. The bit
        // makes the number negative, which is how OxavDevNumToName recognises this form.
        if (parse_part(p, 32767, c) && *p++ == 't' && parse_part(p, 255, t) && *p++ == 'd' &&
            parse_part(p, 255, d)) {
            *number = static_cast<int32_t>(0x80000000u | (static_cast<uint32_t>(c) << 16) |
                                           (static_cast<uint32_t>(t) << 8) | static_cast<uint32_t>(d));
            return 0;
        }
        *status = MPAPI_ERR_NO_SUCH_DEVICE;
        return -2;
    }
    if (strncmp(name, "harddisk", 8) == 0) {
        p = name + 8;
        long n;
        // The limit keeps the top bit clear, so a harddisk number cannot be taken for a packed
        // c/t/d one.
        if (parse_part(p, 0x7FFFFFFF, n)) {
            *number = static_cast<int32_t>(n);
            return 0;
        }
    }
    *status = MPAPI_ERR_NO_SUCH_DEVICE;
    return -2;
}

int OxavDevNumToName(int32_t number, char *buffer, uint32_t *status)
{
    status = status_or_local(status);
    if (!buffer) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // -1 has all bits set and would otherwise print as c32767t255d255, so that one name does not
    // survive a round trip. The buffer is still filled with a placeholder although the call fails.
    if (number == -1) {
        strcpy(buffer, "harddisk??");
        *status = MPAPI_ERR_NO_SUCH_DEVICE;
        return -2;
    }
    uint32_t n = static_cast<uint32_t>(number);
    // The caller's buffer must hold 19 bytes: "harddisk2147483647" is 18 characters plus the
    // terminator. The 0x7FFF mask strips the marker bit, so 0x80010203 becomes "c1t2d3".
    if (number < 0)
        snprintf(buffer, 19, "c%ut%ud%u", (n >> 16) & 0x7FFF, (n >> 8) & 0xFF, n & 0xFF);
    else
        snprintf(buffer, 19, "harddisk%u", n);
    *status = 0;
    return 0;
}

int DsmLookupDevice(const char *name, OxsDevIdUnion *id, uint32_t *status)
{
    status = status_or_local(status);
    if (!id) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int32_t number = 0;
    // 1 instead of -2 marks a name that gave no number, a null name included; OxavDevNameToNum has
    // set the status.
    if (OxavDevNameToNum(name, &number, status) != 0)
        return 1;
    DsmHandle handle;
    int result = DsmOpen(&handle, status);
    if (result == 0) {
        OxsDeviceIdInfo info;
        memset(&info, 0, sizeof info);
        // The record goes both ways: the number is sent in it and the identity read back from it.
        // `id` stays untouched unless the command succeeds.
        info.userDev = static_cast<uint32_t>(number);
        result = DsmExtensionCommand(&handle, MPAPI_MODULE_MPIO, OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info,
                                     status);
        if (result == 0)
            memcpy(id, &info.deviceId, sizeof *id);
    }
    // Closing reports into its own word so that it cannot overwrite the status of the command.
    uint32_t closeStatus;
    DsmClose(&handle, nullptr, &closeStatus);
    return result;
}

int DsmScsiCmd(DsmHandle *handle, const OxsDevIdUnion *id, ZarvoSCSICdb_t *request, ZarvoSCSIStatus_t *result,
               uint32_t *status)
{
    status = status_or_local(status);
    if (!id || !request || !result || !consistent_data(*request)) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    IocmdPacket packets[4];
    memset(packets, 0, sizeof packets);
    // The packet order is fixed: identity, command, result, then the data if there is any. Without
    // data the count stays 3 and the last packet is not sent.
    packets[0] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(id), sizeof *id, 0};
    packets[1] = {IOCMD_PACKET_INPUT, 0, reinterpret_cast<uintptr_t>(request), sizeof *request, 0};
    packets[2] = {IOCMD_PACKET_OUTPUT, 0, reinterpret_cast<uintptr_t>(result), sizeof *result, 0};
    uint32_t count = 3;
    if (request->nExtendedDataBytes) {
        // Data from the device is an output of the driver and data to the
        // device an input: the direction bits exchanged.
        uint32_t bits = request->flags & (ZARVO_CDB_DATA_IN | ZARVO_CDB_DATA_OUT);
        // A command with ZARVO_CDB_DATA_IN gets an output packet, one with ZARVO_CDB_DATA_OUT an
        // input packet, and one with both bits gets both kinds.
        uint32_t kind = ((bits & ZARVO_CDB_DATA_IN) ? IOCMD_PACKET_OUTPUT : 0) |
                        ((bits & ZARVO_CDB_DATA_OUT) ? IOCMD_PACKET_INPUT : 0);
        packets[3] = {kind, 0, request->pExtendedData, static_cast<uint32_t>(request->nExtendedDataBytes), 0};
        count = 4;
    }
    DsmHandle temporary;
    DsmHandle *use = handle;
    if (!use) {
        int opened = DsmOpen(&temporary, status);
        if (opened != 0)
            return opened;
        use = &temporary;
    }
    int r = DsmPacketCommand(use, DSM_SCSI_MODULE, OXS_PKT_SCSI_CMD, packets, count, status);
    // Only a handle opened here is closed; the caller's stays open for further commands.
    if (!handle) {
        uint32_t closeStatus;
        DsmClose(&temporary, nullptr, &closeStatus);
    }
    return r;
}

int MpxDirectedScsiCmd(uint32_t pathId, const ZarvoSCSICdb_t *request, ZarvoSCSIStatus_t *result,
                       uint32_t *status)
{
    status = status_or_local(status);
    // The 0 to 16 range has to hold before the memcpy below, which takes its length from this
    // count.
    if (!request || !result || !consistent_data(*request) || request->nCommandBytes < 0 ||
        request->nCommandBytes > 16) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    DsmHandle *handle = MpapiLibraryDriverHandle();
    if (!handle || handle->marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_NOT_INITIALIZED;
        return -2;
    }
    DirectedIoRequest directed;
    memset(&directed, 0, sizeof directed);
    directed.pathId = pathId;
    directed.cdbLength = static_cast<uint32_t>(request->nCommandBytes);
    memcpy(directed.cdb, request->arCommandBytes, directed.cdbLength);
    directed.dataLength = static_cast<uint32_t>(request->nExtendedDataBytes);
    directed.data = request->pExtendedData;
    // Zero stands for data to the device as well as for no data; dataLength tells the two apart.
    directed.direction = request->flags & ZARVO_CDB_DATA_IN;
    // Seconds become milliseconds: 30 turns into 30000.
    directed.timeoutMs = request->timeout * 1000;
    int r = DsmExtensionCommand(handle, MPAPI_MODULE_MPX, MPAPI_MPX_CMD_DIRECTED_IO, &directed,
                                sizeof directed, status);
    if (r != 0)
        return r;
    // Stored whenever the driver call itself worked. The other result fields are filled only when
    // it is 0, so a caller must look at cmdStatus first; a return of 0 does not mean the command
    // succeeded.
    result->cmdStatus = directed.commandStatus;
    if (directed.commandStatus == 0) {
        result->scsiStatus = directed.scsiStatus;
        result->nBytesXfered = directed.transferred;
        uint32_t sense = directed.senseLength;
        // The driver's count is bounded by both sense areas.
        if (sense > sizeof result->arSenseData)
            sense = sizeof result->arSenseData;
        result->nSenseBytesXfered = sense;
        memcpy(result->arSenseData, directed.sense, sense);
    }
    return 0;
}

int DsmWaitEvent(const IocmdPacket *packets, uint32_t *status)
{
    status = status_or_local(status);
    DsmHandle handle;
    int result = DsmOpen(&handle, status);
    if (result == 0) {
        // Tested after opening, so a failed open is reported ahead of a missing argument.
        if (!packets) {
            *status = MPAPI_ERR_INVALID_ARG;
            result = -2;
        } else {
            // `packets` must point to at least two entries. They are copied so that setting the
            // packet types leaves the caller's array unchanged.
            IocmdPacket two[2] = {packets[0], packets[1]};
            two[0].packetType = IOCMD_PACKET_INOUT;
            two[1].packetType = IOCMD_PACKET_OUTPUT;
            result =
                DsmPacketCommand(&handle, MPAPI_MODULE_MPIO, OXS_PKT_WAIT_FOR_SPECIFIC_EVENT, two, 2, status);
        }
    }
    uint32_t closeStatus;
    DsmClose(&handle, nullptr, &closeStatus);
    return result;
}

int OxavGetVersionString(const OxavVersionInfo_t *version, char **text, uint32_t *status)
{
    status = status_or_local(status);
    if (!text) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *text = nullptr;
    OxavVersionInfo_t local;
    memset(&local, 0, sizeof local);
    if (!version) {
        DWORD length = 0;
        char *full = OxavRegQueryProductValue("FullVersion", &length);
        if (!full) {
            *status = ERROR_FILE_NOT_FOUND;
            return -1;
        }
        // Numbers missing from the text stay 0, as do servicePack and hotfix, which this format
        // does not carry.
        sscanf(full, "%d.%d.%d.%d", &local.major, &local.minor, &local.patch, &local.build);
        LocalFree(full);
        version = &local;
    }
    // The caller owns the text and releases it with free.
    char *out = static_cast<char *>(calloc(1, 128));
    if (!out) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    char sp[24] = "", patch[24] = "", hotfix[24] = "", build[50];
    if (version->servicePack > 0)
        snprintf(sp, sizeof sp, "SP %d ", version->servicePack);
    if (version->patch > 0)
        snprintf(patch, sizeof patch, "P %.2d ", version->patch);
    if (version->hotfix > 0)
        snprintf(hotfix, sizeof hotfix, "HF %.2d ", version->hotfix);
    snprintf(build, sizeof build, "(build %d%s)", version->build, "");
    snprintf(out, 128, "%d.%d %s%s%s%s", version->major, version->minor, sp, patch, hotfix, build);
    *text = out;
    *status = 0;
    return 0;
}
