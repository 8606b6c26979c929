// Buffers of the query records, one SCSI command down one path, inquiry
// data through a path, and the device identification that reads VPD pages
// through it.
#include "oxav_mp/device_id_decode.h"
#include "oxav_mp/oxavmp.h"
#include "oxavmp_internal.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/mpx_directed_io.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Allocates and frees the client's inquiry and identification buffers, and sends SCSI commands
// down a chosen path. Each command goes through oxavmp_SendDirectedScsiIo, which translates the
// public request into the driver's block and the answer back. send_inquiry builds INQUIRY commands
// on top of it, for oxavmp_ScsiGetInquiryData and for read_vpd. The latter is the callback through
// which the device identification decoder fetches its pages. A return of 0 from the send means
// only that the driver took the command, so callers must look at the reply's outcome as well.
int invalid(int *status)
{
    *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
    return 1;
}

// A zeroed buffer of `bytes` into the descriptor: 0, or 1 with length 0.
int allocate(uint32_t *length, uint8_t **data, uint32_t bytes)
{
    *data = static_cast<uint8_t *>(calloc(1, bytes));
    *length = *data ? bytes : 0;
    // On failure the descriptor is left with a null pointer and length 0, a state that release
    // accepts.
    return *data ? 0 : 1;
}

// Clearing the descriptor after the free makes a second release harmless, since free accepts null.
void release(uint32_t *length, uint8_t **data)
{
    free(*data);
    *data = nullptr;
    *length = 0;
}

// An INQUIRY (standard, or VPD page `page`) of 255 bytes down the path,
// sent once.
int send_inquiry(int pathDevice, const char *module, bool vpd, uint8_t page, uint8_t *data,
                 oxavmp_DirectedScsiReply_t *reply, int *status)
{
    // Zeroing the request leaves the timeout at 0, which selects the driver's default.
    oxavmp_DirectedScsiRequest_t request;
    memset(&request, 0, sizeof request);
    request.cdb[0] = 0x12;
    // Bit 0 of byte 1 asks for a vital product data page. Without it the page byte has to be 0.
    request.cdb[1] = vpd ? 0x01 : 0x00;
    request.cdb[2] = vpd ? page : 0;
    // The allocation length in the command, 0xFF = 255, must agree with dataLength below, so that
    // the device is not asked for more than the buffer holds.
    request.cdb[4] = 0xFF;
    request.cdbLength = 6;
    request.data = data;
    request.dataLength = OXAVMP_INQUIRY_BYTES;
    request.flags = OXAVMP_DATA_FROM_DEVICE;
    return oxavmp_SendDirectedScsiIo(pathDevice, module, &request, reply, status);
}

// What the decoder hands back to read_vpd through its untyped context pointer. The module text is
// borrowed, not copied, so it has to outlive the decoding.
struct PathReader {
    int pathDevice;
    const char *module;
};

// Gives the decoder a yes or no for one page; the reason for a failure is dropped. `data` must
// hold 255 bytes, the page size the decoder uses.
bool read_vpd(void *context, uint8_t page, uint8_t *data)
{
    const PathReader *path = static_cast<const PathReader *>(context);
    oxavmp_DirectedScsiReply_t reply;
    memset(&reply, 0, sizeof reply);
    int status = 0;
    // The decoder reads several pages into one buffer. Clearing it first means that a short page
    // is followed by zeros and not by the bytes of the page before.
    memset(data, 0, OXAVMP_INQUIRY_BYTES);
    // The order of the tests matters: the SCSI status is filled in only when the outcome is 0.
    return send_inquiry(path->pathDevice, path->module, true, page, data, &reply, &status) == 0 &&
           reply.outcome == 0 && reply.scsiStatus == 0;
}

} // namespace

extern "C" int oxavmp_PathInfoInitialize(oxavmp_PathInfo_t *info, int *status)
{
    if (!status)
        return 1;
    if (!info)
        return invalid(status);
    if (allocate(&info->inquiry.length, &info->inquiry.data, OXAVMP_INQUIRY_BYTES) != 0 ||
        allocate(&info->deviceId.length, &info->deviceId.data, OXAVMP_DEVICE_ID_BYTES) != 0) {
        release(&info->inquiry.length, &info->inquiry.data);
        release(&info->deviceId.length, &info->deviceId.data);
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    *status = 0;
    return 0;
}

// Frees the two buffers and leaves the client area and the native name as they are. Both data
// pointers must be null or come from the library's Initialize exports.
extern "C" int oxavmp_PathInfoRelease(oxavmp_PathInfo_t *info, int *status)
{
    if (!status)
        return 1;
    if (!info)
        return invalid(status);
    release(&info->inquiry.length, &info->inquiry.data);
    release(&info->deviceId.length, &info->deviceId.data);
    *status = 0;
    return 0;
}

// An earlier data pointer is overwritten without being freed, so a buffer in use has to be
// released before its descriptor is initialised again.
extern "C" int oxavmp_ScsiInquiryDataInitialize(oxavmp_ScsiInquiryData_t *inquiry, int *status)
{
    if (!status)
        return 1;
    if (!inquiry)
        return invalid(status);
    if (allocate(&inquiry->length, &inquiry->data, OXAVMP_INQUIRY_BYTES) != 0) {
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    *status = 0;
    return 0;
}

extern "C" int oxavmp_ScsiInquiryDataRelease(oxavmp_ScsiInquiryData_t *inquiry, int *status)
{
    if (!status)
        return 1;
    if (!inquiry)
        return invalid(status);
    release(&inquiry->length, &inquiry->data);
    *status = 0;
    return 0;
}

extern "C" int oxavmp_ZarvoDeviceIdInfoInitialize(oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status)
{
    if (!status)
        return 1;
    if (!deviceId)
        return invalid(status);
    if (allocate(&deviceId->length, &deviceId->data, OXAVMP_DEVICE_ID_BYTES) != 0) {
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    *status = 0;
    return 0;
}

extern "C" int oxavmp_ZarvoDeviceIdInfoRelease(oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status)
{
    if (!deviceId) {
        if (status)
            *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    release(&deviceId->length, &deviceId->data);
    if (status)
        *status = 0;
    return 0;
}

// Copies the request into the driver's block, sends it, and copies the answer back from the same
// block. The call returns 0 even if the command did not complete on the path. In that case only
// the outcome is written and the rest of the reply keeps its old contents.
extern "C" int oxavmp_SendDirectedScsiIo(int pathDevice, const char *module,
                                         const oxavmp_DirectedScsiRequest_t *request,
                                         oxavmp_DirectedScsiReply_t *reply, int *status)
{
    if (!status)
        return 1;
    if (!request || !reply)
        return invalid(status);
    // A null module or a command length outside 0 to 16 counts as a command that could not be
    // handed over, so it gives -2 and not the invalid-argument error.
    if (!module || request->cdbLength < 0 || request->cdbLength > 16) {
        *status = static_cast<int>(MPAPI_ERR_INTERNAL);
        return -2;
    }
    DirectedIoRequest block;
    memset(&block, 0, sizeof block);
    block.pathId = static_cast<uint32_t>(pathDevice);
    block.cdbLength = static_cast<uint32_t>(request->cdbLength);
    memcpy(block.cdb, request->cdb, sizeof block.cdb);
    block.dataLength = request->dataLength;
    // The block carries the address, not the data. The client's buffer must stay valid until the
    // call returns.
    block.data = reinterpret_cast<uintptr_t>(request->data);
    // Without the flag the direction is to the device, also for a command that has no data.
    block.direction =
        (request->flags & OXAVMP_DATA_FROM_DEVICE) ? MPX_DIRECTED_IO_FROM_DEVICE : MPX_DIRECTED_IO_TO_DEVICE;
    // Seconds become milliseconds in 32 bits: 30 gives 30000, and up to 4294967 seconds fit. Zero
    // stays zero.
    block.timeoutMs = request->timeoutSeconds * 1000u;
    uint32_t driverStatus = 0;
    if (OxavmpCommand(module, MP_IOCMD_DIRECTED_IO, &block, sizeof block, &driverStatus) != 0) {
        *status = static_cast<int>(MPAPI_ERR_INTERNAL);
        return -2;
    }
    reply->outcome = block.commandStatus;
    if (block.commandStatus == 0) {
        reply->scsiStatus = block.scsiStatus;
        reply->bytesTransferred = block.transferred;
        // The reply holds 256 sense bytes; the driver's block more.
        uint32_t sense = block.senseLength < OXAVMP_SENSE_BYTES ? block.senseLength : OXAVMP_SENSE_BYTES;
        reply->senseLength = static_cast<int32_t>(sense);
        memcpy(reply->sense, block.sense, sense);
    }
    *status = 0;
    return 0;
}

// Sends the command once and accepts the data only if the transfer count agrees with the length
// the data state about themselves.
extern "C" int oxavmp_ScsiGetInquiryData(int pathDevice, const char *module,
                                         oxavmp_ScsiInquiryData_t *inquiry, oxavmp_DirectedScsiReply_t *reply,
                                         int *status)
{
    if (!status)
        return 1;
    if (!inquiry || !inquiry->data || inquiry->length < OXAVMP_INQUIRY_BYTES)
        return invalid(status);
    oxavmp_DirectedScsiReply_t local;
    oxavmp_DirectedScsiReply_t *answer = reply ? reply : &local;
    // Cleared beforehand because a command that did not complete fills in only the outcome.
    memset(answer, 0, sizeof *answer);
    // The send's own status goes into a local, which is how a success leaves the client's status
    // unchanged.
    int sendStatus = 0;
    int sent = send_inquiry(pathDevice, module, false, 0, inquiry->data, answer, &sendStatus);
    // Byte 4 counts the bytes after itself, so the full length is that value plus 5; one byte less
    // is accepted too. With 91 in byte 4 the transfer must be 96 or 95 bytes.
    uint32_t expected = inquiry->data[4];
    if (sent != 0 || answer->outcome != 0 ||
        (answer->bytesTransferred != expected + 5 && answer->bytesTransferred != expected + 4)) {
        *status = static_cast<int>(OXAVMP_ERR_INQUIRY_FAILED);
        return 1;
    }
    return 0;
}

// Passing a reader changes the decoding: a Vortagen device without a cache has its pages read
// through the path, and the vendor-area fallback is not used. Each decoder failure, including a
// page that could not be read, becomes 0x0EBAD00C.
extern "C" int oxavmp_ScsiGetDeviceIdInfo(int pathDevice, const char *module,
                                          const oxavmp_ScsiInquiryData_t *inquiry,
                                          oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status)
{
    if (!status)
        return 1;
    if (!module || !inquiry || !inquiry->data || inquiry->length < OXAVMP_INQUIRY_BYTES || !deviceId ||
        !deviceId->data || deviceId->length < OXAVMP_DEVICE_ID_BYTES)
        return invalid(status);
    // A local is enough, because the decoder uses the context only during its call.
    PathReader path = {pathDevice, module};
    // The decoding caches what the pages gave in the caller's inquiry buffer.
    if (OxavDeviceIdDecode(inquiry->data, read_vpd, &path,
                           reinterpret_cast<LamDeviceInfo *>(deviceId->data)) != 0) {
        *status = static_cast<int>(MPAPI_ERR_NOT_SUPPORTED);
        return 1;
    }
    *status = 0;
    return 0;
}
