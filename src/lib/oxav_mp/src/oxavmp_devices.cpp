// The pseudo devices of the multipath driver with their paths, and path
// information, over the library's own control-device handle.
#include "oxav_mp/device_id_decode.h"
#include "oxav_mp/oxavmp.h"
#include "oxavmp_internal.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpx_records.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Enumerates pseudo devices by asking the driver for one instance after another in each module,
// and reads the information of single paths. Both exports that return a pseudo device go through
// read_device, which combines command 1 on the library's own handle with command 3 on the
// array-identification library's handle. OxavmpCommand opens the own handle on first use, and
// OxavmpCloseHandle resets it so that a later command opens it again. The enumeration position
// lives in the client's iterator; the handle and its flag are the shared state, used without a
// lock. The order of the names matters, since a module's index is also sent to the driver.
const char *const kModules[] = {"Mp", "Mpc", "Mpaa", "Mpap"};
const int kModuleCount = 4;

const uint32_t kCmdVolByInstance = 1;
const uint32_t kCmdVolById = 3;
const uint32_t kCmdPathInfo = 4;
// Answered by command 1 past a module's last instance.
const uint32_t kPastLastInstance = 3;

DsmHandle g_handle;
// Set only after DsmOpen succeeded, so a failed open is tried again by the next command.
bool g_prepared;

// The library error number of a failed command 1 or 4.
uint32_t map_failure(int result, uint32_t status, bool byInstance)
{
    // Only -3 carries a status from the driver; with another result the status value says nothing
    // about the device.
    if (result != -3)
        return MPAPI_ERR_INTERNAL;
    if (status == OXS_STATUS_UNAVAILABLE)
        return MPAPI_ERR_NOT_SUPPORTED;
    if (status == OXS_STATUS_NO_SUCH_VOLUME)
        return MPAPI_ERR_NO_SUCH_DEVICE;
    // The number 3 means the end of the instances only as an answer to command 1. From command 4
    // it is reported as a driver failure.
    if (byInstance && status == kPastLastInstance)
        return OXAVMP_ERR_END_OF_LIST;
    return MPAPI_ERR_INTERNAL;
}

// The pseudo device of (instance, module): 0, or 1 with *status set. Paths
// beyond *pathCount give 0x0EBAD003 with the needed count.
int read_device(uint32_t instance, int moduleIndex, int *deviceNumber, char *pseudoName,
                uint32_t *pathDevices, uint64_t *pathCount, int *status)
{
    // The block is both the request and the answer, and it is zeroed so that the driver sees no
    // leftover bytes in the fields not set here.
    MpxVolInfoByInstance *block =
        static_cast<MpxVolInfoByInstance *>(calloc(1, sizeof(MpxVolInfoByInstance)));
    if (!block) {
        *pathCount = 0;
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    block->instance = instance;
    // The driver gets the module's position as well as its name: "Mpaa" goes with class 2.
    block->extensionClass = static_cast<uint32_t>(moduleIndex);
    uint32_t driverStatus = 0;
    int sent = OxavmpCommand(kModules[moduleIndex], kCmdVolByInstance, block, sizeof *block, &driverStatus);
    // *pathCount is not changed when the command fails, so the client's capacity is still there
    // when oxavmp_GetNextLogicalDev tries the next instance.
    if (sent != 0) {
        free(block);
        *status = static_cast<int>(map_failure(sent, driverStatus, true));
        return 1;
    }
    // The device number comes from command 3 by the volume's id, through the
    // array-identification library's own handle.
    MpxVolInfoById *byId = static_cast<MpxVolInfoById *>(calloc(1, sizeof(MpxVolInfoById)));
    if (!byId) {
        free(block);
        *pathCount = 0;
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    // The identity is known only from the answer to command 1, which fixes the order of the two
    // commands.
    byId->identity = block->info.identity;
    uint32_t idStatus = 0;
    if (!LamDsmExtensionCommand(kModules[moduleIndex], kCmdVolById, byId, sizeof *byId, &idStatus) ||
        idStatus != 0) {
        free(byId);
        free(block);
        *status = static_cast<int>(MPAPI_ERR_INTERNAL);
        return 1;
    }
    int32_t number = byId->info.pseudoUserDevice;
    free(byId);
    // A path count outside the record's 64 entries is cut to them.
    int32_t paths = block->info.pathCount;
    // A count of -1 becomes 0 and a count of 70 becomes 64, which keeps the copy loop inside the
    // record's array.
    uint64_t count = paths < 0                    ? 0
                     : paths > MPX_INFO_MAX_PATHS ? MPX_INFO_MAX_PATHS
                                                  : static_cast<uint64_t>(paths);
    // This test comes before any device output is written. With room for 2 and 4 paths present,
    // the client gets *pathCount = 4 and the error, and can ask for the same instance again with a
    // larger array.
    if (count > *pathCount) {
        *pathCount = count;
        free(block);
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    // Clears the whole capacity, not just the entries filled below. It has to run before
    // *pathCount is replaced by the number of paths.
    memset(pathDevices, 0, *pathCount * sizeof *pathDevices);
    for (uint64_t k = 0; k < count; k++)
        pathDevices[k] = static_cast<uint32_t>(block->info.paths[k].userDevice);
    free(block);
    *pathCount = count;
    *deviceNumber = number;
    // The status of the name lookup is not passed on: the device counts as read whatever that
    // status says.
    uint32_t nameStatus = 0;
    OxavDevNumToName(number, pseudoName, &nameStatus);
    *status = 0;
    return 0;
}

} // namespace

// Compares exactly, including case. A null module never enters the loop and gives -1.
int OxavmpModuleIndex(const char *module)
{
    for (int i = 0; module && i < kModuleCount; i++)
        if (strcmp(module, kModules[i]) == 0)
            return i;
    return -1;
}

// Returns -2 when the handle cannot be opened or does not carry its marker, and otherwise the
// result of the driver command. map_failure relies on -3 being kept apart from these.
int OxavmpCommand(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status)
{
    if (!g_prepared) {
        if (DsmOpen(&g_handle, status) != 0)
            return -2;
        g_prepared = true;
    }
    // Checked on every command, not only after opening, so a handle without its marker is not
    // passed to the driver.
    if (g_handle.marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    return DsmExtensionCommand(&g_handle, module, command, data, length, status);
}

// Does nothing to a handle that was not opened. The flag is cleared whatever the close reports, so
// the library does not go on using the old handle.
void OxavmpCloseHandle(void)
{
    if (g_prepared) {
        uint32_t status2 = 0, status = 0;
        DsmClose(&g_handle, &status2, &status);
    }
    g_prepared = false;
}

// Opens nothing; the handle waits for the first command.
extern "C" int oxavmp_Init(int *status)
{
    if (!status)
        return 1;
    *status = 0;
    return 0;
}

extern "C" int oxavmp_Fini(int *status)
{
    if (!status)
        return 1;
    OxavmpCloseHandle();
    *status = 0;
    return 0;
}

extern "C" int oxavmp_GetVersion(oxavmp_Version_t *version, int *status)
{
    if (!status)
        return 1;
    if (!version) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    memset(version, 0, sizeof *version);
    version->major = 1;
    version->minor = 0;
    *status = 0;
    return 0;
}

// Meant for the objects that the identity exports allocate with malloc, so that they go back to
// the same heap.
extern "C" int oxavmp_Free(void *object)
{
    if (!object)
        return 1;
    free(object);
    return 0;
}

extern "C" int oxavmp_InitLogicalDevIter(oxavmp_LogicalDevIter_t *iter, int *status)
{
    if (!status)
        return 1;
    if (!iter) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    memset(iter, 0, sizeof *iter);
    strcpy(iter->module, kModules[0]);
    *status = 0;
    return 0;
}

// Returns the next device that exists, stepping over gaps and from module to module within one
// call. If "Mp" has instances 0 and 2, the second call meets the gap at 1 and returns 2. The third
// finds the end at 3 and goes on with "Mpc" at 0.
extern "C" int oxavmp_GetNextLogicalDev(oxavmp_LogicalDevIter_t *iter, int *deviceNumber, char *pseudoName,
                                        uint32_t *pathDevices, uint64_t *pathCount, int *status)
{
    if (!status)
        return 1;
    // The module is looked up from the iterator's text on each call, so an iterator that was not
    // initialised with a known name is refused.
    int moduleIndex = iter ? OxavmpModuleIndex(iter->module) : -1;
    if (moduleIndex < 0 || !deviceNumber || !pseudoName || !pathDevices || !pathCount) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    for (;;) {
        if (read_device(iter->instance, moduleIndex, deviceNumber, pseudoName, pathDevices, pathCount,
                        status) == 0) {
            // Advances only after success. A too small path array therefore leaves the iterator on
            // the same device.
            iter->instance++;
            return 0;
        }
        if (*status == static_cast<int>(MPAPI_ERR_NO_SUCH_DEVICE)) {
            iter->instance++;
            continue;
        }
        // A module the driver does not support is treated like one whose instances are used up.
        // Other errors end the call with the iterator where it failed.
        if (*status != static_cast<int>(OXAVMP_ERR_END_OF_LIST) &&
            *status != static_cast<int>(MPAPI_ERR_NOT_SUPPORTED))
            return 1;
        // After the last module the iterator stands at its instance 0; a new
        // enumeration starts with oxavmp_InitLogicalDevIter.
        if (moduleIndex + 1 >= kModuleCount) {
            iter->instance = 0;
            *status = static_cast<int>(OXAVMP_ERR_END_OF_LIST);
            return 1;
        }
        moduleIndex++;
        iter->instance = 0;
        memset(iter->module, 0, sizeof iter->module);
        strcpy(iter->module, kModules[moduleIndex]);
    }
}

// Reads exactly one instance and does not step over gaps: an empty instance gives 0x0EBAD005 and
// one past the last 0x0EBAD00A. An unknown or null module is reported as 0x0EBAD000, before the
// other arguments are looked at.
extern "C" int oxavmp_GetLogicalDevByDevInstance(int instance, const char *module, int *deviceNumber,
                                                 char *pseudoName, uint32_t *pathDevices, uint64_t *pathCount,
                                                 int *status)
{
    if (!status)
        return 1;
    int moduleIndex = OxavmpModuleIndex(module);
    if (moduleIndex < 0) {
        *status = static_cast<int>(MPAPI_ERR_INTERNAL);
        return 1;
    }
    if (instance < 0 || !deviceNumber || !pseudoName || !pathDevices || !pathCount) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    return read_device(static_cast<uint32_t>(instance), moduleIndex, deviceNumber, pseudoName, pathDevices,
                       pathCount, status);
}

// The module is passed to the driver without a lookup in kModules. If the final decoding fails,
// the inquiry data and the native name have already been filled in.
extern "C" int oxavmp_GetPathInfo(int pathDevice, const char *module, oxavmp_PathInfo_t *info, int *status)
{
    if (!status)
        return 1;
    if (!module || !info) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    MpxPathInfo *record = static_cast<MpxPathInfo *>(calloc(1, sizeof(MpxPathInfo)));
    if (!record) {
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    record->userDevice = pathDevice;
    uint32_t driverStatus = 0;
    int sent = OxavmpCommand(module, kCmdPathInfo, record, sizeof *record, &driverStatus);
    if (sent != 0) {
        free(record);
        *status = static_cast<int>(map_failure(sent, driverStatus, false));
        return 1;
    }
    // Tested after the command, so a driver failure is reported ahead of missing buffers.
    if (!info->inquiry.data || !info->deviceId.data || info->deviceId.length < OXAVMP_DEVICE_ID_BYTES) {
        free(record);
        *status = static_cast<int>(MPAPI_ERR_NOT_SUPPORTED);
        return 1;
    }
    info->inquiry.length = OXAVMP_INQUIRY_BYTES;
    memcpy(info->inquiry.data, record->inquiry, OXAVMP_INQUIRY_BYTES);
    free(record);
    uint32_t nameStatus = 0;
    memset(info->nativeDeviceName, 0, sizeof info->nativeDeviceName);
    OxavDevNumToName(pathDevice, info->nativeDeviceName, &nameStatus);
    LamDeviceInfo *decoded = reinterpret_cast<LamDeviceInfo *>(info->deviceId.data);
    // Without a reader the decoding can use only the bytes at hand: the Kalderion layout, a
    // Vortagen cache already in them, or the counted fields of the vendor area.
    if (OxavDeviceIdDecode(info->inquiry.data, nullptr, nullptr, decoded) != 0) {
        *status = static_cast<int>(MPAPI_ERR_NOT_SUPPORTED);
        return 1;
    }
    *status = 0;
    return 0;
}
