// Exports of the device and path query library OxavMpRtl: the multipath
// driver's pseudo devices with the device numbers of their paths, path
// information, one SCSI command down a chosen path, inquiry data through a
// path, and the storage-system identities of inquiry data.
//
// Every export but oxavmp_Free and oxavmp_DecodeStatus reports through a
// 32-bit status (0 or a library error number: 0x0EBAD000 driver failure,
// 0x0EBAD001 invalid argument, 0x0EBAD003 no memory or too small an area,
// 0x0EBAD005 no device at that instance, 0x0EBAD00A end of the list,
// 0x0EBAD00B inquiry failed, 0x0EBAD00C not supported) and returns 0 on
// success, 1 on failure unless noted; with a null status it returns 1 and does
// nothing (oxavmp_ZarvoDeviceIdInfoRelease releases all the same).
//
// No lock is taken: the library's handle is prepared by the first command
// and closed by oxavmp_Fini, so a client makes those two calls while no other
// thread is inside the library.
#pragma once

#include <stdint.h>

// The library error numbers of this library that the management library
// does not name.
#define OXAVMP_ERR_END_OF_LIST 0x0EBAD00Au
#define OXAVMP_ERR_INQUIRY_FAILED 0x0EBAD00Bu

#define OXAVMP_MODULE_BYTES 32
#define OXAVMP_INQUIRY_BYTES 255
#define OXAVMP_DEVICE_ID_BYTES 88
#define OXAVMP_NATIVE_NAME_BYTES 260
#define OXAVMP_SENSE_BYTES 256
// Room for any pseudo-device name of the library.
#define OXAVMP_PSEUDO_NAME_BYTES 32

typedef struct oxavmp_LogicalDevIter_t {
    uint32_t instance;                // next device instance
    char module[OXAVMP_MODULE_BYTES]; // "Mp", then "Mpc", "Mpaa", "Mpap"
} oxavmp_LogicalDevIter_t;

// A buffer the Initialize exports allocate and the Release exports free.
typedef struct oxavmp_ScsiInquiryData_t {
    uint32_t length;
    uint8_t *data;
} oxavmp_ScsiInquiryData_t;

typedef struct oxavmp_ZarvoDeviceIdInfo_t {
    uint32_t length;
    uint8_t *data;
} oxavmp_ZarvoDeviceIdInfo_t;

typedef struct oxavmp_PathInfo_t {
    uint8_t clientArea[36]; // neither read nor written by the library
    char nativeDeviceName[OXAVMP_NATIVE_NAME_BYTES];
    oxavmp_ScsiInquiryData_t inquiry;
    oxavmp_ZarvoDeviceIdInfo_t deviceId;
} oxavmp_PathInfo_t;

typedef struct oxavmp_Version_t {
    uint32_t major; // 1
    uint32_t minor; // 0
    uint8_t reserved[16];
} oxavmp_Version_t;

#define OXAVMP_DATA_FROM_DEVICE 0x1u
typedef struct oxavmp_DirectedScsiRequest_t {
    uint8_t cdb[16];
    int32_t cdbLength;
    void *data;
    uint32_t dataLength;
    uint32_t flags;          // OXAVMP_DATA_FROM_DEVICE
    uint32_t timeoutSeconds; // 0: the driver's default
} oxavmp_DirectedScsiRequest_t;

typedef struct oxavmp_DirectedScsiReply_t {
    uint32_t outcome; // 0 completed (the fields below are valid); 1 to 3 not completed on the path
    uint8_t scsiStatus;
    uint32_t bytesTransferred;
    uint8_t sense[OXAVMP_SENSE_BYTES];
    int32_t senseLength;
} oxavmp_DirectedScsiReply_t;

#ifdef __cplusplus
extern "C" {
#endif

int oxavmp_Init(int *status);
// Closes the library's control-device handle.
int oxavmp_Fini(int *status);
int oxavmp_GetVersion(oxavmp_Version_t *version, int *status);
// Frees an object the library returned: 0, or 1 for null.
int oxavmp_Free(void *object);

int oxavmp_InitLogicalDevIter(oxavmp_LogicalDevIter_t *iter, int *status);
// The next pseudo device: its device number, its pseudo name (at least
// OXAVMP_PSEUDO_NAME_BYTES) and its paths' device numbers; *pathCount is the
// capacity of pathDevices on input and the number of paths on output (too
// small: the needed count, 0x0EBAD003, and the same device next time).
// 0x0EBAD00A after the last one.
int oxavmp_GetNextLogicalDev(oxavmp_LogicalDevIter_t *iter, int *deviceNumber, char *pseudoName,
                             uint32_t *pathDevices, uint64_t *pathCount, int *status);
// The same for one instance of one module.
int oxavmp_GetLogicalDevByDevInstance(int instance, const char *module, int *deviceNumber, char *pseudoName,
                                      uint32_t *pathDevices, uint64_t *pathCount, int *status);

int oxavmp_PathInfoInitialize(oxavmp_PathInfo_t *info, int *status);
int oxavmp_PathInfoRelease(oxavmp_PathInfo_t *info, int *status);
// The path's native device name, its inquiry data and the device
// identification decoded from them (no command is sent for it).
int oxavmp_GetPathInfo(int pathDevice, const char *module, oxavmp_PathInfo_t *info, int *status);

int oxavmp_ScsiInquiryDataInitialize(oxavmp_ScsiInquiryData_t *inquiry, int *status);
int oxavmp_ScsiInquiryDataRelease(oxavmp_ScsiInquiryData_t *inquiry, int *status);
int oxavmp_ZarvoDeviceIdInfoInitialize(oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status);
int oxavmp_ZarvoDeviceIdInfoRelease(oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status);

// One SCSI command down one path: 0 with the outcome in the reply; -2 with
// 0x0EBAD000 when it could not be handed to the driver or the driver refused
// it; 1 with 0x0EBAD001 for a null request or reply.
int oxavmp_SendDirectedScsiIo(int pathDevice, const char *module, const oxavmp_DirectedScsiRequest_t *request,
                              oxavmp_DirectedScsiReply_t *reply, int *status);
// A standard INQUIRY through the path; the reply is optional. Success leaves
// the status as it was; failure 0x0EBAD00B.
int oxavmp_ScsiGetInquiryData(int pathDevice, const char *module, oxavmp_ScsiInquiryData_t *inquiry,
                              oxavmp_DirectedScsiReply_t *reply, int *status);
// The device identification of the inquiry data, reading VPD pages through
// the path where needed (and caching what they gave in the inquiry buffer);
// failure 0x0EBAD00C.
int oxavmp_ScsiGetDeviceIdInfo(int pathDevice, const char *module, const oxavmp_ScsiInquiryData_t *inquiry,
                               oxavmp_ZarvoDeviceIdInfo_t *deviceId, int *status);

// One field of the storage-system identity of the standard and the
// vendor-specific inquiry data, as a new object of the field's width (freed
// with oxavmp_Free).
int oxavmp_GetStorSysSerialNum(const oxavmp_ScsiInquiryData_t *inquiry,
                               const oxavmp_ScsiInquiryData_t *vendorData, void **result, int *status);
int oxavmp_GetLogicalDeviceId(const oxavmp_ScsiInquiryData_t *inquiry,
                              const oxavmp_ScsiInquiryData_t *vendorData, void **result, int *status);
int oxavmp_GetStorSysInterface(const oxavmp_ScsiInquiryData_t *inquiry,
                               const oxavmp_ScsiInquiryData_t *vendorData, void **result, int *status);
int oxavmp_GetLogicalDeviceHandle(const oxavmp_ScsiInquiryData_t *inquiry,
                                  const oxavmp_ScsiInquiryData_t *vendorData, void **result, int *status);

// The text of a status number (the administration tool's table).
const char *oxavmp_DecodeStatus(uint32_t number);

#ifdef __cplusplus
}
#endif
